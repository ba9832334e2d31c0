/*
 * Answers requests with files below a root directory or with bytes in memory. ServeFile resolves
 * the path, checks that it is still inside the root, and then redirects, lists a directory or
 * hands a file to SendFile. SendFile opens the file and checks it, applies the conditional
 * headers, picks the type and the range, and moves the open file into the response. ServeBytes
 * shares the type and range steps but has no modification time, so it skips the conditions. Errors
 * go through Fail, which replaces whatever body was set.
 */
#include "lib/http/file_server.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/http/clean_path.h"
#include "lib/http/content_type.h"
#include "lib/http/http_date.h"
#include "lib/text/trim.h"

namespace tv::http {
namespace {

void Fail(Response& res, int status, std::string_view text) {
  res.status = status;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body = fmt::format("{}\n", text);
  // All three body forms are reset, so that the error text is the only one left.
  res.static_body.reset();
  res.file.reset();
}

void NotFound(Response& res) { Fail(res, 404, "404 page not found"); }

void FailFromErrno(Response& res, int err) {
  // ELOOP covers circular links and also a link that O_NOFOLLOW refuses in SendFile; both look
  // like a missing file to the client.
  if (err == EACCES || err == EPERM)
    Fail(res, 403, "403 Forbidden");
  else if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP)
    NotFound(res);
  else
    Fail(res, 500, "500 Internal Server Error");
}

// Resolves links and dots to an absolute path, which fails for a path that does not exist; err is
// set only on failure.
std::optional<std::string> RealPath(const std::string& p, int& err) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) {
    err = errno;
    return std::nullopt;
  }
  return std::string(buf);
}

// Compares on a component boundary: with root "/srv/www", "/srv/www/a" is inside and "/srv/www2"
// is not. A root of "/" already ends in the slash.
bool Inside(const std::string& root, const std::string& p) {
  return p == root || (p.size() > root.size() && p.starts_with(root) &&
                       (root.back() == '/' || p[root.size()] == '/'));
}

struct ByteRange {
  uint64_t start = 0, length = 0;
};

enum class RangeResult { kNone, kOne, kMany, kUnsatisfiable };

// Parses "bytes=..." against a file of `size` bytes.
RangeResult ParseRange(std::string_view ranges_text, uint64_t size, ByteRange& one) {
  constexpr std::string_view kUnit = "bytes=";
  if (!ranges_text.starts_with(kUnit)) return RangeResult::kUnsatisfiable;
  ranges_text.remove_prefix(kUnit.size());
  std::vector<ByteRange> ranges;
  bool any_overlap = false;
  while (!ranges_text.empty()) {
    size_t comma = ranges_text.find(',');
    std::string_view part = ranges_text.substr(0, comma);
    ranges_text = comma == std::string_view::npos ? std::string_view{} : ranges_text.substr(comma + 1);
    part = tv::text::TrimBlanks(part);
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return RangeResult::kUnsatisfiable;
    std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
    auto num = [](std::string_view s, uint64_t& v) {
      // Nineteen digits fit in 64 bits, so the sum below cannot overflow; longer numbers are
      // refused.
      if (s.empty() || s.size() > 19) return false;
      v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      return true;
    };
    ByteRange r;
    if (a.empty()) {  // suffix: the last N bytes
      uint64_t n;
      if (!num(b, n)) return RangeResult::kUnsatisfiable;
      if (n == 0) continue;
      // With size 100, "-30" gives start 70 and length 30, and "-500" is cut to the whole file.
      if (n > size) n = size;
      r.start = size - n;
      r.length = n;
    } else {
      uint64_t start, end;
      if (!num(a, start)) return RangeResult::kUnsatisfiable;
      // Such a range is dropped, not refused, because another one in the list may still overlap.
      // It also keeps size - 1 below from wrapping, as size is above zero here.
      if (start >= size) continue;  // no overlap with the file
      if (b.empty()) {
        end = size - 1;
      } else {
        if (!num(b, end) || end < start) return RangeResult::kUnsatisfiable;
        // With size 100, "90-200" ends at 99, for a length of 10.
        if (end >= size) end = size - 1;
      }
      r.start = start;
      r.length = end - start + 1;
    }
    any_overlap = true;
    ranges.push_back(r);
  }
  // Reached with nothing collected when each range lay past the end, had a zero suffix or was
  // blank.
  if (!any_overlap) return RangeResult::kUnsatisfiable;
  if (ranges.size() > 1) return RangeResult::kMany;
  one = ranges.front();
  return RangeResult::kOne;
}

bool ListHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    const std::string_view item = tv::text::Trim(list.substr(0, comma), " ");
    if (item == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Conditional request checks. Files carry no entity tag, so only "*"
// matches one. Returns the status to answer instead of the file, or 0.
int CheckPreconditions(const Request& req, std::time_t mtime) {
  // An entity tag header, when present, takes the place of its date counterpart: If-Match hides
  // If-Unmodified-Since, and If-None-Match hides If-Modified-Since.
  bool get_or_head = req.method == "GET" || req.method == "HEAD";
  std::string_view im = req.headers.Get("If-Match");
  if (!im.empty()) {
    if (!ListHas(im, "*")) return 412;
  } else if (auto ius = ParseHttpDate(req.headers.Get("If-Unmodified-Since")); ius && mtime > *ius) {
    return 412;
  }
  std::string_view inm = req.headers.Get("If-None-Match");
  if (!inm.empty()) {
    if (ListHas(inm, "*")) return get_or_head ? 304 : 412;
  } else if (get_or_head) {
    auto ims = ParseHttpDate(req.headers.Get("If-Modified-Since"));
    // Dates are in whole seconds, and an equal time counts as unchanged.
    if (ims && mtime <= *ims) return 304;
  }
  return 0;
}

// Sets the status (200, 206, or 416 with its answer) for the Range header;
// false when the 416 answer is complete.
bool PickRange(const Request& req, uint64_t size, bool range_applies, Response& res, ByteRange& range) {
  range = {0, size};
  res.status = 200;
  res.headers.Set("Accept-Ranges", "bytes");
  std::string_view ranges_text = range_applies ? req.headers.Get("Range") : std::string_view{};
  // An empty file has no byte a range could name, so it is answered whole with 200 instead of 416.
  if (ranges_text.empty() || size == 0) return true;
  switch (ParseRange(ranges_text, size, range)) {
    case RangeResult::kOne:
      res.status = 206;
      // The end is inclusive, hence the minus one: start 0 and length 10 of 100 reads "bytes
      // 0-9/100".
      res.headers.Set("Content-Range",
                      fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size));
      return true;
    case RangeResult::kUnsatisfiable:
      Fail(res, 416, "invalid range");
      res.headers.Set("Content-Range", fmt::format("bytes */{}", size));
      return false;
    case RangeResult::kMany:  // several ranges: the whole file, as a server may
    case RangeResult::kNone:
      range = {0, size};
      return true;
  }
  return true;
}

void SendFile(const std::string& real, const Request& req, Response& res) {
  // The path is already resolved, so a link as its last part appeared since then and is refused.
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular file check then turns
  // away.
  int fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FailFromErrno(res, errno);
  FileBody file(fd, 0, 0);
  struct stat st{};
  // Asks the descriptor, not the path, so that size and time belong to the file being sent even if
  // the name now leads elsewhere.
  if (::fstat(fd, &st) != 0) return FailFromErrno(res, errno);
  if (!S_ISREG(st.st_mode)) return NotFound(res);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::time_t mtime = st.st_mtim.tv_sec;

  // Set before the conditions are checked, so that a 304 carries it too.
  res.headers.Set("Last-Modified", FormatHttpDate(mtime));
  if (int status = CheckPreconditions(req, mtime)) {
    res.status = status;
    res.body.clear();
    return;
  }

  std::string_view type = ContentTypeByName(real);
  if (type.empty()) {
    char head[512];
    // Reads at offset 0 without moving the file position. A failed read counts as empty content,
    // which gives plain text.
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    type = DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  }
  // A type the caller has already set wins.
  if (!res.headers.Has("Content-Type")) res.headers.Set("Content-Type", type);

  ByteRange range;
  std::string_view if_range = req.headers.Get("If-Range");
  bool range_applies = true;
  if (!if_range.empty()) {
    auto when = ParseHttpDate(if_range);
    // Only the exact modification time lets the range apply; otherwise the client gets the whole
    // file, not a piece of a different version.
    range_applies = when && *when == mtime;  // changed since, or an entity tag we never gave
  }
  if (!PickRange(req, size, range_applies, res, range)) return;
  res.body.clear();
  file.SetRange(range.start, range.length);
  res.file.emplace(std::move(file));
}

// Works in one pass, so the ampersands it writes are not escaped again. Quotes are included
// because the result also goes inside an href attribute.
std::string EscapeHtml(std::string_view in) {
  std::string out;
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void SendListing(const std::string& dir, const Request& req, Response& res) {
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code tec;
    // An entry whose kind cannot be read is listed as a plain file.
    entries.emplace_back(e.path().filename().string(), e.is_directory(tec));
  }
  if (ec) return FailFromErrno(res, ec.value());
  std::sort(entries.begin(), entries.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& [name, is_dir] : entries) {
    // The slash makes the link lead straight to the directory, without the redirect in ServeFile.
    std::string shown = is_dir ? name + "/" : name;
    // "./" keeps a name with a colon from reading as a URL scheme.
    body += "<a href=\"" + EscapeHtml("./" + EscapePath(shown)) + "\">" + EscapeHtml(shown) + "</a>\n";
  }
  body += "</pre>\n";
  res.status = 200;
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(body);
}

}  // namespace

void ServeFile(const std::filesystem::path& root, std::string_view rel, const Request& req, Response& res,
               FileServeOptions options) {
  // The system calls take C strings and would stop at the zero byte, opening a shorter name than
  // the one asked for.
  if (rel.find('\0') != std::string_view::npos) return NotFound(res);
  std::string want(rel);
  if (!want.starts_with('/')) want.insert(want.begin(), '/');
  // Taken from the path as requested, since the choice between redirect, listing and 404 depends
  // on that final slash.
  const bool wants_dir = want.back() == '/';
  std::string clean = CleanPath(want);

  int err = 0;
  auto real_root = RealPath(root.string(), err);
  if (!real_root) return NotFound(res);
  auto real = RealPath(*real_root + clean, err);
  if (!real) return FailFromErrno(res, err);
  // Checked after links are resolved, so a link out of the root is caught as well; it is answered
  // like a missing file.
  if (!Inside(*real_root, *real)) return NotFound(res);

  struct stat st{};
  if (::stat(real->c_str(), &st) != 0) return FailFromErrno(res, errno);
  if (S_ISDIR(st.st_mode)) {
    if (!options.directories) return NotFound(res);
    // index.html may itself be a link, so it gets its own check; one that leads outside counts as
    // absent.
    auto index = RealPath(*real + "/index.html", err);
    const bool has_index = index && Inside(*real_root, *index);
    if (!has_index && !options.listings) return NotFound(res);
    if (!wants_dir) {
      // Relative links inside index.html need the trailing slash.
      size_t slash = clean.rfind('/');
      // The target is relative, so it holds under any URL prefix: for "/docs/api" it is "api/",
      // which a browser resolves to "/docs/api/".
      std::string location = EscapePath(clean.substr(slash + 1)) + "/";
      if (!req.query.empty()) location += "?" + req.query;
      res.status = 301;
      res.headers.Set("Location", location);
      return;
    }
    if (has_index) return SendFile(*index, req, res);
    return SendListing(*real, req, res);
  }
  // A trailing slash asks for a directory, so "a.txt/" is not found even though the file exists.
  if (wants_dir) return NotFound(res);
  SendFile(*real, req, res);
}

void ServeBytes(std::string_view name, std::string_view data, const Request& req, Response& res) {
  std::string_view type = ContentTypeByName(name);
  if (type.empty()) type = DetectContentType(data.substr(0, 512));
  if (!res.headers.Has("Content-Type")) res.headers.Set("Content-Type", type);
  // No modification time to compare: an If-Range never matches.
  ByteRange range;
  if (!PickRange(req, data.size(), req.headers.Get("If-Range").empty(), res, range)) return;
  res.file.reset();
  res.body.clear();
  // This is a view into data, not a copy; the other two body forms were emptied above so that it
  // is the one in use.
  res.static_body = data.substr(range.start, range.length);
}

}  // namespace tv::http
