#pragma once
// A listener fed from inside the process: PutConn hands a connection to
// the task looping on Accept. PutConn never waits: with 128 waiting the
// new connection is closed (and the hand-over still counts as done).
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/conn.h"

namespace tadmin::common::zel::pkg::util::net {

inline constexpr std::size_t kInternalListenerBacklog = 128;
inline constexpr std::string_view kErrListenerClosed = "listener closed";
inline constexpr std::string_view kErrPutConnClosed = "put conn error: listener is closed";

class InternalListener : public std::enable_shared_from_this<InternalListener> {
 public:
  explicit InternalListener(boost::asio::any_io_executor ex);
  ~InternalListener();

  // On the listener's executor. Connections queued before Close are still
  // handed out; then kErrListenerClosed.
  boost::asio::awaitable<errors::Result<std::shared_ptr<Conn>>> Accept();
  // From any thread. Fails only once closed; the connection stays the caller's.
  errors::Result<void> PutConn(std::shared_ptr<Conn> conn);
  void Close();
  Addr GetAddr() const { return Addr{"internal", "internal"}; }

 private:
  void Wake();

  boost::asio::any_io_executor ex_;
  struct Waiter;
  std::shared_ptr<Waiter> waiter_;
  std::mutex mu_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Conn>> queue_;
};

std::shared_ptr<InternalListener> NewInternalListener(boost::asio::any_io_executor ex);

}  // namespace tadmin::common::zel::pkg::util::net
