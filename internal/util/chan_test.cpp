/*
 * Tests the bounded channel: FIFO order, draining after Close, senders blocking while it is full,
 * Close and CloseAndDiscard waking blocked threads, context and timed receives, and concurrent
 * senders and receivers that lose no value and never exceed capacity.
 */
#include "internal/util/chan.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace util {
namespace {

using namespace std::chrono_literals;

TEST(Chan, FifoAndDrainAfterClose) {
  Chan<int> q(4);
  EXPECT_TRUE(q.Send(1));
  EXPECT_TRUE(q.Send(2));
  q.Close();
  // Close refuses new values but keeps the queued ones for receivers.
  EXPECT_FALSE(q.Send(3));
  EXPECT_EQ(q.Recv(), 1);
  EXPECT_EQ(q.Recv(), 2);
  EXPECT_EQ(q.Recv(), std::nullopt);
}

TEST(Chan, BoundedSenderBlocksUntilReceive) {
  Chan<int> q(1);
  ASSERT_TRUE(q.TrySend(1));
  EXPECT_FALSE(q.TrySend(2));
  std::thread t([&] { EXPECT_TRUE(q.Send(2)); });
  // The sleep gives the second Send time to block; Size still 1 shows it did not slip past
  // capacity.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.Recv(), 1);
  t.join();
  EXPECT_EQ(q.Recv(), 2);
}

TEST(Chan, CloseWakesBlockedSenderAndReceiver) {
  Chan<int> full(1);
  full.Send(0);
  Chan<int> empty(1);
  std::thread s([&] { EXPECT_FALSE(full.Send(1)); });
  std::thread r([&] { EXPECT_EQ(empty.Recv(), std::nullopt); });
  std::this_thread::sleep_for(10ms);
  // Each blocked call must return on close: the sender with false, the receiver with nullopt.
  full.CloseAndDiscard();
  empty.Close();
  s.join();
  r.join();
}

TEST(Chan, RecvHonoursContext) {
  Chan<int> q(1);
  auto [c, cancel] = Ctx().WithTimeout(20ms);
  auto r = q.Recv(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Has(Tag::Timeout));
  bool timed_out = false;
  // A timed receive returns nullopt, as for a closed queue, and reports the timeout through the
  // flag.
  EXPECT_EQ(q.RecvFor(1ms, &timed_out), std::nullopt);
  EXPECT_TRUE(timed_out);
}

TEST(Chan, ManyProducersOneConsumer) {
  Chan<int> q(8);
  std::vector<std::thread> ts;
  for (int p = 0; p < 4; ++p) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) q.Send(1);
    });
  }
  long sum = 0;
  // Exactly 4000 receives match 4000 sends; a lost value would leave this loop blocked.
  for (int i = 0; i < 4000; ++i) sum += *q.Recv();
  for (auto& t : ts) t.join();
  EXPECT_EQ(sum, 4000);
}

// Receivers with a context compete for every value: none may see the end of
// an open queue, and no sender may fill it past its capacity.
TEST(Chan, ContextWaitersNeverSeeAFalseEnd) {
  Chan<int> q(2);
  constexpr int kValues = 20000;
  std::atomic<int> got{0}, falseEnds{0}, overfull{0};
  std::vector<std::thread> ts;
  for (int r = 0; r < 4; ++r) {
    ts.emplace_back([&] {
      auto [c, cancel] = Ctx().WithTimeout(60s);
      for (;;) {
        auto v = q.Recv(c);
        if (!v) return;
        // Success holding no value means the queue ended; seen before all kValues arrived, that
        // end is false.
        if (!*v) {
          if (got.load() < kValues) falseEnds++;
          return;
        }
        got++;
      }
    });
  }
  for (int p = 0; p < 2; ++p) {
    ts.emplace_back([&] {
      auto [c, cancel] = Ctx().WithTimeout(60s);
      for (int i = 0; i < kValues / 2; ++i) {
        if (!q.Send(c, i)) return;
        if (q.Size() > q.Capacity()) overfull++;
      }
    });
  }
  while (got.load() < kValues && falseEnds.load() == 0) std::this_thread::sleep_for(1ms);
  q.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(falseEnds, 0);
  EXPECT_EQ(overfull, 0);
  EXPECT_EQ(got, kValues);
}

}  // namespace
}  // namespace util
