/*
 * Runs FolderEmailCache against a real cache database set up by testing::Store. The tests cover
 * round trips across a reopen, Store's all-or-nothing references, Replace and Delete, Message-ID
 * and reference lookups, lookup times, dropping unreadable blobs, GetMany ordering, the
 * switched-off mode, and the plans of the IN-list queries. Several tests close the cache and count
 * rows in caches.db directly with testing::QueryInt to see what was really written. Others
 * overwrite blobs through a raw Conn so that decoding fails.
 */
#include "internal/caches/folder_emails.h"

#include <gtest/gtest.h>

#include "internal/caches/testing_test.h"

namespace caches {
namespace {

using testing::FullEmail;

// Renders each record as account/folder/UID and sorts them, so assertions do not depend on the
// order rows come back.
std::vector<std::string> Folders(const std::vector<types::Email>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.AccountName + "/" + e.FolderName + "/" + std::to_string(e.UID));
  std::ranges::sort(out);
  return out;
}

TEST(FolderEmailCacheTest, StoredRecordReadsBackWhole) {
  testing::Store s;
  auto& c = *s.c->FolderEmailCache;
  // On an empty cache, Get answers a miss, not an error.
  EXPECT_EQ(*c.Get(s.ctx, "a", "INBOX", 7), std::nullopt);
  types::Email e = FullEmail("a", "INBOX", 7, "<m@x>");
  ASSERT_TRUE(c.Store(s.ctx, e));
  ASSERT_TRUE(s.c->Close());
  // The record is read back through a new instance over the same file after Close.
  auto again = s.Reopen();
  auto got = again->FolderEmailCache->Get(s.ctx, "a", "INBOX", 7);
  ASSERT_TRUE(got && *got) << (got ? "miss" : got.error().Message());
  EXPECT_EQ(**got, e);
  EXPECT_EQ((*got)->FolderName, "INBOX");
  // These check that the date's nanosecond count and its offset come back exactly as stored.
  EXPECT_EQ((*got)->Date.Time.time_since_epoch().count(), 1710060316123456789LL);
  EXPECT_EQ((*got)->Date.Offset, 19800);
  EXPECT_EQ(*again->FolderEmailCache->Get(s.ctx, "a", "inbox", 7), std::nullopt) << "keyed by the server's name";
}

TEST(FolderEmailCacheTest, StoreIsWholeOrNothingWithItsReferences) {
  testing::Store s;
  auto& c = *s.c->FolderEmailCache;
  types::Email e = FullEmail("a", "INBOX", 7, "<m@x>");
  e.References = std::vector<std::string>{"<r1@x>", "<r2@x>", "<r3@x>"};
  ASSERT_TRUE(c.Store(s.ctx, e));
  // The second Store adds r4, but its record hits the UNIQUE constraint, so the whole call fails.
  e.References->push_back("<r4@x>");
  auto dup = c.Store(s.ctx, e);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(),
            "failed to store email a/INBOX/7: UNIQUE constraint failed: folder_emails.account_name, "
            "folder_emails.folder_name, folder_emails.uid");
  EXPECT_EQ(SqliteCode(dup.error()), SQLITE_CONSTRAINT);
  ASSERT_TRUE(s.c->Close());
  const std::string db = s.dir.File("caches.db");
  EXPECT_EQ(testing::QueryInt(db, "SELECT count(*) FROM folder_emails"), 1);
  // The count is 3, not 4: the failed Store's extra reference row was not kept.
  EXPECT_EQ(testing::QueryInt(db, "SELECT count(*) FROM account_references"), 3);
  EXPECT_EQ(testing::QueryInt(db, "SELECT count(*) FROM account_references WHERE account_name = 'a' AND "
                                  "from_message_id = '<m@x>' AND to_message_id IN ('<r1@x>', '<r2@x>', '<r3@x>')"),
            3);
}

TEST(FolderEmailCacheTest, ReplaceInsertsOrOverwritesWithoutReferences) {
  testing::Store s;
  auto& c = *s.c->FolderEmailCache;
  types::Email e = FullEmail("a", "INBOX", 7, "<m@x>");
  // Replace on an absent row inserts it.
  ASSERT_TRUE(c.Replace(s.ctx, e));
  e.Subject = "changed";
  e.Flags->clear();
  ASSERT_TRUE(c.Replace(s.ctx, e));
  EXPECT_EQ((*c.Get(s.ctx, "a", "INBOX", 7))->Subject, "changed");
  ASSERT_TRUE(c.Delete(s.ctx, "a", "INBOX", 7));
  EXPECT_EQ(*c.Get(s.ctx, "a", "INBOX", 7), std::nullopt);
  ASSERT_TRUE(c.Delete(s.ctx, "a", "INBOX", 7)) << "nothing to delete is no error";
  ASSERT_TRUE(s.c->Close());
  // Neither Replace wrote a reference row.
  EXPECT_EQ(testing::QueryInt(s.dir.File("caches.db"), "SELECT count(*) FROM account_references"), 0);
}

TEST(FolderEmailCacheTest, GetByMessageIDs) {
  testing::Store s;
  auto& c = *s.c->FolderEmailCache;
  ASSERT_TRUE(c.Store(s.ctx, FullEmail("a", "INBOX", 1, "<one@x>")));
  ASSERT_TRUE(c.Store(s.ctx, FullEmail("a", "Archive", 9, "<one@x>")));
  ASSERT_TRUE(c.Store(s.ctx, FullEmail("a", "INBOX", 2, "<two@x>")));
  ASSERT_TRUE(c.Store(s.ctx, FullEmail("b", "INBOX", 1, "<one@x>")));
  // This record is stored with an empty Message-ID and must not match the empty ID queried below.
  ASSERT_TRUE(c.Store(s.ctx, FullEmail("a", "INBOX", 3, "")));  // a message without a Message-ID
  // The largest 32-bit UID must come back intact through the query's integer column.
  ASSERT_TRUE(c.Store(s.ctx, FullEmail("a", "INBOX", 4294967295u, "<max@x>")));

  EXPECT_TRUE(c.GetByMessageIDs(s.ctx, "a", {})->empty());
  auto got = c.GetByMessageIDs(s.ctx, "a", {"<one@x>", "<none@x>"});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(Folders(got->at("<one@x>")), (std::vector<std::string>{"a/Archive/9", "a/INBOX/1"}));
  EXPECT_TRUE(c.GetByMessageIDs(s.ctx, "a", {""})->empty()) << "an empty ID matches nothing";
  EXPECT_EQ(Folders(c.GetByMessageIDs(s.ctx, "a", {"", "<max@x>"})->at("<max@x>")),
            std::vector<std::string>{"a/INBOX/4294967295"});
}

TEST(FolderEmailCacheTest, SearchReferencesStaysWithinTheAccount) {
  testing::Store s;
  auto& c = *s.c->FolderEmailCache;
  auto reply = FullEmail("a", "INBOX", 2, "<reply@x>");
  // The empty entry in References must produce no row.
  reply.References = std::vector<std::string>{"<root@x>", ""};
  ASSERT_TRUE(c.Store(s.ctx, FullEmail("a", "INBOX", 1, "<root@x>")));
  ASSERT_TRUE(c.Store(s.ctx, reply));
  // The same Message-ID cached for another account must not join account a's thread.
  ASSERT_TRUE(c.Store(s.ctx, FullEmail("b", "INBOX", 5, "<reply@x>")));
  // A message without an ID refers to the root: nothing to record.
  auto anonymous = FullEmail("a", "INBOX", 3, "");
  anonymous.References = std::vector<std::string>{"<root@x>"};
  ASSERT_TRUE(c.Store(s.ctx, anonymous));

  // "<nobody@x>" matches nothing and "" is filtered, so only "<root@x>" gets a key. The record
  // with no ID recorded no reference, so only INBOX/2 answers.
  auto got = c.SearchReferences(s.ctx, "a", {"<root@x>", "<nobody@x>", ""});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(Folders(got->at("<root@x>")), std::vector<std::string>{"a/INBOX/2"});
  // Account b caches a "<reply@x>" but has no reference rows, so nothing from account a's thread
  // shows up.
  EXPECT_TRUE(c.SearchReferences(s.ctx, "b", {"<root@x>"})->empty());
  ASSERT_TRUE(s.c->Close());
  EXPECT_EQ(testing::QueryInt(s.dir.File("caches.db"),
                              "SELECT count(*) FROM account_references WHERE to_message_id = '' OR from_message_id = ''"),
            0);
}

TEST(FolderEmailCacheTest, LookupTimes) {
  testing::Store s;
  auto& c = *s.c->FolderEmailCache;
  // An ID never looked up returns the zero time.
  EXPECT_EQ(*c.GetLastMessageIDLookupAt(s.ctx, "a", "<m@x>"), LookupTime{});
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(c.SetLastMessageIDLookupNow(s.ctx, "a", "<m@x>"));
  auto after = std::chrono::system_clock::now();
  LookupTime t = *c.GetLastMessageIDLookupAt(s.ctx, "a", "<m@x>");
  // The stored time must fall between the clock readings taken on either side of the set.
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(*c.GetLastReferenceLookupAt(s.ctx, "a", "<m@x>"), LookupTime{}) << "a key of its own";
  EXPECT_EQ(*c.GetLastMessageIDLookupAt(s.ctx, "b", "<m@x>"), LookupTime{});
  ASSERT_TRUE(c.SetLastReferenceLookupNow(s.ctx, "a", "<m@x>"));
  ASSERT_TRUE(c.SetLastMessageIDLookupNow(s.ctx, "a", "<m@x>"));
  // This uses GE rather than GT because the clock may not advance between the two sets.
  EXPECT_GE(*c.GetLastMessageIDLookupAt(s.ctx, "a", "<m@x>"), t) << "replaced";
  ASSERT_TRUE(s.c->Close());
  const std::string db = s.dir.File("caches.db");
  // Two rows: setting the messageid key again replaced its row instead of adding one.
  EXPECT_EQ(testing::QueryInt(db, "SELECT count(*) FROM account_lookups"), 2);
  EXPECT_EQ(testing::QueryInt(db, "SELECT count(*) FROM account_lookups WHERE lookup_key IN "
                                  "('messageid:<m@x>', 'reference:<m@x>')"),
            2);
}

TEST(FolderEmailCacheTest, UnreadableRecordsAreDroppedAndMissed) {
  testing::Store s;
  auto& c = *s.c->FolderEmailCache;
  ASSERT_TRUE(c.Store(s.ctx, FullEmail("a", "INBOX", 1, "<one@x>")));
  ASSERT_TRUE(c.Store(s.ctx, FullEmail("a", "INBOX", 2, "<two@x>")));
  ASSERT_TRUE(c.Store(s.ctx, FullEmail("a", "Sent", 3, "<one@x>")));
  // This part belongs to INBOX/1 and is used to check that parts leave with the dropped record.
  ASSERT_TRUE(s.c->FolderEmailPartCache->Store(s.ctx, "a", "INBOX", 1, {1}, "part"));
  {
    auto raw = Conn::Open(s.dir.File("caches.db"), SQLITE_OPEN_READWRITE);
    // Overwrites the blobs of UIDs 1 and 2 (both in INBOX) with bytes DecodeEmail rejects; Sent/3
    // stays readable.
    ASSERT_TRUE(raw->Exec("UPDATE folder_emails SET data = x'03ff' WHERE uid IN (1, 2)"));
  }
  // Get drops INBOX/2. GetByMessageIDs then drops INBOX/1 and still returns Sent/3 under the same
  // ID.
  EXPECT_EQ(*c.Get(s.ctx, "a", "INBOX", 2), std::nullopt);
  auto got = c.GetByMessageIDs(s.ctx, "a", {"<one@x>"});
  ASSERT_TRUE(got);
  EXPECT_EQ(Folders(got->at("<one@x>")), std::vector<std::string>{"a/Sent/3"});
  // There are two warnings, one per dropped row.
  EXPECT_EQ(s.logs.Count({R"("level":"warn")", "failed to unmarshal email: at byte", "Dropping unreadable cached email"}), 2);
  ASSERT_TRUE(s.c->Close());
  const std::string db = s.dir.File("caches.db");
  // Only Sent/3 remains.
  EXPECT_EQ(testing::QueryInt(db, "SELECT count(*) FROM folder_emails"), 1);
  EXPECT_EQ(testing::QueryInt(db, "SELECT count(*) FROM folder_email_parts"), 0) << "its parts went with it";
}

TEST(FolderEmailCacheTest, GetManyAnswersEachUIDInOrder) {
  testing::Store s;
  auto& c = *s.c->FolderEmailCache;
  const auto one = FullEmail("a", "INBOX", 1, "<one@x>");
  ASSERT_TRUE(c.Store(s.ctx, one));
  ASSERT_TRUE(c.Store(s.ctx, FullEmail("a", "INBOX", 2, "<two@x>")));
  ASSERT_TRUE(c.Store(s.ctx, FullEmail("a", "Sent", 3, "<three@x>")));
  {
    auto raw = Conn::Open(s.dir.File("caches.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(raw->Exec("UPDATE folder_emails SET data = x'01ff' WHERE uid = 2"));
  }
  // Prefilled to show that GetMany clears out before answering.
  std::vector<std::optional<types::Email>> got{one};  // replaced, not appended to
  // UID 3 is cached only in Sent, so it misses in INBOX; UID 1 is asked twice and answered twice.
  const std::vector<imap::UID> uids{3, 1, 2, 1};
  ASSERT_TRUE(c.GetMany(s.ctx, "a", "INBOX", uids, got));
  EXPECT_EQ(got, (std::vector<std::optional<types::Email>>{std::nullopt, one, std::nullopt, one}));
  EXPECT_EQ(s.logs.Count({"Dropping unreadable cached email", R"("uid":2)"}), 1);
  ASSERT_TRUE(c.GetMany(s.ctx, "a", "INBOX", std::vector<imap::UID>{}, got));
  EXPECT_TRUE(got.empty());

  ASSERT_TRUE(s.c->Close());
  EXPECT_EQ(testing::QueryInt(s.dir.File("caches.db"), "SELECT count(*) FROM folder_emails WHERE uid = 2"), 0);
  // After Close the reader lease fails before any UID is answered, and out has already been
  // cleared.
  auto closed = c.GetMany(s.ctx, "a", "INBOX", uids, got);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "failed to fetch email: cache database is closed");
  EXPECT_TRUE(got.empty()) << "no UID answered";
  // A sync that only saw removals asks for no UIDs.
  EXPECT_TRUE(c.GetMany(s.ctx, "a", "INBOX", std::vector<imap::UID>{}, got));
}

TEST(FolderEmailCacheTest, SwitchedOff) {
  testing::Store s;
  ASSERT_TRUE(s.c->FolderEmailCache->Store(s.ctx, FullEmail("a", "INBOX", 1, "<root@x>")));
  auto reply = FullEmail("a", "INBOX", 2, "<reply@x>");
  reply.References = std::vector<std::string>{"<root@x>"};
  ASSERT_TRUE(s.c->FolderEmailCache->Store(s.ctx, reply));
  ASSERT_TRUE(s.c->Close());
  // The same file is reopened with the cache switched off.
  auto off = s.Reopen(testing::CachesOff());
  auto& c = *off->FolderEmailCache;
  // These writes report success but write nothing; the count at the end stays at 2.
  ASSERT_TRUE(c.Store(s.ctx, FullEmail("a", "INBOX", 3, "<three@x>")));
  ASSERT_TRUE(c.Replace(s.ctx, FullEmail("a", "INBOX", 4, "<four@x>")));
  // Delete is skipped too, so INBOX/1 survives in the file.
  ASSERT_TRUE(c.Delete(s.ctx, "a", "INBOX", 1));
  EXPECT_EQ(*c.Get(s.ctx, "a", "INBOX", 1), std::nullopt);
  std::vector<std::optional<types::Email>> many;
  ASSERT_TRUE(c.GetMany(s.ctx, "a", "INBOX", std::vector<imap::UID>{1, 2}, many));
  EXPECT_EQ(many, std::vector<std::optional<types::Email>>(2));
  EXPECT_TRUE(c.GetByMessageIDs(s.ctx, "a", {"<root@x>"})->empty());
  // The reply stored before switching off is still found through its reference row.
  EXPECT_EQ(c.SearchReferences(s.ctx, "a", {"<root@x>"})->size(), 1u) << "the reference search runs all the same";
  ASSERT_TRUE(off->Close());
  EXPECT_EQ(testing::QueryInt(s.dir.File("caches.db"), "SELECT count(*) FROM folder_emails"), 2);
}

// The look-ups by Message-ID must use the index, not scan the table.
TEST(FolderEmailCacheTest, LookupsUseTheMessageIDIndex) {
  testing::Store s;
  for (imap::UID u = 1; u <= 50; u++) {
    ASSERT_TRUE(s.c->FolderEmailCache->Store(s.ctx, FullEmail("a", "INBOX", u, fmt::format("<{}@x>", u))));
  }
  auto raw = Conn::Open(s.dir.File("caches.db"), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(raw);
  auto plan = [&](const std::string& sql) {
    std::string out;
    // Column 3 of EXPLAIN QUERY PLAN is the detail text; one line is collected per plan step.
    auto st = raw->Prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(st) << st.error().Message();
    while (*st->Step()) out += std::string(st->Text(3)) + "\n";
    return out;
  };
  // Plans for both a short and a very long IN list are checked.
  std::string byID = plan(ByMessageIDsQuery(5)) + plan(ByMessageIDsQuery(1000));
  EXPECT_NE(byID.find("SEARCH folder_emails USING INDEX idx_folder_emails_message_id (message_id=? AND account_name=?)"),
            std::string::npos)
      << byID;
  // No SCAN appears anywhere, meaning no step walks a whole table or index.
  EXPECT_EQ(byID.find("SCAN"), std::string::npos) << byID;
  std::string byRef = plan(ByReferencesQuery(5)) + plan(ByReferencesQuery(1000));
  // Reference rows are found by primary key on account and referred-to ID, and the joined records
  // through the Message-ID index.
  EXPECT_NE(byRef.find("SEARCH r USING PRIMARY KEY (account_name=? AND to_message_id=?)"), std::string::npos) << byRef;
  EXPECT_NE(byRef.find("SEARCH e USING INDEX idx_folder_emails_message_id (message_id=? AND account_name=?)"),
            std::string::npos)
      << byRef;
  EXPECT_EQ(byRef.find("SCAN"), std::string::npos) << byRef;
}

}  // namespace
}  // namespace caches
