/*
 * Exercises DB's pool of SQLite connections: settings on each connection, statements registered
 * once and prepared per connection, a single writer lease, a bounded set of reader leases that
 * wait under their context, interruption of a running statement on cancel, transactions on both
 * kinds of lease, waiting on a write lock held by another connection, and Close. Each test gets a
 * fresh t.db with table t in its own temporary directory, through PoolFixture's SetUp.
 */
#include "internal/caches/db.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/caches/testing_test.h"

namespace caches {
namespace {

using namespace std::chrono_literals;

struct PoolFixture : ::testing::Test {
  testing::TempDir dir;
  std::unique_ptr<DB> db;
  util::Ctx ctx;

  // Replaces any open DB with a new one on the same file. IF NOT EXISTS lets a test call Open
  // again with other options, as ReadersAreBoundedAndReused does, on a file that already has t.
  void Open(DBOptions opts = {}) {
    auto r = DB::Open(dir.File("t.db"), opts);
    ASSERT_TRUE(r) << r.error().Message();
    db = std::move(*r);
    auto w = db->Write(ctx);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Exec("CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v TEXT)"));
  }
  void SetUp() override { Open(); }

  int64_t One(Lease& l, const char* sql) {
    auto rows = l.QueryOnce(sql, {});
    EXPECT_TRUE(rows);
    auto has = rows->Next();
    EXPECT_TRUE(has && *has);
    return rows->Int64(0);
  }
};

TEST_F(PoolFixture, EveryConnectionHasForeignKeysAndTheWriteAheadLog) {
  auto w = db->Write(ctx);
  ASSERT_TRUE(w);
  EXPECT_EQ(One(*w, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(One(*w, "PRAGMA synchronous"), 1);  // NORMAL
  {
    auto rows = w->QueryOnce("PRAGMA journal_mode", {});
    ASSERT_TRUE(rows && *rows->Next());
    EXPECT_EQ(rows->Text(0), "wal");
  }
  auto r = db->Read(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(One(*r, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(One(*r, "PRAGMA query_only"), 1);
  auto write = r->Exec("INSERT INTO t (v) VALUES ('x')");
  ASSERT_FALSE(write) << "a reader connection must refuse writes";
  EXPECT_EQ(SqliteCode(write.error()), SQLITE_READONLY);
}

TEST_F(PoolFixture, RegisteredStatementsRunOnEveryConnection) {
  auto ins = db->Register("INSERT INTO t (k, v) VALUES (?, ?)");
  auto get = db->Register("SELECT v FROM t WHERE k = ?");
  ASSERT_TRUE(ins && get);
  {
    auto w = db->Write(ctx);
    ASSERT_TRUE(w->Run(*ins, 7, "seven"));
  }
  // Two readers at once: each prepares the statement for itself.
  auto r1 = db->Read(ctx);
  auto r2 = db->Read(ctx);
  ASSERT_TRUE(r1 && r2);
  for (Lease* l : {&*r1, &*r2}) {
    auto rows = l->Query(*get, 7);
    ASSERT_TRUE(rows);
    ASSERT_TRUE(*rows->Next());
    EXPECT_EQ(rows->Text(0), "seven");
  }

  // Register checks the SQL at once, so a bad statement fails here with SQLite's message rather
  // than at first use.
  auto bad = db->Register("SELECT missing FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no such column: missing");
}

TEST_F(PoolFixture, OneWriterAtATimeAndWaitersHonourTheirContext) {
  auto held = db->Write(ctx);
  ASSERT_TRUE(held);
  auto [short_ctx, cancel] = ctx.WithTimeout(50ms);
  auto waited = db->Write(short_ctx);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(util::ErrDeadlineExceeded()));

  std::atomic<bool> got{false};
  std::thread t([&] {
    auto w = db->Write(ctx);
    got = bool(w);
  });
  // The thread should still be blocked on the write lease that held keeps, so got stays false
  // after 20ms. Moving held into a local that leaves scope at once hands the lease back, and the
  // thread's Write then succeeds before join.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got.load());
  { auto drop = std::move(*held); }
  t.join();
  EXPECT_TRUE(got.load());
}

TEST_F(PoolFixture, ReadersAreBoundedAndReused) {
  DBOptions two;
  two.maxReaders = 2;
  Open(two);
  auto a = db->Read(ctx);
  auto b = db->Read(ctx);
  ASSERT_TRUE(a && b);
  auto [c1, cancel] = ctx.WithTimeout(30ms);
  auto c = db->Read(c1);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(util::ErrDeadlineExceeded()));
  // The raw handle is kept so the next Read can be shown to get the same connection back rather
  // than a new one.
  sqlite3* first = a->conn().get();
  { auto drop = std::move(*a); }
  auto again = db->Read(ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->conn().get(), first);
}

TEST_F(PoolFixture, CancellingTheContextInterruptsARunningStatement) {
  auto [c, cancel] = ctx.WithCancel();
  auto r = db->Read(c);
  ASSERT_TRUE(r);
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  // The recursive CTE never ends on its own. Only the cancel from the thread after 30ms stops
  // Next, which must then report ErrCanceled.
  auto rows = r->QueryOnce(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n", {});
  ASSERT_TRUE(rows);
  auto has = rows->Next();
  t.join();
  ASSERT_FALSE(has);
  EXPECT_TRUE(has.error().Is(util::ErrCanceled())) << has.error().Message();
}

TEST_F(PoolFixture, TransactionsCommitOrRollBackWhole) {
  auto ins = db->Register("INSERT INTO t (k, v) VALUES (?, ?)");
  ASSERT_TRUE(ins);
  {
    auto w = db->Write(ctx);
    auto tx = w->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(w->Run(*ins, 1, "a"));
    ASSERT_TRUE(w->Run(*ins, 2, "b"));
    // No commit: dropped with the transaction.
  }
  {
    auto w = db->Write(ctx);
    auto tx = w->Begin();
    ASSERT_TRUE(w->Run(*ins, 3, "c"));
    // The duplicate key fails only this statement. The transaction stays open and its commit keeps
    // row 3, so with the first block's rows rolled back the table ends with one row, k = 3.
    auto dup = w->Run(*ins, 3, "again");
    ASSERT_FALSE(dup);
    EXPECT_EQ(SqliteCode(dup.error()), SQLITE_CONSTRAINT);
    ASSERT_TRUE(tx->Commit());
  }
  auto w = db->Write(ctx);
  EXPECT_EQ(One(*w, "SELECT count(*) FROM t"), 1);
  EXPECT_EQ(One(*w, "SELECT k FROM t"), 3);
}

TEST_F(PoolFixture, AReadTransactionSeesOneSnapshot) {
  auto ins = db->Register("INSERT INTO t (k, v) VALUES (?, ?)");
  ASSERT_TRUE(ins);
  auto r = db->Read(ctx);
  ASSERT_TRUE(r);
  {
    auto tx = r->Begin();
    ASSERT_TRUE(tx);
    // This first read inside the transaction fixes the snapshot. The insert committed after it
    // stays unseen until the transaction ends.
    EXPECT_EQ(One(*r, "SELECT count(*) FROM t"), 0);
    {
      auto w = db->Write(ctx);
      ASSERT_TRUE(w->Run(*ins, 1, "a")) << "the writer does not wait for the reader";
    }
    EXPECT_EQ(One(*r, "SELECT count(*) FROM t"), 0);
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(One(*r, "SELECT count(*) FROM t"), 1);
}

TEST_F(PoolFixture, AnotherProcessHoldingTheWriteLockIsWaitedFor) {
  // A second program instance writing the same file: a connection of its own.
  auto other = Conn::Open(dir.File("t.db"), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes the write lock at once and keeps it for 200ms. Begin below has to wait
  // for the COMMIT rather than fail as busy, and both rows, 100 and 101, end up in the table.
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE; INSERT INTO t (k, v) VALUES (100, 'other')"));
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(other->Exec("COMMIT"));
  });
  auto ins = db->Register("INSERT INTO t (k, v) VALUES (?, ?)");
  ASSERT_TRUE(ins);
  {
    auto w = db->Write(ctx);
    auto tx = w->Begin();
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE(w->Run(*ins, 101, "ours"));
    ASSERT_TRUE(tx->Commit());
  }
  t.join();
  auto w = db->Write(ctx);
  EXPECT_EQ(One(*w, "SELECT count(*) FROM t"), 2);
}

TEST_F(PoolFixture, CloseWaitsForCallsInFlightThenRefusesNewOnes) {
  std::atomic<bool> released{false};
  auto r = db->Read(ctx);
  ASSERT_TRUE(r);
  // The lease moves into the thread, which sets released before dropping it. Close must block
  // until then, so released is already true when Close returns.
  std::thread t([&, l = std::move(*r)]() mutable {
    std::this_thread::sleep_for(50ms);
    released = true;
    { auto drop = std::move(l); }
  });
  ASSERT_TRUE(db->Close());
  EXPECT_TRUE(released.load()) << "Close returned while a call still held a connection";
  t.join();
  auto rd = db->Read(ctx);
  auto wr = db->Write(ctx);
  ASSERT_FALSE(rd);
  ASSERT_FALSE(wr);
  EXPECT_TRUE(rd.error().Is(ErrClosed()));
  EXPECT_TRUE(wr.error().Is(ErrClosed()));
  EXPECT_TRUE(wr.error().Has(util::Tag::Closed));
  EXPECT_TRUE(db->Close()) << "a second Close is harmless";
  // No -wal or -shm file is left once Close has closed its connections.
  EXPECT_FALSE(std::filesystem::exists(dir.File("t.db-wal")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("t.db-shm")));
}

}  // namespace
}  // namespace caches
