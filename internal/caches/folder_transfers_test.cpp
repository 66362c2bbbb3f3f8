#include "internal/caches/folder_transfers.h"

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

}  // namespace
}  // namespace caches
