#include "lib/http/request_parser.h"

#include <algorithm>

#include <boost/beast/http/error.hpp>

#include "lib/http/clean_path.h"

namespace tv::http {

namespace bhttp = boost::beast::http;
using sv = boost::beast::string_view;

RequestParser::RequestParser(const RequestLimits& limits) : limits_(limits) {
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.head, UINT32_MAX)));
  body_limit(limits.body);
}

int RequestParser::StatusFor(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  return 400;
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

void RequestParser::on_field_impl(bhttp::field, sv name, sv value,
                                  error_code& ec) {
  // "name: value"; the library bounds the request line and the fields
  // apart, so the whole head is counted here.
  const std::size_t line = name.size() + value.size() + 2;
  head_ += line + 2;
  if (line > limits_.line || head_ > limits_.head) {
    ec = bhttp::error::header_limit;
    return;
  }
  req_.headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code&) {}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // The parser has checked a declared length against the limit already.
  if (length) req_.body.reserve(static_cast<std::size_t>(*length));
}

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
