// Whole lists streamed from a cursor, and the turns they take.
#include "tarnvale-admin-api/controller/kit/whole_list.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/async/pools.h"
#include "lib/plog/plog.h"
#include "lib/resp/envelope.h"

namespace tadmin::controller::kit {

namespace asio = boost::asio;

namespace {

// Must match the envelope's text exactly, without spaces; the last character is the bracket the
// cut falls before.
constexpr std::string_view kResultKey = "\"result\":[]";

// The counted envelope around an empty list, cut where the rows go: the
// streamed answer is the same text as the one built whole.
std::pair<std::string, std::string> EnvelopeAround(int64_t total) {
  const std::string e = tv::resp::Envelope(true, tv::resp::kCodeOk, "OK", nlohmann::ordered_json::array(),
                                           tv::resp::NowMs(), total);
  // The key is 11 characters long, so if it starts at 50 the cut is at 60: the head ends with '['
  // and the tail starts with ']'. Open keeps a head and drops its tail with the total of 0; Read
  // later builds another envelope with the real count and keeps only the tail. This works because
  // the total comes after the result.
  const std::size_t at = e.find(kResultKey) + kResultKey.size() - 1;
  return {e.substr(0, at), e.substr(at)};
}

}  // namespace

// Shared by the body and the pool job reading for it, so it outlives whichever goes first. Read
// waits for the job before it looks at `text` again, which is why there is no lock.
struct WholeBody::State {
  std::string coll;
  std::unique_ptr<tv::mongo::Cursor> cursor;
  RowsFn rows;
  std::string text;  // what is still to be sent of the answer
  std::size_t sent = 0;
  int64_t count = 0;
  bool all_read = false;
  bool ended = false;  // the envelope's end is in `text`

  // The next batch's rows into `text` (blocking).
  std::expected<void, StoreError> NextBatch() {
    // Anything unsent would be lost here, so this may run only once `sent` has reached the end of
    // `text`.
    text.clear();
    sent = 0;
    auto docs = cursor->Next(kWholeBatch, kWholeBatchBytes);
    if (!docs) return std::unexpected(docs.error());
    if (!docs->empty()) {
      const nlohmann::ordered_json out = rows(cursor->copy(), *docs);
      // The documents are let go before their text is built, so the batch is not held in that form
      // as well.
      docs->clear();
      for (const auto& row : out) {
        // The count runs over the whole list, not the batch: row 1001, first of a second batch,
        // still gets its comma, and only the very first row goes without.
        if (count++ > 0) text += ',';
        text += tv::resp::Dump(row);
      }
    }
    if (cursor->Done()) {
      all_read = true;
      cursor.reset();  // the session copy goes back now, not with the answer
    }
    return {};
  }
};

std::expected<std::shared_ptr<WholeBody>, StoreError> WholeBody::Open(const char* coll, const bson_t* filter,
                                                                      const bson_t* opts, RowsFn rows) {
  auto st = std::make_shared<State>();
  st->coll = coll;
  st->rows = std::move(rows);
  st->cursor = std::make_unique<tv::mongo::Cursor>(coll, filter, opts, static_cast<int32_t>(kWholeBatch));
  if (auto r = st->NextBatch(); !r) return std::unexpected(r.error());
  // The head is put in front only now, because NextBatch clears `text` when it starts.
  std::string rows_text = std::move(st->text);
  st->text = EnvelopeAround(0).first;
  st->text += rows_text;
  return std::make_shared<WholeBody>(std::move(st));
}

WholeBody::WholeBody(std::shared_ptr<State> state) : state_(std::move(state)) {}

WholeBody::~WholeBody() {
  // The cursor is still there only if the body is dropped before the last batch was read;
  // NextBatch has closed it otherwise.
  if (!state_ || !state_->cursor) return;
  // Closing a cursor the store still keeps is a call to it: on the pool.
  (void)tv::async::StorePool().TrySubmit([st = std::move(state_)]() mutable { st.reset(); });
}

// Hands out what is left of `text`, and fetches the next batch only when that is used up: 5000
// bytes into a buffer of 4096 go as 4096, then 904. A result of 0 means the end of the answer, so
// `buf` must not be empty.
asio::awaitable<std::expected<std::size_t, std::string>> WholeBody::Read(std::span<std::byte> buf) {
  State& st = *state_;
  // A loop, because a batch may bring no rows: returning its 0 bytes would end the answer before
  // the closing part.
  while (st.sent == st.text.size()) {
    if (st.ended) co_return 0;
    if (st.all_read) {
      st.text = EnvelopeAround(st.count).second;
      st.sent = 0;
      st.ended = true;
      // The rows are all read, so the place is free for another list while this client still
      // receives the tail.
      turn_.reset();
      break;
    }
    // The job holds the state itself, so the body may be destroyed while the batch is being read.
    auto job = [s = state_] { return s->NextBatch(); };
    tv::async::Turn turn{.long_job = true};
    auto r = co_await tv::async::StorePool().Run(job, std::move(turn));
    // The outer result tells whether the pool ran the job, the inner one whether the store
    // answered.
    std::string failure = !r ? std::string("the store's pool stopped") : !*r ? r->error().text : std::string();
    if (!failure.empty()) {
      tv::plog::Println(fmt::format("whole list of {} failed after {} rows: {}", st.coll, st.count, failure));
      co_return std::unexpected(std::move(failure));
    }
  }
  const std::size_t n = std::min(buf.size(), st.text.size() - st.sent);
  std::memcpy(buf.data(), st.text.data() + st.sent, n);
  st.sent += n;
  co_return n;
}

// --- Turns ------------------------------------------------------------------------

struct WholeTurns::Waiter {
  Waiter(asio::any_io_executor ex, std::string u)
      : timer(ex, asio::steady_timer::time_point::max()), user(std::move(u)) {}
  // Serves as a signal, not a clock: set to the far future, it ends the wait only when Wake moves
  // it.
  asio::steady_timer timer;
  std::string user;
  // Changed under mu, and only once: from waiting to in (Leave) or to out (Drop).
  enum { kWaiting, kIn, kOut } outcome = kWaiting;
};

namespace {

// Ends the wait on the waiting task's executor, where the wait runs.
void Wake(std::shared_ptr<WholeTurns::Waiter> w) {
  auto ex = w->timer.get_executor();
  // A time in the past ends a wait already begun, and also one that begins after this has run, so
  // the wake cannot be missed.
  asio::post(ex, [w = std::move(w)] { w->timer.expires_at(asio::steady_timer::time_point::min()); });
}

}  // namespace

struct WholeTurns::Impl : std::enable_shared_from_this<Impl> {
  std::size_t running_limit = 0, waiting_limit = 0;
  std::mutex mu;
  std::size_t running = 0;
  std::map<std::string, std::size_t> by_user;
  std::list<std::shared_ptr<Waiter>> waiting;

  // Its destructor gives the place back. It holds the Impl, so it may outlive the WholeTurns it
  // came from.
  struct Place {
    std::shared_ptr<Impl> impl;
    std::string user;
    ~Place() { impl->Leave(user); }
  };

  // Under mu.
  void Count(const std::string& user) {
    ++running;
    ++by_user[user];
  }
  std::size_t Held(const std::string& user) const {
    auto it = by_user.find(user);
    return it == by_user.end() ? 0 : it->second;
  }

  void Leave(const std::string& user) {
    std::lock_guard lk(mu);
    --running;
    if (auto it = by_user.find(user); it != by_user.end() && --it->second == 0) by_user.erase(it);
    // With a limit of 2 and both places held by a, one given back leaves a with 1 and b with 0:
    // b's waiter goes in, even behind an older one of a's. The strict comparison leaves ties to
    // the longest waiting.
    while (running < running_limit && !waiting.empty()) {
      auto next = waiting.begin();
      for (auto it = waiting.begin(); it != waiting.end(); ++it)
        if (Held((*it)->user) < Held((*next)->user)) next = it;
      (*next)->outcome = Waiter::kIn;
      // Counted before the waiter wakes, so no newcomer takes the place meanwhile and the next
      // round already sees it as held.
      Count((*next)->user);
      Wake(*next);
      waiting.erase(next);
    }
  }

  void Drop(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lk(mu);
    // Leave may have let this one in just before the stop; the place is then counted and must stay
    // with it.
    if (w->outcome != Waiter::kWaiting) return;
    w->outcome = Waiter::kOut;
    waiting.remove(w);
    Wake(w);
  }
};

WholeTurns::WholeTurns(std::size_t running, std::size_t waiting) : impl_(std::make_shared<Impl>()) {
  impl_->running_limit = running;
  impl_->waiting_limit = waiting;
}

asio::awaitable<std::shared_ptr<void>> WholeTurns::Enter(std::string user, std::stop_token stop) {
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor, std::move(user));
  {
    std::lock_guard lk(impl_->mu);
    // A newcomer may not pass those already in line, even when a place is free.
    if (impl_->running < impl_->running_limit && impl_->waiting.empty()) {
      impl_->Count(w->user);
      co_return std::make_shared<Impl::Place>(impl_, w->user);
    }
    if (impl_->waiting.size() >= impl_->waiting_limit || stop.stop_requested()) co_return nullptr;
    impl_->waiting.push_back(w);
  }
  {
    // Built after mu is released, since a stop already requested runs Drop at once, on this
    // thread, and Drop locks mu. Leaving the block waits for a Drop running on another thread.
    std::stop_callback on_stop(stop, [impl = impl_, w] { impl->Drop(w); });
    (void)co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::lock_guard lk(impl_->mu);
  // Leave counted the place when it let this one in.
  if (w->outcome != Waiter::kIn) co_return nullptr;
  co_return std::make_shared<Impl::Place>(impl_, w->user);
}

WholeTurns& WholeTurns::Shared() {
  // Never destroyed, so requests still ending while the process exits do not find it gone.
  static WholeTurns& turns = *new WholeTurns(4, 256);
  return turns;
}

}  // namespace tadmin::controller::kit
