// Store work on the store's pool, each job with a session copy of its own.
#include "tarnvale-admin-api/controller/kit/kit.h"

#include "lib/mongo/with_copy.h"
#include "tarnvale-admin-api/controller/kit/whole_list.h"

namespace tadmin::controller::kit {

namespace {

// Runs store jobs with a session copy each and chooses how they queue by the page noted in the
// request context. Size 0 waits for a shared whole-list turn, a negative or large size marks the
// job as long, and other requests run as short ones. A page must be noted before Run to have this
// effect.
constexpr const char* kPageValue = "kit.page";

bool ManyRows(const tv::http::Context& c) {
  const std::any* v = c.Value(kPageValue);
  const Page* p = v ? std::any_cast<Page>(v) : nullptr;
  return p && (p->pageSize <= 0 || p->pageSize > kShortPage);
}

// The job is moved from, so a StoreJob is spent after one run.
boost::asio::awaitable<Answer> RunWith(StoreJob& job, tv::async::Turn turn) {
  auto run = [j = std::move(job)](tv::mongo::Copy& db) mutable { return j(db); };
  auto a = co_await tv::mongo::WithCopy(run, std::move(turn));
  if (!a) co_return ClientGone();
  co_return std::move(*a);
}

// A list of every record (page size 0), streamed when the job answers it so.
bool Whole(const tv::http::Context& c) {
  const std::any* v = c.Value(kPageValue);
  const Page* p = v ? std::any_cast<Page>(v) : nullptr;
  return p && p->pageSize == 0;
}

// The signed-in console user, as the token check left it.
std::string UserOf(const tv::http::Context& c) {
  const std::any* v = c.Value("userID");
  const std::string* s = v ? std::any_cast<std::string>(v) : nullptr;
  return s ? *s : std::string();
}

boost::asio::awaitable<Answer> RunWhole(tv::http::Context& c, StoreJob& job) {
  // Arguments named first: g++ 12 destroys temporaries passed to a
  // coroutine inside a co_await twice.
  const std::stop_token gone = c.ClientGone();
  const std::string user = UserOf(c);
  std::shared_ptr<void> turn = co_await WholeTurns::Shared().Enter(user, gone);
  // No turn has two causes, told apart by the stop token: the client left while waiting, or the
  // queue refused the request.
  if (!turn) {
    if (gone.stop_requested()) co_return ClientGone();
    co_return Fail(tv::resp::kCodeDatabase, "too many whole lists wait to be answered");
  }
  tv::async::Turn long_turn{.stop = gone, .long_job = true};
  Answer a = co_await RunWith(job, std::move(long_turn));
  // A streamed body is still to be sent when this coroutine ends, so it takes the turn along; for
  // other answers the turn is released here.
  if (a.whole) a.whole->Hold(std::move(turn));
  co_return a;
}

}  // namespace

void NotePage(tv::http::Context& c, const Page& page) { c.SetValue(kPageValue, page); }

Answer ClientGone() { return Fail(tv::resp::kCodeDatabase, "the client closed the connection"); }

boost::asio::awaitable<Answer> Run(tv::http::Context& c, StoreJob& job) {
  if (Whole(c)) return RunWhole(c, job);
  return RunWith(job, tv::async::Turn{.stop = c.ClientGone(), .long_job = ManyRows(c)});
}

// Ignores the noted page: always a long job, and without a whole-list turn.
boost::asio::awaitable<Answer> RunLong(tv::http::Context& c, StoreJob& job) {
  return RunWith(job, tv::async::Turn{.stop = c.ClientGone(), .long_job = true});
}

boost::asio::awaitable<void> RunAndReply(tv::http::Context& c, StoreJob& job) {
  Answer a = co_await Run(c, job);
  Reply(c, a);
}

// The early returns send nothing themselves; they count on Bind and IdOrRefuse to have answered.
boost::asio::awaitable<void> RunForId(tv::http::Context& c, const JobForSent& make) {
  IdInput in;
  if (!Bind(in, c)) co_return;
  auto id = IdOrRefuse(c, in.id);
  if (!id) co_return;
  StoreJob job = make(*id, in.id);
  co_await RunAndReply(c, job);
}

boost::asio::awaitable<void> RunForId(tv::http::Context& c, const JobFor& make) {
  // Holding `make` by reference works because this frame stays alive until the awaited call ends.
  const JobForSent for_id = [&make](const ObjectId& id, const std::string&) { return make(id); };
  co_await RunForId(c, for_id);
}

Answer Done(const std::expected<void, StoreError>& r, nlohmann::ordered_json result) {
  return r ? Ok(std::move(result)) : StoreFail(r.error());
}

}  // namespace tadmin::controller::kit
