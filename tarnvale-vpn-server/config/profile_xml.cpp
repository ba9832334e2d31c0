#include "tarnvale-vpn-server/config/profile_xml.h"

#include "lib/digest/digest.h"

#include <fmt/format.h>

namespace tvpn::config {

std::string BuildProfileXML(std::string_view company_name, std::string_view vpn_address) {
  // Both values go in unescaped: the hash must cover exactly what clients get.
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<AnyConnectProfile xmlns="http://schemas.xmlsoap.org/encoding/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://schemas.xmlsoap.org/encoding/ AnyConnectProfile.xsd">
    <ClientInitialization>
        <UseStartBeforeLogon UserControllable="false">false</UseStartBeforeLogon>
        <StrictCertificateTrust>false</StrictCertificateTrust>
        <RestrictPreferenceCaching>false</RestrictPreferenceCaching>
        <RestrictTunnelProtocols>IPSec</RestrictTunnelProtocols>
        <BypassDownloader>true</BypassDownloader>
        <AutoUpdate UserControllable="false">false</AutoUpdate>
        <LocalLanAccess UserControllable="true">true</LocalLanAccess>
        <WindowsVPNEstablishment>AllowRemoteUsers</WindowsVPNEstablishment>
        <LinuxVPNEstablishment>AllowRemoteUsers</LinuxVPNEstablishment>
        <CertEnrollmentPin>pinAllowed</CertEnrollmentPin>
        <CertificateMatch>
            <KeyUsage>
                <MatchKey>Digital_Signature</MatchKey>
            </KeyUsage>
            <ExtendedKeyUsage>
                <ExtendedMatchKey>ClientAuth</ExtendedMatchKey>
            </ExtendedKeyUsage>
        </CertificateMatch>
    </ClientInitialization>
    <ServerList>
        <HostEntry>
            <HostName>{}</HostName>
            <HostAddress>{}</HostAddress>
        </HostEntry>
    </ServerList>
</AnyConnectProfile>
)",
                     company_name, vpn_address);
}

std::string Sha1Hex(std::string_view bytes) { return tv::digest::Sha1Hex(bytes); }

}  // namespace tvpn::config
