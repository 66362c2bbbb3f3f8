// The cache database's connection pool: one writer connection, taken by one
// call at a time, and reader connections beside it. With the write-ahead log
// readers never wait for the writer, and writers queue here instead of
// failing with "database is locked". Statements are registered once and
// prepared once per connection, on first use there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/caches/sqlite.h"
#include "core/ctx.h"
#include "core/error.h"

namespace caches {

// "cache database is closed" (tag Closed): every call after Close.
const util::Error& ErrClosed();

struct DBOptions {
  int maxReaders = 8;
  // Another process (a second instance of the program) may hold the write
  // lock; wait for it this long before reporting SQLITE_BUSY.
  std::chrono::milliseconds busyTimeout{10000};
  const char* vfs = nullptr;  // null: SQLite's default
};

// A statement registered with DB::Register; valid on every connection.
using StmtID = size_t;

class DB;
class Lease;

// The rows of one query. Resets its statement when destroyed; it must not
// outlive the lease it came from.
class Rows {
 public:
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&&) = delete;
  Rows(const Rows&) = delete;
  ~Rows();

  // Moves to the next row: false at the end.
  util::Result<bool> Next();

  bool IsNull(int col) const { return s_->IsNull(col); }
  int64_t Int64(int col) const { return s_->Int64(col); }
  std::string_view Text(int col) const { return s_->Text(col); }
  std::string_view BlobView(int col) const { return s_->BlobView(col); }

 private:
  friend class Lease;
  Rows(const Lease* lease, Stmt* borrowed) : lease_(lease), s_(borrowed) {}
  Rows(const Lease* lease, Stmt owned) : lease_(lease), owned_(std::move(owned)), s_(&owned_) {}

  const Lease* lease_;
  Stmt owned_;
  Stmt* s_;
};

// A write transaction on the writer's lease; rolled back unless committed.
class Tx {
 public:
  Tx(Tx&& o) noexcept : lease_(std::exchange(o.lease_, nullptr)) {}
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx() { Rollback(); }

  // A failed commit leaves nothing of the transaction behind.
  util::Status Commit();
  void Rollback();

 private:
  friend class Lease;
  explicit Tx(Lease* lease) : lease_(lease) {}
  Lease* lease_;
};

// One connection held for one call: the writer or a reader. The call
// context can interrupt a running statement; such a statement fails with
// the context's error.
class Lease {
 public:
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  // Runs a registered statement that returns no rows.
  template <typename... Args>
  util::Status Run(StmtID id, const Args&... args) {
    auto s = Statement(id);
    if (!s) return util::Fail(s.error());
    if (auto b = (*s)->Bind(args...); !b) return util::Fail(Err(b.error()));
    if (auto r = (*s)->Run(); !r) return util::Fail(Err(r.error()));
    return {};
  }

  // Runs a registered query.
  template <typename... Args>
  util::Result<Rows> Query(StmtID id, const Args&... args) {
    auto s = Statement(id);
    if (!s) return util::Fail(s.error());
    if (auto b = (*s)->Bind(args...); !b) return util::Fail(Err(b.error()));
    return Rows(this, *s);
  }

  // Prepares a statement for this call only (finalised with the rows).
  util::Result<Rows> QueryOnce(std::string_view sql, const std::vector<std::string_view>& textArgs);

  // Runs sql (one or more statements) without preparing it for reuse.
  util::Status Exec(std::string_view sql);

  // On the writer BEGIN IMMEDIATE: takes the database's write lock now, so
  // the transaction never fails half-way for want of it. On a reader a read
  // transaction: several reads see one snapshot and share its locks.
  util::Result<Tx> Begin();

  Conn& conn();

  // Waits at most d (never longer than the database's busy time-out) for
  // another process's lock, for this lease only.
  void BoundBusyWait(std::chrono::milliseconds d);

  // Maps an interrupted statement to the context's error.
  util::Error Err(const util::Error& e) const;

 private:
  friend class DB;
  friend class Tx;
  struct Slot;
  Lease(DB* db, Slot* slot, bool writer, const util::Ctx* ctx);
  util::Result<Stmt*> Statement(StmtID id);
  void Release();

  DB* db_;
  Slot* slot_;
  bool writer_;
  const util::Ctx* ctx_;
  bool busyBound_ = false;  // the connection's busy time-out is put back on release
};

class DB {
 public:
  // Opens (creating when missing) the database at path: write-ahead log,
  // synchronous=NORMAL (a crash may lose the last commits, never the
  // database's consistency), foreign keys on every connection.
  static util::Result<std::unique_ptr<DB>> Open(const std::string& path, DBOptions opts = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Registers sql and prepares it on the writer to check it now.
  util::Result<StmtID> Register(std::string sql);

  // The writer connection; waits while another call holds it.
  util::Result<Lease> Write(const util::Ctx& ctx);
  // A reader connection; opens one when none is idle, up to maxReaders.
  util::Result<Lease> Read(const util::Ctx& ctx);

  // Waits for the calls in flight, then finalises every statement and
  // closes every connection. Later calls fail with ErrClosed.
  util::Status Close();
  bool Closed() const;

  const std::string& Path() const { return path_; }

 private:
  friend class Lease;
  DB(std::string path, DBOptions opts);
  util::Result<std::unique_ptr<Lease::Slot>> OpenSlot(bool writer);
  util::Result<std::string> StatementSQL(StmtID id) const;
  void Return(Lease::Slot* slot, bool writer);

  std::string path_;
  DBOptions opts_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int inflight_ = 0;
  std::unique_ptr<Lease::Slot> writer_;
  bool writerBusy_ = false;
  std::vector<std::unique_ptr<Lease::Slot>> readers_;  // every reader
  std::vector<Lease::Slot*> idle_;
  int opening_ = 0;  // readers being opened outside the lock
  std::vector<std::string> registry_;
};

// A statement for RegisterStatements: where its ID goes, its SQL, and the
// name a failure to prepare it is reported under.
struct NamedStmt {
  StmtID* id;
  const char* sql;
  const char* name;
};

// Registers the statements in turn; the first that does not prepare fails
// the lot with "failed to prepare <name> statement: <cause>".
inline util::Status RegisterStatements(DB* db, std::initializer_list<NamedStmt> stmts) {
  for (const NamedStmt& s : stmts) {
    auto id = db->Register(s.sql);
    if (!id) return util::Fail(util::Error::Wrapf(id.error(), "failed to prepare {} statement", s.name));
    *s.id = *id;
  }
  return {};
}

}  // namespace caches
