#pragma once
// Keeps the in-process relay tunnel in line with the installation's relay
// record: started once at program start, then after every mapping change
// either restarted (the relay server's address or port changed) or given
// the new proxy list (same server, different text), or left alone (same
// text). The control owns what it remembers: read and written under its
// lock only.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/model/zel/zel.h"

namespace tadmin::utils {

// The four calls of the tunnel client, behind one interface so that the
// decisions can be tested with a tunnel of the test's own.
class RelayTunnel {
 public:
  virtual ~RelayTunnel() = default;
  virtual std::expected<std::string, std::string> Render(model::zel::ClientConfig& record) = 0;
  // Lasts as long as the service runs; no error after a stop.
  virtual boost::asio::awaitable<std::expected<void, std::string>> Start(std::string text) = 0;
  virtual std::expected<void, std::string> Reload(std::string text) = 0;
  // Returns at once; the old service winds down on its own task.
  virtual void Stop() = 0;
};

using RelayFetch = std::function<boost::asio::awaitable<std::expected<model::zel::ClientConfig, std::string>>()>;

// The relay tunnel the control last started or reloaded; all empty (port 0)
// while no tunnel runs.
struct RelayState {
  std::string ZelServerAddr;
  int64_t ZelServerPort = 0;
  std::string ZelConfigContent;
  bool operator==(const RelayState&) const = default;
};

class RelayControl {
 public:
  // `ex` runs the start tasks.
  RelayControl(boost::asio::any_io_executor ex, std::shared_ptr<RelayTunnel> tunnel, RelayFetch fetch);
  ~RelayControl();

  // Program start, with the record fetched there: renders it (a failure
  // leaves the tunnel off, silently), remembers server and text and hands
  // the tunnel to a task of its own. When that start fails the state is
  // cleared, the error printed and `first_start_failed` called (it ends the
  // process), unless a later restart has taken over meanwhile.
  void Boot(model::zel::ClientConfig record, std::function<void()> first_start_failed);

  // After a mapping change: fetches the record and restarts, hot-reloads or
  // does nothing. A restart returns before the new login; when that start
  // fails the state is cleared and the error printed, the process goes on.
  // Calls are serialised: a second waits until the first has returned.
  boost::asio::awaitable<std::expected<void, std::string>> Reload();

  // What the control remembers of the running tunnel.
  RelayState State() const;
  // The installation's identifier, from every fetched relay record.
  std::string ProductCode() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The program's control, set once before the listener opens; none while
// the relay is off.
void SetRelayControl(std::shared_ptr<RelayControl> control);

// The installation's identifier at the relay management service: that of
// the program's control; empty without one.
std::string ProductCode();

// Reload() of the program's control; without one, the relay-off error.
boost::asio::awaitable<std::expected<void, std::string>> ReloadZelConfig();

}  // namespace tadmin::utils
