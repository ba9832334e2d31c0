// A peer's held records leaving through the kernel: runs of one size as
// segmented sends, cut back into the same datagrams, and one datagram per
// record where the kernel refuses segmentation on the socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tarnvale-vpn-server/internal/core/dtls/dtls_hello.h"

namespace tvpn::internal::core::dtls {
namespace {

using Bytes = std::vector<uint8_t>;

// Two UDP sockets on the loopback device, the sender connected to the receiver.
struct Pair {
  int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Pair() {
    // The port stays zero, so bind picks a free one; getsockname then writes it into sa, which
    // connect uses to aim the sender at it.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // A case sends all its records before the first recv, so the receive buffer has to hold them
    // all.
    int room = 4 << 20;
    (void)::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    // A lost datagram fails the test after five seconds instead of blocking it forever.
    timeval tv{5, 0};
    (void)::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    EXPECT_EQ(::connect(tx, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~Pair() {
    ::close(tx);
    ::close(rx);
  }
};

// The first byte is n * 7 modulo 256, so records 0, 1 and 2 start with 0, 7 and 14. As 7 is odd,
// no two of the first 256 indices share a first byte, and the longest case has 250 records;
// swapped records of one size are therefore noticed.
Bytes Record(std::size_t len, int n) {
  Bytes r(len);
  for (std::size_t i = 0; i < len; ++i) r[i] = static_cast<uint8_t>(n * 7 + i);
  return r;
}

std::vector<std::size_t> Repeat(std::size_t len, int times) { return std::vector<std::size_t>(times, len); }

std::vector<std::size_t> Join(std::vector<std::vector<std::size_t>> parts) {
  std::vector<std::size_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(DtlsSendTest, HeldRecordsArriveAsTheyWereWritten) {
  // In a segmented send only the last segment may be shorter, so 1400, 1400, 1399 can leave
  // together but the 1400 after them needs another send. Fifty records of 1400 make 70000 bytes,
  // more than one UDP send can carry, so that run has to be split.
  const struct {
    const char* what;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"one record", {700}},
      {"a run of one size", Repeat(1200, 20)},
      {"a run ending in a shorter record", Join({Repeat(1200, 9), {300}})},
      {"unequal sizes in one batch", {100, 100, 200, 200, 50, 300, 1, 1, 2, 1400, 1400, 1399, 1400}},
      {"runs over the per-send limits", Join({Repeat(1000, 70), Repeat(1400, 50), Repeat(90, 130)})},
      {"more sends than one call takes", Join({Repeat(600, 40), {100, 200, 300, 400, 500, 600, 700, 800},
                                              Repeat(80, 100), {50, 60, 70, 80, 90, 100, 110, 120, 130, 140}})},
  };
  for (const bool refuse : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (refuse ? ", segmentation refused" : ""));
      // A new pair for each case keeps a refusal or leftover datagrams from reaching the next one.
      Pair p;
      if (refuse) {
        // A socket without UDP checksums is one the kernel will not segment for.
        int on = 1;
        ASSERT_EQ(::setsockopt(p.tx, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
      }
      DgramQueues q;
      q.fd = p.tx;
      BIO* bio = NewDgramBio(&q);
      // Holding starts before the first write, so the records gather in the queue until SendHeld
      // hands them to the kernel.
      Hold(q);
      std::vector<Bytes> sent;
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        sent.push_back(Record(c.sizes[i], static_cast<int>(i)));
        ASSERT_EQ(BIO_write(bio, sent.back().data(), static_cast<int>(sent.back().size())),
                  static_cast<int>(sent.back().size()));
      }
      SendHeld(q);
      BIO_free(bio);
      // A single record needs no segmentation, so the refusal only shows once a case has more than
      // one.
      EXPECT_EQ(q.unsegmented, refuse && c.sizes.size() > 1);
      Bytes buf(kMaxDatagram);
      for (std::size_t i = 0; i < sent.size(); ++i) {
        const ssize_t n = ::recv(p.rx, buf.data(), buf.size(), 0);
        // The length is checked first: a run that was not cut back would arrive as one larger
        // datagram.
        ASSERT_EQ(n, static_cast<ssize_t>(sent[i].size())) << "datagram " << i;
        ASSERT_EQ(Bytes(buf.begin(), buf.begin() + n), sent[i]) << "datagram " << i;
      }
      // MSG_DONTWAIT returns at once on an empty socket, without the five-second timeout.
      EXPECT_LT(::recv(p.rx, buf.data(), buf.size(), MSG_DONTWAIT), 0) << "a datagram more than was written";
    }
  }
}

}  // namespace
}  // namespace tvpn::internal::core::dtls
