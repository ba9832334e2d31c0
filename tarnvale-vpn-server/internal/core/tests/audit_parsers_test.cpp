// The audit's readers on crafted bytes. Every input ends on an unreadable
// page, so a read past the end crashes the test.
#include "tarnvale-vpn-server/internal/core/audit/audit_parsers.h"

#include <gtest/gtest.h>

#include "tarnvale-vpn-server/internal/core/tests/audit_packets.h"

namespace tvpn::internal::core {
namespace {

using namespace audit_test;

// Keeps the first n bytes, as if the segment had ended there. n must not exceed the size, since
// resize would then pad with zeros instead of cutting.
Bytes Cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// Where the name of a hello without other extensions ends: the last byte.
size_t NameEnd(const Bytes& hello) { return hello.size(); }

// One row of a parser table. A `want` of {} is the value-initialised AccessInfo, the result when
// the parser recognises nothing.
struct ParseCase {
  const char* name;
  Bytes payload;
  AccessInfo want;
};

// The parser comes in as a function pointer, so one loop serves the TLS reader, the HTTP reader
// and onTCP, which share a signature.
void RunTable(const std::vector<ParseCase>& cases, AccessInfo (*parser)(std::span<const uint8_t>)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Mapped afresh for each row and kept until the comparison is done, as the span points into
    // it. An empty payload starts on the unreadable page itself, so reading even one byte faults.
    GuardedBytes g(c.payload);
    EXPECT_EQ(parser(g.span()), c.want);
  }
}

// Separates two kinds of failure: bytes not recognised as a ClientHello give {}, while a
// recognised one without a usable name is still TLS with empty info. The handshake type decides: a
// cut to 5 bytes gives {}, a cut to 6 gives tls_empty.
TEST(AuditParsers, ClientHelloServerName) {
  const Bytes hello = ClientHello({.name = "files.example"});
  // With nothing after the name, each shorter cut loses at least its last byte, and must give no
  // name rather than a shortened one.
  const Bytes last = ClientHello({.name = "files.example", .name_last = true});
  const AccessInfo tls_empty{AccessTls, ""};
  std::vector<ParseCase> cases = {
      {"server name", hello, {AccessTls, "files.example"}},
      {"no session id", ClientHello({.name = "a-b.example", .session_id_len = 0}), {AccessTls, "a-b.example"}},
      {"server name as the first extension", ClientHello({.name = "x.example", .other_extension_first = false}),
       {AccessTls, "x.example"}},
      {"name ending on the last byte", last, {AccessTls, "files.example"}},
      {"no server-name extension", ClientHello({}), tls_empty},
      {"underscore in the name", ClientHello({.name = "my_host.example"}), tls_empty},
      {"blank in the name", ClientHello({.name = "my host"}), tls_empty},
      {"non-ASCII name", ClientHello({.name = "b\xC3\xBCro.example"}), tls_empty},
      {"entry that is not a host name", ClientHello({.name = "files.example", .name_type = 1}), tls_empty},
      {"name length one past the end", ClientHello({.name = "files.example", .name_len_override = 14, .name_last = true}),
       tls_empty},
      {"name length far past the end", ClientHello({.name = "files.example", .name_len_override = 0xFFFF}), tls_empty},
      {"empty name", ClientHello({.name = "x", .name_len_override = 0}), tls_empty},
      {"cut inside the name", Cut(last, NameEnd(last) - 4), tls_empty},
      {"cut before the extensions", Cut(hello, 5 + 38 + 32 + 2 + 4 + 2), tls_empty},
      {"cut in the random", Cut(hello, 30), tls_empty},
      {"cut right after the handshake type", Cut(hello, 6), tls_empty},
      {"record header only", Cut(hello, 5), {}},
      {"three bytes 16 03 01", {0x16, 0x03, 0x01}, {}},
      {"application data record", [&] { auto b = hello; b[0] = 0x17; return b; }(), {}},
      {"server hello", [&] { auto b = hello; b[5] = 0x02; return b; }(), {}},
      {"not TLS 1.x", [&] { auto b = hello; b[1] = 0x02; return b; }(), {}},
  };
  // An extension whose length runs past the segment ends the walk.
  Bytes long_ext = ClientHello({.name = "files.example"});
  // Record header 5, handshake header 4, version 2, random 32, session id 1 + 32, suites 2 + 4,
  // compression 2, extensions length 2: the first extension starts at byte 86.
  const size_t ext_start = 5 + 4 + 2 + 32 + 1 + 32 + 2 + 4 + 2 + 2;
  // Bytes 88 and 89 hold the length of the supported-groups extension, which goes from 6 to 65535.
  // The server name lies behind it, so the walk stops before reaching it.
  long_ext[ext_start + 2] = 0xFF;
  long_ext[ext_start + 3] = 0xFF;
  cases.push_back({"extension length past the end", long_ext, tls_empty});
  // Every cut of a hello is read without faulting.
  for (size_t n = 6; n < last.size(); ++n) cases.push_back({"every cut", Cut(last, n), tls_empty});
  RunTable(cases, sniNewParser);
}

// A request counts only once the blank line ending its head is in the segment; without it even a
// readable Host gives {}. An authority in the request target goes before the Host header, and a
// port stays part of the info.
TEST(AuditParsers, HttpRequestHost) {
  std::vector<ParseCase> cases = {
      {"Host with a port", Of("GET / HTTP/1.1\r\nHost: files.example:8080\r\nAccept: */*\r\n\r\n"),
       {AccessHttp, "files.example:8080"}},
      {"HTTP/1.0 without Host", Of("GET /index.html HTTP/1.0\r\n\r\n"), {AccessHttp, ""}},
      {"absolute target wins over Host", Of("GET http://proxy.example:3128/x HTTP/1.1\r\nHost: other\r\n\r\n"),
       {AccessHttp, "proxy.example:3128"}},
      {"CONNECT names its authority", Of("CONNECT files.example:443 HTTP/1.1\r\nHost: files.example:443\r\n\r\n"),
       {AccessHttp, "files.example:443"}},
      {"body behind the head", Of("POST /up HTTP/1.1\r\nHost: h.example\r\nContent-Length: 100\r\n\r\nabc"),
       {AccessHttp, "h.example"}},
      {"head split over two segments", Of("GET / HTTP/1.1\r\nHost: files.example\r\n"), {}},
      {"request line only", Of("GET / HTTP/1.1\r\n"), {}},
      {"HTTP/2 preface", Of("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), {}},
      {"not HTTP", Of("hello world\r\n\r\n"), {}},
      {"binary", {0x00, 0x01, 0x02, 0x0D, 0x0A, 0x0D, 0x0A}, {}},
      {"empty", {}, {}},
      {"invalid UTF-8 in Host", Of("GET / HTTP/1.1\r\nHost: bad\xFF\xFE.example\r\n\r\n"),
       {AccessHttp, "bad\xEF\xBF\xBD.example"}},
      {"long Host", Of("GET / HTTP/1.1\r\nHost: " + std::string(1500, 'h') + "\r\n\r\n"),
       {AccessHttp, std::string(1500, 'h')}},
  };
  RunTable(cases, httpParser);
}

// onTCP gets the whole segment and must find the payload through the data offset: 8 words put it
// at byte 32, behind 12 bytes of options. An offset of 15 words claims 60 header bytes where only
// 30 exist, which must give {}.
TEST(AuditParsers, SegmentKinds) {
  std::vector<ParseCase> cases = {
      {"TLS", Tcp(443, kPshAck, ClientHello({.name = "files.example"})), {AccessTls, "files.example"}},
      {"HTTP", Tcp(80, kPshAck, Of("GET / HTTP/1.1\r\nHost: w.example\r\n\r\n")), {AccessHttp, "w.example"}},
      {"TCP options before the payload", Tcp(80, kPshAck, Of("GET / HTTP/1.1\r\nHost: o.example\r\n\r\n"), 8),
       {AccessHttp, "o.example"}},
      {"three bytes 16 03 go to the HTTP reader", Tcp(443, kPshAck, {0x16, 0x03, 0x01}), {}},
      {"plain data", Tcp(22, kPshAck, Of("SSH-2.0-x\r\n")), {}},
      {"data offset past the segment", Cut(Tcp(80, kPshAck, {}, 15), 30), {}},
      {"no payload", Tcp(80, kPshAck, {}), {}},
  };
  RunTable(cases, onTCP);
}

// A tunnel hands the workers only the segments MayBeNamed lets through: it
// must pass every one the recognisers name, and may refuse the rest.
TEST(AuditParsers, MayBeNamedPassesEverySegmentTheRecognisersName) {
  // Not every payload has to be recognised: the loop below asks onTCP about each and skips those
  // it does not name.
  std::vector<Bytes> payloads = {
      ClientHello({.name = "files.example"}), ClientHello({}), ClientHello({.name = "a_b"}),
      Of("GET / HTTP/1.1\r\nHost: files.example:8080\r\n\r\n"), Of("GET /index.html HTTP/1.0\r\n\r\n"),
      Of("CONNECT files.example:443 HTTP/1.1\r\n\r\n"), Of("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n"),
      Of("GET http://proxy.example:3128/x HTTP/1.1\r\n\r\n"), Of("M-SEARCH * HTTP/1.1\r\n\r\n"),
  };
  // Every byte in the method, in the target and after the version's slash.
  for (int b = 0; b < 256; ++b) {
    // The count form makes a one-byte string for b == 0 too, where a C string would come out
    // empty.
    const std::string c(1, static_cast<char>(b));
    for (const std::string& text : {c + "ET / HTTP/1.1\r\nHost: a\r\n\r\n", "G" + c + "T / HTTP/1.1\r\n\r\n",
                                    "GET /" + c + " HTTP/1.1\r\n\r\n", "GET / HTTP/" + c + ".1\r\n\r\n"})
      payloads.push_back(Of(text));
  }
  // Counts the segments that really reach the check below.
  int named = 0;
  for (const auto& p : payloads) {
    GuardedBytes g(Tcp(80, kPshAck, p));
    // No name was found, so MayBeNamed is free to answer either way here.
    if (onTCP(g.span()).kind == AccessTcp) continue;
    ++named;
    EXPECT_TRUE(MayBeNamed(g.span())) << std::string(p.begin(), p.end());
  }
  // Without this floor the test would pass unnoticed if onTCP stopped naming anything, as every
  // payload would be skipped.
  EXPECT_GT(named, 80);

  // Repeatable noise: 131 is odd, so the low byte runs through all 256 values before it repeats.
  // It begins 7, 138, 13, which starts neither a TLS record nor a method.
  Bytes noise(1400);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 131 + 7);
  // The other direction: a filter that let everything through would pass the loop above, so these
  // must be turned away. The 12-byte cut ends just before the data offset, which is byte 12 of a
  // TCP header.
  const struct {
    const char* what;
    Bytes segment;
  } refused[] = {
      {"TLS application data", Tcp(443, kPshAck, Of("\x17\x03\x03\x00\x10 encrypted bytes"))},
      {"TLS handshake that is no ClientHello", Tcp(443, kPshAck, {0x16, 0x03, 0x03, 0x00, 0x04, 0x10, 0, 0, 0})},
      {"plain data", Tcp(22, kPshAck, Of("SSH-2.0-client\r\n"))},
      {"words without a version", Tcp(25, kPshAck, Of("hello world and more\r\n\r\n"))},
      {"a method run to the end", Tcp(80, kPshAck, Bytes(1400, 'a'))},
      {"binary", Tcp(80, kPshAck, noise)},
      {"no payload", Tcp(80, kPshAck, {})},
      {"data offset past the segment", Cut(Tcp(80, kPshAck, {}, 15), 30)},
      {"cut before the data offset", Cut(Tcp(80, kPshAck, {}), 12)},
  };
  for (const auto& r : refused) {
    GuardedBytes g(r.segment);
    EXPECT_FALSE(MayBeNamed(g.span())) << r.what;
  }
}

// A run of bad bytes becomes a single mark, while valid sequences around it stay as they are. A
// lone bad byte grows from one byte to three, so the result can be longer than the input.
TEST(AuditParsers, ValidUtf8) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // U+FFFD, the replacement character, encoded in UTF-8.
  const std::string bad = "\xEF\xBF\xBD";
  // Some literals are split before a "b" because a hex escape takes every hex digit that follows,
  // and the letter would become part of the number.
  const std::vector<Case> cases = {
      {"ASCII", "files.example:8080", "files.example:8080"},
      {"two, three and four bytes", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
      {"lone byte", "a\xFF" "b", "a" + bad + "b"},
      {"run of bad bytes is one mark", "a\xFF\xFE\xFD" "b", "a" + bad + "b"},
      {"cut sequence at the end", "ab\xE6\x97", "ab" + bad},
      {"overlong slash", "\xC0\xAF", bad},
      {"surrogate", "x\xED\xA0\x80y", "x" + bad + "y"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", bad},
      {"bad between good", "\xC3\xA9\x80\xC3\xA9", "\xC3\xA9" + bad + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToValidUtf8(c.in), c.out);
  }
}

}  // namespace
}  // namespace tvpn::internal::core
