/*
 * Checks FolderEmailPartCache against a cache store built by testing::Store: parts keyed by dotted
 * path, the prepared form kept per rules version, deletion by message, folder and account, the
 * cascade from a deleted message, and a switched-off cache. A message row is stored through
 * FolderEmailCache before its parts, since a part without one fails its foreign key.
 */
#include "internal/caches/folder_email_parts.h"

#include <gtest/gtest.h>

#include "internal/caches/testing_test.h"

namespace caches {
namespace {

using testing::FullEmail;

TEST(FolderEmailPartCacheTest, PartsByDottedPath) {
  testing::Store s;
  auto& p = *s.c->FolderEmailPartCache;
  const imap::UID big = 4294967295u;
  ASSERT_TRUE(s.c->FolderEmailCache->Store(s.ctx, FullEmail("a", "INBOX", big, "<m@x>")));
  // The explicit length of 6 keeps the NUL and 0xff bytes in the data.
  std::string bytes("%PDF\0\xff", 6);
  ASSERT_TRUE(p.Store(s.ctx, "a", "INBOX", big, {2, 1}, bytes));
  ASSERT_TRUE(p.Store(s.ctx, "a", "INBOX", big, {1}, ""));

  EXPECT_EQ(*p.Get(s.ctx, "a", "INBOX", big, {2, 1}), bytes);
  EXPECT_EQ(*p.Get(s.ctx, "a", "INBOX", big, {1}), "") << "empty data is data";
  // Path {2} does not match {2, 1}, since each path is its own key, and a UID with no parts gives
  // none as well.
  EXPECT_EQ(*p.Get(s.ctx, "a", "INBOX", big, {2}), std::nullopt);
  EXPECT_EQ(*p.Get(s.ctx, "a", "INBOX", 7, {2, 1}), std::nullopt);

  auto dup = p.Store(s.ctx, "a", "INBOX", big, {2, 1}, "again");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(),
            "failed to store email part: UNIQUE constraint failed: folder_email_parts.account_name, "
            "folder_email_parts.folder_name, folder_email_parts.uid, folder_email_parts.part_id");
  auto orphan = p.Store(s.ctx, "a", "INBOX", 8, {1}, "x");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Message(), "failed to store email part: FOREIGN KEY constraint failed");
  // After Close, QueryInt reads the file directly, which shows path {2, 1} stored as the text
  // '2.1' and the UID at its full 32-bit value.
  ASSERT_TRUE(s.c->Close());
  EXPECT_EQ(testing::QueryInt(s.dir.File("caches.db"),
                              "SELECT count(*) FROM folder_email_parts WHERE part_id = '2.1' AND uid = 4294967295"),
            1);
}

TEST(FolderEmailPartCacheTest, PreparedFormUnderItsRulesVersion) {
  testing::Store s;
  auto& p = *s.c->FolderEmailPartCache;
  ASSERT_TRUE(s.c->FolderEmailCache->Store(s.ctx, FullEmail("a", "INBOX", 5, "<m@x>")));
  ASSERT_TRUE(p.Store(s.ctx, "a", "INBOX", 5, {1, 2}, "raw"));
  EXPECT_EQ(*p.GetPrepared(s.ctx, "a", "INBOX", 5, {1, 2}, 1), std::nullopt) << "never prepared";

  ASSERT_TRUE(p.StorePrepared(s.ctx, "a", "INBOX", 5, {1, 2}, 1, true, "<p>x</p>"));
  auto hit = p.GetPrepared(s.ctx, "a", "INBOX", 5, {1, 2}, 1);
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ((*hit)->data, "raw");
  EXPECT_TRUE((*hit)->trusted);
  EXPECT_EQ((*hit)->prepared, "<p>x</p>");
  EXPECT_EQ(*p.GetPrepared(s.ctx, "a", "INBOX", 5, {1, 2}, 2), std::nullopt) << "other rules";
  EXPECT_EQ(*p.Get(s.ctx, "a", "INBOX", 5, {1, 2}), "raw") << "the part itself is unchanged";

  // Prepared again under new rules: replaced, empty data is data.
  ASSERT_TRUE(p.StorePrepared(s.ctx, "a", "INBOX", 5, {1, 2}, 2, false, ""));
  EXPECT_EQ(*p.GetPrepared(s.ctx, "a", "INBOX", 5, {1, 2}, 1), std::nullopt);
  hit = p.GetPrepared(s.ctx, "a", "INBOX", 5, {1, 2}, 2);
  ASSERT_TRUE(hit && *hit);
  EXPECT_FALSE((*hit)->trusted);
  EXPECT_EQ((*hit)->prepared, "");

  // A part not cached keeps nothing; deleting the message drops both forms.
  ASSERT_TRUE(p.StorePrepared(s.ctx, "a", "INBOX", 6, {1}, 2, true, "x"));
  EXPECT_EQ(*p.GetPrepared(s.ctx, "a", "INBOX", 6, {1}, 2), std::nullopt);
  ASSERT_TRUE(p.Delete(s.ctx, "a", "INBOX", 5));
  EXPECT_EQ(*p.GetPrepared(s.ctx, "a", "INBOX", 5, {1, 2}, 2), std::nullopt);
}

TEST(FolderEmailPartCacheTest, DeletionsAndTheCascade) {
  testing::Store s;
  auto& p = *s.c->FolderEmailPartCache;
  auto& e = *s.c->FolderEmailCache;
  // Four messages with two parts each make 8 rows. Below, deleting one message through
  // FolderEmailCache removes its 2, p.Delete another 2, DeleteByFolder the 2 in Sent, and
  // DeleteAccount the last 2, of account b.
  for (auto [acct, folder, uid] : {std::tuple{"a", "INBOX", 1u}, {"a", "INBOX", 2u}, {"a", "Sent", 1u}, {"b", "INBOX", 1u}}) {
    ASSERT_TRUE(e.Store(s.ctx, FullEmail(acct, folder, uid, "<m@x>")));
    ASSERT_TRUE(p.Store(s.ctx, acct, folder, uid, {1}, "one"));
    ASSERT_TRUE(p.Store(s.ctx, acct, folder, uid, {2}, "two"));
  }
  auto count = [&] { return testing::QueryInt(s.dir.File("caches.db"), "SELECT count(*) FROM folder_email_parts"); };
  ASSERT_EQ(count(), 8);
  ASSERT_TRUE(e.Delete(s.ctx, "a", "INBOX", 2));  // the message's parts go with it
  EXPECT_EQ(count(), 6);
  ASSERT_TRUE(p.Delete(s.ctx, "a", "INBOX", 1));
  EXPECT_EQ(count(), 4);
  ASSERT_TRUE(p.DeleteByFolder(s.ctx, "a", "Sent"));
  EXPECT_EQ(count(), 2);
  ASSERT_TRUE(p.DeleteAccount(s.ctx, "b"));
  EXPECT_EQ(count(), 0);
}

TEST(FolderEmailPartCacheTest, SwitchedOff) {
  testing::Store s;
  ASSERT_TRUE(s.c->FolderEmailCache->Store(s.ctx, FullEmail("a", "INBOX", 1, "<m@x>")));
  ASSERT_TRUE(s.c->FolderEmailPartCache->Store(s.ctx, "a", "INBOX", 1, {1}, "one"));
  ASSERT_TRUE(s.c->Close());
  // Reopened with caches off over the same file, which still holds the part stored above.
  auto off = s.Reopen(testing::CachesOff());
  auto& p = *off->FolderEmailPartCache;
  EXPECT_EQ(*p.Get(s.ctx, "a", "INBOX", 1, {1}), std::nullopt);
  EXPECT_EQ(*p.GetPrepared(s.ctx, "a", "INBOX", 1, {1}, 1), std::nullopt);
  ASSERT_TRUE(p.StorePrepared(s.ctx, "a", "INBOX", 1, {1}, 1, true, "x"));
  // Even a part for a missing message succeeds here, because the disabled cache writes nothing.
  ASSERT_TRUE(p.Store(s.ctx, "a", "INBOX", 9, {1}, "no message, but nothing happens"));
  ASSERT_TRUE(p.Delete(s.ctx, "a", "INBOX", 1));
  ASSERT_TRUE(p.DeleteByFolder(s.ctx, "a", "INBOX"));
  ASSERT_TRUE(p.DeleteAccount(s.ctx, "a"));
  ASSERT_TRUE(off->Close());
  // The one row from before the reopen is still there, so none of the calls above reached the
  // table.
  EXPECT_EQ(testing::QueryInt(s.dir.File("caches.db"), "SELECT count(*) FROM folder_email_parts"), 1);
}

}  // namespace
}  // namespace caches
