/*
 * Tests the SQLite wrapper on in-memory databases. The tests cover binding each parameter kind and
 * reading it back, errors that keep SQLite's message and result codes even after wrapping, Exec
 * over several statements and comments, Close refusing while a statement is live, and a failed
 * open. Each test opens its own connection through Memory, so no test sees another's tables.
 */
#include "internal/caches/sqlite.h"

#include <gtest/gtest.h>

#include "internal/caches/testing_test.h"

namespace caches {
namespace {

Conn Memory() {
  // ":memory:" gives each call a fresh private database that disappears with its connection.
  auto c = Conn::Open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(SqliteTest, BindsAndReadsEveryKind) {
  Conn c = Memory();
  ASSERT_TRUE(c.Exec("CREATE TABLE t (i INTEGER, s TEXT, b BLOB, n BLOB)"));
  auto ins = c.Prepare("INSERT INTO t VALUES (?, ?, ?, ?)");
  ASSERT_TRUE(ins);
  std::string text("a\0b", 3);
  // 4294967295 goes through the uint32_t overload, which widens it to int64_t, so it is stored as
  // that number, not -1. The text's embedded NUL survives because its length is passed. Blob{""}
  // is empty and takes the non-null-pointer path.
  ASSERT_TRUE(ins->Bind(uint32_t(4294967295u), std::string_view(text), Blob{""}, Null{}));
  ASSERT_TRUE(ins->Run());

  auto sel = c.Prepare("SELECT i, s, b, n, typeof(b) FROM t");
  ASSERT_TRUE(sel);
  auto row = sel->Step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(uint32_t(sel->Int64(0)), 4294967295u);
  EXPECT_EQ(sel->Int64(0), 4294967295);  // stored unsigned, not as -1
  EXPECT_EQ(sel->Text(1), text);
  EXPECT_FALSE(sel->IsNull(2)) << "an empty blob must not turn into NULL";
  // typeof shows that the zero-length value was stored as a blob, not as NULL.
  EXPECT_EQ(sel->Text(4), "blob");
  EXPECT_TRUE(sel->IsNull(3));
}

TEST(SqliteTest, ErrorsCarrySqliteTextAndCodes) {
  Conn c = Memory();
  ASSERT_TRUE(c.Exec("CREATE TABLE t (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(c.Exec("INSERT INTO t VALUES ('x')"));
  auto r = c.Exec("INSERT INTO t VALUES ('x')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "UNIQUE constraint failed: t.k");
  // A duplicate key in a TEXT PRIMARY KEY column gives primary code SQLITE_CONSTRAINT and extended
  // code SQLITE_CONSTRAINT_PRIMARYKEY.
  EXPECT_EQ(SqliteCode(r.error()), SQLITE_CONSTRAINT);
  EXPECT_EQ(r.error().As<SqliteError>()->extended, SQLITE_CONSTRAINT_PRIMARYKEY);

  // The code survives wrapping.
  auto wrapped = util::Error::Wrap(r.error(), "failed to store");
  EXPECT_EQ(SqliteCode(wrapped), SQLITE_CONSTRAINT);

  auto p = c.Prepare("SELECT nope FROM t");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "no such column: nope");
}

TEST(SqliteTest, ExecRunsEveryStatementAndSkipsComments) {
  Conn c = Memory();
  ASSERT_TRUE(c.Exec("-- only a comment\n"));
  ASSERT_TRUE(c.Exec("  \n\t"));
  ASSERT_TRUE(c.Exec("CREATE TABLE a (x); /* between */ CREATE TABLE b (y); -- after"));
  auto s = c.Prepare("SELECT count(*) FROM sqlite_schema");
  ASSERT_TRUE(s);
  ASSERT_TRUE(*s->Step());
  // Two tables show that both CREATE statements in the one Exec ran, and that the comment-only and
  // blank inputs created nothing.
  EXPECT_EQ(s->Int64(0), 2);
}

TEST(SqliteTest, CloseRefusesWhileStatementsLive) {
  Conn c = Memory();
  auto s = c.Prepare("SELECT 1");
  ASSERT_TRUE(s);
  auto r = c.Close();
  ASSERT_FALSE(r);
  // The live statement makes Close fail with SQLITE_BUSY and keep the handle; after Finalize it
  // closes and the Conn tests false.
  EXPECT_EQ(SqliteCode(r.error()), SQLITE_BUSY);
  s->Finalize();
  EXPECT_TRUE(c.Close());
  EXPECT_FALSE(bool(c));
}

TEST(SqliteTest, OpenFailureIsAnError) {
  testing::TempDir dir;
  auto c = Conn::Open(dir.File("missing/dir/x.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_FALSE(c);
  EXPECT_EQ(SqliteCode(c.error()), SQLITE_CANTOPEN);
}

}  // namespace
}  // namespace caches
