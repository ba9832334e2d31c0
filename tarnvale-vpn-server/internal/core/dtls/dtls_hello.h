#pragma once
// Every step of the DTLS listener and its peers that is OpenSSL alone,
// apart from their sockets and tasks: a peer's datagram transport, the
// handshake's callbacks and turns, the first look at a datagram, and the
// records of an established channel, read, written and what they ask for.
// Plain OpenSSL and the standard library, so that the fuzz targets build it.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tvpn::internal::core::dtls {

inline constexpr std::size_t kMaxDatagram = 4096;  // well above the 2048-byte MTU plus record overhead
inline constexpr std::size_t kPeerQueue = 64;      // datagrams waiting for one peer
inline constexpr long kMtu = 2048;

// Datagrams written during one batch, before they leave together.
struct HeldDatagrams {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> len;
};

// One peer's datagrams: each write is one datagram, sent to the peer at
// once (or queued on `out`), each read takes one datagram from `in`.
struct DgramQueues {
  std::deque<std::vector<uint8_t>> in;
  int fd = -1;
  sockaddr_storage to{};
  socklen_t to_len = 0;  // 0: fd is connected to the peer
  std::deque<std::vector<uint8_t>>* out = nullptr;
  // While set (Hold), datagrams written are kept there until SendHeld.
  HeldDatagrams* held = nullptr;
  // The kernel refused a segmented send on fd: its records leave one
  // datagram each from then on. Cleared when fd changes.
  bool unsegmented = false;
};
// A BIO over the queues; the queues outlive it. A datagram read gives its
// buffer back to the thread's (GiveBuffer).
BIO* NewDgramBio(DgramQueues* q);
// Keeps what the peer writes from here until SendHeld, in the thread's
// batch: a batch is sent before the thread turns to another task, so one
// batch store per thread serves all its peers.
void Hold(DgramQueues& q);
// Sends the held datagrams in as few system calls as the kernel allows:
// each run of records of one size (its last one may be shorter) as one
// segmented send, which the kernel cuts into datagrams further down its
// path, or one datagram each where it refuses that.
void SendHeld(DgramQueues& q);

// Receive buffers of kMaxDatagram + 1 bytes, kept per thread rather than
// per peer: a peer takes them for a batch of datagrams and its reader gives
// each back once read, so an idle peer holds none.
std::vector<uint8_t> TakeBuffer();
void GiveBuffer(std::vector<uint8_t> b);

// The 48-byte master secret announced for a session id; false, with the
// reason, when there is none.
using SecretLookup = bool (*)(const unsigned char* id, std::size_t len, unsigned char secret[48], std::string& why);

inline constexpr std::size_t kCookieKeySize = 32;
// A cookie is made for the time slot it is asked in and is good in that
// slot and the next: it lasts one to two slots.
inline constexpr std::chrono::seconds kCookieSlot{60};

// The listener's cookie secret and the clock of its time slots.
struct CookieKey {
  unsigned char key[kCookieKeySize] = {};
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock
  uint64_t Slot() const;
};

// What the handshake callbacks know about one peer and decide for it; set
// it as the SSL's app data before the handshake starts.
struct HelloState {
  SecretLookup lookup = nullptr;
  const CookieKey* cookie = nullptr;
  unsigned char addr[sizeof(sockaddr_storage)] = {};
  std::size_t addr_len = 0;
  std::string refusal;  // why the hello cannot end in a resumption
  unsigned char suite[2] = {0, 0};
  bool verified = false;  // the peer came back with its cookie
};

// The gateway's DTLS 1.2 settings and handshake callbacks on ctx, all but
// the certificate. False with the reason in `error`.
bool ConfigureContext(SSL_CTX* ctx, std::string& error);

// A server-side handshake state with the peer settings (cookie exchange,
// MTU, record size), over no transport yet.
SSL* NewServerSsl(SSL_CTX* ctx);

// The listener's answer to a ClientHello from an address it keeps nothing
// for, from one handshake state shared by all such addresses: a hello
// without the cookie of its address gets a HelloVerifyRequest, never
// larger than the hello, and leaves nothing behind; a hello that echoes it
// gives the handshake state that goes on from there.
class CookieGate {
 public:
  CookieGate(SSL_CTX* ctx, const CookieKey* cookie);
  ~CookieGate();
  CookieGate(const CookieGate&) = delete;
  CookieGate& operator=(const CookieGate&) = delete;

  // Where the answers go: fd (sent to the hello's address) or out.
  DgramQueues& Queues() { return q_; }
  // The handshake state of a verified hello, the caller's to free; it
  // still has the gate's transport and hello state until Adopt.
  SSL* Check(std::span<const uint8_t> hello, const void* from, std::size_t from_len);

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  BIO_ADDR* addr_ = nullptr;
  DgramQueues q_;
  HelloState hello_;
};

// Moves a handshake state from the gate onto a peer's queues and state.
void Adopt(SSL* ssl, DgramQueues* q, HelloState* h);

// The listener's first look at a datagram.
enum class Datagram {
  Drop,       // empty or too large
  Hello,      // a ClientHello of epoch 0: the only start of a handshake
  Handshake,  // another record of the handshake layer (handshake or change cipher spec)
  Other,      // only for a known peer
};
Datagram Classify(std::span<const uint8_t> d);

// The session id a ClientHello datagram offers to resume (empty: none),
// read from a hello whole in the datagram's first record; none when the
// datagram holds no such hello.
std::optional<std::span<const uint8_t>> HelloSessionId(std::span<const uint8_t> d);

// One turn of a peer's handshake over what its queues hold: Done, WantRead
// (wait for the peer's next datagram or the retransmission timer), or
// Failed with the reason on OpenSSL's error queue.
enum class Turn { Done, WantRead, Failed };
Turn HandshakeTurn(SSL* ssl);
// How long until the handshake's pending flight is sent again; none when
// no flight is pending.
std::optional<std::chrono::steady_clock::duration> RetransmitIn(SSL* ssl);
// Sends the flight again once its timer ran out; false on a failure.
bool Retransmit(SSL* ssl);
// The id of the session an ended handshake resumed; empty when it made a
// new one.
std::span<const unsigned char> ResumedSessionId(SSL* ssl);

// One record of an established channel out of the queues into `buf`. A
// record longer than `buf` is dropped whole (Dropped). Failed leaves the
// reason on OpenSSL's error queue.
struct RecordRead {
  enum Kind { Record, Dropped, WantRead, Closed, Failed } kind;
  std::size_t len = 0;  // of a Record
};
RecordRead ReadRecord(SSL* ssl, std::span<uint8_t> buf);
// The handshake has ended.
bool Established(SSL* ssl);
// OpenSSL holds input not yet read: a record behind the last one read, or
// one kept from the handshake.
bool HasPendingInput(SSL* ssl);
// OpenSSL keeps a DTLS connection's record buffers (16 KiB to read, 4 KiB
// to write) whatever its mode, and a write has none of its own: an idle
// channel gives both back, false when they hold bytes, and sets them up
// again before anything that may write, reads included (alerts,
// retransmissions); false when there is no memory.
bool FreeRecordBuffers(SSL* ssl);
bool SetUpRecordBuffers(SSL* ssl);
// One record to the peer; false with the reason on OpenSSL's error queue.
bool WriteRecord(SSL* ssl, std::span<const uint8_t> d);
// The close notification, once the handshake has ended; nothing before.
void SendCloseNotify(SSL* ssl);

// A fresh random cookie secret; false when the random source fails.
bool NewCookieKey(CookieKey& key);

// What a decrypted record of an established channel asks for.
enum class Record { Ignore, Packet, Compressed, DpdRequest, Disconnect };
Record ClassifyRecord(std::span<const uint8_t> record);

}  // namespace tvpn::internal::core::dtls
