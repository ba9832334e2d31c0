#include "lib/http/request_parser.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "lib/http/clean_path.h"
#include "lib/text/trim.h"

namespace tv::http {

namespace bhttp = boost::beast::http;
using sv = boost::beast::string_view;

namespace {

class FramingCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tv.http.framing"; }
  std::string message(int ev) const override {
    switch (static_cast<FramingError>(ev)) {
      case FramingError::kFoldedLine: return "folded header line";
      case FramingError::kHostCount: return "not exactly one Host";
      case FramingError::kBadHost: return "bad Host";
      case FramingError::kNotChunked: return "Transfer-Encoding does not end in chunked";
      case FramingError::kUnknownCoding: return "unsupported transfer coding";
      case FramingError::kLengthAndCoding: return "Content-Length beside Transfer-Encoding";
      case FramingError::kBadLength: return "bad Content-Length";
      case FramingError::kCodingInHttp10: return "Transfer-Encoding in HTTP/1.0";
      case FramingError::kCodingLines: return "more than one Transfer-Encoding line";
    }
    return "bad framing";
  }
};

const FramingCategory& Framing() {
  static const FramingCategory category;
  return category;
}

// The field line that `name` starts goes on past its line end. Beast joins
// such a continuation into the value, where a front that reads it as a
// field of its own would frame the request apart. `name` lies in the
// parser's input, and the parser has seen the byte after the line's CRLF,
// so the scan stays within what was read; a value ends at its first CR.
bool Folded(sv name) {
  const char* p = name.data() + name.size();
  while (*p != '\r') ++p;
  return p[2] == ' ' || p[2] == '\t';
}

// host [":" port], as a URI authority without user info: registered name,
// IPv4 or bracketed IPv6 characters only. Empty is allowed.
bool GoodHost(std::string_view host) {
  static constexpr std::string_view kOther = "-._~%!$&'()*+,;=:[]";
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kOther.find(c) != std::string_view::npos;
  });
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The codings of the Transfer-Encoding field in order: chunked once and
// last frames the body; anything after it, or no chunked, leaves its length
// unknown. Codings before chunked would have to be decoded, which this
// server does not do.
std::optional<FramingError> CheckCodings(std::string_view list) {
  std::vector<std::string_view> codings;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (auto c = tv::text::TrimBlanks(list.substr(0, comma)); !c.empty()) codings.push_back(c);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  const auto chunked = [](std::string_view c) { return EqualsIgnoreCase(c, "chunked"); };
  if (codings.empty() || !chunked(codings.back()) ||
      std::count_if(codings.begin(), codings.end(), chunked) != 1)
    return FramingError::kNotChunked;
  if (codings.size() > 1) return FramingError::kUnknownCoding;
  return std::nullopt;
}

}  // namespace

boost::system::error_code MakeError(FramingError e) {
  return {static_cast<int>(e), Framing()};
}

RequestParser::RequestParser(const RequestLimits& limits) : limits_(limits) {
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.head, UINT32_MAX)));
  body_limit(limits.body);
}

int RequestParser::StatusFor(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == MakeError(FramingError::kUnknownCoding)) return 501;
  return 400;
}

bool RequestParser::IsRequestFault(const error_code& ec) {
  if (ec.category() == Framing()) return true;
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool FillTarget(Request& req) {
  std::string t = req.target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    size_t rest = t.find_first_of("/?", t.find("//") + 2);
    t = rest == std::string::npos ? "/" : t.substr(rest);
    if (t.starts_with('?')) t.insert(t.begin(), '/');
  }
  if (!t.starts_with('/')) return true;  // "*" or an authority: no path
  size_t q = t.find('?');
  req.raw_path = t.substr(0, q);
  if (q != std::string::npos) req.query = t.substr(q + 1);
  return PercentDecode(req.raw_path, req.path);
}

void RequestParser::on_request_impl(bhttp::verb, RequestParser::sv method, sv target,
                                    int version, error_code& ec) {
  // "METHOD SP target SP HTTP/1.x"
  head_ = method.size() + target.size() + 11;
  if (head_ > limits_.line) {
    ec = bhttp::error::bad_target;
    return;
  }
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  req_.version = version == 10 ? 10 : 11;
  if (!FillTarget(req_)) {
    ec = bhttp::error::bad_target;
    return;
  }
  if (limits_.body_for) {
    if (auto own = limits_.body_for(req_.method, req_.path)) body_limit(*own);
  }
}

void RequestParser::on_response_impl(int, sv, int, error_code& ec) {
  ec = bhttp::error::bad_version;  // never called for requests
}

void RequestParser::on_field_impl(bhttp::field f, sv name, sv value,
                                  error_code& ec) {
  // "name: value"; the library bounds the request line and the fields
  // apart, so the whole head is counted here.
  const std::size_t line = name.size() + value.size() + 2;
  head_ += line + 2;
  if (line > limits_.line || head_ > limits_.head) {
    ec = bhttp::error::header_limit;
    return;
  }
  if (Folded(name)) {
    ec = MakeError(FramingError::kFoldedLine);
    return;
  }
  // Fields after the last chunk are trailers: counted against the head's
  // limits above, but never taken for header fields, which the head's checks
  // (one Host, its characters) have passed already.
  if (in_trailer_) return;
  const std::string_view v(value.data(), value.size());
  switch (f) {
    case bhttp::field::host:
      ++hosts_;
      break;
    case bhttp::field::content_length:
      // The library takes a list of equal lengths too; one number only here.
      if (!AllDigits(v)) {
        ec = MakeError(FramingError::kBadLength);
        return;
      }
      has_length_ = true;
      break;
    case bhttp::field::transfer_encoding:
      // A front may join the lines, or read only the first or the last:
      // one line alone frames the body the same way for all of them.
      ++coding_lines_;
      codings_ = v;
      break;
    default:
      break;
  }
  req_.headers.Add(std::string_view(name.data(), name.size()), v);
}

// Before the body and before any handler: a request whose end a front proxy
// could find elsewhere is refused, and the server closes the connection.
void RequestParser::on_header_impl(error_code& ec) {
  in_trailer_ = true;
  if (hosts_ > 1 || (req_.version == 11 && hosts_ == 0)) {
    ec = MakeError(FramingError::kHostCount);
    return;
  }
  if (hosts_ == 1 && !GoodHost(req_.headers.Get("Host"))) {
    ec = MakeError(FramingError::kBadHost);
    return;
  }
  if (coding_lines_ == 0) return;
  if (coding_lines_ > 1) {
    ec = MakeError(FramingError::kCodingLines);
    return;
  }
  if (req_.version == 10) {
    ec = MakeError(FramingError::kCodingInHttp10);
    return;
  }
  if (has_length_) {
    ec = MakeError(FramingError::kLengthAndCoding);
    return;
  }
  if (auto bad = CheckCodings(codings_)) ec = MakeError(*bad);
}

// Nothing is reserved for a declared length: memory follows what arrives
// (the server grows the body as it reads it).
void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

std::size_t RequestParser::on_body_impl(sv body, error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, sv, error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, sv body, error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace tv::http
