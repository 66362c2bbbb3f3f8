/*
 * Tests the Caches store as a whole against a real database file in a temporary directory. It
 * covers refusal after Close, deletion of the file and its log files, per-folder and per-account
 * deletes, the disabled switch, recovery from a damaged file, the statistics, and the batch
 * StoreFetchedEmails compared with the per-record calls. Results are checked through the public
 * calls and through direct SQL on the file once the store is closed. Helpers read and write raw
 * files, list moved-aside copies and dump every row a batch store writes as sortable text.
 */
#include "internal/caches/caches.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "internal/caches/humanize.h"
#include "internal/caches/testing_test.h"
#include "core/panic.h"

namespace caches {
namespace {

namespace fs = std::filesystem;
using V = std::vector<uint32_t>;

// Returns the whole file as bytes, or an empty string if the file cannot be opened.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), std::streamsize(data.size()));
}
// Collects files carrying the prefix that MoveAside gives, one per recovery.
std::vector<fs::path> Aside(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("caches.db.corrupt-")) out.push_back(e.path());
  }
  return out;
}

TEST(CachesTest, AfterCloseEveryCallIsRefused) {
  testing::Store s;
  ASSERT_TRUE(s.c->FolderUIDCache->Store(s.ctx, "a", "INBOX", 1, 1, V{1}));
  ASSERT_TRUE(s.c->Close());

  // Reads and writes alike fail after Close, each wrapping the closed error with its own context,
  // and Is still finds ErrClosed inside the wrapping.
  auto get = s.c->FolderUIDCache->Get(s.ctx, "a", "INBOX");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Message(), "failed to fetch folder UIDs: cache database is closed");
  EXPECT_TRUE(get.error().Is(ErrClosed()));
  auto store = s.c->FolderUIDCache->Store(s.ctx, "a", "INBOX", 1, 1, V{1});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Message(), "failed to store folder UIDs: cache database is closed");
  auto avatar = s.c->AvatarCache->Get(s.ctx, "x@y");
  ASSERT_FALSE(avatar);
  EXPECT_EQ(avatar.error().Message(), "failed to get avatar for x@y: cache database is closed");
  auto del = s.c->DeleteByFolder(s.ctx, "a", "INBOX");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), "failed to begin transaction: cache database is closed");
  EXPECT_TRUE(s.c->Close()) << "closing twice is harmless";
}

TEST(CachesTest, CloseAndDeleteRemovesTheDatabaseAndItsLogFiles) {
  testing::Store s;
  const std::string db = s.dir.File("caches.db");
  ASSERT_TRUE(s.c->FolderUIDCache->Store(s.ctx, "a", "INBOX", 1, 1, V{1}));
  // Another connection keeps the log files alive past our last close, as a
  // second instance of the program would.
  auto other = Conn::Open(db, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other);
  // Running a query makes this connection use the database, so the -wal file exists when
  // CloseAndDelete runs.
  ASSERT_TRUE(other->Exec("SELECT count(*) FROM folder_uids"));
  ASSERT_TRUE(fs::exists(db + "-wal"));

  ASSERT_TRUE(s.c->CloseAndDelete());
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(db + "-wal"));
  EXPECT_FALSE(fs::exists(db + "-shm"));
  ASSERT_TRUE(other->Close());

  // The main file is already gone, so the second call fails on unlink with ENOENT, wrapped with
  // the path.
  auto again = s.c->CloseAndDelete();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            fmt::format("failed to delete database file: {0}: remove {0}: No such file or directory", db));
}

TEST(CachesTest, DeleteByFolderAndAccountKeepOtherFolders) {
  testing::Store s;
  auto& u = *s.c->FolderUIDCache;
  auto& e = *s.c->FolderEmailCache;
  auto& p = *s.c->FolderEmailPartCache;
  // Three folders across two accounts, each with one UID list, one header record and one part, so
  // the deletes can be seen to spare the others.
  for (auto [a, f] : {std::pair{"a", "INBOX"}, {"a", "Sent"}, {"b", "INBOX"}}) {
    ASSERT_TRUE(u.Store(s.ctx, a, f, 1, 1, V{1}));
    ASSERT_TRUE(e.Store(s.ctx, testing::FullEmail(a, f, 1, fmt::format("<{}-{}@x>", a, f))));
    ASSERT_TRUE(p.Store(s.ctx, a, f, 1, {1}, "part"));
  }
  // Gives account a a look-up time, which neither delete may remove.
  ASSERT_TRUE(e.SetLastMessageIDLookupNow(s.ctx, "a", "<gone@x>"));
  const std::string db = s.dir.File("caches.db");
  auto count = [&](const char* table, const char* where) {
    return testing::QueryInt(db, fmt::format("SELECT count(*) FROM {} WHERE {}", table, where));
  };

  ASSERT_TRUE(s.c->DeleteByFolder(s.ctx, "a", "INBOX"));
  const char* aInbox = "account_name = 'a' AND folder_name = 'INBOX'";
  for (const char* t : {"folder_uids", "folder_emails", "folder_email_parts"}) {
    EXPECT_EQ(count(t, aInbox), 0) << t;
    EXPECT_EQ(count(t, "account_name = 'a' AND folder_name = 'Sent'"), 1) << t;
    EXPECT_EQ(count(t, "account_name = 'b' AND folder_name = 'INBOX'"), 1) << t;
  }
  EXPECT_EQ(count("account_references", "account_name = 'a' AND from_message_id = '<a-INBOX@x>'"), 2)
      << "references stay";
  EXPECT_EQ(count("account_lookups", "account_name = 'a'"), 1) << "look-up times stay";

  ASSERT_TRUE(s.c->DeleteByAccount(s.ctx, "a"));
  for (const char* t : {"folder_uids", "folder_emails", "folder_email_parts"}) {
    EXPECT_EQ(count(t, "account_name = 'a'"), 0) << t;
    EXPECT_EQ(count(t, "account_name = 'b'"), 1) << t;
  }
  // Account references and look-up times also survive the account delete.
  EXPECT_EQ(count("account_references", "account_name = 'a'"), 4);
  EXPECT_EQ(count("account_lookups", "account_name = 'a'"), 1);
}

TEST(CachesTest, DisabledDeleteByFolderDoesNothing) {
  testing::Store s;
  ASSERT_TRUE(s.c->FolderUIDCache->Store(s.ctx, "a", "INBOX", 1, 1, V{1}));
  ASSERT_TRUE(s.c->Close());
  // Reopens with the folder caches off; the earlier UID list must survive DeleteByFolder, as the
  // count after closing shows.
  auto off = s.Reopen(testing::CachesOff());
  EXPECT_TRUE(off->IsDisabled());
  EXPECT_EQ(s.logs.Count({R"("level":"warn")", R"("message":"Folder cache disabled")"}), 1);
  ASSERT_TRUE(off->DeleteByFolder(s.ctx, "a", "INBOX"));
  ASSERT_TRUE(off->Close());
  EXPECT_EQ(testing::QueryInt(s.dir.File("caches.db"), "SELECT count(*) FROM folder_uids"), 1);
}

// A damaged file at open: it is kept aside and a new cache works.
TEST(CachesTest, CorruptDatabaseIsMovedAsideAndRecreated) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"garbage", [](const std::string& p) { WriteFile(p, std::string(8192, 'x')); }},
      {"truncated",
       [](const std::string& p) {
         std::string data = ReadFile(p);
         WriteFile(p, data.substr(0, 4096));  // the schema page alone
       }},
      {"header only", [](const std::string& p) { WriteFile(p, ReadFile(p).substr(0, 50)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Store s;
    const std::string db = s.dir.File("caches.db");
    // Fills 50000 UIDs 7919 apart; after zigzag each delta takes two varint bytes, about 100000
    // bytes in all, or some 25 pages of 4096.
    std::vector<uint32_t> many(50000);
    for (uint32_t i = 0; i < many.size(); i++) many[i] = i * 7919u;  // several pages
    ASSERT_TRUE(s.c->FolderUIDCache->Store(s.ctx, "a", "INBOX", 1, 1, many));
    for (int i = 0; i < 50; i++) ASSERT_TRUE(s.c->AvatarCache->Store(s.ctx, fmt::format("{}@x", i), std::string(500, 'i'), "image/png"));
    ASSERT_TRUE(s.c->Close());
    c.damage(db);
    // Saves the damaged bytes to check later that MoveAside kept them unaltered.
    std::string damaged = ReadFile(db);

    // Reopen must succeed through recovery; the new database starts empty, so the old UID list is
    // absent.
    auto fresh = s.Reopen();
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->FolderUIDCache->Get(s.ctx, "a", "INBOX")->UIDs);
    ASSERT_TRUE(fresh->FolderUIDCache->Store(s.ctx, "a", "INBOX", 2, 1, V{5}));
    EXPECT_EQ(fresh->FolderUIDCache->Get(s.ctx, "a", "INBOX")->UIDs, V{5});
    ASSERT_TRUE(fresh->Close());

    // There is exactly one aside file, since each case uses its own directory.
    auto aside = Aside(s.dir.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(aside[0]), damaged) << "the old file is kept as it was";
    EXPECT_EQ(s.logs.Count({R"("level":"warn")", "Cache database is corrupt, starting a new one"}), 1);
  }
}

TEST(CachesTest, StatsDescribeTheDatabase) {
  testing::Store s;
  // 200 rows of 3000 bytes fill more than 150 pages, and deleting them all leaves over 100 of
  // those on the freelist.
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(s.c->AvatarCache->Store(s.ctx, fmt::format("{}@x", i), std::string(3000, 'i'), "image/png"));
  }
  for (int i = 0; i < 200; i++) ASSERT_TRUE(s.c->AvatarCache->Delete(s.ctx, fmt::format("{}@x", i)));
  ASSERT_TRUE(s.c->Close());
  auto c = s.Reopen();  // checkpointed: the pages are in the main file
  auto st = c->GetStats(s.ctx);
  ASSERT_TRUE(st) << st.error().Message();
  const std::string db = s.dir.File("caches.db");
  EXPECT_EQ(st->PageSize, 4096);
  // 4096 bytes in decimal kilobytes, rounded to one place: 4.096 becomes 4.1 kB.
  EXPECT_EQ(st->PageSizeFormatted, "4.1 kB");
  EXPECT_EQ(st->PageCount, testing::QueryInt(db, "PRAGMA page_count"));
  EXPECT_GT(st->PageCount, 150);
  EXPECT_EQ(st->DatabaseSize, st->PageSize * st->PageCount);
  EXPECT_EQ(st->DatabaseSizeFormatted, HumanBytes(uint64_t(st->DatabaseSize)));
  EXPECT_GT(st->FreelistPages, 100) << "deleted rows leave free pages";
  EXPECT_EQ(st->SchemaVersion, std::to_string(testing::QueryInt(db, "PRAGMA schema_version")));
  EXPECT_EQ(fs::path(st->DatabaseFilename), fs::canonical(db));
}

// Every row that storing fetched records writes (created_at aside), sorted.
std::vector<std::string> StoredRows(const std::string& db) {
  // Opened read-only, so the dump never changes the file it describes.
  auto c = Conn::Open(db, SQLITE_OPEN_READONLY);
  if (!c) {
    ADD_FAILURE() << c.error().Message();
    return {};
  }
  // Each row becomes one line tagged email, ref or contact; sorting by that text makes two
  // databases comparable whatever their insertion order.
  auto st = c->Prepare(
      "SELECT 'email ' || account_name || '/' || folder_name || '/' || uid || ' ' || message_id || ' ' || hex(data) "
      "FROM folder_emails UNION ALL "
      "SELECT 'ref ' || account_name || ' ' || to_message_id || ' <- ' || from_message_id FROM account_references "
      "UNION ALL SELECT 'contact ' || name || ' <' || email || '> ' || always_show_images FROM contacts ORDER BY 1");
  if (!st) {
    ADD_FAILURE() << st.error().Message();
    return {};
  }
  std::vector<std::string> out;
  // The loop stops when Step fails or reports no further row.
  while (auto row = st->Step()) {
    if (!*row) break;
    out.emplace_back(st->Text(0));
  }
  return out;
}

// Two accounts' pages: the same Message-IDs in both, a reply with an empty
// reference, a message without an ID, and one new correspondent.
std::vector<std::vector<types::Email>> FetchedPages() {
  auto reply = testing::FullEmail("a", "INBOX", 2, "<reply@x>");
  // The empty second reference must produce no reference row.
  reply.References = std::vector<std::string>{"<root@x>", ""};
  // This record has an empty Message-ID, so its reference to root must not be stored.
  auto anonymous = testing::FullEmail("a", "INBOX", 3, "");
  anonymous.References = std::vector<std::string>{"<root@x>"};
  anonymous.From = types::Addresses{{"Dora", "dora@example.com"}};
  auto other = testing::FullEmail("b", "INBOX", 2, "<reply@x>");
  other.References = std::vector<std::string>{"<root@x>"};
  // Page one holds account a's three records and page two account b's two, which reuse a's
  // Message-IDs to show that references are kept per account.
  return {{testing::FullEmail("a", "INBOX", 1, "<root@x>"), reply, anonymous},
          {testing::FullEmail("b", "INBOX", 1, "<root@x>"), other}};
}

// One transaction for the page leaves exactly what the per-record calls
// leave, whatever the switches.
TEST(CachesTest, StoreFetchedEmailsMatchesThePerRecordCalls) {
  struct Case {
    const char* name;
    Options opts;
  } cases[] = {{"on", {}}, {"caches off", testing::CachesOff()}, {"UID lists off", testing::FolderCacheOff()}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // batch stores each page with one StoreFetchedEmails call and single with the per-record Store
    // calls; their full dumps must be equal.
    testing::Store batch(k.opts), single(k.opts);
    // A known contact keeps its choice.
    for (auto* s : {&batch, &single}) {
      ASSERT_TRUE(s->c->ContactsCache->SetAlwaysShowImages(s->ctx, {"Carl", "carl@example.com"}, true));
    }
    for (const auto& page : FetchedPages()) {
      auto r = batch.c->StoreFetchedEmails(batch.ctx, page);
      ASSERT_TRUE(r) << r.error().Message();
      for (const auto& e : page) {
        ASSERT_TRUE(single.c->FolderEmailCache->Store(single.ctx, e));
        for (const auto& a : e.GetAddresses()) ASSERT_TRUE(single.c->ContactsCache->Store(single.ctx, a));
      }
    }
    // An empty span after the pages must change no row, so the dumps still match.
    ASSERT_TRUE(batch.c->StoreFetchedEmails(batch.ctx, {})) << "an empty page is no error";
    ASSERT_TRUE(batch.c->Close());
    ASSERT_TRUE(single.c->Close());
    auto rows = StoredRows(batch.dir.File("caches.db"));
    EXPECT_EQ(rows, StoredRows(single.dir.File("caches.db")));

    auto count = [&](std::string_view prefix) { return std::ranges::count_if(rows, [&](auto& r) { return r.starts_with(prefix); }); };
    EXPECT_EQ(count("contact "), 5);
    // Carl's earlier choice of 1 survives his being stored again as a correspondent.
    EXPECT_EQ(count("contact Carl <carl@example.com> 1"), 1);
    // With the folder caches off, no header or reference rows exist, though contacts still do.
    if (k.opts.DebugCachesDisable) {
      EXPECT_EQ(count("email "), 0);
      EXPECT_EQ(count("ref "), 0);
      continue;
    }
    EXPECT_EQ(count("email "), 5);
    // Per account; never an empty Message-ID on either side.
    EXPECT_EQ(count("ref a "), 3);  // root's two, reply's one
    EXPECT_EQ(count("ref b "), 3);
    EXPECT_EQ(count("ref a <root@x> <- <reply@x>"), 1);
    EXPECT_EQ(count("ref b <root@x> <- <reply@x>"), 1);
    auto again = batch.Reopen(k.opts);
    // Only account a's reply comes back for <root@x>, although b has a reply with the same IDs.
    auto refs = again->FolderEmailCache->SearchReferences(batch.ctx, "a", {"<root@x>"});
    ASSERT_TRUE(refs);
    ASSERT_EQ(refs->at("<root@x>").size(), 1u);
    EXPECT_EQ(refs->at("<root@x>")[0].AccountName, "a");
    EXPECT_EQ(refs->at("<root@x>")[0].UID, 2u);
  }
}

// Any failure leaves nothing of the call, and the store works on.
TEST(CachesTest, StoreFetchedEmailsIsAllOrNothing) {
  struct Case {
    const char* name;
    std::function<void(testing::Store&)> fault;
    std::string want;
    bool closes = false;
  } cases[] = {
      {"a record already cached",
       [](testing::Store& s) { ASSERT_TRUE(s.c->FolderEmailCache->Store(s.ctx, FetchedPages()[0][1])); },
       "failed to store email a/INBOX/2: UNIQUE constraint failed: folder_emails.account_name, "
       "folder_emails.folder_name, folder_emails.uid"},
      {"a reference", [](testing::Store& s) {
         // A second connection adds a trigger that fails the insert of reply's reference in
         // account a, partway through the batch.
         auto raw = Conn::Open(s.dir.File("caches.db"), SQLITE_OPEN_READWRITE);
         ASSERT_TRUE(raw->Exec("CREATE TRIGGER fault BEFORE INSERT ON account_references WHEN NEW.account_name = 'a' "
                               "AND NEW.from_message_id = '<reply@x>' BEGIN SELECT RAISE(FAIL, 'injected fault'); END"));
       },
       "failed to set account reference: injected fault"},
      {"the last contact", [](testing::Store& s) {
         // This trigger fails on dora's contact, the sender of the page's last record, when most
         // of the batch has already been written in the transaction.
         auto raw = Conn::Open(s.dir.File("caches.db"), SQLITE_OPEN_READWRITE);
         ASSERT_TRUE(raw->Exec("CREATE TRIGGER fault BEFORE INSERT ON contacts WHEN NEW.email = 'dora@example.com' "
                               "BEGIN SELECT RAISE(FAIL, 'injected fault'); END"));
       },
       "failed to store contact dora@example.com: injected fault"},
      {"a closed store", [](testing::Store& s) { ASSERT_TRUE(s.c->Close()); },
       "failed to begin transaction: cache database is closed", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing::Store s;
    // The fault is set before the snapshot, so a pre-stored record counts as existing state.
    k.fault(s);
    const std::string db = s.dir.File("caches.db");
    auto before = StoredRows(db);
    auto r = s.c->StoreFetchedEmails(s.ctx, FetchedPages()[0]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), k.want);
    // Rows equal to the snapshot show that the failed call left nothing behind.
    EXPECT_EQ(StoredRows(db), before);
    if (!k.closes) {
      // Account b's page must then store, proving the failed call released the writer and its
      // transaction.
      auto next = s.c->StoreFetchedEmails(s.ctx, FetchedPages()[1]);
      EXPECT_TRUE(next) << "nothing left open: " << next.error().Message();
    }
  }
}

TEST(CachesTest, NewCachesPanicsWhenTheDatabaseCannotBeOpened) {
  testing::TempDir dir;
  // The parent directory does not exist, so the open fails with an error that is not corruption:
  // nothing is moved aside and NewCaches panics.
  EXPECT_THROW(NewCaches(dir.File("no/such/dir/caches.db"), util::Logger()), util::Panic);
  EXPECT_TRUE(Aside(dir.path()).empty());
}

}  // namespace
}  // namespace caches
