/*
 * Lets a request through when its timestamp, appId, Sign header and nonce all hold. ApiSignCheck
 * builds the handler, which owns the secret, the clock and one NonceWindow for the requests it
 * serves; CheckSignature decides, reading parameters with QueryValue and hashing what SignedText
 * assembles. The nonce comes last because admitting it changes shared state, while the earlier
 * checks change nothing. A refusal is written as the error envelope and aborts the request.
 */
#include "tarnvale-vpn-server/internal/middleware/api_sign_check.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "lib/digest/digest.h"
#include "lib/resp/codes.h"
#include "lib/text/hex.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/utils/response.h"

namespace tvpn::internal::middleware {
namespace {

namespace asio = boost::asio;
using tv::http::Context;

using tv::text::HexValue;

// "+" is a blank and %XX a byte; a malformed escape makes the pair unreadable.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must exist: "%4A" at the end of the text passes, "%4" does not.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return std::nullopt;
      // The first digit is the high half: "%2F" gives 2 << 4 | 15 = 47, which is "/".
      out += static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A signed 64-bit decimal: optional sign, then digits only.
std::optional<int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(ch - '0');
    // Checked after each digit, so v stays at or below 2^63 and the next multiplication cannot
    // overflow 128 bits. 2^63 itself passes here because it is valid with a minus sign; the check
    // after the loop refuses it without one.
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (!negative && v > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  // Negated in 128 bits, since 2^63 does not fit a positive int64_t.
  return negative ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

// Whether the timestamp lies within the window around now, with the clock's
// sub-second part counted.
bool WithinWindow(int64_t timestamp, std::chrono::system_clock::time_point now) {
  const __int128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A 64-bit timestamp times 10^9 can exceed 64 bits, hence the wider type.
  const __int128 elapsed = now_ns - static_cast<__int128>(timestamp) * 1'000'000'000;
  const __int128 window = static_cast<__int128>(kSignWindow.count()) * 1'000'000'000;
  // Both edges are inclusive. With the clock at 1000.5 s, timestamp 821 is 179.5 s old and passes,
  // while 820 is 180.5 s old and fails.
  return elapsed <= window && -elapsed <= window;
}

bool EqualConstantTime(std::string_view a, std::string_view b) {
  // The sizes must match first, as CRYPTO_memcmp reads a.size() bytes from both sides. Its running
  // time does not depend on where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Walks the pairs from the left and returns the first one whose key matches and whose value
// decodes. A malformed value is passed over: for "t=%zz&t=5" the answer for "t" is "5".
std::string QueryValue(std::string_view q, std::string_view key) {
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // A pair with ";" is refused as a whole, as the admin program's side does.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (v) return *v;
  }
  return {};
}

// Uses path and query as received, because decoding them would change the bytes under the digest.
// A POST to /a with query x=1 and body {} gives "/a?x=1{}".
std::string SignedText(const tv::http::Request& req) {
  std::string text = req.raw_path.empty() ? "/" : req.raw_path;
  if (!req.query.empty()) text += "?" + req.query;
  if (req.method == "POST" || req.method == "PUT") text += req.body;
  return text;
}

std::optional<SignRefusal> CheckSignature(const tv::http::Request& req, std::string_view app_secret,
                                          std::chrono::system_clock::time_point now, NonceWindow& seen) {
  const std::string timestamp = QueryValue(req.query, "timestamp");
  const std::string app_id = QueryValue(req.query, "appId");
  // An absent timestamp arrives as an empty string and fails here like a malformed one.
  const auto ts = ParseInt64(timestamp);
  if (!ts) return SignRefusal{tv::resp::kCodeUnauthorized, "请求时间格式存在问题"};
  if (!WithinWindow(*ts, now)) return SignRefusal{tv::resp::kCodeUnauthorized, "请求时间窗口存在问题"};
  if (app_id.empty()) return SignRefusal{tv::resp::kCodeUnauthorized, "应用标识不能为空"};
  if (app_id != config::AppId) return SignRefusal{tv::resp::kCodeParam, "应用标识不存在，请核实是否接入"};
  // The server has read the whole body already; the handler reads these same bytes.
  const std::string expected = tv::digest::Md5Encrypt(SignedText(req), app_secret);
  if (!EqualConstantTime(req.headers.Get("Sign"), expected))
    return SignRefusal{tv::resp::kCodeParam, "请求签名不合法，请检查请求参数"};
  // Only signed requests reach the nonces, so nobody without the secret can fill them.
  const std::string nonce = QueryValue(req.query, "nonce");
  if (nonce.empty()) return SignRefusal{tv::resp::kCodeUnauthorized, "请求随机数不能为空"};
  if (nonce.size() > kMaxNonce) return SignRefusal{tv::resp::kCodeUnauthorized, "请求随机数格式存在问题"};
  // Past this the timestamp fails the window test, so the nonce need not be kept.
  const auto stale_after = std::chrono::system_clock::time_point(std::chrono::seconds(*ts)) + kSignWindow;
  switch (seen.Admit(nonce, stale_after, now)) {
    case NonceWindow::Verdict::kFresh: return std::nullopt;
    case NonceWindow::Verdict::kRepeat: return SignRefusal{tv::resp::kCodeUnauthorized, "请求已使用过，不能重放"};
    case NonceWindow::Verdict::kFull: return SignRefusal{tv::resp::kCodeUnauthorized, "请求过多，请稍后再试"};
  }
  return std::nullopt;
}

tv::http::Handler ApiSignCheck(std::string app_secret, SignClock clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  // The window sits behind a shared_ptr, so copies of this closure use the same nonces; its mutex
  // makes it uncopyable. The coroutine reaches the captures through the closure, which must
  // therefore live until the coroutine has finished.
  return [secret = std::move(app_secret), clock = std::move(clock),
          seen = std::make_shared<NonceWindow>()](Context& c) -> asio::awaitable<void> {
    if (auto refusal = CheckSignature(c.req, secret, clock(), *seen)) {
      utils::ResponseError(refusal->code, refusal->detail, c);
      c.Abort();
    }
    co_return;
  };
}

}  // namespace tvpn::internal::middleware
