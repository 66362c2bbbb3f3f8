/*
 * Checks the embedded migration files, then the runner's once-only, name-ordered, per-file
 * transactional behaviour on a bare database, and finally the exact schema the embedded files
 * produce.
 */
#include "internal/caches/migrations.h"

#include <gtest/gtest.h>

#include "internal/caches/testing_test.h"

namespace caches {
namespace {

// Reads one column of every row as text and writes "NULL" for SQL NULL; an error fails the test
// and ends the list.
std::vector<std::string> Column(Lease& l, const std::string& sql, int col = 0) {
  std::vector<std::string> out;
  auto rows = l.QueryOnce(sql, {});
  EXPECT_TRUE(rows) << rows.error().Message();
  while (true) {
    auto has = rows->Next();
    EXPECT_TRUE(has);
    if (!has || !*has) break;
    out.emplace_back(rows->IsNull(col) ? "NULL" : std::string(rows->Text(col)));
  }
  return out;
}

TEST(MigrationsTest, EmbeddedFilesComeInNameOrder) {
  const auto& files = EmbeddedMigrations();
  ASSERT_GE(files.size(), 2u);
  // Only the first two names are pinned, so more files may follow them.
  EXPECT_EQ(files[0].name, "000-initial.sql");
  EXPECT_EQ(files[1].name, "001-prepared-parts.sql");
  EXPECT_NE(files[0].sql.find("CREATE TABLE folder_uids"), std::string_view::npos);
}

TEST(MigrationsTest, NewFileIsMigratedOnceAndRecorded) {
  testing::Store s;
  // Opening a fresh store runs the initial file once, logging at debug level before it and at info
  // level after it.
  EXPECT_EQ(s.logs.Count({R"("level":"debug")", R"("message":"Running migration: 000-initial.sql")"}), 1);
  EXPECT_EQ(s.logs.Count({R"("level":"info")", R"("message":"Migration complete: 000-initial.sql")"}), 1);
  ASSERT_TRUE(s.c->Close());

  auto again = s.Reopen();
  ASSERT_TRUE(again);
  // The reopen finds the file recorded and skips it.
  EXPECT_EQ(s.logs.Count({R"("level":"debug")", R"("message":"Migration already run: 000-initial.sql")"}), 1);
  const auto files = int64_t(EmbeddedMigrations().size());
  // Across both opens, each embedded file ran exactly once.
  EXPECT_EQ(s.logs.Count({"Running migration"}), files);
  ASSERT_TRUE(again->Close());
  EXPECT_EQ(testing::QueryInt(s.dir.File("caches.db"), "SELECT count(*) FROM migrations"), files);
  EXPECT_EQ(testing::QueryInt(s.dir.File("caches.db"),
                              "SELECT count(*) FROM migrations WHERE filename = '000-initial.sql'"),
            1);
}

// Uses a bare database without the cache store, so the runner can be given made-up files. Each
// helper takes its own writer lease, which is released when the helper returns.
struct RunnerFixture : ::testing::Test {
  testing::TempDir dir;
  std::unique_ptr<DB> db;
  util::Ctx ctx;
  void SetUp() override {
    auto r = DB::Open(dir.File("m.db"));
    ASSERT_TRUE(r);
    db = std::move(*r);
  }
  util::Status Run(std::vector<MigrationFile> files) {
    auto w = db->Write(ctx);
    return RunMigrations(ctx, *w, files);
  }
  std::vector<std::string> Tables() {
    auto w = db->Write(ctx);
    return Column(*w, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
  }
  std::vector<std::string> Applied() {
    auto w = db->Write(ctx);
    return Column(*w, "SELECT filename FROM migrations");
  }
};

TEST_F(RunnerFixture, AFailingStatementLeavesNothingOfItsFile) {
  auto r = Run({{"000-ok.sql", "CREATE TABLE a (x)"},
                {"001-bad.sql", "CREATE TABLE b (x);\nINSERT INTO nope VALUES (1);\nCREATE TABLE c (x)"}});
  ASSERT_FALSE(r);
  // The runner passes SQLite's message through without wrapping it.
  EXPECT_EQ(r.error().Message(), "no such table: nope");
  EXPECT_EQ(Tables(), (std::vector<std::string>{"a", "migrations"}));
  EXPECT_EQ(Applied(), (std::vector<std::string>{"000-ok.sql"}));
}

TEST_F(RunnerFixture, FilesRunInNameOrderWithCommentsAndATrailingPiece) {
  // Given out of order: 001 needs the table of 000.
  ASSERT_TRUE(Run({{"001-index.sql", "-- the index\nCREATE INDEX i ON a (x); -- done\n"},
                   {"000-table.sql", "CREATE TABLE a (x);\n\n/* nothing more */;"}}));
  // Both files were recorded in name order; the comments, the blank pieces and the piece after the
  // last ';' ran as nothing.
  EXPECT_EQ(Applied(), (std::vector<std::string>{"000-table.sql", "001-index.sql"}));
  // A later run applies only the new file.
  ASSERT_TRUE(Run({{"000-table.sql", "CREATE TABLE a (x)"},
                   {"001-index.sql", "CREATE INDEX i ON a (x)"},
                   {"002-more.sql", "CREATE TABLE z (y)"}}));
  // The second run passes different text for 000 and 001, yet neither reruns, because only names
  // are compared; rerunning 000 would fail on the existing table a.
  EXPECT_EQ(Tables(), (std::vector<std::string>{"a", "migrations", "z"}));
}

// The schema of the initial migration, column by column:
// name|type|notnull|default|pk position.
TEST(MigrationsTest, InitialSchema) {
  // Opens the cache file a second time, beside the store, to read the schema that the embedded
  // files left.
  testing::Store s;
  auto w = DB::Open(s.dir.File("caches.db"));
  ASSERT_TRUE(w);
  util::Ctx ctx;
  auto l = (*w)->Write(ctx);
  ASSERT_TRUE(l);
  auto cols = [&](const std::string& table) {
    std::vector<std::string> out;
    auto rows = l->QueryOnce("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')", {});
    EXPECT_TRUE(rows);
    while (*rows->Next()) {
      out.push_back(fmt::format("{}|{}|{}|{}|{}", rows->Text(0), rows->Text(1), rows->Int64(2),
                                rows->IsNull(3) ? "" : rows->Text(3), rows->Int64(4)));
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(cols("folder_uids"), (V{"account_name|TEXT|1||1", "folder_name|TEXT|1||2", "uid_validity|INTEGER|1||0",
                                    "uids_start_at|INTEGER|1||0", "uids|BLOB|1||0"}));
  // uid is declared without NOT NULL; as part of a WITHOUT ROWID primary key
  // it is NOT NULL all the same.
  EXPECT_EQ(cols("folder_emails"), (V{"account_name|TEXT|1||1", "folder_name|TEXT|1||2", "uid|INTEGER|1||3",
                                      "message_id|TEXT|1||0", "data|BLOB|1||0"}));
  EXPECT_EQ(cols("account_references"),
            (V{"account_name|TEXT|1||1", "to_message_id|TEXT|1||2", "from_message_id|TEXT|1||3"}));
  EXPECT_EQ(cols("account_lookups"),
            (V{"account_name|TEXT|1||1", "lookup_key|TEXT|1||2", "lookup_at|TIMESTAMP|1||0"}));
  // The prepared form was added beside the part's data later.
  EXPECT_EQ(cols("folder_email_parts"),
            (V{"account_name|TEXT|1||1", "folder_name|TEXT|1||2", "uid|INTEGER|1||3", "part_id|TEXT|1||4",
               "data|BLOB|0||0", "prepared_rules|INTEGER|0||0", "prepared_trusted|BOOLEAN|0||0",
               "prepared_data|BLOB|0||0"}));
  // Defaults appear as their SQL text, so the empty default name shows as ''.
  EXPECT_EQ(cols("contacts"), (V{"email|TEXT|1||1", "name|TEXT|1|''|2", "created_at|DATETIME|1|CURRENT_TIMESTAMP|0",
                                 "always_show_images|BOOLEAN|1|FALSE|0"}));
  EXPECT_EQ(cols("email_avatars"),
            (V{"email|TEXT|1||1", "created_at|DATETIME|1|CURRENT_TIMESTAMP|0", "data|BLOB|0||0",
               "data_size|INTEGER|1||0", "data_type|TEXT|1||0"}));

  // Every table is WITHOUT ROWID, so its declared primary key is the storage key.
  for (const char* t : {"folder_uids", "folder_emails", "account_references", "account_lookups",
                        "folder_email_parts", "contacts", "email_avatars"}) {
    auto sql = Column(*l, fmt::format("SELECT sql FROM sqlite_schema WHERE name = '{}'", t));
    ASSERT_EQ(sql.size(), 1u) << t;
    EXPECT_TRUE(sql[0].ends_with("WITHOUT ROWID")) << t;
  }
  EXPECT_EQ(Column(*l, "SELECT name FROM pragma_index_info('idx_folder_emails_message_id')"),
            (V{"message_id"}));
  // Each part row points at its email row through all three key columns and is deleted along with
  // it.
  EXPECT_EQ(Column(*l, "SELECT \"table\" || ':' || \"from\" || '>' || \"to\" || ':' || on_delete "
                       "FROM pragma_foreign_key_list('folder_email_parts') ORDER BY seq"),
            (V{"folder_emails:account_name>account_name:CASCADE", "folder_emails:folder_name>folder_name:CASCADE",
               "folder_emails:uid>uid:CASCADE"}));
  // The migrations table is the one RunMigrations creates itself, not one from a migration file.
  EXPECT_EQ(Column(*l, "SELECT sql FROM sqlite_schema WHERE name = 'migrations'"),
            (V{"CREATE TABLE migrations (filename TEXT NOT NULL)"}));
}

}  // namespace
}  // namespace caches
