#pragma once
// Requests whose length a front proxy and the server could read two ways,
// for raw-socket tests of a server's HTTP front. Each row's bytes end with a
// second request (to kSmuggledPath, with "Connection: close") that a server
// reading the first one wrongly would answer as a request of its own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tv::testkit {

inline constexpr std::string_view kSmuggledPath = "/smuggled-second-request";

struct FramingCase {
  std::string name;
  std::string wire;  // both requests, as sent on one connection
  // The one answer before the close (400 or 501); 0 for a soundly framed
  // row, which gets both answers, so a run shows a second answer is seen.
  int status;
};

// The rows, their first request to `path` with `host` as Host.
std::vector<FramingCase> FramingCases(std::string_view path, std::string_view host);

struct RawReply {
  std::vector<int> statuses;  // of every answer, in order
  bool closed = false;        // the server closed (not the 10 s read limit)
  std::string bytes;
};

// Sends `wire` to 127.0.0.1:port on one connection (TLS without checking the
// certificate when `tls`) and reads until the server closes.
RawReply RawExchange(uint16_t port, std::string_view wire, bool tls);

}  // namespace tv::testkit
