/*
 * Checks FolderUIDCache against a real store: misses, replacement, rows kept per account, unsigned
 * 32-bit values across a reopen, dropping an unreadable list, and the two ways of switching the
 * cache off.
 */
#include "internal/caches/folder_uids.h"

#include <gtest/gtest.h>

#include "internal/caches/testing_test.h"

namespace caches {
namespace {

using V = std::vector<uint32_t>;

TEST(FolderUIDCacheTest, StoreGetReplaceDelete) {
  testing::Store s;
  auto& c = *s.c->FolderUIDCache;

  auto miss = c.Get(s.ctx, "a", "INBOX");
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->UIDValidity, 0u);
  EXPECT_EQ(miss->UIDsStartAt, 0u);
  // A miss has no list at all, which the test tells apart from an empty list below.
  EXPECT_FALSE(miss->UIDs.has_value());

  ASSERT_TRUE(c.Store(s.ctx, "a", "INBOX", 7, 3, V{9, 8, 3}));
  ASSERT_TRUE(c.Store(s.ctx, "b", "INBOX", 1, 1, V{1}));
  auto got = c.Get(s.ctx, "a", "INBOX");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UIDValidity, 7u);
  EXPECT_EQ(got->UIDsStartAt, 3u);
  EXPECT_EQ(got->UIDs, V({9, 8, 3}));

  // Storing again replaces UIDVALIDITY, the start and the list together.
  ASSERT_TRUE(c.Store(s.ctx, "a", "INBOX", 8, 1, V{}));
  got = c.Get(s.ctx, "a", "INBOX");
  EXPECT_EQ(got->UIDValidity, 8u);
  EXPECT_EQ(got->UIDs, V{}) << "an empty list is a list, not a miss";

  ASSERT_TRUE(c.Delete(s.ctx, "a", "INBOX"));
  EXPECT_FALSE(c.Get(s.ctx, "a", "INBOX")->UIDs.has_value());
  EXPECT_EQ(c.Get(s.ctx, "b", "INBOX")->UIDs, V{1}) << "another account's folder stays";
  EXPECT_TRUE(c.Delete(s.ctx, "a", "INBOX")) << "deleting nothing is no error";
}

TEST(FolderUIDCacheTest, Unsigned32BitValuesSurviveARestart) {
  testing::Store s;
  V uids = {4294967295u, 4294967294u, 2147483648u, 2147483647u, 1};
  // Values at and above 2147483648 would turn negative if they were read back as signed 32-bit
  // integers.
  ASSERT_TRUE(s.c->FolderUIDCache->Store(s.ctx, "a", "INBOX", 4294967295u, 2147483648u, uids));
  ASSERT_TRUE(s.c->Close());
  auto again = s.Reopen();
  auto got = again->FolderUIDCache->Get(s.ctx, "a", "INBOX");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UIDValidity, 4294967295u);
  EXPECT_EQ(got->UIDsStartAt, 2147483648u);
  EXPECT_EQ(got->UIDs, uids);
  ASSERT_TRUE(again->Close());
  // The column itself holds 4294967295, not a negative number, so any other reader of the file
  // sees the same value.
  EXPECT_EQ(testing::QueryInt(s.dir.File("caches.db"), "SELECT uid_validity FROM folder_uids"), 4294967295);
}

TEST(FolderUIDCacheTest, AnUnreadableListIsDroppedAndReportedAsAMiss) {
  testing::Store s;
  auto& c = *s.c->FolderUIDCache;
  ASSERT_TRUE(c.Store(s.ctx, "a", "INBOX", 7, 1, V{1, 2}));
  ASSERT_TRUE(c.Store(s.ctx, "a", "Sent", 7, 1, V{1, 2}));
  {
    auto raw = Conn::Open(s.dir.File("caches.db"), SQLITE_OPEN_READWRITE);
    // A second connection overwrites INBOX's blob with bytes that DecodeUIDs rejects, and leaves
    // the Sent row as it was stored.
    ASSERT_TRUE(raw->Exec("UPDATE folder_uids SET uids = x'09ff' WHERE folder_name = 'INBOX'"));
  }
  auto got = c.Get(s.ctx, "a", "INBOX");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->UIDs.has_value());
  EXPECT_EQ(s.logs.Count({R"("level":"warn")", "failed to unmarshal UIDs: unknown UID list format 9",
                          R"("folder":"INBOX")"}),
            1);
  // Only Sent's row remains, because Get deleted the unreadable INBOX row.
  EXPECT_EQ(testing::QueryInt(s.dir.File("caches.db"), "SELECT count(*) FROM folder_uids"), 1);
  EXPECT_EQ(c.Get(s.ctx, "a", "Sent")->UIDs, V({1, 2}));
}

TEST(FolderUIDCacheTest, SwitchedOffItStoresAndFindsNothing) {
  // Either option turns this cache off; the store-wide IsDisabled must match each option's
  // DebugCachesDisable.
  for (Options opts : {testing::FolderCacheOff(), testing::CachesOff()}) {
    testing::Store s;
    ASSERT_TRUE(s.c->FolderUIDCache->Store(s.ctx, "a", "INBOX", 7, 1, V{1}));
    ASSERT_TRUE(s.c->Close());
    auto off = s.Reopen(opts);
    ASSERT_TRUE(off);
    auto got = off->FolderUIDCache->Get(s.ctx, "a", "INBOX");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->UIDValidity, 0u);
    EXPECT_FALSE(got->UIDs.has_value()) << "the row exists but the cache is off";
    ASSERT_TRUE(off->FolderUIDCache->Store(s.ctx, "a", "Sent", 7, 1, V{1}));
    ASSERT_TRUE(off->FolderUIDCache->Delete(s.ctx, "a", "INBOX"));
    ASSERT_TRUE(off->Close());
    // One row is left: INBOX's, from before the reopen. The switched-off Store added nothing and
    // the Delete removed nothing.
    EXPECT_EQ(testing::QueryInt(s.dir.File("caches.db"), "SELECT count(*) FROM folder_uids"), 1);
    EXPECT_EQ(off->IsDisabled(), opts.DebugCachesDisable);
  }
}

}  // namespace
}  // namespace caches
