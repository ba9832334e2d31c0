#pragma once
// The test build of the admin program (the release program's objects plus
// the captcha log) on 127.0.0.1, against a docstore with a login, as the
// program tests start it.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/testkit/testkit.h"

namespace tadmin::tests {

inline constexpr const char* kDbUser = "tarnvale";
inline constexpr const char* kDbPassword = "Db-pa55:w@rd/";
inline constexpr const char* kAdminPassword = "Initial-Pa55";

// env -i with the settings of a program on `port` whose files lie in `dir`;
// `extra` settings ("NAME=value") come before the binary.
inline std::vector<std::string> ProgramArgv(const std::filesystem::path& dir, int port, int store_port,
                                            const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"env", "-i", "-C", dir.string(), "PATH=/usr/bin:/bin",
                                   "MONGOC_DISABLE_SHM=1", "ADMIN_SERVER_HOST=127.0.0.1",
                                   "ADMIN_SERVER_PORT=" + std::to_string(port),
                                   "ADMIN_JWT_SECRET_KEY=jwt-key-for-test",
                                   "ADMIN_ACCOUNT_PASSWORD_SALT=abcdEFGH12345678",
                                   "VPN_ACCOUNT_PASSWORD_SALT=0123456789abcdef0123456789abcdef",
                                   "VPN_API_SECRET=0123456789abcdef",
                                   std::string("ADMIN_INITIAL_PASSWORD=") + kAdminPassword, "MONGO_HOST=127.0.0.1",
                                   "MONGO_PORT=" + std::to_string(store_port), std::string("MONGO_USERNAME=") + kDbUser,
                                   std::string("MONGO_PASSWORD=") + kDbPassword, "MONGO_DATABASE=tarnvale",
                                   "UPLOAD_FILE_PATH=" + (dir / "static").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(std::string(TV_BINARY_DIR) + "/bin/tarnvale-admin-api-test");
  return argv;
}

// Waits until the status route answers; false when the program ended first
// or did not answer within 20 seconds.
inline bool WaitUntilUp(tv::testkit::Process& program, const std::string& base) {
  for (int i = 0; i < 400; ++i) {
    if (tv::testkit::Curl("GET", base + "/api/v1/status", {"--max-time", "2"}).status == 200) return true;
    if (program.Wait(std::chrono::seconds(0)) != -1) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace tadmin::tests
