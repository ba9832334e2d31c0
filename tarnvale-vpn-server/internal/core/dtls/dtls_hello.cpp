/*
 * Runs the server side of DTLS 1.2 over datagram queues, built around resuming sessions that a
 * lookup knows. CookieGate::Check answers hellos until one brings back a cookie for its address,
 * then yields the SSL, which Adopt binds to another queue and HelloState. HandshakeTurn drives it
 * from there: ClientHello notes a refusal, VerifyCookie ends on it, and GetSession builds the
 * session from the looked-up secret. Records then pass through ReadRecord and WriteRecord, with
 * Hold and SendHeld around a batch of writes. ConfigureContext comes before all this, as it
 * installs the callbacks.
 */
#include "tarnvale-vpn-server/internal/core/dtls/dtls_hello.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "tarnvale-vpn-server/internal/core/packet/frame.h"

namespace tvpn::internal::core::dtls {
namespace {

constexpr uint8_t kRecordChangeCipherSpec = 20;
constexpr uint8_t kRecordHandshake = 22;
constexpr unsigned char kSidContext[] = "tvpn-dtls";
constexpr const char* kSuites = "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256";
// The wire ids of kSuites. The two lists change together: ClientHello accepts a hello by these
// ids, while the context enables suites by name.
constexpr uint16_t kSuiteIds[] = {0xC030, 0xC02F};

// Three ways out, tried in order: the out queue, the held batch, the socket. Each reports the full
// length, so OpenSSL takes a dropped datagram as sent; a lost handshake flight goes out again
// through Retransmit.
int DgramWrite(BIO* b, const char* data, int len) {
  auto* q = static_cast<DgramQueues*>(BIO_get_data(b));
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  if (q->out) {
    q->out->emplace_back(p, p + len);
    return len;
  }
  if (q->held) {
    q->held->bytes.insert(q->held->bytes.end(), p, p + len);
    q->held->len.push_back(static_cast<uint32_t>(len));
    return len;
  }
  // UDP is lossy anyway: a full socket buffer drops the datagram.
  (void)::sendto(q->fd, data, static_cast<std::size_t>(len), MSG_DONTWAIT,
                 q->to_len ? reinterpret_cast<const sockaddr*>(&q->to) : nullptr, q->to_len);
  return len;
}

int DgramRead(BIO* b, char* data, int len) {
  auto* q = static_cast<DgramQueues*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (q->in.empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  auto d = std::move(q->in.front());
  q->in.pop_front();
  const int n = std::min<int>(len, static_cast<int>(d.size()));  // a short buffer truncates, as UDP does
  std::memcpy(data, d.data(), static_cast<std::size_t>(n));
  GiveBuffer(std::move(d));
  return n;
}

long DgramCtrl(BIO* b, int cmd, long, void*) {
  auto* q = static_cast<DgramQueues*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return q->in.empty() ? 0 : static_cast<long>(q->in.front().size());
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return kMtu;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 28;
    default:
      return 0;
  }
}

}  // namespace

namespace {

// At most this many spare buffers per thread (4 MiB of 4 KiB buffers).
constexpr std::size_t kSpareBuffers = 16 * kPeerQueue;

std::vector<std::vector<uint8_t>>& Spare() {
  thread_local std::vector<std::vector<uint8_t>> spare;
  return spare;
}

}  // namespace

std::vector<uint8_t> TakeBuffer() {
  auto& spare = Spare();
  std::vector<uint8_t> b;
  if (!spare.empty()) {
    b = std::move(spare.back());
    spare.pop_back();
  }
  // One byte above the limit lets a receiver see that a datagram was too long: its size is then
  // kMaxDatagram + 1, which Classify drops, instead of a cut datagram that looks whole.
  b.resize(kMaxDatagram + 1);
  return b;
}

void GiveBuffer(std::vector<uint8_t> b) {
  auto& spare = Spare();
  if (b.capacity() < kMaxDatagram + 1 || spare.size() >= kSpareBuffers) return;
  spare.push_back(std::move(b));
}

void Hold(DgramQueues& q) {
  // One batch per thread, so between Hold and SendHeld no second queue of the thread may hold:
  // both would fill the same bytes, and one peer would get the other's records.
  thread_local HeldDatagrams batch;
  q.held = &batch;
}

namespace {

constexpr std::size_t kPerCall = 64;               // messages per sendmmsg
constexpr std::size_t kMaxSegments = 64;           // records per segmented send, the smallest kernel limit
constexpr std::size_t kMaxSegmentedBytes = 65000;  // below the largest UDP datagram, IPv4 and IPv6

// What a kernel without segmentation for this socket or route answers.
bool SegmentRefused(int err) {
  return err == EINVAL || err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP || err == EMSGSIZE;
}

}  // namespace

// Groups the batch into messages of consecutive records and sends up to kPerCall of them per
// system call. A run becomes one segmented send: its records have the first one's size, except for
// a shorter last one. Lengths 1400, 1400, 600, 1400 give a run of three (3400 bytes, segment 1400)
// and a single record.
void SendHeld(DgramQueues& q) {
  if (!q.held) return;
  HeldDatagrams& h = *q.held;
  q.held = nullptr;
  iovec iov[kPerCall];
  mmsghdr msgs[kPerCall];
  alignas(cmsghdr) unsigned char ctrl[kPerCall][CMSG_SPACE(sizeof(uint16_t))];
  std::size_t first[kPerCall], start[kPerCall], records[kPerCall];
  const std::size_t count = h.len.size();
  std::size_t i = 0, off = 0;  // the next record and its offset
  while (i < count) {
    std::size_t n = 0, r = i, o = off;
    for (; n < kPerCall && r < count; ++n) {
      const uint32_t size = h.len[r];
      std::size_t run = 1, bytes = size;
      if (!q.unsegmented) {
        // With records of 1400 bytes the byte limit ends a run at 46 (64400 bytes), before
        // kMaxSegments is reached. A longer record cannot join, as the kernel cuts at one fixed
        // size.
        while (r + run < count && run < kMaxSegments && h.len[r + run] <= size &&
               bytes + h.len[r + run] <= kMaxSegmentedBytes) {
          bytes += h.len[r + run];
          if (h.len[r + run++] < size) break;  // a shorter record ends its run
        }
      }
      iov[n] = {h.bytes.data() + o, bytes};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      if (q.to_len) {
        msgs[n].msg_hdr.msg_name = &q.to;
        msgs[n].msg_hdr.msg_namelen = q.to_len;
      }
      if (run > 1) {
        msgs[n].msg_hdr.msg_control = ctrl[n];
        msgs[n].msg_hdr.msg_controllen = sizeof ctrl[n];
        cmsghdr* c = CMSG_FIRSTHDR(&msgs[n].msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto seg = static_cast<uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
      first[n] = r;
      start[n] = o;
      records[n] = run;
      r += run;
      o += bytes;
    }
    // A datagram the socket has no room for is dropped, as a single send drops it.
    std::size_t sent = 0;
    bool refused = false;
    while (sent < n) {
      // An error is about the first message passed, since a later failure only shortens the count;
      // so errno below belongs to msgs[sent].
      const int rc = ::sendmmsg(q.fd, msgs + sent, static_cast<unsigned>(n - sent), MSG_DONTWAIT);
      if (rc >= 0) {
        sent += static_cast<std::size_t>(rc);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        r = count;  // the socket is full: the rest goes too
        break;
      }
      if (records[sent] > 1 && SegmentRefused(errno)) {
        // Stays set for the queue, so later batches skip the attempt. If message 1 of runs 3, 4
        // and 2 is refused, message 0 has gone and the loop resumes at record 3, now one record
        // per datagram.
        q.unsegmented = true;
        refused = true;
        break;
      }
      ++sent;  // this one was refused: the next may go
    }
    if (refused) {
      // Again from the refused run, one datagram per record.
      i = first[sent];
      off = start[sent];
      continue;
    }
    i = r;
    off = o;
  }
  h.bytes.clear();
  h.len.clear();
}

namespace {

BIO_METHOD* DgramMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tvpn datagram queue");
    BIO_meth_set_write(bm, DgramWrite);
    BIO_meth_set_read(bm, DgramRead);
    BIO_meth_set_ctrl(bm, DgramCtrl);
    return bm;
  }();
  return m;
}

// Set by CookieGate::Check or Adopt; the callbacks below use it unchecked, so one of the two must
// come before any handshake call.
HelloState* StateOf(SSL* ssl) { return static_cast<HelloState*>(SSL_get_app_data(ssl)); }

// Over the time slot, the address and the port alone: the rest of a
// socket address (an IPv6 flow label) may differ between two datagrams of
// one client.
void Cookie(const HelloState& h, uint64_t slot, unsigned char* out, unsigned int* len) {
  unsigned char in[8 + 24];
  for (int i = 0; i < 8; ++i) in[i] = static_cast<unsigned char>(slot >> (56 - 8 * i));
  std::size_t n = 0;
  sockaddr_storage sa{};
  std::memcpy(&sa, h.addr, std::min(h.addr_len, sizeof sa));
  unsigned char* at = in + 8;
  if (sa.ss_family == AF_INET && h.addr_len >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&sa);
    std::memcpy(at, &v4->sin_addr, 4);
    std::memcpy(at + 4, &v4->sin_port, 2);
    n = 6;
  } else if (sa.ss_family == AF_INET6 && h.addr_len >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    std::memcpy(at, &v6->sin6_addr, 16);
    std::memcpy(at + 16, &v6->sin6_port, 2);
    std::memcpy(at + 18, &v6->sin6_scope_id, 4);
    n = 22;
  } else {
    n = std::min(h.addr_len, sizeof in - 8);
    std::memcpy(at, h.addr, n);
  }
  HMAC(EVP_sha256(), h.cookie->key, kCookieKeySize, in, 8 + n, out, len);
}

int GenerateCookie(SSL* ssl, unsigned char* cookie, unsigned int* len) {
  const HelloState* h = StateOf(ssl);
  Cookie(*h, h->cookie->Slot(), cookie, len);
  return 1;
}

// A cookie of this slot or the one before.
bool CookieFits(const HelloState& h, const unsigned char* cookie, unsigned int len) {
  const uint64_t slot = h.cookie->Slot();
  // With the slot at 7, a cookie made in 6 or 7 fits and one made in 5 does not, so a cookie lives
  // for at least one slot and at most two.
  for (const uint64_t s : {slot, slot - 1}) {
    unsigned char want[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    Cookie(h, s, want, &n);
    if (len == n && CRYPTO_memcmp(want, cookie, n) == 0) return true;
  }
  return false;
}

int VerifyCookie(SSL* ssl, const unsigned char* cookie, unsigned int len) {
  HelloState* h = StateOf(ssl);
  if (!CookieFits(*h, cookie, len)) return 0;
  h->verified = true;
  // The hello of a verified address that the hello check refused ends here.
  return h->refusal.empty() ? 1 : 0;
}

// Refuses what could only end in a full handshake that is thrown away: no
// session id, one never announced, or none of our suites. This runs just
// before the cookie check, which then ends the handshake, so a refusal is
// only reported for an address that proved it is real.
int ClientHello(SSL* ssl, int*, void*) {
  HelloState* h = StateOf(ssl);
  h->refusal.clear();
  const unsigned char* id = nullptr;
  const std::size_t id_len = SSL_client_hello_get0_session_id(ssl, &id);
  if (id_len == 0) {
    h->refusal = "no session id to resume";
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  unsigned char secret[48];
  // Asks only whether the id is known; GetSession looks the secret up again when OpenSSL wants the
  // session.
  if (std::string why; !h->lookup(id, id_len, secret, why)) {
    h->refusal = why;
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  OPENSSL_cleanse(secret, sizeof secret);
  const unsigned char* suites = nullptr;
  const std::size_t n = SSL_client_hello_get0_ciphers(ssl, &suites);
  // Two bytes per suite, the client's order deciding: C02B, C02F, C030 picks C02F. The pick is
  // kept for GetSession, because a resumed session must name a suite the client offered.
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    const uint16_t v = static_cast<uint16_t>(suites[i] << 8 | suites[i + 1]);
    if (std::find(std::begin(kSuiteIds), std::end(kSuiteIds), v) != std::end(kSuiteIds)) {
      h->suite[0] = suites[i];
      h->suite[1] = suites[i + 1];
      return SSL_CLIENT_HELLO_SUCCESS;
    }
  }
  h->refusal = "no shared cipher suite";
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Called by OpenSSL for the id in the hello, after ClientHello has set the suite. Builds a session
// out of the looked-up secret as if an earlier handshake had made it; null means no resumption.
// With copy at 0, OpenSSL takes over the one reference made here.
SSL_SESSION* GetSession(SSL* ssl, const unsigned char* id, int len, int* copy) {
  *copy = 0;
  HelloState* h = StateOf(ssl);
  unsigned char secret[48];
  std::string why;
  if (!h->lookup(id, static_cast<std::size_t>(len), secret, why)) {
    h->refusal = why;
    return nullptr;
  }
  const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, h->suite);
  SSL_SESSION* s = cipher ? SSL_SESSION_new() : nullptr;
  // Version and id context must equal what ConfigureContext sets, or OpenSSL will not resume the
  // session. It is freed whole when one setter fails.
  if (s && (!SSL_SESSION_set1_id(s, id, static_cast<unsigned int>(len)) ||
            !SSL_SESSION_set1_master_key(s, secret, sizeof secret) || !SSL_SESSION_set_cipher(s, cipher) ||
            !SSL_SESSION_set_protocol_version(s, DTLS1_2_VERSION) ||
            !SSL_SESSION_set1_id_context(s, kSidContext, sizeof kSidContext - 1))) {
    SSL_SESSION_free(s);
    s = nullptr;
  }
  OPENSSL_cleanse(secret, sizeof secret);
  return s;
}

}  // namespace

BIO* NewDgramBio(DgramQueues* q) {
  BIO* b = BIO_new(DgramMethod());
  BIO_set_data(b, q);
  BIO_set_init(b, 1);
  return b;
}

SSL* NewServerSsl(SSL_CTX* ctx) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return nullptr;
  SSL_set_options(ssl, SSL_OP_COOKIE_EXCHANGE | SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl, kMtu);
  // No record is larger than a datagram: the write buffer is sized to
  // that instead of to 16 KiB.
  SSL_set_max_send_fragment(ssl, kMaxDatagram);
  SSL_set_accept_state(ssl);
  return ssl;
}

uint64_t CookieKey::Slot() const {
  const auto now = clock ? clock() : std::chrono::steady_clock::now();
  return static_cast<uint64_t>(now.time_since_epoch() / kCookieSlot);
}

CookieGate::CookieGate(SSL_CTX* ctx, const CookieKey* cookie) : ctx_(ctx), addr_(BIO_ADDR_new()) {
  hello_.cookie = cookie;
}

CookieGate::~CookieGate() {
  SSL_free(ssl_);
  BIO_ADDR_free(addr_);
}

// Feeds one hello to DTLSv1_listen. The SSL comes back, owned by the caller, once the address is
// proven; otherwise the result is null, with any answer written through q_. A returned SSL still
// points at this gate's queue and state until Adopt moves it, so that must come before the gate's
// next Check or its end.
SSL* CookieGate::Check(std::span<const uint8_t> hello, const void* from, std::size_t from_len) {
  if (!ssl_) {
    ssl_ = NewServerSsl(ctx_);
    if (!ssl_ || !addr_) return nullptr;
    SSL_set_app_data(ssl_, &hello_);
    BIO* b = NewDgramBio(&q_);
    SSL_set_bio(ssl_, b, b);
  }
  hello_.addr_len = std::min(from_len, sizeof hello_.addr);
  std::memcpy(hello_.addr, from, hello_.addr_len);
  hello_.refusal.clear();
  q_.to_len = static_cast<socklen_t>(std::min(from_len, sizeof q_.to));
  std::memcpy(&q_.to, from, q_.to_len);
  q_.in.clear();
  q_.in.emplace_back(hello.begin(), hello.end());
  ERR_clear_error();
  // Reads the one datagram; with a cookie that is not this address's it
  // answers as to a hello without one.
  const int r = DTLSv1_listen(ssl_, addr_);
  ERR_clear_error();
  q_.in.clear();
  SSL* verified = nullptr;
  if (r == 1) verified = ssl_;
  if (r != 0) {
    if (r < 0) SSL_free(ssl_);
    ssl_ = nullptr;  // a verified state leaves; a failed one is not reused
  }
  return verified;
}

// SSL_set_bio frees the earlier BIO, and with it the link to the gate's queue; q and h are
// borrowed and must outlive ssl's use of them.
void Adopt(SSL* ssl, DgramQueues* q, HelloState* h) {
  SSL_set_app_data(ssl, h);
  BIO* b = NewDgramBio(q);
  SSL_set_bio(ssl, b, b);
}

bool ConfigureContext(SSL_CTX* ctx, std::string& error) {
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx, kSuites) != 1) {
    error = "DTLS suites";
    return false;
  }
  // GetSession's sessions carry no extended master secret mark, and OpenSSL would not resume one
  // for a hello that negotiated it. Without tickets, resumption goes by session id and so through
  // GetSession.
  SSL_CTX_set_options(ctx, SSL_OP_NO_EXTENDED_MASTER_SECRET | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_id_context(ctx, kSidContext, sizeof kSidContext - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_get_cb(ctx, GetSession);
  SSL_CTX_set_client_hello_cb(ctx, ClientHello, nullptr);
  SSL_CTX_set_cookie_generate_cb(ctx, GenerateCookie);
  SSL_CTX_set_cookie_verify_cb(ctx, VerifyCookie);
  return true;
}

// WantRead asks for another call once a datagram has arrived or the retransmit timer has fired.
// The error queue is cleared first because SSL_get_error reads it, and a leftover of another
// connection on the thread would turn WantRead into Failed.
Turn HandshakeTurn(SSL* ssl) {
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl);
  if (r == 1) return Turn::Done;
  return SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ ? Turn::WantRead : Turn::Failed;
}

std::optional<std::chrono::steady_clock::duration> RetransmitIn(SSL* ssl) {
  timeval tv{};
  if (!DTLSv1_get_timeout(ssl, &tv)) return std::nullopt;
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

bool Retransmit(SSL* ssl) { return DTLSv1_handle_timeout(ssl) >= 0; }

std::span<const unsigned char> ResumedSessionId(SSL* ssl) {
  if (!SSL_session_reused(ssl)) return {};
  unsigned int len = 0;
  const unsigned char* id = SSL_SESSION_get_id(SSL_get_session(ssl), &len);
  return {id, len};
}

RecordRead ReadRecord(SSL* ssl, std::span<uint8_t> buf) {
  ERR_clear_error();
  const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
  if (n > 0) {
    if (SSL_pending(ssl) == 0) return {RecordRead::Record, static_cast<std::size_t>(n)};
    // Reads away the rest of a record larger than buf, so that the next call starts at a new
    // record. 1500 bytes into a buffer of 1400 leave 100 pending, and the whole record is reported
    // as Dropped.
    while (SSL_pending(ssl) > 0 && SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
    }
    return {RecordRead::Dropped};
  }
  switch (SSL_get_error(ssl, n)) {
    case SSL_ERROR_ZERO_RETURN:
      return {RecordRead::Closed};
    case SSL_ERROR_WANT_READ:
      return {RecordRead::WantRead};
    default:
      return {RecordRead::Failed};
  }
}

bool Established(SSL* ssl) { return SSL_is_init_finished(ssl) == 1; }

bool HasPendingInput(SSL* ssl) { return SSL_has_pending(ssl) == 1; }

bool FreeRecordBuffers(SSL* ssl) { return SSL_free_buffers(ssl) == 1; }

bool SetUpRecordBuffers(SSL* ssl) { return SSL_alloc_buffers(ssl) == 1; }

bool WriteRecord(SSL* ssl, std::span<const uint8_t> d) {
  ERR_clear_error();
  return SSL_write(ssl, d.data(), static_cast<int>(d.size())) > 0;
}

void SendCloseNotify(SSL* ssl) {
  if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
}

bool NewCookieKey(CookieKey& key) { return RAND_bytes(key.key, sizeof key.key) == 1; }

Datagram Classify(std::span<const uint8_t> d) {
  if (d.empty() || d.size() > kMaxDatagram) return Datagram::Drop;
  if (d[0] == kRecordChangeCipherSpec) return Datagram::Handshake;
  if (d[0] != kRecordHandshake) return Datagram::Other;
  // A handshake record of epoch 0 whose first message is a ClientHello.
  if (d.size() > 13 && d[3] == 0 && d[4] == 0 && d[13] == 1) return Datagram::Hello;
  return Datagram::Handshake;
}

// Reads the session id without an SSL, from a hello that fits one record. Behind the headers of 13
// and 12 bytes and 34 of version and random, its length is at byte 59 and the id starts at 60. A
// hello without an id gives an empty span, a malformed or fragmented one nullopt.
std::optional<std::span<const uint8_t>> HelloSessionId(std::span<const uint8_t> d) {
  constexpr std::size_t kRecordHeader = 13, kMessageHeader = 12, kVersionAndRandom = 2 + 32;
  if (Classify(d) != Datagram::Hello) return std::nullopt;
  const std::size_t record_len = std::size_t{d[11]} << 8 | d[12];
  // Classify let through only more than 13 bytes, so the subtraction cannot wrap; the lower bound
  // keeps the reads of u24 inside msg.
  if (record_len > d.size() - kRecordHeader || record_len < kMessageHeader) return std::nullopt;
  const auto msg = d.subspan(kRecordHeader, record_len);
  auto u24 = [&](std::size_t at) { return std::size_t{msg[at]} << 16 | std::size_t{msg[at + 1]} << 8 | msg[at + 2]; };
  const std::size_t length = u24(1), offset = u24(6), fragment = u24(9);
  if (offset != 0 || fragment != length || fragment > msg.size() - kMessageHeader) return std::nullopt;
  const auto body = msg.subspan(kMessageHeader, fragment);
  if (body.size() <= kVersionAndRandom) return std::nullopt;
  const std::size_t id_len = body[kVersionAndRandom];
  // A body of 35 bytes leaves room for the length byte alone, so only an id length of 0 passes.
  if (id_len > 32 || id_len > body.size() - kVersionAndRandom - 1) return std::nullopt;
  return body.subspan(kVersionAndRandom + 1, id_len);
}

// Looks at the type byte alone; a record of one byte passes with an empty payload.
Record ClassifyRecord(std::span<const uint8_t> record) {
  if (record.empty()) return Record::Ignore;
  switch (record[0]) {
    case kFrameData:
      return Record::Packet;
    case kFrameCompressed:
      return Record::Compressed;
    case kFrameDpdRequest:
      return Record::DpdRequest;
    case kFrameDisconnect:
      return Record::Disconnect;
    default:  // DPD answers, keepalives and unknown types
      return Record::Ignore;
  }
}

}  // namespace tvpn::internal::core::dtls
