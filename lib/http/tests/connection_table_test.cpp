// The connection table: who is sent away when a limit is reached (idle
// connections first), and what counts as one source.
#include "lib/http/connection_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tv::http {
namespace {

TEST(ConnectionSource, AddressesAndIpv6Prefixes) {
  struct Case {
    std::string remote, source;
  } cases[] = {
      {"198.51.100.7:443", "198.51.100.7"},
      {"198.51.100.7", "198.51.100.7"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"[::ffff:192.0.2.1]:8560", "192.0.2.1"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionSource(c.remote), c.source) << c.remote;
}

// Admits connections from the named sources in order and returns which of
// them (by position) were sent away; `keep` holds the tickets.
std::vector<int> AdmitAll(ConnectionTable& table, const std::vector<std::string>& sources,
                     std::vector<std::unique_ptr<ConnectionTable::Ticket>>& keep) {
  auto evicted = std::make_shared<std::vector<int>>();
  for (int i = 0; i < static_cast<int>(sources.size()); ++i)
    keep.push_back(table.Admit(sources[i], [evicted, i](std::string_view) { evicted->push_back(i); }));
  return *evicted;
}

TEST(ConnectionTable, WhoIsSentAway) {
  struct Case {
    const char* name;
    ConnectionLimits limits;
    std::vector<std::string> sources;
    std::vector<int> evicted;
  } cases[] = {
      {"under the limits", {2, 4}, {"a", "b", "a", "b"}, {}},
      {"a full source loses its oldest", {2, 0}, {"a", "b", "a", "b", "a", "a"}, {0, 2}},
      {"over the total, the biggest source loses its oldest", {10, 4}, {"b", "a", "a", "c", "d"}, {1}},
      {"over the total with one each, the oldest of all goes", {10, 3}, {"a", "b", "c", "d"}, {0}},
      {"no limits", {0, 0}, std::vector<std::string>(50, "a"), {}},
  };
  for (const auto& c : cases) {
    ConnectionTable table(c.limits);
    std::vector<std::unique_ptr<ConnectionTable::Ticket>> keep;
    EXPECT_EQ(AdmitAll(table, c.sources, keep), c.evicted) << c.name;
    EXPECT_EQ(table.Count(), c.sources.size() - c.evicted.size()) << c.name;
    EXPECT_EQ(table.Evicted(), c.evicted.size()) << c.name;
  }
}

TEST(ConnectionTable, IdleConnectionsGoFirst) {
  struct Case {
    const char* name;
    ConnectionLimits limits;
    std::vector<std::string> sources;
    std::vector<int> idle;  // positions answered and waiting when the last one comes
    std::vector<int> evicted;
  } cases[] = {
      {"a full source loses its oldest idle one", {3, 0}, {"a", "a", "a", "a"}, {1, 2}, {1}},
      {"none idle: its oldest", {3, 0}, {"a", "a", "a", "a"}, {}, {0}},
      {"over the total, the biggest source's oldest idle one", {10, 4}, {"a", "b", "b", "b", "c"}, {0, 3}, {3}},
      {"one each: the oldest idle one of all", {10, 3}, {"a", "b", "c", "d"}, {1, 2}, {1}},
      {"newcomers are not idle: a burst loses the oldest", {2, 0}, {"a", "a", "a", "a"}, {}, {0, 1}},
  };
  for (const auto& c : cases) {
    ConnectionTable table(c.limits);
    std::vector<int> gone;
    std::vector<std::unique_ptr<ConnectionTable::Ticket>> keep;
    for (int i = 0; i < static_cast<int>(c.sources.size()); ++i) {
      if (i == static_cast<int>(c.sources.size()) - 1)
        for (int w : c.idle) keep[w]->SetIdle(true);
      keep.push_back(table.Admit(c.sources[i], [&gone, i](std::string_view) { gone.push_back(i); }));
    }
    EXPECT_EQ(gone, c.evicted) << c.name;
  }
}

TEST(ConnectionTable, TicketsLeaveOnceEvenWhenSentAway) {
  ConnectionTable table({.per_source = 1, .total = 0});
  std::vector<std::unique_ptr<ConnectionTable::Ticket>> keep;
  EXPECT_EQ(AdmitAll(table, {"a", "a"}, keep), std::vector<int>{0});
  EXPECT_EQ(table.CountOf("a"), 1u);
  keep[0].reset();  // the one sent away ends: the newcomer stays counted
  EXPECT_EQ(table.CountOf("a"), 1u);
  keep[1].reset();  // a finished handshake frees its place
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_EQ(AdmitAll(table, {"a"}, keep), std::vector<int>{});
  EXPECT_EQ(table.Count(), 1u);
}

}  // namespace
}  // namespace tv::http
