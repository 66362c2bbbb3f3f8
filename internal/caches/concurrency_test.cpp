// Many threads on one store, as every binding call and folder operation
// runs on its own: nothing may fail for want of a lock.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/caches/testing_test.h"

namespace caches {
namespace {

using namespace std::chrono_literals;

// Two writers, one per account, and eight readers work the same store at once; any error counts as
// a failure, and SQLITE_BUSY or SQLITE_LOCKED errors are also counted on their own, since the pool
// should queue callers rather than let SQLite refuse them.
TEST(ConcurrencyTest, ReadersAndWritersNeverSeeBusy) {
  testing::Store s;
  Caches& c = *s.c;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, busy{0}, reads{0}, writes{0};
  std::mutex mu;
  std::string firstFailure;
  // Runs on every thread: the counters are atomics, and the mutex guards only the first failure
  // message kept for the report.
  auto check = [&](const util::Error& e) {
    failures++;
    int code = SqliteCode(e);
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) busy++;
    std::lock_guard lock(mu);
    if (firstFailure.empty()) firstFailure = e.Message();
  };

  auto writer = [&](std::string account) {
    for (imap::UID uid = 1; !stop; uid++) {
      auto e = testing::FullEmail(account, "INBOX", uid, fmt::format("<{}-{}@x>", account, uid));
      // Each email refers to the previous UID's Message-ID, so reference searches meet rows
      // written moments before by the same writer.
      e.References = std::vector<std::string>{fmt::format("<{}-{}@x>", account, uid - 1)};
      if (auto r = c.FolderEmailCache->Store(s.ctx, e); !r) check(r.error());
      if (auto r = c.FolderEmailPartCache->Store(s.ctx, account, "INBOX", uid, {1}, "body"); !r) check(r.error());
      for (const auto& a : e.GetAddresses()) {
        if (auto r = c.ContactsCache->Store(s.ctx, a); !r) check(r.error());
      }
      // A list of uid entries, each zero, so the stored UID blob grows a little every round.
      std::vector<imap::UID> uids(uid);
      if (auto r = c.FolderUIDCache->Store(s.ctx, account, "INBOX", 1, 1, uids); !r) check(r.error());
      if (uid % 10 == 0) {
        if (auto r = c.FolderEmailCache->SetLastMessageIDLookupNow(s.ctx, account, "<x>"); !r) check(r.error());
      }
      writes++;
    }
  };
  auto reader = [&](int n) {
    for (int i = 0; !stop; i++) {
      std::string account = n % 2 ? "a" : "b";
      // Readers alternate accounts by thread number and cycle through UIDs 1 to 50, so they keep
      // asking for the rows the writers stored first.
      imap::UID uid = imap::UID(i % 50 + 1);
      if (auto r = c.FolderEmailCache->Get(s.ctx, account, "INBOX", uid); !r) check(r.error());
      if (auto r = c.FolderEmailCache->GetByMessageIDs(s.ctx, account, {fmt::format("<{}-{}@x>", account, uid)}); !r) {
        check(r.error());
      }
      if (auto r = c.FolderEmailCache->SearchReferences(s.ctx, account, {fmt::format("<{}-{}@x>", account, uid)});
          !r) {
        check(r.error());
      }
      if (auto r = c.FolderEmailPartCache->Get(s.ctx, account, "INBOX", uid, {1}); !r) check(r.error());
      if (auto r = c.FolderUIDCache->Get(s.ctx, account, "INBOX"); !r) check(r.error());
      if (auto r = c.ContactsCache->Search(s.ctx, "ann"); !r) check(r.error());
      if (i % 50 == 0) {
        if (auto r = c.GetStats(s.ctx); !r) check(r.error());
      }
      reads++;
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back(writer, "a");
  threads.emplace_back(writer, "b");
  for (int i = 0; i < 8; i++) threads.emplace_back(reader, i);
  // Two seconds, and on until both sides have done enough to have met: a
  // machine whose cores are all busy gets through less in the same time.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  std::this_thread::sleep_for(2s);
  // After the two-second minimum, waits in 50 ms steps until writers passed 20 rounds and readers
  // 100, bounded by the 60-second limit so a stalled store fails the expectations below instead of
  // hanging.
  while ((writes.load() <= 20 || reads.load() <= 100) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(busy.load(), 0);
  EXPECT_EQ(failures.load(), 0) << firstFailure;
  EXPECT_GT(writes.load(), 20);
  EXPECT_GT(reads.load(), 100);
  // Every thread has joined and returned its leases, so Close must succeed.
  ASSERT_TRUE(c.Close());
}

// Closing while calls run: the calls in flight finish, later ones are
// refused with ErrClosed, nothing touches a closed handle.
TEST(ConcurrencyTest, CloseDuringUse) {
  testing::Store s;
  Caches& c = *s.c;
  std::atomic<bool> stop{false};
  std::atomic<int> other{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; n++) {
    // Odd threads store into their own folder, F1 or F3; even threads read F1, so reads race with
    // the stores of thread 1.
    threads.emplace_back([&, n] {
      for (imap::UID uid = 1; !stop; uid++) {
        util::Error err;
        if (n % 2) {
          auto r = c.FolderEmailCache->Store(s.ctx, testing::FullEmail("a", fmt::format("F{}", n), uid, "<m@x>"));
          if (!r) err = r.error();
        } else {
          auto r = c.FolderEmailCache->Get(s.ctx, "a", "F1", uid);
          if (!r) err = r.error();
        }
        // ErrClosed is the only error allowed; any other means a call failed for another reason
        // while Close ran.
        if (err && !err.Is(ErrClosed())) other++;
      }
    });
  }
  std::this_thread::sleep_for(200ms);
  // Close waits for the calls in flight while the threads keep looping, so every call they start
  // afterwards must fail with ErrClosed.
  ASSERT_TRUE(c.Close());
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(other.load(), 0);
}

}  // namespace
}  // namespace caches
