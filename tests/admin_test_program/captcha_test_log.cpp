// Linked only into tarnvale-admin-api-test, the program browser tests sign
// in with: every captcha handed out is appended as "<captchaId> <digits>"
// to the file named by ADMIN_TEST_CAPTCHA_LOG. The release program has
// neither this code nor the setting.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "tarnvale-admin-api/config/config.h"
#include "tarnvale-admin-api/controller/system/captcha.h"

namespace {

void Append(const std::string& id, const std::string& digits) {
  // Read at the first captcha, after start-up merged the .env file.
  static const std::string path = tadmin::config::Getenv("ADMIN_TEST_CAPTCHA_LOG", "");
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = id + " " + digits + "\n";
  (void)!::write(fd, line.data(), line.size());  // one write: lines never interleave
  ::close(fd);
}

const bool installed = [] {
  tadmin::controller::system::SetCaptchaObserver(Append);
  return true;
}();

}  // namespace
