/*
 * Unit tests for Ctx that check cancellation spreads to children but not parents, deadline
 * callbacks and errors, deadline inheritance, OnDone edge cases, SleepFor, Wait at a deadline and
 * the logger fallback.
 */
#include "core/ctx.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace util {
namespace {

using namespace std::chrono_literals;

TEST(Ctx, BackgroundNeverDone) {
  Ctx c;
  EXPECT_FALSE(c.Done());
  EXPECT_FALSE(c.Err());
  EXPECT_FALSE(c.Deadline());
}

TEST(Ctx, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Ctx().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  // The grandchild has its own 1h deadline, yet it is still cancelled through the chain of parent
  // subscriptions.
  auto [grandchild, _] = child.WithTimeout(1h);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  cancel_parent();  // twice is fine
  EXPECT_TRUE(parent.Err().Is(ErrCanceled()));
}

TEST(Ctx, DeadlineFiresCallbacks) {
  auto [c, cancel] = Ctx().WithTimeout(20ms);
  std::atomic<bool> fired{false};
  auto sub = c.OnDone([&] { fired = true; });
  // Polls up to 200 times at 5ms each, about one second, waiting for the timer thread to fire the
  // 20ms deadline.
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(c.Err().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(c.Err().Has(Tag::Timeout));
}

TEST(Ctx, ChildKeepsEarlierDeadline) {
  auto [p, c1] = Ctx().WithTimeout(10ms);
  // Asking for 1h under a 10ms parent keeps the parent's earlier deadline.
  auto [c, c2] = p.WithTimeout(1h);
  ASSERT_TRUE(c.Deadline());
  EXPECT_EQ(*c.Deadline(), *p.Deadline());
}

TEST(Ctx, OnDoneWhenAlreadyDoneRunsNow) {
  auto [c, cancel] = Ctx().WithCancel();
  cancel();
  bool ran = false;
  auto sub = c.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Ctx, UnsubscribedCallbackNeverRuns) {
  auto [c, cancel] = Ctx().WithCancel();
  bool ran = false;
  {
    // The subscription is destroyed at the end of this scope, which unregisters the callback
    // before cancel runs.
    auto sub = c.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Ctx, SleepForCutShortByCancel) {
  auto [c, cancel] = Ctx().WithCancel();
  // The thread gets a copy of the CancelFunc, which shares the same state, so calling it cancels
  // c.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(c.SleepFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  EXPECT_TRUE(Ctx().SleepFor(1ms));
}

// The deadline passing while the timer thread runs the wake-up callback
// must not deadlock the waiter that gives up.
TEST(Ctx, WaitGivesUpAtItsDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  // Runs 200 rounds with a 1ms deadline, so the deadline often lands while the waiter is
  // registering or dropping its callback.
  for (int i = 0; i < 200; i++) {
    auto [c, cancel] = Ctx().WithTimeout(std::chrono::milliseconds(1));
    std::unique_lock lock(mu);
    EXPECT_FALSE(c.Wait(cv, lock, [] { return false; }));
  }
}

TEST(Ctx, LoggerFallsBack) {
  Ctx c;
  EXPECT_FALSE(c.HasLogger());
  EXPECT_EQ(&c.Log(), &ContextFallbackLogger());
  auto l = Logger(std::make_shared<LogOutput>([](std::string_view) {}, LogOutput::Format::Json));
  EXPECT_TRUE(c.WithLogger(l).HasLogger());
}

}  // namespace
}  // namespace util
