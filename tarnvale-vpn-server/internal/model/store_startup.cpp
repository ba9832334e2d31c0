/*
 * Opens the database session from the settings, then prepares indexes and certificates in a fixed
 * order. ConnectStore has to come first, as the later steps use the session it opens.
 */
#include "tarnvale-vpn-server/internal/model/store_startup.h"

#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/common/mongo/session.h"
#include "tarnvale-vpn-server/internal/model/cert.h"
#include "tarnvale-vpn-server/internal/model/indexes.h"
#include "tarnvale-vpn-server/internal/model/vpn_log.h"

namespace tvpn::internal::model {

void ConnectStore() {
  const config::Settings& s = config::Get();
  common::mongo::ConnectOrExit({s.MgoUrl, s.DataBaseName, config::MgoTimeout, config::MgoConnPoolLimit,
                                config::MgoSelectTimeout, s.StoreCallLimit.count()});
}

std::expected<void, std::string> SetupStore() {
  GetLogoutInfoByCode(0);  // builds the logout-code table before anything reads it
  // The first step that fails ends the set-up with its own error, so the certificate is never set
  // up after a failed index step.
  if (auto r = EnsureIndexesBeforeCertificate(); !r) return r;
  if (auto r = SetupCertificates(); !r) return r;
  return EnsureIndexesAfterCertificate();
}

}  // namespace tvpn::internal::model
