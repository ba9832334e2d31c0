/*
 * Runs QUIC connections over UDP sockets, with ngtcp2 for the protocol and GnuTLS for the
 * handshake. Datagrams enter through Input, whose library callbacks fill the stream buffers and
 * wake waiting coroutines; Kick announces work to send, and one write loop per connection turns it
 * into packets. A listener shares its socket among its connections and picks one by connection ID,
 * while a dialled connection reads its own socket. TLS is set up before the ngtcp2 connection is
 * created, and Start follows both. The state has no lock, so the tasks run on the socket's
 * executor.
 */
#include "tarnvale-admin-api/common/zel/pkg/quic/quic.h"
#include "lib/async/contain.h"
#include "tarnvale-admin-api/common/zel/pkg/util/udp/datagram.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tadmin::common::zel::pkg::quic {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using errors::Fail;

namespace {

// Length of the connection IDs issued here. Packet needs it too, because a short-header packet
// does not say how long its ID is; with two different values the lookups in by_cid_ would miss.
constexpr std::size_t kScidLen = 16;
constexpr std::size_t kPacketSize = 1500;
// Packets sent before the writer lets others use the executor: 32 of at most 1500 bytes, so up to
// 48,000 bytes.
constexpr int kBurst = 32;
// Bytes a stream holds for sending (queued and unacknowledged) before
// Write waits.
constexpr std::uint64_t kSendBuffer = 4 << 20;
// The first value is the window granted at the start, the second the bound up to which ngtcp2 may
// widen it: from 1 to 6 MiB for a stream, and from 2 to 15 MiB for the connection, which its
// streams share.
constexpr std::uint64_t kStreamWindow = 1 << 20, kMaxStreamWindow = 6 << 20;
constexpr std::uint64_t kConnWindow = 2 << 20, kMaxConnWindow = 15 << 20;
// QUIC is defined on TLS 1.3, so the other versions are taken out.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM";

// Nanoseconds on the steady clock. The times given to ngtcp2 come from here, and ArmTimer compares
// the library's expiry with the same clock; a second time source would shift the timers.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void RandomBytes(std::uint8_t* dest, std::size_t len) { RAND_bytes(dest, static_cast<int>(len)); }

void RandCb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { RandomBytes(dest, len); }

ngtcp2_cid RandomCid(std::size_t len) {
  ngtcp2_cid cid;
  cid.datalen = len;
  RandomBytes(cid.data, len);
  return cid;
}

// The key holds raw bytes, not text. An ID may contain zero bytes, so the length is given and the
// key is not cut at the first zero.
std::string CidKey(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

using Signal = util::udp::WakeSignal;

asio::awaitable<bool> Cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

class ConnImpl;

// Shared by the connection and the StreamHandle. It can outlive its entry in streams_, so buffered
// data is still readable after the library has dropped the stream.
struct StreamState {
  StreamState(std::int64_t sid, const asio::any_io_executor& ex) : id(sid), read_sig(ex), write_sig(ex) {}

  std::int64_t id;
  // Received, not yet read.
  std::vector<std::uint8_t> rbuf;
  // Index in rbuf of the next byte to read. When it reaches the size, both are reset, so the
  // buffer does not keep growing with data already handed out.
  std::size_t rpos = 0;
  bool fin_received = false;
  std::optional<errors::Error> read_error;
  bool read_cancelled = false;
  // Sending: chunks from offset `base` on; `sent` handed to QUIC so far.
  std::deque<std::vector<std::uint8_t>> chunks;
  // Stream offsets with base <= sent <= end. Bytes before sent await acknowledgement, those from
  // sent to end await a packet. After a write of 5000 bytes, 3000 of them sent and none
  // acknowledged, the values are 0, 3000 and 5000.
  std::uint64_t base = 0, sent = 0, end = 0;
  // fin_wanted is the user's wish, and fin_sent says that ngtcp2 has taken it. blocked is set when
  // flow control refuses data and cleared by OnMoreStreamData.
  bool fin_wanted = false, fin_sent = false, blocked = false;
  std::optional<errors::Error> write_error;
  Signal read_sig, write_sig;

  // An unsent FIN counts as work by itself, so a stream whose bytes are all sent still gets its
  // end across.
  bool HasPending() const { return !write_error && !blocked && (sent < end || (fin_wanted && !fin_sent)); }

  // Vectors over the unsent bytes; true when they reach the end.
  bool Vecs(ngtcp2_vec* v, std::size_t max, std::size_t& n) const {
    n = 0;
    std::uint64_t off = base;
    for (const auto& c : chunks) {
      std::uint64_t c_end = off + c.size();
      if (c_end > sent) {
        // More unsent chunks than vectors: false keeps WriteSome from setting FIN ahead of the
        // last bytes.
        if (n == max) return false;
        // Only the chunk that `sent` falls into is cut. With chunks of 1000 and 500 bytes, base 0
        // and sent 1200, the first is passed over and the second gives its last 300 bytes.
        std::uint64_t skip = sent > off ? sent - off : 0;
        v[n].base = const_cast<std::uint8_t*>(c.data() + skip);
        v[n].len = static_cast<std::size_t>(c.size() - skip);
        ++n;
      }
      off = c_end;
    }
    return true;
  }

  // Frees whole chunks only, since ngtcp2 may still resend from memory that is not acknowledged.
  // With chunks of 1000 and 500 bytes, an acknowledgement up to 1200 drops the first and moves
  // base to 1000; the second stays until 1500.
  void Acked(std::uint64_t upto) {
    while (!chunks.empty() && base + chunks.front().size() <= upto) {
      base += chunks.front().size();
      chunks.pop_front();
    }
  }

  void Kill(const errors::Error& e) {
    // A stream whose end has arrived gets no read error, so its reader still receives the rest and
    // then end of file.
    if (!read_error && !fin_received) read_error = e;
    if (!write_error) write_error = e;
    read_sig.Notify();
    write_sig.Notify();
  }
};

class StreamHandle;

// The timer loop holds a shared pointer until the connection is closed, which is why a listener
// can keep weak ones. ngtcp2 and the TLS reference hold the raw address of this object, so it must
// stay where it was made.
class ConnImpl final : public Connection, public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(std::shared_ptr<udp::socket> sock, udp::endpoint remote, bool server, std::string alpn, Config cfg)
      : ex_(sock->get_executor()),
        sock_(std::move(sock)),
        remote_(remote),
        server_(server),
        alpn_(std::move(alpn)),
        cfg_(cfg),
        timer_(ex_),
        accept_sig_(ex_),
        open_sig_(ex_),
        handshake_sig_(ex_) {
    boost::system::error_code ec;
    local_ = sock_->local_endpoint(ec);
    // path_ points into these two members and is passed along with each packet read, so they must
    // live as long as the connection.
    std::memcpy(&local_sa_, local_.data(), local_.size());
    std::memcpy(&remote_sa_, remote_.data(), remote_.size());
    ngtcp2_addr_init(&path_.local, reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), static_cast<ngtcp2_socklen>(local_.size()));
    ngtcp2_addr_init(&path_.remote, reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), static_cast<ngtcp2_socklen>(remote_.size()));
    // The TLS helpers reach the connection through this reference. It reads conn_ at the time of
    // the call, as conn_ is still null when SetupTls hands the reference over.
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn_; };
    conn_ref_.user_data = this;
    txbuf_.resize(kPacketSize);
  }

  ~ConnImpl() override {
    // The order follows the pointers: the ngtcp2 connection refers to the session, and the session
    // to the credentials. The checks cover an object whose setup stopped halfway.
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }

  // Hooks of the listener that owns the socket (server connections).
  std::function<void(const ngtcp2_cid&)> on_new_cid, on_remove_cid;
  std::function<void(std::shared_ptr<ConnImpl>)> on_handshake;
  // Also tells Shut who owns the socket: when set, the socket is shared and stays open; when
  // empty, as after Dial, Shut closes it.
  std::function<void()> on_closed;

  // One of the two configurations is given, and a non-null client selects the client role. This
  // must succeed before Create, which hands session_ to ngtcp2.
  errors::Result<void> SetupTls(const transport::ClientTLSConfig* client, const transport::ServerTLSConfig* server) {
    if (gnutls_certificate_allocate_credentials(&cred_) != 0) return Fail("quic: tls credentials");
    auto add_pair = [&](const transport::KeyPair& kp) -> errors::Result<void> {
      gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(kp.certificate_pem.data())),
                          static_cast<unsigned>(kp.certificate_pem.size())};
      gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(kp.private_key_pem.data())),
                         static_cast<unsigned>(kp.private_key_pem.size())};
      int rv = gnutls_certificate_set_x509_key_mem2(cred_, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
      if (rv < 0) return Fail(std::string("quic: certificate: ") + gnutls_strerror(rv));
      return {};
    };
    auto add_cas = [&](const transport::CertPool& pool) {
      for (const auto& der : pool.der_certificates) {
        gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())), static_cast<unsigned>(der.size())};
        gnutls_certificate_set_x509_trust_mem(cred_, &d, GNUTLS_X509_FMT_DER);
      }
    };
    if (client) {
      if (client->certificate) {
        if (auto r = add_pair(*client->certificate); !r) return r;
      }
      if (client->root_cas) add_cas(*client->root_cas);
    } else {
      if (auto r = add_pair(server->certificate); !r) return r;
      if (server->client_cas) add_cas(*server->client_cas);
    }
    // QUIC does without the TLS message that ends early data, and the last flag tells GnuTLS so.
    unsigned flags = (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA;
    if (gnutls_init(&session_, flags) != 0) return Fail("quic: tls session");
    if (gnutls_priority_set_direct(session_, kPriority, nullptr) != 0) return Fail("quic: tls priority");
    int configured = client ? ngtcp2_crypto_gnutls_configure_client_session(session_)
                            : ngtcp2_crypto_gnutls_configure_server_session(session_);
    if (configured != 0) return Fail("quic: tls setup");
    gnutls_session_set_ptr(session_, &conn_ref_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn_.data()), static_cast<unsigned>(alpn_.size())};
    // Mandatory makes the handshake fail when the two sides share no protocol; OnHandshake
    // compares the chosen name once more.
    gnutls_alpn_set_protocols(session_, &proto, 1, GNUTLS_ALPN_MANDATORY);
    if (client) {
      const auto& name = client->server_name;
      boost::system::error_code ec;
      // Parsed only for the error: ec is set when the name is not an IP address.
      asio::ip::make_address(name, ec);
      // Neither an address nor an address with its port (the name of an
      // XTCP peer) is a host name: the server would refuse it as SNI.
      bool host_name = !name.empty() && ec && name.find(':') == std::string::npos;
      if (host_name) gnutls_server_name_set(session_, GNUTLS_NAME_DNS, name.data(), name.size());
      if (client->root_cas) gnutls_session_set_verify_cert(session_, name.empty() ? nullptr : name.c_str(), 0);
    } else if (server->client_cas) {
      // With client CAs configured, a client must present a certificate and it is checked against
      // them.
      gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
      gnutls_session_set_verify_cert(session_, nullptr, 0);
    }
    return {};
  }

  // `initial` is the header of the client's first packet. It is read only in the server role; Dial
  // passes null.
  errors::Result<void> Create(const ngtcp2_pkt_hd* initial) {
    ngtcp2_callbacks cb{};
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = RandCb;
    cb.get_new_connection_id = &ConnImpl::OnNewCid;
    cb.remove_connection_id = &ConnImpl::OnRemoveCid;
    cb.handshake_completed = &ConnImpl::OnHandshake;
    cb.recv_stream_data = &ConnImpl::OnStreamData;
    cb.acked_stream_data_offset = &ConnImpl::OnAcked;
    cb.stream_open = &ConnImpl::OnStreamOpen;
    cb.stream_close = &ConnImpl::OnStreamClose;
    cb.stream_reset = &ConnImpl::OnStreamReset;
    // No stream_stop_sending: the library calls it for our own read
    // shutdowns. A peer's STOP_SENDING it answers itself with RESET_STREAM,
    // and our writes then see NGTCP2_ERR_STREAM_SHUT_WR.
    cb.extend_max_local_streams_bidi = &ConnImpl::OnMoreStreams;
    cb.extend_max_stream_data = &ConnImpl::OnMoreStreamData;
    // The roles start differently: the server derives its first keys from the client's Initial
    // packet, while the client makes its own and has to renew them after a Retry.
    if (server_) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    settings.max_window = kMaxConnWindow;
    settings.max_stream_window = kMaxStreamWindow;
    settings.handshake_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(cfg_.handshake_timeout).count());

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    // The peer may open no one-way streams, so only two-way streams have to be handled.
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = kConnWindow;
    params.initial_max_streams_bidi = cfg_.max_incoming_streams;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(cfg_.max_idle_timeout).count());
    params.active_connection_id_limit = 4;

    auto scid = RandomCid(kScidLen);
    int rv;
    if (server_) {
      // The client compares this with the ID it chose for its first packet and gives up the
      // handshake if they differ.
      params.original_dcid = initial->dcid;
      params.stateless_reset_token_present = 1;
      RandomBytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
      rv = ngtcp2_conn_server_new(&conn_, &initial->scid, &scid, &path_, initial->version, &cb, &settings, &params,
                                  nullptr, this);
      if (rv == 0 && on_new_cid) {
        // Both IDs lead here. Until the client has seen our ID it keeps using the one it made up,
        // and its repeated first packets must not start a second connection.
        on_new_cid(scid);
        on_new_cid(initial->dcid);
      }
    } else {
      auto dcid = RandomCid(18);
      rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  this);
    }
    if (rv != 0) return Fail(std::string("quic: ") + ngtcp2_strerror(rv));
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    // A period of zero leaves the library's keep-alive setting untouched.
    if (cfg_.keepalive_period > Duration::zero()) {
      ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(cfg_.keepalive_period).count()));
    }
    return {};
  }

  // own_reader is true for a dialled connection, which has the socket to itself; a listener reads
  // for its connections and calls Input. The Kick at the end gets a client's first handshake
  // packet sent.
  void Start(bool own_reader) {
    auto self = shared_from_this();
    asio::co_spawn(ex_, TimerLoop(self), tv::async::LogFailure("quic: timer loop"));
    if (own_reader) asio::co_spawn(ex_, util::udp::ReceiveLoop(self, *sock_), tv::async::LogFailure("quic: receive loop"));
    Kick();
  }

  // One datagram from the peer.
  void Input(std::span<const std::uint8_t> d) {
    if (closed_) return;
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, d.data(), d.size(), Now());
    // The peer has closed. Nothing may be sent while draining, so it remains to record the reason
    // and wake the waiters.
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      Shut(errors::Error("quic: closed by peer: code " + std::to_string(ccerr.error_code) +
                         (reason.empty() ? "" : " (" + reason + ")")));
      return;
    }
    // Any other failure ends the connection at once, a refused handshake
    // too: left alone, both ends would wait for the handshake time-out.
    if (rv == NGTCP2_ERR_DROP_CONN) {
      Shut(errors::Error(std::string("quic: ") + ngtcp2_strerror(rv)));
      return;
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      // The close packet goes out before Shut, because Shut closes the socket of a dialled
      // connection.
      WriteClose(ccerr);
      Shut(errors::Error(TlsFailure()));
      return;
    }
    if (rv != 0) {
      SendClose(rv);
      Shut(errors::Error(std::string("quic: ") + ngtcp2_strerror(rv)));
      return;
    }
    AfterCallbacks();
    // A packet read often leaves something to send, such as acknowledgements, handshake data or a
    // stream that is no longer blocked. The callbacks rely on this call and mostly do not Kick
    // themselves.
    Kick();
  }

  // Work the callbacks could not do inside the library.
  void AfterCallbacks() {
    if (announce_ && on_handshake) {
      // Cleared before the hook runs, so a connection is queued for Accept once. A dialled
      // connection has no hook; WaitHandshake hears through its signal.
      announce_ = false;
      on_handshake(shared_from_this());
    }
  }

  void Kick() {
    if (closed_) return;
    // One write loop at a time, as it keeps using txbuf_ across its waits. A Kick during a run
    // only leaves a mark, so ten of them cost one more pass.
    if (writing_) {
      write_again_ = true;
      return;
    }
    writing_ = true;
    asio::co_spawn(ex_, WriteLoop(shared_from_this()), tv::async::LogFailure("quic: write loop"));
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<ConnImpl> self) {
    do {
      // Cleared before the pass and not after it: a Kick that arrives while WriteSome is suspended
      // has to lead to another pass.
      self->write_again_ = false;
      co_await self->WriteSome();
    } while (self->write_again_ && !self->closed_);
    // There is no wait between the last look at write_again_ and this line, so no Kick is lost in
    // between. The timer is armed last because sending changes when ngtcp2 next wants to be
    // called.
    self->writing_ = false;
    self->ArmTimer();
  }

  asio::awaitable<void> WriteSome() {
    // Holds ids and not pointers: streams_ can change during the waits below, so each id is looked
    // up again before use.
    std::vector<std::int64_t> ready;
    for (auto& [id, st] : streams_)
      if (st->HasPending()) ready.push_back(id);
    std::size_t idx = 0;
    int packets = 0;
    while (!closed_) {
      ngtcp2_tstamp ts = Now();
      StreamState* st = nullptr;
      while (idx < ready.size()) {
        auto it = streams_.find(ready[idx]);
        if (it != streams_.end() && it->second->HasPending()) {
          st = it->second.get();
          break;
        }
        ++idx;
      }
      ngtcp2_vec vec[16];
      std::size_t vcnt = 0;
      // MORE lets ngtcp2 keep a packet open for the next stream's data. Once no stream is left,
      // the call with id -1 finishes that packet, and it also sends acknowledgements and handshake
      // data.
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::size_t total = 0;
      if (st) {
        bool all = st->Vecs(vec, 16, vcnt);
        for (std::size_t i = 0; i < vcnt; ++i) total += vec[i].len;
        if (all && st->fin_wanted && !st->fin_sent) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize ndatalen = -1;
      auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, txbuf_.data(), txbuf_.size(), &ndatalen, flags,
                                              st ? st->id : -1, vec, vcnt, ts);
      // -1 means no stream data was taken, while 0 is a real result, as for a FIN without bytes.
      if (st && ndatalen >= 0) {
        st->sent += static_cast<std::uint64_t>(ndatalen);
        // The FIN went out only if all offered bytes did. With 3000 offered and 1200 taken, it
        // must be offered again.
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::size_t>(ndatalen) == total) st->fin_sent = true;
      }
      if (nwrite < 0) {
        // No failure: the data is in a packet that still has room. The same stream comes up again
        // if it has bytes left.
        if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          // Takes the stream out of HasPending; otherwise each pass would meet the same refusal.
          st->blocked = true;
          ++idx;
          continue;
        }
        if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          // The peer wants no more data or the stream is gone, so a Write waiting for room must
          // wake up with an error.
          if (st && !st->write_error) {
            st->write_error = errors::Error(std::string(kErrStreamStopped));
            st->write_sig.Notify();
          }
          ++idx;
          continue;
        }
        SendClose(static_cast<int>(nwrite));
        Shut(errors::Error(std::string("quic: ") + ngtcp2_strerror(static_cast<int>(nwrite))));
        co_return;
      }
      // Nothing to send, or congestion control allows no more for now. A packet read or the timer
      // starts the next pass.
      if (nwrite == 0) break;
      co_await SendPacket(std::span(txbuf_.data(), static_cast<std::size_t>(nwrite)));
      if (++packets == kBurst) {
        ngtcp2_conn_update_pkt_tx_time(conn_, Now());
        // Makes WriteLoop come back for the rest after the post below has given other work on the
        // executor its turn.
        write_again_ = true;
        co_await asio::post(ex_, asio::use_awaitable);
        co_return;
      }
    }
    if (!closed_) ngtcp2_conn_update_pkt_tx_time(conn_, Now());
  }

  // Waits for the socket instead of dropping a packet it cannot take now.
  asio::awaitable<void> SendPacket(std::span<const std::uint8_t> p) {
    for (;;) {
      ssize_t n = ::sendto(sock_->native_handle(), p.data(), p.size(), MSG_DONTWAIT, remote_.data(),
                           static_cast<socklen_t>(remote_.size()));
      // Any error other than a full socket buffer gives the packet up; QUIC then treats it as lost
      // and repeats what it carried.
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return;
      auto [ec] = co_await sock_->async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  // Why the TLS handshake failed: the certificate check's findings when it
  // refused the peer, else the alert.
  std::string TlsFailure() const {
    unsigned status = session_ ? gnutls_session_get_verify_cert_status(session_) : 0;
    if (status != 0) {
      gnutls_datum_t out{};
      std::string text = "certificate verification failed";
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        text.assign(reinterpret_cast<const char*>(out.data), out.size);
        gnutls_free(out.data);
        while (!text.empty() && text.back() == ' ') text.pop_back();
      }
      return "quic: tls: " + text;
    }
    return "quic: tls: handshake failed (alert " + std::to_string(ngtcp2_conn_get_tls_alert(conn_)) + ")";
  }

  void SendClose(int liberr) {
    // In either period a close has already been sent or received.
    if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    WriteClose(ccerr);
  }

  // Makes a single attempt that does not wait for the socket, since the callers go on to Shut at
  // once.
  void WriteClose(const ngtcp2_connection_close_error& ccerr) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // Uses its own buffer, as txbuf_ may hold a packet that a suspended SendPacket has yet to hand
    // over.
    std::vector<std::uint8_t> buf(kPacketSize);
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, Now());
    if (n > 0) {
      ::sendto(sock_->native_handle(), buf.data(), static_cast<std::size_t>(n), MSG_DONTWAIT, remote_.data(),
               static_cast<socklen_t>(remote_.size()));
    }
  }

  // Moving the expiry ends the pending wait with an error, and TimerLoop then waits again for the
  // new time.
  void ArmTimer() {
    if (closed_) return;
    auto expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX) {
      timer_.expires_at(Clock::time_point::max());
      return;
    }
    auto now = Now();
    // An expiry already past gives 0 and fires at once; the unsigned subtraction would otherwise
    // wrap into an enormous delay.
    auto delta = expiry > now ? expiry - now : 0;
    timer_.expires_after(std::chrono::nanoseconds(delta));
  }

  static asio::awaitable<void> TimerLoop(std::shared_ptr<ConnImpl> self) {
    while (!self->closed_) {
      auto [ec] = co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->closed_) co_return;
      if (ec) continue;  // re-armed
      // A timer that has fired would complete the next wait immediately. This parks it until the
      // write loop started by Kick arms it again.
      self->timer_.expires_at(Clock::time_point::max());
      int rv = ngtcp2_conn_handle_expiry(self->conn_, Now());
      if (rv != 0) {
        // On an idle time-out QUIC drops the connection silently, so unlike the other errors this
        // one sends no close packet.
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
          self->Shut(errors::Error(std::string(kErrIdleTimeout)));
        } else {
          self->SendClose(rv);
          self->Shut(errors::Error(std::string("quic: ") + ngtcp2_strerror(rv)));
        }
        co_return;
      }
      self->Kick();
    }
  }

  // The receive loop's owner interface. Only the peer counts: a punched
  // socket may still get the last probes.
  bool Closed() const { return closed_; }
  void ReadFailed(std::string why) { Shut(errors::Error(std::move(why))); }
  void Datagram(std::span<const std::uint8_t> d, const udp::endpoint& from) {
    if (from == remote_) Input(d);
  }

  // The single way a connection ends, and the first reason is the one kept. closed_ is set before
  // anything is woken, so calls made in response return early. conn_ lives on until the
  // destructor, because a suspended write loop may still come back to it.
  void Shut(errors::Error why) {
    if (closed_) return;
    closed_ = true;
    reason_ = std::move(why);
    timer_.cancel();
    auto streams = std::move(streams_);
    for (auto& [id, st] : streams) st->Kill(reason_);
    accept_sig_.Notify();
    open_sig_.Notify();
    handshake_sig_.Notify();
    if (on_closed) {
      on_closed();
    } else {
      boost::system::error_code ignored;
      sock_->close(ignored);
    }
  }

  // --- Connection -----------------------------------------------------------

  asio::any_io_executor GetExecutor() const override { return ex_; }

  asio::awaitable<errors::Result<std::shared_ptr<Stream>>> OpenStream() override;
  asio::awaitable<errors::Result<std::shared_ptr<Stream>>> AcceptStream() override;

  // Posted so that it runs on the connection's executor, even when called from a handle's
  // destructor. ccerr only points at the reason's bytes, which the lambda owns until WriteClose
  // has returned.
  void CloseWithError(std::uint64_t code, std::string reason) override {
    auto self = shared_from_this();
    asio::post(ex_, [self, code, reason = std::move(reason)] {
      if (self->closed_) return;
      if (self->conn_ && !ngtcp2_conn_is_in_draining_period(self->conn_)) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(
            &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
        self->WriteClose(ccerr);
      }
      self->Shut(errors::Error(std::string(kErrConnClosed)));
    });
  }

  bool IsClosed() const override { return closed_; }
  errors::Error CloseReason() const override { return reason_; }
  udp::endpoint LocalEndpoint() const override { return local_; }
  udp::endpoint RemoteEndpoint() const override { return remote_; }
  std::string Alpn() const override { return selected_alpn_; }

  asio::awaitable<errors::Result<void>> WaitHandshake() {
    while (!handshake_done_ && !closed_) {
      co_await handshake_sig_.Wait();
      bool cancelled = co_await Cancelled();
      if (cancelled) {
        // Nobody is left to take the connection, and its timer loop would keep it alive, so it is
        // ended here.
        Shut(errors::Canceled());
        co_return Fail(errors::Canceled());
      }
    }
    if (closed_) co_return Fail(reason_);
    co_return errors::Result<void>{};
  }

  // --- streams, used by StreamHandle ---------------------------------------

  void Consumed(StreamState& st, std::size_t n) {
    if (closed_ || n == 0) return;
    // Reading is what gives the peer new credit: 4096 bytes read raise the stream's and the
    // connection's limits by 4096 each, and Kick sends them out. A slow reader thus holds its
    // sender back.
    ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    Kick();
  }

  void ShutdownRead(StreamState& st, std::uint64_t code) {
    if (st.read_cancelled) return;
    st.read_cancelled = true;
    // A stream whose end had arrived reports end of file after this, not an error.
    if (!st.read_error && !st.fin_received) st.read_error = errors::Error("quic: read on a cancelled stream");
    st.rbuf.clear();
    st.rpos = 0;
    st.read_sig.Notify();
    // The library may have closed the stream while its handle was still held, and it then has no
    // entry here.
    if (!closed_ && streams_.contains(st.id)) {
      ngtcp2_conn_shutdown_stream_read(conn_, st.id, code);
      Kick();
    }
  }

  void FinishWrite(StreamState& st) {
    // Queued bytes still go first, as WriteSome sets FIN only with the last of them. The signal
    // wakes a Write that waits for room, which then fails.
    if (st.fin_wanted) return;
    st.fin_wanted = true;
    st.write_sig.Notify();
    Kick();
  }

  asio::any_io_executor ex_;
  std::shared_ptr<udp::socket> sock_;
  udp::endpoint local_, remote_;
  bool closed_ = false;

 private:
  static ConnImpl* Self(void* user_data) { return static_cast<ConnImpl*>(user_data); }
  std::shared_ptr<StreamState> Find(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
    *cid = RandomCid(cidlen);
    RandomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    // Registered before the peer learns the ID, so the listener can place the first packet that
    // uses it.
    if (Self(ud)->on_new_cid) Self(ud)->on_new_cid(*cid);
    return 0;
  }
  static int OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    if (Self(ud)->on_remove_cid) Self(ud)->on_remove_cid(*cid);
    return 0;
  }
  static int OnHandshake(ngtcp2_conn*, void* ud) {
    auto* self = Self(ud);
    gnutls_datum_t p{};
    // A failing callback makes the read in Input fail, which closes the connection.
    if (gnutls_alpn_get_selected_protocol(self->session_, &p) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    self->selected_alpn_.assign(reinterpret_cast<const char*>(p.data), p.size);
    if (self->selected_alpn_ != self->alpn_) return NGTCP2_ERR_CALLBACK_FAILURE;
    self->handshake_done_ = true;
    self->announce_ = true;
    self->handshake_sig_.Notify();
    return 0;
  }
  static int OnStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                          std::size_t len, void* ud, void*) {
    auto st = Self(ud)->Find(id);
    if (!st) return 0;
    if (st->read_cancelled) {
      // Nobody reads it: hand the credit straight back.
      ngtcp2_conn_extend_max_stream_offset(Self(ud)->conn_, id, len);
      ngtcp2_conn_extend_max_offset(Self(ud)->conn_, len);
      return 0;
    }
    if (st->rpos > 0 && st->rpos == st->rbuf.size()) {
      st->rbuf.clear();
      st->rpos = 0;
    }
    st->rbuf.insert(st->rbuf.end(), data, data + len);
    // The end may come without any data. ReadSome reports it only after rbuf has been emptied.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin_received = true;
    st->read_sig.Notify();
    return 0;
  }
  static int OnAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
    if (auto st = Self(ud)->Find(id)) {
      // ngtcp2 reports acknowledged ranges in order and without gaps, so the end of this one
      // covers all before it: offset 1000 with length 500 means 1500. The freed room may let a
      // waiting Write go on.
      st->Acked(offset + len);
      st->write_sig.Notify();
    }
    return 0;
  }
  static int OnStreamOpen(ngtcp2_conn*, std::int64_t id, void* ud) {
    auto* self = Self(ud);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    auto st = std::make_shared<StreamState>(id, self->ex_);
    self->streams_[id] = st;
    self->accept_queue_.push_back(st);
    self->accept_sig_.Notify();
    return 0;
  }
  static int OnStreamClose(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*) {
    auto* self = Self(ud);
    if (auto st = self->Find(id)) {
      // Errors set earlier stay, so the first cause is the one reported. Bytes in rbuf remain
      // readable, as ReadSome looks at them before the error.
      if (!st->fin_received && !st->read_error) st->read_error = errors::Error(std::string(kErrStreamReset));
      if (!st->write_error) st->write_error = errors::Error(std::string(kErrStreamStopped));
      st->read_sig.Notify();
      st->write_sig.Notify();
      self->streams_.erase(id);
    }
    // A stream the peer opened is done: it may open another.
    bool client_opened = (id & 1) == 0;
    // Ids opened by a client are even. On a server, id 4 was opened by the peer and earns a new
    // stream; on a client, id 4 is its own and does not, while id 5 does.
    if (ngtcp2_is_bidi_stream(id) && client_opened == self->server_) ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
    return 0;
  }
  static int OnStreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* ud, void*) {
    if (auto st = Self(ud)->Find(id)) {
      st->read_error = errors::Error(std::string(kErrStreamReset));
      st->rbuf.clear();
      st->rpos = 0;
      st->read_sig.Notify();
    }
    return 0;
  }
  static int OnMoreStreams(ngtcp2_conn*, std::uint64_t, void* ud) {
    Self(ud)->open_sig_.Notify();
    return 0;
  }
  static int OnMoreStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
    if (auto st = Self(ud)->Find(id)) st->blocked = false;
    return 0;
  }

  bool server_;
  std::string alpn_, selected_alpn_;
  Config cfg_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  sockaddr_storage local_sa_{}, remote_sa_{};
  ngtcp2_path path_{};
  asio::steady_timer timer_;
  Signal accept_sig_, open_sig_, handshake_sig_;
  bool handshake_done_ = false, announce_ = false;
  bool writing_ = false, write_again_ = false;
  errors::Error reason_;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accept_queue_;
  std::vector<std::uint8_t> txbuf_;

  friend class StreamHandle;
  friend asio::awaitable<errors::Result<std::shared_ptr<Stream>>> OpenStreamOn(std::shared_ptr<ConnImpl>);
};

class StreamHandle final : public Stream {
 public:
  StreamHandle(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> s) : c_(std::move(c)), s_(std::move(s)) {}
  ~StreamHandle() override { Close(); }

  std::int64_t StreamID() const override { return s_->id; }
  asio::any_io_executor GetExecutor() override { return c_->ex_; }

  asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    // Local copies keep both objects alive while this is suspended, even if the handle is
    // destroyed meanwhile.
    auto c = c_;
    auto s = s_;
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
      // The order of these checks matters: buffered bytes, then the error, then end of file, so
      // data that came before the end is delivered.
      if (s->rpos < s->rbuf.size()) {
        std::size_t n = std::min(buf.size(), s->rbuf.size() - s->rpos);
        std::memcpy(buf.data(), s->rbuf.data() + s->rpos, n);
        s->rpos += n;
        if (s->rpos == s->rbuf.size()) {
          s->rbuf.clear();
          s->rpos = 0;
        }
        c->Consumed(*s, n);
        co_return n;
      }
      if (s->read_error) co_return Fail(*s->read_error);
      if (s->fin_received) co_return Fail(errors::Eof());
      if (c->closed_) co_return Fail(c->CloseReason());
      co_await s->read_sig.Wait();
      bool cancelled = co_await Cancelled();
      if (cancelled) co_return Fail(errors::Canceled());
    }
  }

  // Returns once the data is copied into the send buffer, not when the peer has it. An empty
  // buffer succeeds whatever the stream's state. After an error, part of the data may already have
  // been queued.
  asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf) override {
    auto c = c_;
    auto s = s_;
    auto data = std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size());
    while (!data.empty()) {
      if (s->write_error) co_return Fail(*s->write_error);
      if (s->fin_wanted) co_return Fail("quic: write on a closed stream");
      if (c->closed_) co_return Fail(c->CloseReason());
      // Bytes queued or not yet freed by Acked. With room for 1000 and 5000 to write, 1000 are
      // queued now and the other 4000 wait.
      std::uint64_t held = s->end - s->base;
      if (held < kSendBuffer) {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kSendBuffer - held, data.size()));
        s->chunks.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        s->end += take;
        data = data.subspan(take);
        c->Kick();
        continue;
      }
      co_await s->write_sig.Wait();
      bool cancelled = co_await Cancelled();
      if (cancelled) co_return Fail(errors::Canceled());
    }
    co_return errors::Result<void>{};
  }

  void CancelRead(std::uint64_t code) override {
    auto c = c_;
    auto s = s_;
    asio::post(c->ex_, [c, s, code] { c->ShutdownRead(*s, code); });
  }

  void CloseWrite() override {
    auto c = c_;
    auto s = s_;
    asio::post(c->ex_, [c, s] { c->FinishWrite(*s); });
  }

 private:
  std::shared_ptr<ConnImpl> c_;
  std::shared_ptr<StreamState> s_;
};

asio::awaitable<errors::Result<std::shared_ptr<Stream>>> OpenStreamOn(std::shared_ptr<ConnImpl> c) {
  for (;;) {
    if (c->closed_) co_return Fail(c->CloseReason());
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(c->conn_, &id, nullptr);
    if (rv == 0) {
      auto st = std::make_shared<StreamState>(id, c->ex_);
      // Entered at once so the callbacks find the stream. The peer hears of it only with the first
      // bytes or the FIN.
      c->streams_[id] = st;
      co_return std::make_shared<StreamHandle>(c, st);
    }
    // The peer's limit on open streams is not an error: the loop waits until OnMoreStreams or Shut
    // signals, and tries again.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Fail(std::string("quic: ") + ngtcp2_strerror(rv));
    co_await c->open_sig_.Wait();
    bool cancelled = co_await Cancelled();
    if (cancelled) co_return Fail(errors::Canceled());
  }
}

asio::awaitable<errors::Result<std::shared_ptr<Stream>>> ConnImpl::OpenStream() {
  return OpenStreamOn(shared_from_this());
}

asio::awaitable<errors::Result<std::shared_ptr<Stream>>> ConnImpl::AcceptStream() {
  auto self = shared_from_this();
  for (;;) {
    // Looked at before closed_, so streams that arrived before the close are still handed out.
    if (!self->accept_queue_.empty()) {
      auto st = self->accept_queue_.front();
      self->accept_queue_.pop_front();
      co_return std::make_shared<StreamHandle>(self, st);
    }
    if (self->closed_) co_return Fail(self->CloseReason());
    co_await self->accept_sig_.Wait();
    bool cancelled = co_await Cancelled();
    if (cancelled) co_return Fail(errors::Canceled());
  }
}

// What the user holds: closing it (or letting it go) closes the connection.
class ConnHandle final : public Connection {
 public:
  explicit ConnHandle(std::shared_ptr<ConnImpl> c) : c_(std::move(c)) {}
  // Letting go of the pointer would not be enough, since the timer loop holds one of its own until
  // the connection is closed.
  ~ConnHandle() override { c_->CloseWithError(0, ""); }
  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }
  asio::awaitable<errors::Result<std::shared_ptr<Stream>>> OpenStream() override { return c_->OpenStream(); }
  asio::awaitable<errors::Result<std::shared_ptr<Stream>>> AcceptStream() override { return c_->AcceptStream(); }
  void CloseWithError(std::uint64_t code, std::string reason) override { c_->CloseWithError(code, std::move(reason)); }
  bool IsClosed() const override { return c_->IsClosed(); }
  errors::Error CloseReason() const override { return c_->CloseReason(); }
  udp::endpoint LocalEndpoint() const override { return c_->LocalEndpoint(); }
  udp::endpoint RemoteEndpoint() const override { return c_->RemoteEndpoint(); }
  std::string Alpn() const override { return c_->Alpn(); }

 private:
  std::shared_ptr<ConnImpl> c_;
};

class ListenerImpl final : public Listener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(std::shared_ptr<udp::socket> sock, transport::ServerTLSConfig tls, std::string alpn, Config cfg)
      : sock_(std::move(sock)), tls_(std::move(tls)), alpn_(std::move(alpn)), cfg_(cfg), accept_sig_(sock_->get_executor()) {}

  void Start() {
    asio::co_spawn(sock_->get_executor(), util::udp::ReceiveLoop(shared_from_this(), *sock_),
                   tv::async::LogFailure("quic: listener receive loop"));
  }

  asio::awaitable<errors::Result<std::shared_ptr<Connection>>> Accept() override {
    auto self = shared_from_this();
    for (;;) {
      while (!self->ready_.empty()) {
        auto c = self->ready_.front();
        self->ready_.pop_front();
        // A connection may have ended while it waited in the queue; such a one is skipped.
        if (!c->IsClosed()) co_return std::shared_ptr<Connection>(std::make_shared<ConnHandle>(c));
      }
      if (self->closed_) co_return Fail(std::string(kErrConnClosed));
      co_await self->accept_sig_.Wait();
      bool cancelled = co_await Cancelled();
      if (cancelled) co_return Fail(errors::Canceled());
    }
  }

  void Close() override {
    auto self = shared_from_this();
    asio::post(sock_->get_executor(), [self] { self->Shut(); });
  }

  udp::endpoint LocalEndpoint() const override {
    boost::system::error_code ec;
    // When the socket is closed the error is dropped and an empty endpoint comes back.
    return sock_->local_endpoint(ec);
  }

  // The receive loop's owner interface.
  bool Closed() const { return closed_; }
  void ReadFailed(const std::string&) { Shut(); }
  void Datagram(std::span<const std::uint8_t> d, const udp::endpoint& from) { Packet(d, from); }

 private:
  void Shut() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    sock_->close(ignored);
    // Moved out first, because each connection's Shut runs on_closed, which erases from by_cid_
    // and would disturb this loop. A connection appears once per ID, and the later calls find it
    // closed already.
    auto conns = std::move(by_cid_);
    for (auto& [cid, w] : conns)
      if (auto c = w.lock()) c->Shut(errors::Error(std::string(kErrConnClosed)));
    ready_.clear();
    accept_sig_.Notify();
  }

  void Packet(std::span<const std::uint8_t> d, const udp::endpoint& from) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), kScidLen) != 0) return;
    auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen));
    if (it != by_cid_.end()) {
      if (auto c = it->second.lock()) {
        c->Input(d);
        return;
      }
      by_cid_.erase(it);
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, d.data(), d.size()) != 0) return;  // not a client's first packet
    auto c = std::make_shared<ConnImpl>(sock_, from, true, alpn_, cfg_);
    std::weak_ptr<ListenerImpl> weak = shared_from_this();
    // The hooks are stored inside the connection, so a strong pointer to it in them would form a
    // cycle and it would never be freed.
    std::weak_ptr<ConnImpl> wc = c;
    // The map cannot be searched by connection, so its keys are noted here for on_closed. Keys
    // removed earlier stay in the list, and erasing them again does nothing.
    auto cids = std::make_shared<std::vector<std::string>>();
    c->on_new_cid = [weak, wc, cids](const ngtcp2_cid& cid) {
      if (auto l = weak.lock()) {
        auto key = CidKey(cid.data, cid.datalen);
        l->by_cid_[key] = wc;
        cids->push_back(key);
      }
    };
    c->on_remove_cid = [weak](const ngtcp2_cid& cid) {
      if (auto l = weak.lock()) l->by_cid_.erase(CidKey(cid.data, cid.datalen));
    };
    c->on_closed = [weak, cids] {
      if (auto l = weak.lock())
        for (const auto& k : *cids) l->by_cid_.erase(k);
    };
    c->on_handshake = [weak](std::shared_ptr<ConnImpl> conn) {
      if (auto l = weak.lock()) {
        l->ready_.push_back(std::move(conn));
        l->accept_sig_.Notify();
      }
    };
    // The hooks must be in place by now, as Create registers the first two IDs through on_new_cid.
    // On failure nothing is registered or running, and the connection is freed on return.
    if (!c->SetupTls(nullptr, &tls_) || !c->Create(&hd)) return;
    // From here the timer loop keeps the connection alive; the first packet is then read like any
    // later one.
    c->Start(false);
    c->Input(d);
  }

  std::shared_ptr<udp::socket> sock_;
  transport::ServerTLSConfig tls_;
  std::string alpn_;
  Config cfg_;
  Signal accept_sig_;
  // Holds one entry per ID, so a connection usually has several. The pointers are weak so that the
  // map does not prolong a connection's life.
  std::map<std::string, std::weak_ptr<ConnImpl>> by_cid_;
  std::deque<std::shared_ptr<ConnImpl>> ready_;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<errors::Result<std::shared_ptr<Connection>>> Dial(std::shared_ptr<udp::socket> sock, udp::endpoint raddr,
                                                                  transport::ClientTLSConfig tls, std::string alpn,
                                                                  Config cfg) {
  // The connection has no hooks here, so it closes the socket itself when it ends.
  auto c = std::make_shared<ConnImpl>(std::move(sock), raddr, false, std::move(alpn), cfg);
  if (auto r = c->SetupTls(&tls, nullptr); !r) co_return std::unexpected(r.error());
  if (auto r = c->Create(nullptr); !r) co_return std::unexpected(r.error());
  c->Start(true);
  // A handle is made only after a completed handshake. On failure the connection has already shut
  // down, and its reason is returned.
  auto done = co_await c->WaitHandshake();
  if (!done) co_return std::unexpected(done.error());
  co_return std::shared_ptr<Connection>(std::make_shared<ConnHandle>(c));
}

errors::Result<std::shared_ptr<Listener>> Listen(std::shared_ptr<udp::socket> sock, transport::ServerTLSConfig tls,
                                                 std::string alpn, Config cfg) {
  // Only the socket is checked here. The TLS settings are first used in Packet, so a certificate
  // that cannot be loaded shows as clients getting no answer.
  if (!sock || !sock->is_open()) return Fail("quic: socket is not open");
  auto l = std::make_shared<ListenerImpl>(std::move(sock), std::move(tls), std::move(alpn), cfg);
  l->Start();
  return std::shared_ptr<Listener>(l);
}

}  // namespace tadmin::common::zel::pkg::quic
