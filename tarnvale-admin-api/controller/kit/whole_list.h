#pragma once
// A whole list streamed: its envelope written as the rows are read from the
// store a batch at a time, so that what the program holds is one batch, not
// the collection. The kit's own; handlers use PagedList.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::kit {

// What one batch reads at most: documents, and bytes of them.
inline constexpr std::size_t kWholeBatch = 1000;
inline constexpr std::size_t kWholeBatchBytes = 1 << 20;

class WholeBody final : public tv::http::BodyStream {
 public:
  struct State;
  // Opens the cursor and reads the first batch (blocking, on the store's
  // pool): the store's refusal of the query is then still an answer of its
  // own rather than a broken body.
  static std::expected<std::shared_ptr<WholeBody>, StoreError> Open(const char* coll, const bson_t* filter,
                                                                    const bson_t* opts, RowsFn rows);
  explicit WholeBody(std::shared_ptr<State> state);
  ~WholeBody() override;

  boost::asio::awaitable<std::expected<std::size_t, std::string>> Read(std::span<std::byte> buf) override;

  // Held until the last row is read: the list's place among those streamed at once.
  void Hold(std::shared_ptr<void> turn) { turn_ = std::move(turn); }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<void> turn_;
};

// Whole lists streamed at once: at most `running`; the others wait, and a
// freed place goes to the longest waiting request of the user who holds
// fewest places, so one user's lists cannot keep everyone else's waiting.
class WholeTurns {
 public:
  WholeTurns(std::size_t running, std::size_t waiting);
  // A place, held as long as the pointer lives; null when `stop` came first
  // or as many requests wait already as allowed.
  boost::asio::awaitable<std::shared_ptr<void>> Enter(std::string user, std::stop_token stop);

  // The process's: 4 running, 256 waiting.
  static WholeTurns& Shared();

  struct Waiter;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tadmin::controller::kit
