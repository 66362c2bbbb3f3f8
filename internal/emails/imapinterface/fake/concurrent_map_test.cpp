/*
 * Tests the map's basic contract in a single thread, then checks that Update serialises
 * read-modify-write across threads.
 */
#include "internal/emails/imapinterface/fake/concurrent_map.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace imapinterface {
namespace {

TEST(ConcurrentMap, Operations) {
  ConcurrentMap<std::string, int> m;
  EXPECT_EQ(m.Load("a"), std::nullopt);
  m.Store("b", 2);
  m.Store("a", 1);
  // The key "a" is already present, so its value stays 1 and the 9 is discarded.
  EXPECT_FALSE(m.StoreIfAbsent("a", 9));
  EXPECT_EQ(m.Load("a"), 1);
  auto snap = m.Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  // Snapshot comes back in key order, with "a" first, even though "b" was stored first.
  EXPECT_EQ(snap[0].first, "a");
  EXPECT_EQ(snap[1].first, "b");
  EXPECT_TRUE(m.Update("b", [](int v) { return v + 10; }));
  EXPECT_FALSE(m.Update("zz", [](int v) { return v; }));
  // The value 2 plus the 10 added by Update gives 12; a second delete finds nothing.
  EXPECT_EQ(m.LoadAndDelete("b"), 12);
  EXPECT_EQ(m.LoadAndDelete("b"), std::nullopt);
  EXPECT_EQ(m.Size(), 1u);
}

TEST(ConcurrentMap, UpdatesFromManyThreadsAreNotLost) {
  ConcurrentMap<int, int> m;
  m.Store(1, 0);
  std::vector<std::thread> threads;
  // With 8 threads each adding 1000, the expected total is 8000. Any lost update would leave the
  // count lower.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        m.Update(1, [](int v) { return v + 1; });
        (void)m.Snapshot();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.Load(1), 8000);
}

}  // namespace
}  // namespace imapinterface
