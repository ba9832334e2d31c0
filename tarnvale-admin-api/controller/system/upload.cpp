/*
 * Takes one picture from a multipart form, checks its size and that extension and content agree,
 * and stores it under a generated name. FileUpload makes the checks first and then runs Save on
 * the command pool, which keeps blocking file calls off the coroutine. The settings give both the
 * folder written to and the URL prefix answered. A failed check and a failed write answer with the
 * same text, and only the failed write prints its reason to stdout.
 */
#include "tarnvale-admin-api/controller/system/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "lib/async/pools.h"
#include "lib/bind/bind.h"
#include "lib/digest/digest.h"
#include "lib/http/clean_path.h"
#include "lib/http/content_type.h"
#include "tarnvale-admin-api/config/config.h"
#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::system {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* kRefused = "图片上传失败";

struct UploadInput {
  static constexpr const char* kTypeName = "FileUploadInput";
  std::optional<tv::bind::FilePart> file;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.File("file", r.file, {.binding = "required"});
  }
};

// From the last "." to the end, when that dot follows the last "/".
std::string Extension(std::string_view name) {
  // "a.tar.png" gives ".png", while "v1.2/icon" gives nothing because its last dot belongs to the
  // folder. The case is kept as sent.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return {};
  return std::string(name.substr(dot));
}

// Only pictures: script-carrying types (svg, html) would run on the
// console's own origin when opened.
bool IsPicture(std::string_view ext, std::string_view content) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".bmp", "image/bmp"},  {".ico", "image/x-icon"},
  };
  const std::string_view detected = tv::http::DetectContentType(content);
  // The extension picks the row and the detected type must equal that row's, so ".PNG" holding
  // JPEG bytes is refused. Sizes are compared first because strncasecmp alone would accept a
  // longer extension that merely starts the same.
  for (const auto& [e, type] : kTypes)
    if (ext.size() == e.size() && strncasecmp(ext.data(), e.data(), e.size()) == 0) return detected == type;
  return false;
}

// Written beside the final name, then renamed: a reader never sees half a file.
std::optional<std::string> Save(const fs::path& dir, const std::string& name, const std::string& content) {
  const fs::path final_path = dir / name;
  // Kept in the same folder so that the rename stays within one file system and replaces the name
  // in one step.
  const fs::path temp = dir / ("." + name + ".part");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "open " + temp.string() + ": " + std::strerror(errno);
  size_t done = 0;
  // A write may take only part of the data, so done moves on by what was taken. Empty content
  // skips the loop and leaves an empty file.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is built before close and unlink, which may overwrite errno.
      std::string e = "write " + temp.string() + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return e;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), final_path.c_str()) != 0) {
    std::string e = "save " + final_path.string() + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return e;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> FileUpload(tv::http::Context& c) {
  UploadInput in;
  if (!kit::Bind(in, c)) co_return;
  const tv::bind::FilePart& file = *in.file;
  const std::string ext = Extension(file.filename);
  if (file.content.size() > kUploadLimit || !IsPicture(ext, file.content)) {
    kit::Reply(c, kit::ParamFail(kRefused));
    co_return;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The time in nanoseconds goes into the digest, so the same file name uploaded again gets a new
  // stored name.
  const std::string stamp = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  const std::string name = tv::digest::Md5Encrypt(file.filename, stamp) + ext;
  const config::Settings& s = config::Get();
  // The content is moved into the job, so file.content must not be read from here on. The name is
  // copied because the reply still needs it.
  auto job = [dir = fs::path(s.StaticFilePath), name, content = std::move(in.file->content)] {
    return Save(dir, name, content);
  };
  auto failed = co_await tv::async::CommandPool().RunBlocking(job);
  if (failed) {
    std::fputs(failed->c_str(), stdout);
    std::fflush(stdout);
    kit::Reply(c, kit::ParamFail(kRefused));
    co_return;
  }
  kit::Reply(c, kit::Ok(tv::http::CleanPath(s.StaticFileURLPrefix + "/" + name)));
}

}  // namespace tadmin::controller::system
