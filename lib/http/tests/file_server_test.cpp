// The read-only file tree: what is served, what never leaves the folder,
// ranges and conditional requests.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/http/file_server.h"
#include "lib/http/http_date.h"
#include "lib/testkit/testkit.h"

namespace tv::http {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::WriteFile;

std::string BodyOf(const Response& res) {
  if (!res.file) return std::string(res.MemoryBody());
  std::string out(res.file->length(), '\0');
  ssize_t n = pread(res.file->fd(), out.data(), out.size(), static_cast<off_t>(res.file->offset()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp / "static";
    fs::create_directories(root / "icons");
    fs::create_directories(root / "site");
    fs::create_directories(root / "empty");
    WriteFile(root / "icons" / "app.png", "\x89PNG\r\n\x1a\nrest-of-png");
    WriteFile(root / "notes", "plain words without an extension");
    WriteFile(root / "digits.txt", "0123456789");
    WriteFile(root / "site" / "index.html", "<html>home</html>");
    WriteFile(tmp / "secret.txt", "outside the tree");
    fs::create_symlink(tmp / "secret.txt", root / "leak.txt");
    fs::create_symlink(tmp.path(), root / "up");
    fs::create_symlink(root / "digits.txt", root / "inner-link.txt");
    mkfifo((root / "pipe").c_str(), 0600);
  }

  Response Get(std::string rel, std::vector<std::pair<std::string, std::string>> headers = {},
               std::string method = "GET") {
    Request req;
    req.method = std::move(method);
    for (auto& [n, v] : headers) req.headers.Add(n, v);
    Response res;
    ServeFile(root, rel, req, res);
    return res;
  }

  TempDir tmp;
  fs::path root;
};

TEST_F(FileServerTest, ServesFilesAndRefusesEverythingOutside) {
  struct Case {
    std::string rel;
    int status;
    std::string type;  // expected Content-Type; "" to skip
    std::string body;  // expected body; "" to skip
  } cases[] = {
      {"/icons/app.png", 200, "image/png", "\x89PNG\r\n\x1a\nrest-of-png"},
      {"/notes", 200, "text/plain; charset=utf-8", "plain words without an extension"},
      {"/inner-link.txt", 200, "text/plain; charset=utf-8", "0123456789"},  // link inside the tree
      {"/site/", 200, "text/html; charset=utf-8", "<html>home</html>"},     // folder: its index.html
      {"/missing.png", 404, "", "404 page not found\n"},
      {"/../secret.txt", 404, "", "404 page not found\n"},     // cleaned to the tree's root
      {"/icons/../../secret.txt", 404, "", "404 page not found\n"},
      {"/leak.txt", 404, "", "404 page not found\n"},          // symlink pointing out
      {"/up/secret.txt", 404, "", "404 page not found\n"},     // through a linked folder
      {"/empty/", 404, "", "404 page not found\n"},            // no listing
      {"/", 404, "", "404 page not found\n"},
      {"/digits.txt/", 404, "", ""},                           // a file is not a folder
      {"/pipe", 404, "", ""},                                  // never opened for reading
      {std::string("/notes\0x", 8), 404, "", ""},
  };
  for (const auto& c : cases) {
    Response res = Get(c.rel);
    EXPECT_EQ(res.status, c.status) << c.rel;
    if (!c.type.empty()) EXPECT_EQ(res.headers.Get("Content-Type"), c.type) << c.rel;
    if (!c.body.empty()) EXPECT_EQ(BodyOf(res), c.body) << c.rel;
    EXPECT_EQ(BodyOf(res).find("outside the tree"), std::string::npos) << c.rel;
  }
}

TEST_F(FileServerTest, FolderWithoutSlashRedirectsToItsSlashForm) {
  Response res = Get("/site");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.headers.Get("Location"), "site/");
}

TEST_F(FileServerTest, WithoutDirectoriesEveryFolderIsNotFound) {
  for (const char* rel : {"/site", "/site/", "/", "/empty/"}) {
    Request req;
    req.method = "GET";
    Response res;
    ServeFile(root, rel, req, res, {.directories = false});
    EXPECT_EQ(res.status, 404) << rel;
  }
}

TEST_F(FileServerTest, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},      // end clipped to the file
      {"bytes=0-1,4-5", 200, "0123456789", ""},        // several ranges: whole file
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=5-2", 416, "", "bytes */10"},
      {"lines=1-2", 416, "", "bytes */10"},
  };
  for (const auto& c : cases) {
    Response res = Get("/digits.txt", {{"Range", c.range}});
    // The same bytes held in memory answer alike.
    Request req;
    req.method = "GET";
    req.headers.Add("Range", c.range);
    Response mem;
    static constexpr std::string_view kDigits = "0123456789";
    ServeBytes("digits.txt", kDigits, req, mem);
    for (const Response* r : {&res, &mem}) {
      EXPECT_EQ(r->status, c.status) << c.range;
      if (c.status != 416) EXPECT_EQ(BodyOf(*r), c.body) << c.range;
      EXPECT_EQ(r->headers.Get("Content-Range"), c.content_range) << c.range;
    }
    // The answer refers to the bytes where they lie rather than holding a copy.
    if (c.status != 416) {
      ASSERT_TRUE(mem.static_body) << c.range;
      EXPECT_TRUE(mem.body.empty()) << c.range;
      EXPECT_EQ(mem.static_body->data(), kDigits.data() + kDigits.find(c.body)) << c.range;
    }
  }
}

TEST_F(FileServerTest, ConditionalRequests) {
  struct stat st{};
  ASSERT_EQ(stat((root / "digits.txt").c_str(), &st), 0);
  std::string mtime = FormatHttpDate(st.st_mtim.tv_sec);
  std::string before = FormatHttpDate(st.st_mtim.tv_sec - 3600);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{{"If-Modified-Since", mtime}}, 304},
      {{{"If-Modified-Since", before}}, 200},
      {{{"If-Unmodified-Since", before}}, 412},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-Match", "\"some-tag\""}}, 412},
      {{{"Range", "bytes=0-0"}, {"If-Range", mtime}}, 206},
      {{{"Range", "bytes=0-0"}, {"If-Range", before}}, 200},  // changed since: whole file
  };
  for (const auto& c : cases) {
    Response res = Get("/digits.txt", c.headers);
    EXPECT_EQ(res.status, c.status) << c.headers.front().first << ": " << c.headers.front().second;
    EXPECT_EQ(res.headers.Get("Last-Modified"), mtime);
  }
}

}  // namespace
}  // namespace tv::http
