/*
 * Finds a media type in two independent ways: from the extension of a file name, or from the first
 * bytes of the content. The name lookup returns empty text when it knows nothing, which lets a
 * caller fall back to the content check. That check goes from markup to binary signatures to a
 * scan for control bytes, and always ends with some type.
 */
#include "lib/http/content_type.h"

#include <array>
#include <utility>

#include "lib/http/headers.h"

namespace tv::http {

std::string_view ContentTypeByName(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 33> kTypes{{
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".xz", "application/x-xz"},
      {".yaml", "application/yaml"},
      {".zip", "application/zip"},
  }};
  // Only the last path component counts, so the dot in "v1.2/readme" is not taken for an
  // extension.
  size_t slash = file_name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  // The last dot decides and stays in the extension, as in the table: "a.tar.gz" looks up ".gz".
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = base.substr(dot);
  for (const auto& [e, type] : kTypes)
    if (EqualsIgnoreCase(e, ext)) return type;
  return {};
}

static bool StartsWithIgnoreCase(std::string_view data, std::string_view sig) {
  return data.size() >= sig.size() && EqualsIgnoreCase(data.substr(0, sig.size()), sig);
}

std::string_view DetectContentType(std::string_view data) {
  // Bounds the work on large bodies; a control byte after the first 512 bytes does not change the
  // result.
  if (data.size() > 512) data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() && (data[ws] == ' ' || data[ws] == '\t' || data[ws] == '\n' ||
                              data[ws] == '\r' || data[ws] == '\f'))
    ++ws;
  // Leading blanks are skipped for markup only; the binary signatures below must stand at the very
  // start of data.
  std::string_view text = data.substr(ws);

  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  static constexpr std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto sig : kHtml) {
    // A tag needs a byte after it, so that "<B" matches "<b>" but not "<bar>"; text that ends
    // right at the tag is no match.
    if (!StartsWithIgnoreCase(text, sig) || text.size() == sig.size()) continue;
    char next = text[sig.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }

  // The icon signature has an explicit length because it starts with a zero byte: read as a C
  // string it would be empty, and an empty prefix matches everything.
  static constexpr std::pair<std::string_view, std::string_view> kMagic[] = {
      {"%PDF-", "application/pdf"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"PK\x03\x04", "application/zip"},
      {"\x1f\x8b\x08", "application/x-gzip"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
  };
  for (const auto& [sig, type] : kMagic)
    if (data.starts_with(sig)) return type;
  // RIFF is a container for other formats too, so the form name at offset 8, after the four size
  // bytes, must also match.
  if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP")
    return "image/webp";

  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so do bytes
    // from 0x80 up, which UTF-8 needs. Empty data has no such byte and ends as plain text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tv::http
