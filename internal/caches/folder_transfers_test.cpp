#include "internal/caches/folder_transfers.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/caches/testing_test.h"

namespace caches {
namespace {

FolderTransfer T(imap::UID uid, bool copied) {
  return FolderTransfer{.UID = uid,
                        .Target = "Archive",
                        .MessageID = "m" + std::to_string(uid) + "@x",
                        .Size = 4294967296LL + uid,
                        .InternalDate = 1710060316123456789LL,
                        .TargetUIDValidity = 4294967295u,
                        .TargetUIDNext = 4294967290u,
                        .Copied = copied};
}

// Kept across a reopen (a restart), and with the folder caches switched
// off: it is what stops a second copy, not cached server data.
TEST(FolderTransferCacheTest, StoreReplaceDeleteSurviveReopen) {
  for (Options opts : {Options{}, testing::CachesOff()}) {
    testing::Store s(opts);
    auto& c = *s.c->FolderTransferCache;
    EXPECT_TRUE(c.Get(s.ctx, "a", "INBOX")->empty());
    ASSERT_TRUE(c.Store(s.ctx, "a", "INBOX", std::vector{T(7, false), T(3, false)}));
    ASSERT_TRUE(c.Store(s.ctx, "b", "INBOX", std::vector{T(7, false)}));
    ASSERT_TRUE(c.Store(s.ctx, "a", "INBOX", std::vector{T(7, true)}));  // replaces
    ASSERT_TRUE(s.c->Close());

    auto again = s.Reopen(opts);
    auto got = again->FolderTransferCache->Get(s.ctx, "a", "INBOX");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, (std::vector{T(3, false), T(7, true)}));
    ASSERT_TRUE(again->FolderTransferCache->Delete(s.ctx, "a", "INBOX", std::vector<imap::UID>{7, 99}));
    EXPECT_EQ(*again->FolderTransferCache->Get(s.ctx, "a", "INBOX"), std::vector{T(3, false)});
    EXPECT_EQ(again->FolderTransferCache->Get(s.ctx, "b", "INBOX")->size(), 1u) << "another account's stays";
    ASSERT_TRUE(again->Close());
  }
}

// Another instance holding the write lock: a record write gives up within
// its own bound rather than the database's busy time-out (the caller keeps
// the record in memory), and the writer's other calls still wait the full
// time-out afterwards.
TEST(FolderTransferCacheTest, LockedDatabaseFailsARecordWriteSoon) {
  testing::Store s;
  auto& c = *s.c->FolderTransferCache;
  ASSERT_TRUE(c.Store(s.ctx, "a", "INBOX", std::vector{T(3, false)}));
  auto other = Conn::Open(s.c->Path(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));

  const auto start = std::chrono::steady_clock::now();
  auto stored = c.Store(s.ctx, "a", "INBOX", std::vector{T(7, false)});
  auto dropped = c.Delete(s.ctx, "a", "INBOX", std::vector<imap::UID>{3});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stored);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(SqliteCode(stored.error()), SQLITE_BUSY) << stored.error().Message();
  // Far from the ten seconds the database's own time-out waits, each.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(*c.Get(s.ctx, "a", "INBOX"), std::vector{T(3, false)}) << "read beside the lock, nothing changed";

  // Released after longer than the record bound: an ordinary write waits.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(other->Exec("COMMIT"));
  });
  EXPECT_TRUE(s.c->ContactsCache->Store(s.ctx, types::Address{"Ann", "ann@example.com"}));
  t.join();
  ASSERT_TRUE(c.Store(s.ctx, "a", "INBOX", std::vector{T(7, false)}));
  EXPECT_EQ(c.Get(s.ctx, "a", "INBOX")->size(), 2u);
}

}  // namespace
}  // namespace caches
