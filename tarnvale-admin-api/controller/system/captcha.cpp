/*
 * Keeps pending captcha answers in memory, makes their random digits and draws them as a noisy
 * PNG. The store holds each entry in a map, and its key in two age-ordered lists, one for all
 * entries and one per source; the three change together under one mutex. Set evicts by those lists
 * and now and then sweeps out expired entries, and Verify consumes an entry on its first
 * comparison. Digits from NewCaptchaDigits suit both Set and CaptchaPng.
 */
#include "tarnvale-admin-api/controller/system/captcha.h"

#include <openssl/rand.h>
#include <png.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace tadmin::controller::system {

// --- store ------------------------------------------------------------------------

std::string CaptchaStore::Key(const std::string& source, const std::string& id) { return source + '\n' + id; }

// The caller must hold mu_ and pass a valid iterator. The map entry goes last because its stored
// list positions are read first. Erasing a source's last key also destroys that source's list, so
// references to the list do not survive this call.
void CaptchaStore::EraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
  auto own = by_source_.find(it->second.source);
  own->second.erase(it->second.source_order);
  if (own->second.empty()) by_source_.erase(own);
  order_.erase(it->second.order);
  entries_.erase(it);
}

void CaptchaStore::Set(const std::string& id, std::string digits, const std::string& source) {
  // The newline keeps pairs apart that would otherwise join to the same text: "a" with "bc" and
  // "ab" with "c".
  const std::string key = Key(source, id);
  std::lock_guard lock(mu_);
  // Removing the old entry first puts the new one at the young end of both lists and keeps it from
  // counting twice against the limits.
  if (auto it = entries_.find(key); it != entries_.end()) EraseLocked(it);
  // The source's own limit comes before the shared one, so a source at its limit pays with its own
  // oldest entry. With a limit of 100 and 100 held, one goes and the new one makes 100 again.
  if (auto own = by_source_.find(source); own != by_source_.end())
    while (!own->second.empty() && own->second.size() >= opt_.per_source) {
      // Read before the erase, since the loop condition must not touch a list that is gone.
      const bool last = own->second.size() == 1;
      EraseLocked(entries_.find(own->second.front()));
      if (last) break;  // the source's list went with its last entry
    }
  while (!order_.empty() && entries_.size() >= opt_.capacity) EraseLocked(entries_.find(order_.front()));
  order_.push_back(key);
  // Looked up only after the evictions, which may have removed this list; the brackets then create
  // it anew.
  auto& own = by_source_[source];
  own.push_back(key);
  // Iterators of std::list stay valid while other elements come and go, so an entry can later be
  // unlinked without a search.
  entries_[key] = Entry{std::move(digits), opt_.now(), source, std::prev(order_.end()), std::prev(own.end())};
  // With sweep_every at 100, the 101st store since the last sweep triggers the next.
  if (++since_sweep_ > opt_.sweep_every) SweepLocked();
}

void CaptchaStore::SweepLocked() {
  since_sweep_ = 0;
  const auto now = opt_.now();
  // Entries are kept in the order they were stored: the expired ones lead.
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    // An entry exactly at its expiry age still counts as fresh, the same bound Verify uses.
    if (now - it->second.stored <= opt_.expiry) break;
    EraseLocked(it);
  }
}

bool CaptchaStore::Verify(const std::string& id, std::string_view answer, const std::string& source) {
  if (answer.empty()) return false;
  // "0 4,1 7" becomes "0417". An answer of blanks alone passes this loop with no digits and still
  // uses up the entry.
  std::string digits;
  for (char ch : answer) {
    if (ch >= '0' && ch <= '9') digits += ch;
    else if (ch != ' ' && ch != ',') return false;
  }
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key(source, id));
  if (it == entries_.end()) return false;
  // Both results are taken before the erase, which invalidates the iterator.
  const bool fresh = opt_.now() - it->second.stored <= opt_.expiry;
  const bool same = it->second.digits == digits;
  EraseLocked(it);
  return fresh && same;
}

size_t CaptchaStore::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

CaptchaStore& Captchas() {
  static CaptchaStore store;
  return store;
}

std::string NewCaptchaDigits() {
  std::string out;
  // Runs again when rejected bytes leave too few digits. Of 256 byte values, taking all would give
  // 0 to 5 one chance more (26) than 6 to 9 (25).
  while (out.size() < kCaptchaLength) {
    uint8_t b[8];
    if (RAND_bytes(b, sizeof b) != 1) std::abort();  // no secure source: no captcha is safe
    // 250 = 25 × 10: rejecting the top six values keeps every digit equally likely.
    for (uint8_t v : b)
      if (v < 250 && out.size() < kCaptchaLength) out += static_cast<char>('0' + v % 10);
  }
  return out;
}

namespace {

// Null means no observer is installed; atomic, so it can be set and read from different threads.
std::atomic<CaptchaObserver> g_observer{nullptr};

// --- picture ----------------------------------------------------------------------

// 5×7 glyphs, one row per byte, the high five bits of each used.
constexpr std::array<std::array<uint8_t, 7>, 10> kGlyphs = {{
    {0x70, 0x88, 0x98, 0xA8, 0xC8, 0x88, 0x70},  // 0
    {0x20, 0x60, 0x20, 0x20, 0x20, 0x20, 0x70},  // 1
    {0x70, 0x88, 0x08, 0x10, 0x20, 0x40, 0xF8},  // 2
    {0xF8, 0x10, 0x20, 0x10, 0x08, 0x88, 0x70},  // 3
    {0x10, 0x30, 0x50, 0x90, 0xF8, 0x10, 0x10},  // 4
    {0xF8, 0x80, 0xF0, 0x08, 0x08, 0x88, 0x70},  // 5
    {0x30, 0x40, 0x80, 0xF0, 0x88, 0x88, 0x70},  // 6
    {0xF8, 0x08, 0x10, 0x20, 0x40, 0x40, 0x40},  // 7
    {0x70, 0x88, 0x88, 0x70, 0x88, 0x88, 0x70},  // 8
    {0x70, 0x88, 0x88, 0x78, 0x08, 0x10, 0x60},  // 9
}};

// Three bytes per pixel, row after row, starting white. Put drops points outside the picture, so
// callers need not clip slanted strokes.
struct Canvas {
  std::vector<uint8_t> rgb = std::vector<uint8_t>(kCaptchaWidth * kCaptchaHeight * 3, 0xFF);
  void Put(int x, int y, const std::array<uint8_t, 3>& c) {
    if (x < 0 || y < 0 || x >= kCaptchaWidth || y >= kCaptchaHeight) return;
    uint8_t* p = &rgb[(y * kCaptchaWidth + x) * 3];
    p[0] = c[0], p[1] = c[1], p[2] = c[2];
  }
};

}  // namespace

std::string CaptchaPng(std::string_view digits) {
  // The picture only has to be hard for scripts to read, not secret.
  std::mt19937 rng(std::random_device{}());
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Canvas cv;

  for (int i = 0; i < 120; ++i)  // speckles
    cv.Put(pick(0, kCaptchaWidth - 1), pick(0, kCaptchaHeight - 1),
           {static_cast<uint8_t>(pick(120, 220)), static_cast<uint8_t>(pick(120, 220)),
            static_cast<uint8_t>(pick(120, 220))});

  // The lower bound of 1 avoids dividing by zero for an empty text. Four digits get cells 26
  // pixels wide.
  const int cell = kCaptchaWidth / std::max<int>(1, static_cast<int>(digits.size()));
  for (size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') continue;
    const auto& g = kGlyphs[digits[i] - '0'];
    const int scale_x = 3, scale_y = 4;
    // For 26-pixel cells the offset is 2 to 9. The upper bound must not fall below 2, so a cell
    // needs at least 19 pixels, which limits the text to five digits.
    const int x0 = static_cast<int>(i) * cell + pick(2, cell - 5 * scale_x - 2);
    const int y0 = pick(1, kCaptchaHeight - 7 * scale_y - 1);
    const double slant = pick(-20, 20) / 100.0;
    const std::array<uint8_t, 3> ink = {static_cast<uint8_t>(pick(0, 90)), static_cast<uint8_t>(pick(0, 90)),
                                        static_cast<uint8_t>(pick(0, 90))};
    for (int row = 0; row < 7; ++row)
      for (int col = 0; col < 5; ++col) {
        if (!(g[row] & (0x80 >> col))) continue;
        for (int dy = 0; dy < scale_y; ++dy)
          for (int dx = 0; dx < scale_x; ++dx) {
            int y = y0 + row * scale_y + dy;
            // Shears the glyph around its middle: 14 is half its height of 28. At slant 0.2 the
            // top row moves 3 pixels left and the bottom row 3 right.
            int x = x0 + col * scale_x + dx + static_cast<int>(std::lround(slant * (y - y0 - 14)));
            cv.Put(x, y, ink);
          }
      }
  }

  // A wave across the digits.
  const double amp = pick(3, 7), phase = pick(0, 628) / 100.0, freq = pick(8, 16) / 100.0;
  // With an amplitude of at most 7 the wave stays between rows 5 and 29, so its second line also
  // fits the height of 35.
  const int base = pick(12, 22);
  for (int x = 0; x < kCaptchaWidth; ++x) {
    int y = base + static_cast<int>(std::lround(amp * std::sin(freq * x + phase)));
    cv.Put(x, y, {60, 60, 60});
    cv.Put(x, y + 1, {60, 60, 60});
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kCaptchaWidth;
  image.height = kCaptchaHeight;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no buffer this call only reports the size needed; the second one writes. Failure of
  // either gives an empty string.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, cv.rgb.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, cv.rgb.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

void SetCaptchaObserver(CaptchaObserver observer) { g_observer.store(observer); }
CaptchaObserver GetCaptchaObserver() { return g_observer.load(); }

}  // namespace tadmin::controller::system
