/*
 * Exercises the map through the IMaps interface, first for single-threaded behaviour with awkward
 * keys, then with eight threads writing, reading and deleting at once.
 */
#include "tarnvale-vpn-server/pkg/utils/concurrent_map.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tvpn::pkg::utils {
namespace {

// Returns -1 for an absent key, so the tests store no negative numbers. any_cast needs the exact
// type and throws otherwise, which is why values are stored as int64_t{...} and not as plain int.
int64_t ValueOf(const IMaps& m, std::string_view key) {
  auto v = m.Get(key);
  return v ? std::any_cast<int64_t>(*v) : -1;
}

TEST(ConcurrentMap, SetGetDelWithRawByteKeys) {
  auto m = NewMap();
  // Audit keys are 51 raw bytes; these two differ only after a NUL.
  std::string a(51, '\0'), b(51, '\0');
  // Index 50 is the last of the 51 bytes, so a key cut at its first NUL would make both look
  // alike.
  a[50] = 1;
  b[50] = 2;
  EXPECT_FALSE(m->Get(a).has_value());
  m->Set(a, int64_t{10});
  m->Set(b, int64_t{20});
  EXPECT_EQ(ValueOf(*m, a), 10);
  EXPECT_EQ(ValueOf(*m, b), 20);
  m->Set(a, int64_t{11});
  EXPECT_EQ(ValueOf(*m, a), 11) << "Set replaces";
  m->Del(a);
  EXPECT_FALSE(m->Get(a).has_value());
  EXPECT_EQ(ValueOf(*m, b), 20) << "Del removes one key only";
  m->Del("never-set");  // no effect, no failure
  m->Set("", std::string("empty key"));
  EXPECT_EQ(std::any_cast<std::string>(*m->Get("")), "empty key");
}

TEST(ConcurrentMap, ParallelWritersAndReaders) {
  auto m = NewMap();
  constexpr int kThreads = 8, kKeys = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        std::string key = std::to_string(t) + "/" + std::to_string(i);
        // Keys carry the thread number, so no thread touches another's entries and each can expect
        // its own value back. Values are unique too: t = 3 and i = 5 gives 6005.
        m->Set(key, int64_t{t * kKeys + i});
        EXPECT_EQ(ValueOf(*m, key), t * kKeys + i);
        if (i % 2) m->Del(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  // After the joins, odd i must be gone and even i must still hold its value, so a lost update or
  // a misplaced delete shows up here.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kKeys; ++i) {
      std::string key = std::to_string(t) + "/" + std::to_string(i);
      EXPECT_EQ(ValueOf(*m, key), i % 2 ? -1 : t * kKeys + i) << key;
    }
}

}  // namespace
}  // namespace tvpn::pkg::utils
