#pragma once
// The visitors of one control session. The session hands it the visitor
// list at start and on every reload (UpdateAll) and closes it at the end;
// a connection meant for a visitor (an xtcp visitor's fall-back, say) is
// handed over by name with TransferConn.
//
// UpdateAll starts every new or changed record at once (a changed one is
// closed and started again); a visitor whose start failed is retried by the
// keeper task, every check interval, while its record is configured.
//
// Everything runs on the session's executor; the lock only keeps a
// visitor's own tasks (TransferConn) consistent with updates.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnvale-admin-api/common/zel/client/visitor/visitor.h"

namespace tadmin::common::zel::client::visitor {

using VisitorList = std::vector<std::shared_ptr<v1::VisitorConfigurer>>;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // `helper` comes from the session; its TransferConn is set to this
  // manager's.
  static std::shared_ptr<Manager> NewManager(ctx::Context c, v1::ClientCommonConfig common,
                                             ctx::Duration check_interval, Helper helper);
  ~Manager();

  void UpdateAll(const VisitorList& visitors);
  // Gives the connection to the running visitor of that name; without one
  // "visitor [<name>] not found" and the connection stays the caller's.
  errors::Result<void> TransferConn(const std::string& name, std::shared_ptr<net::Conn> conn);
  // Closes every running visitor and stops the keeper; safe to repeat.
  void Close();

  // The names of the running visitors, in name order.
  std::vector<std::string> Running() const;

 private:
  Manager(ctx::Context c, v1::ClientCommonConfig common, ctx::Duration check_interval);

  // Under mu_.
  errors::Result<void> startVisitor(const std::shared_ptr<v1::VisitorConfigurer>& cfg);
  boost::asio::awaitable<void> keepVisitorsRunning();

  ctx::Context ctx_;
  v1::ClientCommonConfig client_cfg_;
  ctx::Duration check_interval_;
  std::shared_ptr<const Helper> helper_;
  bool keeper_started_ = false;
  bool stopped_ = false;
  struct Keeper;  // the keeper's timer
  std::shared_ptr<Keeper> keeper_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<v1::VisitorConfigurer>> cfgs_;
  std::map<std::string, std::shared_ptr<Visitor>> visitors_;
};

}  // namespace tadmin::common::zel::client::visitor
