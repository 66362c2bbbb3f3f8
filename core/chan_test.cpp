#include "core/chan.h"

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
  for (int i = 0; i < 4000; ++i) sum += *q.Recv();
  for (auto& t : ts) t.join();
  EXPECT_EQ(sum, 4000);
}

// A sleeping receiver is woken by a full batch without Flush, and by Flush
// for the rest.
TEST(Chan, BatchedSendsWakeOnAFullBatchOrFlush) {
  Chan<int> q(8, 4);
  std::atomic<int> got{0};
  std::thread r([&] {
    for (int want = 1; want <= 5; ++want) {
      EXPECT_EQ(q.Recv(), want);
      got++;
    }
  });
  std::this_thread::sleep_for(10ms);
  for (int i = 1; i <= 4; ++i) q.Send(i);
  for (int i = 0; i < 5000 && got.load() < 4; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(got.load(), 4);
  q.Send(5);
  q.Flush();
  r.join();
}

// A producer that fills the queue without Flush wakes its consumer before it
// waits, and is woken again once there is room for a batch.
TEST(Chan, BatchedProducerNeverStallsOnAFullQueue) {
  Chan<int> q(8, 4);
  constexpr int kValues = 10000;
  std::thread r([&] {
    for (int want = 0; want < kValues; ++want) ASSERT_EQ(q.Recv(), want);
  });
  for (int i = 0; i < kValues; ++i) {
    ASSERT_TRUE(q.Send(i));
    ASSERT_LE(q.Size(), q.Capacity());
  }
  // Receives in between shift the batches: the last may be short.
  q.Flush();
  r.join();
  q.Close();
  EXPECT_EQ(q.Recv(), std::nullopt);
}

// The same for a sender with a context: it must not wait out its deadline
// beside a receiver asleep on a full queue.
TEST(Chan, BatchedContextSenderWakesItsReceiverBeforeWaiting) {
  Chan<int> q(8, 4);
  constexpr int kValues = 10000;
  std::thread r([&] {
    for (int want = 0; want < kValues; ++want) ASSERT_EQ(q.Recv(), want);
  });
  auto [c, cancel] = Ctx().WithTimeout(60s);
  for (int i = 0; i < kValues; ++i) ASSERT_TRUE(q.Send(c, i));
  q.Flush();
  r.join();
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

// A weight limit holds the sender back once the queued weight would pass it,
// whatever the count; a value heavier than the limit goes through alone,
// and a time-limited sender gives up without queueing.
TEST(Chan, WeightLimitBoundsWhatIsQueued) {
  Chan<int> q(100, 1, 10);
  EXPECT_TRUE(q.TrySend(1, 6));
  EXPECT_TRUE(q.TrySend(2, 4));
  EXPECT_FALSE(q.TrySend(3, 1));
  EXPECT_EQ(q.Weight(), 10u);
  EXPECT_EQ(q.SendFor(5ms, 3, 1), Chan<int>::SendResult::TimedOut);
  EXPECT_EQ(q.Size(), 2u);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(q.Send(3, 5));
    sent = true;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(q.Recv(), 1);  // 4 + 5 fits
  t.join();
  EXPECT_EQ(q.Weight(), 9u);
  EXPECT_EQ(q.Recv(), 2);
  EXPECT_EQ(q.Recv(), 3);
  EXPECT_EQ(q.Weight(), 0u);
  EXPECT_EQ(q.SendFor(5ms, 4, 50), Chan<int>::SendResult::Sent);
  EXPECT_FALSE(q.TrySend(5, 1));
  q.CloseAndDiscard();
  EXPECT_EQ(q.Weight(), 0u);
  EXPECT_EQ(q.SendFor(5ms, 6, 1), Chan<int>::SendResult::Closed);
}

}  // namespace
}  // namespace util
