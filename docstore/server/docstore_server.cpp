/*
 * Serves the MongoDB wire protocol over TCP with coroutines on one io_context. Create opens the
 * store's helpers and the listening sockets, Run drives the accept loops until Stop or a signal,
 * and each connection gets its own Serve loop. Serve reads a message, has the router classify it,
 * and either sends the router's reply or suspends while the storage thread or a reader thread
 * produces one. The connections share the cursors, the read budget and the connection count, all
 * kept in Impl.
 */
#include "docstore/server/docstore_server.h"

#include "docstore/server/command_reply.h"
#include "docstore/server/command_router.h"
#include "docstore/server/cursor_registry.h"
#include "docstore/server/reader_threads.h"
#include "docstore/server/storage_worker.h"
#include "docstore/server/wire_message.h"
#include "docstore/storage/error_codes.h"
#include "docstore/storage/snapshot_connections.h"
#include "lib/async/byte_budget.h"
#include "lib/async/contain.h"

#include <boost/asio.hpp>

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

namespace docstore::server {
namespace asio = boost::asio;
using asio::ip::tcp;
using Awaitable = asio::awaitable<void>;
// Makes an await return its error code in a tuple instead of throwing, so a closed peer or a
// cancelled timer is handled as an ordinary result.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// What a message may occupy before its connection takes a share of the
// read budget, and the first step the receive buffer grows by.
constexpr size_t kOwnAllowance = 64 * 1024;
constexpr size_t kFirstStep = 16 * 1024;
// A budget share still missing is asked for again this often.
constexpr auto kBudgetRetry = std::chrono::milliseconds(5);

// Coroutines and callbacks keep pointers into this object, so it must stay at one address while
// they run. Member order matters too: members are destroyed in reverse, so the worker goes before
// the store it refers to, and the router before the cursors.
struct DocstoreServer::Impl {
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::unique_ptr<storage::DocumentStore> store;
  std::unique_ptr<storage::SnapshotConnections> snapshots;
  CursorRegistry cursors;
  std::unique_ptr<CommandRouter> router;
  std::unique_ptr<StorageWorker> worker;
  std::unique_ptr<ReaderThreads> readers;
  std::atomic<int64_t> next_connection{0};
  std::atomic<int64_t> open_connections{0};
  int max_connections = 1000;
  std::unique_ptr<asio::steady_timer> expiry;
  std::atomic<int32_t> next_request{0};
  int io_threads = 2;
  std::function<void(const tv::bson::Document*)> before_command;
  std::unique_ptr<tv::async::ByteBudget> read_budget;

  // Hands work to another thread (submit gets the callback for its reply)
  // and resumes on this connection's executor with the reply.
  template <class Submit>
  asio::awaitable<Doc> Offload(Submit submit) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Doc)>(
        [this, &submit](auto handler) {
          // While another thread has the job, nothing is pending on the io_context for this
          // connection; the work guard keeps run() from returning in the meantime.
          auto work = asio::make_work_guard(asio::get_associated_executor(handler, io.get_executor()));
          submit([handler = std::move(handler), work = std::move(work)](Doc reply) mutable {
            auto ex = work.get_executor();
            // Posting moves the rest of the coroutine off the thread that produced the reply, so
            // socket work never runs on the storage thread or a reader.
            asio::post(ex, [handler = std::move(handler), reply = std::move(reply)]() mutable {
              std::move(handler)(std::move(reply));
            });
          });
        },
        asio::use_awaitable);
  }

  // A data command on the storage thread; the reply comes once it is durable.
  asio::awaitable<Doc> OnStorage(const RoutedCommand& routed) {
    // routed is captured by reference, which holds because Serve, its owner, stays suspended until
    // the reply arrives, also when a write takes several turns.
    auto submit = [this, &routed](StorageWorker::Done done) {
      worker->Submit([this, &routed](storage::DocumentStore& s) { return RunOnStore(s, cursors, routed); },
                     std::move(done));
    };
    co_return co_await Offload(std::move(submit));
  }

  asio::awaitable<Doc> OnReader(ReaderThreads::Job job, bool short_read = false) {
    auto submit = [this, &job, short_read](ReaderThreads::Done done) {
      readers->Submit(std::move(job), std::move(done), short_read);
    };
    co_return co_await Offload(std::move(submit));
  }

  Awaitable ExpireCursors() {
    for (;;) {
      // With a check every 30 seconds, an idle cursor ends up to about half a minute after its
      // timeout has passed.
      expiry->expires_after(std::chrono::seconds(30));
      auto [err] = co_await expiry->async_wait(kAwait);
      if (err) co_return;
      cursors.ExpireIdle();
    }
  }

  // Reads a message body of `size` bytes. The buffer grows only as bytes
  // arrive, doubling from a small step, so a header alone costs nothing; past
  // the connection's own allowance the whole message's share of the read
  // budget is taken first (waiting while it would pass the budget).
  asio::awaitable<bool> ReadBody(tcp::socket& socket, size_t size, std::vector<uint8_t>& body,
                               tv::async::ByteBudget::Share& share) {
    body.clear();
    size_t received = 0;
    while (received < size) {
      // For 100000 bytes, with every read filling its step, the steps are 16384, 16384, 32768 and
      // then the remaining 34464. Only the last one passes the 65536 allowance and needs a budget
      // share.
      size_t step = std::min(size - received, std::max(kFirstStep, received));
      if (received + step > kOwnAllowance && !share) {
        asio::steady_timer retry(socket.get_executor());
        // The share covers the whole message and is taken once. Growing it step by step could
        // leave several connections each holding a part and waiting for the others. The timer wait
        // leaves the io thread free for other connections.
        while (!(share = read_budget->TryTake(size))) {
          retry.expires_after(kBudgetRetry);
          auto [err] = co_await retry.async_wait(kAwait);
          if (err) co_return false;
        }
      }
      body.resize(received + step);
      // May return fewer bytes than step; the next round works from received, so the unfilled tail
      // is simply overwritten.
      auto [err, n] = co_await socket.async_read_some(asio::buffer(body.data() + received, step), kAwait);
      if (err) co_return false;
      received += n;
    }
    body.resize(received);
    co_return true;
  }

  // One connection from accept to close. Messages are handled strictly one after another, so
  // session needs no lock. Each co_return destroys the socket and thereby closes the connection.
  Awaitable Serve(tcp::socket socket, int64_t connection_id) {
    Session session;
    session.connection_id = connection_id;
    std::vector<uint8_t> header(kHeaderSize);
    std::vector<uint8_t> body;
    for (;;) {
      auto [read_err, n] = co_await asio::async_read(socket, asio::buffer(header), kAwait);
      if (read_err) co_return;
      auto parsed_header = ParseHeader(header);
      // Not a wire protocol peer, a corrupt stream, or a legacy opcode no driver of ours sends.
      if (!parsed_header || (parsed_header->op_code != kOpMsg && parsed_header->op_code != kOpQuery)) co_return;
      // Checked on the header alone, before any of the body is read or buffered.
      if (router->AuthRequired() && !session.user && parsed_header->message_length > kMaxMessageBeforeLogin) {
        std::fprintf(stderr,
                     "tarnvale-docstore: connection %lld closed: a message of %d bytes before login (at most %d)\n",
                     static_cast<long long>(connection_id), parsed_header->message_length, kMaxMessageBeforeLogin);
        co_return;
      }
      // Held until the message is answered: the parsed command is as large.
      tv::async::ByteBudget::Share share;
      if (!co_await ReadBody(socket, static_cast<size_t>(parsed_header->message_length - kHeaderSize), body, share)) {
        co_return;
      }

      auto request = ParseRequest(*parsed_header, body);
      // The request holds its own copy: a buffer grown for a large message goes back now.
      if (body.capacity() > kOwnAllowance) std::vector<uint8_t>().swap(body);
      Doc reply;
      if (!request) {
        reply = ErrorReply(request.error());
      } else {
        // Runs on the io thread ahead of Route, so it also sees commands that the router answers
        // itself, and a slow hook delays the other connections on that thread.
        if (before_command) before_command(request->command.get());
        // routed points into request->command, so request has to stay alive across the awaits
        // below; both last until the end of this loop round.
        RoutedCommand routed = router->Route(session, *request);
        // (No co_await inside ?: : g++ 12 miscompiles it.)
        if (routed.storage) {
          reply = co_await OnStorage(routed);
        } else if (routed.read) {
          // Reads through routed without consuming it, so a bounded run that gives up with a null
          // Doc leaves the command intact for an unbounded one.
          ReaderThreads::Job read = [this, &routed](bool bounded) {
            return RunOnSnapshot(*snapshots, cursors, routed, bounded);
          };
          reply = co_await OnReader(std::move(read), ShortRead(routed.request));
        } else if (routed.job) {
          // Named: g++ 12 destroys a temporary in a co_await expression twice.
          ReaderThreads::Job next = [job = std::move(routed.job)](bool) mutable { return job(); };
          reply = co_await OnReader(std::move(next));
        } else {
          reply = std::move(routed.reply);
        }
        // The client has asked for no reply. The command has still finished by now, so the next
        // message on this connection sees its effects. A request that failed to parse does not get
        // here and is answered with the error.
        if (request->more_to_come) continue;
      }
      // Keeps 1024 bytes free for the message envelope. The command has already run; only its
      // reply is replaced.
      if (reply->len > static_cast<uint32_t>(kMaxMessageSize - 1024)) {
        reply = ErrorReply(codes::MakeError(codes::kBSONObjectTooLarge, "reply exceeds the maximum message size"));
      }
      int32_t id = ++next_request;
      // The answer has to use the format of the question: OP_REPLY for OP_QUERY, OP_MSG otherwise.
      // The request's id goes along so that the client can match the two.
      std::vector<uint8_t> out = parsed_header->op_code == kOpQuery
                                     ? BuildOpReply(id, parsed_header->request_id, reply.get())
                                     : BuildMsgReply(id, parsed_header->request_id, reply.get());
      // The next header is read only after this write completes, so a client that is slow to read
      // has at most one reply buffered here.
      auto [write_err, w] = co_await asio::async_write(socket, asio::buffer(out), kAwait);
      if (write_err) co_return;
    }
  }

  Awaitable Accept(tcp::acceptor& acceptor) {
    for (;;) {
      auto [err, socket] = co_await acceptor.async_accept(kAwait);
      if (err) {
        // Closing the acceptor, as Stop does, cancels the pending accept with this error.
        if (err == asio::error::operation_aborted) co_return;
        continue;  // e.g. out of descriptors: keep serving the open connections
      }
      boost::system::error_code ignored;
      // The connection is already accepted at this point, so refusing means closing it; it is
      // never counted or given an id.
      if (open_connections.load() >= max_connections) {
        boost::system::error_code ec;
        auto peer = socket.remote_endpoint(ec);
        std::fprintf(stderr,
                     "tarnvale-docstore: connection from %s refused because too many open connections: %d\n",
                     ec ? "?" : peer.address().to_string().c_str(), max_connections);
        socket.close(ignored);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ignored);
      int64_t id = ++next_connection;
      // Counted before the coroutine starts and taken back in its completion handler, which runs
      // for a normal end and for an exception alike, so the two stay balanced.
      ++open_connections;
      // Whatever escapes one connection's handling ends that connection only.
      asio::co_spawn(io, Serve(std::move(socket), id), [this, id](std::exception_ptr failure) {
        --open_connections;
        if (!failure) return;
        // An exception_ptr can only be inspected by rethrowing it. The catch-all matters: an
        // exception leaving this handler would come out of io.run() and, on an extra thread,
        // terminate the process.
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "tarnvale-docstore: connection %lld closed after an internal error: %s\n",
                       static_cast<long long>(id), e.what());
        } catch (...) {
          std::fprintf(stderr, "tarnvale-docstore: connection %lld closed after an internal error\n",
                       static_cast<long long>(id));
        }
      });
    }
  }
};

DocstoreServer::DocstoreServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops the io_context first so that no connection submits more work, then the threads that use
// the store and the cursors. After a Run these are repeated calls, so Stop on the worker and the
// readers has to accept a second one.
DocstoreServer::~DocstoreServer() {
  if (!impl_) return;
  impl_->io.stop();
  impl_->worker->Stop();
  impl_->readers->Stop();
}

// Sockets are bound and listening when this returns, so a bad address or a port in use is reported
// here and not in Run. Until Run starts, clients wait in the system's accept queue. On failure,
// impl and all it has opened are released.
Result<std::unique_ptr<DocstoreServer>> DocstoreServer::Create(const ListenSettings& settings,
                                                               std::unique_ptr<storage::DocumentStore> store,
                                                               std::vector<storage::UserRecord> users) {
  auto impl = std::make_unique<Impl>();
  impl->store = std::move(store);
  impl->snapshots = std::make_unique<storage::SnapshotConnections>(impl->store->DbPath());
  impl->worker = std::make_unique<StorageWorker>(*impl->store);
  impl->readers = std::make_unique<ReaderThreads>(settings.reader_threads, 1);
  impl->max_connections = std::max(1, settings.max_connections);
  // The counter callback outlives the local impl, which is moved into the server at the end. The
  // object itself does not move, so the raw pointer stays valid.
  Impl* raw = impl.get();
  ServerCounters counters{[raw] { return raw->open_connections.load(); }, impl->max_connections};
  impl->router = std::make_unique<CommandRouter>(std::move(users), impl->cursors, std::move(counters));
  impl->expiry = std::make_unique<asio::steady_timer>(impl->io);
  impl->io_threads = std::max(1, settings.io_threads);
  impl->before_command = settings.before_command;
  impl->read_budget = std::make_unique<tv::async::ByteBudget>(settings.read_budget);
  // A comma-separated list, as mongod takes it: one acceptor per address.
  std::string list = settings.bind_ip;
  size_t pos = 0;
  // For "a,b" the first pass takes "a" and sets pos to 2; the second finds no comma, takes "b" and
  // ends the loop. Entries are not trimmed, and an empty one fails as an invalid address.
  do {
    size_t comma = list.find(',', pos);
    std::string ip = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? std::string::npos : comma + 1;
    std::string where = ip + ":" + std::to_string(settings.port);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(ip, ec);
    if (ec) return codes::Failure(codes::kBadValue, "cannot listen on " + where + ": invalid address");
    tcp::endpoint endpoint(address, settings.port);
    auto acceptor = std::make_unique<tcp::acceptor>(impl->io);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    // Keeps an IPv6 wildcard address from claiming the IPv4 side of the port as well, which would
    // clash with an IPv4 address in the same list. Each step here runs only if ec is clear, so the
    // first error is the one reported.
    if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return codes::Failure(codes::kInternalError, "cannot listen on " + where + ": " + ec.message());
    impl->acceptors.push_back(std::move(acceptor));
  } while (pos != std::string::npos);
  return std::unique_ptr<DocstoreServer>(new DocstoreServer(std::move(impl)));
}

// With port 0 in the settings this is the port the system chose for the first address. The
// acceptor must still be open, so call it before Stop.
uint16_t DocstoreServer::Port() const { return impl_->acceptors.front()->local_endpoint().port(); }

// Posted so that the acceptors are closed on an io thread and not on the caller's. Called before
// Run, it stays queued and takes effect once Run starts. Open connections are not drained:
// suspended coroutines are not resumed.
void DocstoreServer::Stop() {
  asio::post(impl_->io, [this] {
    boost::system::error_code ignored;
    for (auto& a : impl_->acceptors) a->close(ignored);
    impl_->io.stop();
  });
}

// Blocks until the io_context is stopped. The calling thread serves as one of the io_threads, so
// only io_threads - 1 are started.
void DocstoreServer::Run() {
  asio::signal_set signals(impl_->io, SIGINT, SIGTERM);
  signals.async_wait([this](const boost::system::error_code& ec, int) {
    // An error here means the wait was cancelled, not that a signal came.
    if (!ec) Stop();
  });
  for (auto& a : impl_->acceptors)
    asio::co_spawn(impl_->io, impl_->Accept(*a), tv::async::LogFailure("docstore: accept loop"));
  asio::co_spawn(impl_->io, impl_->ExpireCursors(), tv::async::LogFailure("docstore: cursor expiry"));
  std::vector<std::thread> threads;
  for (int i = 1; i < impl_->io_threads; ++i) threads.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
  // Joined before the worker stops, so that no connection can still be submitting commands to it.
  for (auto& t : threads) t.join();
  // Let queued commands finish before the store closes.
  impl_->worker->Stop();
  impl_->readers->Stop();
}

}  // namespace docstore::server
