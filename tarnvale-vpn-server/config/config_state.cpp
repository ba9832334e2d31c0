#include "tarnvale-vpn-server/config/config.h"

namespace tvpn::config {
namespace {
Settings g_settings;
std::string g_cert_hash;
}  // namespace

const Settings& Get() { return g_settings; }
void SetForTest(Settings s) { g_settings = std::move(s); }
const std::string& CertHash() { return g_cert_hash; }
void SetCertHash(std::string hash) { g_cert_hash = std::move(hash); }

// Load() assigns g_settings through this hook, kept private to the package.
void Install(Settings s) { g_settings = std::move(s); }

}  // namespace tvpn::config
