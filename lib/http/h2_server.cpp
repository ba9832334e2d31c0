/*
 * Runs one HTTP/2 connection, with nghttp2 doing the protocol work in memory and two coroutines
 * doing the I/O. Reader feeds received bytes to the session, whose callbacks build a Request per
 * stream and start Handle at its end; Handle runs the router and Submit queues the answer. Writer
 * drains the session to the connection, and that draining calls ReadBody for answer bytes, with
 * Pump fetching the pieces of streamed bodies. It all runs on one strand, so the session, the
 * stream maps and the flags need no lock, but they can change across a co_await.
 */
#include "lib/http/h2_server.h"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/async/contain.h"
#include "lib/http/content_type.h"
#include "lib/http/http_date.h"
#include "lib/http/request_parser.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/http/stream_server.h"
#include "lib/plog/plog.h"
#include "lib/text/ascii_case.h"

namespace tv::http {

namespace asio = boost::asio;

namespace {

// Held by shared pointer, so a handler still running after its stream closed keeps a valid request
// and answer.
struct H2Stream {
  Request req;
  Response res;
  std::size_t sent = 0;  // answer body bytes handed to the session
  // Set by OnClose or at the end of Run; Handle and Pump look at it after their awaits, before
  // they touch the session.
  bool closed = false;
  // A streamed answer: the piece read last, and how its reading stands.
  std::vector<std::byte> piece;
  std::size_t piece_off = 0;
  // One Pump at a time per stream: reading is set before it starts and cleared once its read
  // returns, so piece is not refilled while ReadBody still copies from it.
  bool reading = false, ended = false, failed = false;
};

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(std::shared_ptr<const Router> router, const ServerOptions& opt, std::shared_ptr<ByteStream> io,
         std::string remote, std::string server_name)
      : router_(std::move(router)),
        body_limit_(opt.body_limit),
        stream_bodies_(opt.stream_request_bodies),
        idle_(opt.idle_timeout),
        io_(std::move(io)),
        strand_(asio::make_strand(io_->GetExecutor())),
        wake_(strand_),
        remote_(std::move(remote)),
        server_name_(std::move(server_name)) {}
  // The coroutines hold shared pointers to the connection, so the session is freed only after the
  // last of them is gone.
  ~H2Conn() {
    if (session_) nghttp2_session_del(session_);
  }

  const asio::strand<asio::any_io_executor>& Strand() const { return strand_; }

  asio::awaitable<void> Run() {
    auto self = shared_from_this();
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
    int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) co_return;
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    // Queued before Writer first drains the session, so the settings lead what the server sends.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    asio::co_spawn(strand_, Reader(self), tv::async::LogFailure("http2: reader"));
    co_await Writer();
    io_->Close();
    // Handlers may still be running; the mark makes them drop their answers instead of submitting
    // to a finished connection.
    for (auto& [id, s] : streams_) s->closed = true;
    streams_.clear();
  }

 private:
  static H2Conn* Self(void* p) { return static_cast<H2Conn*>(p); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* p) {
    // Trailers come in HEADERS of another category and must not replace the record the request
    // already has.
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto s = std::make_shared<H2Stream>();
      s->req.version = 11;
      s->req.tls = true;
      s->req.remote_addr = Self(p)->remote_;
      s->req.tls_server_name = Self(p)->server_name_;
      Self(p)->streams_[f->hd.stream_id] = std::move(s);
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* p) {
    auto it = Self(p)->streams_.find(f->hd.stream_id);
    if (it == Self(p)->streams_.end()) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    Request& r = it->second->req;
    // ":authority" becomes Host, so handlers find it where HTTP/1.1 puts it. HTTP/2 clients may
    // split their cookies over several fields: "a=1" and "b=2" are joined to "a=1; b=2". Other
    // pseudo-headers, such as ":scheme", are dropped.
    if (n == ":method") r.method = v;
    else if (n == ":path") r.target = v;
    else if (n == ":authority") r.headers.Set("Host", v);
    else if (n.starts_with(':')) return 0;
    else if (n == "cookie" && r.headers.Has("Cookie")) r.headers.Set("Cookie", std::string(r.headers.Get("Cookie")) + "; " + std::string(v));
    else r.headers.Add(CanonicalHeaderKey(n), v);
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* p) {
    auto it = Self(p)->streams_.find(id);
    if (it == Self(p)->streams_.end()) return 0;
    auto& body = it->second->req.body;
    // Checked before appending, so the stored body stays within the limit: with a limit of 100 and
    // 90 bytes held, a chunk of 20 resets the stream.
    if (body.size() + len > Self(p)->body_limit_) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* p) {
    // A request without a body ends on its HEADERS frame, one with a body on its last DATA frame
    // or its trailers.
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto it = Self(p)->streams_.find(f->hd.stream_id);
      if (it != Self(p)->streams_.end()) Self(p)->Dispatch(f->hd.stream_id, it->second);
    }
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* p) {
    auto it = Self(p)->streams_.find(id);
    if (it != Self(p)->streams_.end()) {
      it->second->closed = true;
      Self(p)->streams_.erase(it);
    }
    return 0;
  }

  void Dispatch(int32_t id, std::shared_ptr<H2Stream> s) {
    if (!FillTarget(s->req)) {
      s->res.status = 400;
      Submit(id, s);
      return;
    }
    if (stream_bodies_ && !s->req.body.empty()) {
      // The body came whole in DATA frames; handlers read it the one way.
      s->req.body_length = s->req.body.size();
      // The length has to be taken before this move.
      s->req.body_stream = StringBody(std::move(s->req.body));
      // A moved-from string has no promised content, and body must be empty when body_stream is
      // set.
      s->req.body.clear();
    }
    asio::co_spawn(strand_, Handle(shared_from_this(), id, std::move(s)),
                   tv::async::LogFailure("http2: request"));
  }

  // The self argument keeps the connection alive while the handler waits.
  asio::awaitable<void> Handle(std::shared_ptr<H2Conn> self, int32_t id, std::shared_ptr<H2Stream> s) {
    Context ctx(s->req, s->res);
    try {
      co_await router_->Serve(ctx);
      co_await ctx.RunAfterAnswer();
    } catch (...) {
      tv::plog::Println(fmt::format("http: handler of {} {} from {} failed", s->req.method, s->req.path, remote_));
      // Nothing has been submitted yet, so a half-filled answer can be dropped whole, headers
      // included.
      s->res = Response{};
      s->res.status = 500;
    }
    if (s->closed) co_return;
    Submit(id, s);
  }

  // Reads the next piece of a streamed answer, then lets the session ask again.
  asio::awaitable<void> Pump(std::shared_ptr<H2Conn> self, int32_t id, std::shared_ptr<H2Stream> s) {
    s->piece.resize(32 << 10);
    auto n = co_await s->res.stream->Read(s->piece);
    s->reading = false;
    s->piece_off = 0;
    if (!n) s->failed = true;
    else if (*n == 0) s->ended = true;
    // Cut to what was read, or to 0 after an end or a failure, so that ReadBody finds nothing to
    // copy and goes on to the flags.
    s->piece.resize(n ? *n : 0);
    if (s->closed || done_) co_return;
    // Takes back the deferral ReadBody returned; without it the session would not ask for this
    // body again.
    nghttp2_session_resume_data(session_, id);
    Wake();
  }

  // Called from inside nghttp2_session_mem_send, so it cannot wait: it hands over bytes already at
  // hand, or defers the stream and leaves the reading to Pump.
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* p) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    const Response& res = s->res;
    if (res.stream) {
      if (s->piece_off < s->piece.size()) {
        size_t n = std::min(length, s->piece.size() - s->piece_off);
        std::memcpy(buf, s->piece.data() + s->piece_off, n);
        s->piece_off += n;
        s->sent += n;
        return static_cast<ssize_t>(n);
      }
      // A declared length must match exactly. With stream_length 10, an end after 8 bytes or a
      // total of 12 resets the stream, so the client does not take a cut or overlong body for a
      // complete one.
      const bool short_of_length = res.stream_length && s->sent != *res.stream_length;
      if (s->failed || (s->ended && short_of_length) || (res.stream_length && s->sent > *res.stream_length))
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the stream is reset
      if (s->ended) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      if (!s->reading) {
        s->reading = true;
        auto* self = Self(p);
        // The source holds a raw pointer; the map yields the shared one that Pump needs in order
        // to outlive a closed stream.
        auto it = self->answered_.find(id);
        if (it == self->answered_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        asio::co_spawn(self->strand_, self->Pump(self->shared_from_this(), id, it->second),
                       tv::async::LogFailure("http2: answer body"));
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    // A body of 40000 bytes asked for in lengths of 16384 goes out as 16384, 16384 and 7232, the
    // last with the EOF flag.
    uint64_t total = res.BodySize();
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, total - s->sent));
    if (res.file) {
      ssize_t got = ::pread(res.file->fd(), buf, n, static_cast<off_t>(res.file->offset() + s->sent));
      // Reading nothing where bytes were due means the file is shorter than announced, so the
      // stream fails instead of ending early.
      if (got < 0 || (got == 0 && n > 0)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      n = static_cast<size_t>(got);
    } else {
      std::memcpy(buf, res.MemoryBody().data() + s->sent, n);
    }
    s->sent += n;
    if (s->sent >= total) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void Submit(int32_t id, const std::shared_ptr<H2Stream>& s) {
    Response& res = s->res;
    Headers& h = res.headers;
    if (!h.Has("Date")) h.Set("Date", FormatHttpDate(std::time(nullptr)));
    // An answer to HEAD keeps its Content-Length but sends no body; 204 and 304 lose both.
    const bool no_body = res.status == 204 || res.status == 304 || s->req.method == "HEAD";
    if (res.status == 204 || res.status == 304) {
      res.body.clear();
      res.static_body.reset();
      res.file.reset();
      res.stream.reset();
      h.Del("Content-Length");
    } else if (res.stream) {
      // The handler's own value is not kept: with no known length, the end of the stream alone
      // marks the end of the body.
      h.Del("Content-Length");
      if (res.stream_length) h.Set("Content-Length", std::to_string(*res.stream_length));
    } else {
      h.Set("Content-Length", std::to_string(res.BodySize()));
      if (!h.Has("Content-Type") && !res.file && !res.MemoryBody().empty())
        h.Set("Content-Type", DetectContentType(res.MemoryBody()));
    }
    // Names in lower case; the fields of a connection have no place here.
    std::vector<std::string> texts;
    texts.reserve(2 + 2 * h.Fields().size());
    // HTTP/2 wants pseudo-headers before the ordinary fields.
    texts.push_back(":status");
    texts.push_back(std::to_string(res.status));
    for (const Field* f : h.WireOrder()) {
      std::string name = tv::text::Lower(f->name);
      if (name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
          name == "upgrade")
        continue;
      texts.push_back(std::move(name));
      texts.push_back(f->value);
    }
    // These entries point into texts, which must stay unchanged until the submit call has copied
    // names and values.
    std::vector<nghttp2_nv> nva;
    for (size_t i = 0; i + 1 < texts.size(); i += 2) {
      nva.push_back({reinterpret_cast<uint8_t*>(texts[i].data()), reinterpret_cast<uint8_t*>(texts[i + 1].data()),
                     texts[i].size(), texts[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider data{};
    data.source.ptr = s.get();
    data.read_callback = ReadBody;
    // The stream's record stays until the session closes the stream.
    answered_[id] = s;
    // An unset stream_length does not equal 0, so a stream of unknown length still gets a
    // provider. Without a provider, nghttp2 ends the stream on the HEADERS frame.
    const bool empty = res.stream ? res.stream_length == 0 : res.BodySize() == 0;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), no_body || empty ? nullptr : &data);
    Wake();
  }

  // Ends the Writer's wait with an error code, which tells it apart from an idle timeout. With
  // nobody waiting it does nothing, and the Writer drains again after its write anyway.
  void Wake() { wake_.cancel(); }

  asio::awaitable<void> Reader(std::shared_ptr<H2Conn> self) {
    std::vector<std::byte> buf(16 << 10);
    while (true) {
      auto n = co_await io_->ReadSome(buf);
      if (!n || *n == 0) break;
      // The receiving callbacks run inside this call, so requests are dispatched from here; a
      // negative result is fatal to the session.
      auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()), *n);
      if (rv < 0) break;
      Wake();
    }
    // Writer stops at its next look at this flag, even if answers are still pending.
    done_ = true;
    Wake();
  }

  asio::awaitable<void> Writer() {
    while (!done_) {
      std::string out;
      while (true) {
        const uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        // The session's buffer is valid only until the next call, so the bytes are copied, which
        // also joins many frames into one write.
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (!out.empty()) {
        auto w = co_await io_->Write(std::as_bytes(std::span(out.data(), out.size())));
        if (!w) co_return;
        // Streams whose answer went out in full are forgotten.
        for (auto it = answered_.begin(); it != answered_.end();) {
          if (it->second->closed) it = answered_.erase(it);
          else ++it;
        }
        // Answers may have been queued during the write. Draining again until nothing is left,
        // with no await before the wait below, means no Wake is lost.
        continue;
      }
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
      // An idle limit of 0 turns into waits of 24 hours, so even then a connection without streams
      // ends after a quiet day.
      wake_.expires_after(idle_.count() ? std::chrono::steady_clock::duration(idle_) : std::chrono::hours(24));
      auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!ec && streams_.empty() && answered_.empty()) co_return;  // idle for the whole limit
    }
  }

  std::shared_ptr<const Router> router_;
  std::size_t body_limit_;
  bool stream_bodies_;
  std::chrono::seconds idle_;
  std::shared_ptr<ByteStream> io_;
  // Declaration order matters: the strand is made from io_'s executor and the timer from the
  // strand.
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer wake_;
  std::string remote_;
  std::string server_name_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  // Filled by Submit and swept by Writer once closed; it owns the records that nghttp2 reaches
  // through raw pointers, even after OnClose has removed them from streams_.
  std::map<int32_t, std::shared_ptr<H2Stream>> answered_;
  bool done_ = false;
};

}  // namespace

asio::awaitable<void> ServeH2(std::shared_ptr<const Router> router, const ServerOptions& options,
                              std::shared_ptr<ByteStream> conn, std::string remote_addr, std::string server_name) {
  auto c = std::make_shared<H2Conn>(std::move(router), options, std::move(conn), std::move(remote_addr),
                                    std::move(server_name));
  // Run must start on the strand, since it and all it calls use the session without a lock.
  co_await asio::co_spawn(c->Strand(), c->Run(), asio::use_awaitable);
}

}  // namespace tv::http
