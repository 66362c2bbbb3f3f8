/*
 * Implements the connection pool: DB owns one writer slot and up to maxReaders reader slots, each
 * a connection with its statements; Write and Read hand out a slot under mu_ wrapped in a Lease,
 * which gives it back through Return when destroyed. inflight_ counts leases held plus callers
 * still waiting for one, so Close can wait for it to reach zero before finalising statements and
 * closing connections. While a slot is leased a progress handler polls the call's context, and
 * Lease::Err turns the resulting interrupt into the context's error; Tx runs BEGIN, COMMIT and
 * ROLLBACK on the same slot.
 */
#include "internal/caches/db.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/panic.h"

namespace caches {

// One static instance, so every caller gets the same error value, which callers test with
// Is(ErrClosed()).
const util::Error& ErrClosed() {
  static const util::Error e = util::Error::Sentinel("cache database is closed").Tagged(util::Tag::Closed);
  return e;
}

// A pooled connection and what is prepared on it: the transaction statements when the slot opens,
// the registered ones on first use.
struct Lease::Slot {
  Conn conn;
  std::vector<Stmt> stmts;  // by StmtID, prepared on first use
  Stmt begin, commit, rollback;

  // Runs before the connection closes, because SQLite will not close a connection that still has
  // unfinalised statements.
  void FinalizeAll() {
    stmts.clear();
    begin.Finalize();
    commit.Finalize();
    rollback.Finalize();
  }
};

namespace {

// Runs every few hundred virtual-machine steps: a non-zero answer
// interrupts the statement.
int InterruptWhenDone(void* ctx) { return static_cast<const util::Ctx*>(ctx)->Done() ? 1 : 0; }
// With 1000 steps between calls, a cancelled context stops a running statement within that many
// virtual-machine steps.
constexpr int kProgressSteps = 1000;

}  // namespace

// ---- Rows

Rows::Rows(Rows&& o) noexcept : lease_(o.lease_) {
  // A Rows that owns its statement must point at its own moved copy; copying s_ would leave it
  // pointing into the moved-from object.
  if (o.s_ == &o.owned_) {
    owned_ = std::move(o.owned_);
    s_ = &owned_;
  } else {
    s_ = o.s_;
  }
  // The moved-from object then skips the reset in its destructor.
  o.s_ = nullptr;
}

Rows::~Rows() {
  // Resetting puts a borrowed registered statement back into a reusable state for the next Query
  // on that slot.
  if (s_ != nullptr) s_->Reset();
}

util::Result<bool> Rows::Next() {
  auto r = s_->Step();
  // Step errors go through Err, so an interrupt from a cancelled context reports the context's
  // error.
  if (!r) return util::Fail(lease_->Err(r.error()));
  return *r;
}

// ---- Tx

util::Status Tx::Commit() {
  // A second Commit, or a Commit after Rollback, fails instead of running COMMIT outside a
  // transaction.
  if (lease_ == nullptr) return util::Fail(util::Error("transaction already finished"));
  auto r = lease_->slot_->commit.Run();
  if (!r) {
    util::Error err = lease_->Err(r.error());
    // A failed COMMIT may leave the transaction open; rolling back here removes whatever is left
    // of it.
    Rollback();
    return util::Fail(err);
  }
  lease_ = nullptr;
  return {};
}

void Tx::Rollback() {
  if (lease_ == nullptr) return;
  sqlite3* db = lease_->slot_->conn.get();
  // Some failures (I/O, a full disk, an interrupt) end the transaction by
  // themselves; a rollback then has nothing to do.
  if (sqlite3_get_autocommit(db) == 0) {
    // A cancelled context must not interrupt the rollback itself.
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    (void)lease_->slot_->rollback.Run();
    // The handler is put back because the lease, and its context, stay in use after the
    // transaction ends.
    sqlite3_progress_handler(db, kProgressSteps, InterruptWhenDone, const_cast<util::Ctx*>(lease_->ctx_));
  }
  lease_ = nullptr;
}

// ---- Lease

Lease::Lease(DB* db, Slot* slot, bool writer, const util::Ctx* ctx)
    : db_(db), slot_(slot), writer_(writer), ctx_(ctx) {
  // SQLite keeps only the pointer to the context, so the caller's context must outlive the lease.
  sqlite3_progress_handler(slot_->conn.get(), kProgressSteps, InterruptWhenDone, const_cast<util::Ctx*>(ctx_));
}

// The moved-from lease keeps a null slot, so its destructor releases nothing.
Lease::Lease(Lease&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      slot_(std::exchange(o.slot_, nullptr)),
      writer_(o.writer_),
      ctx_(o.ctx_),
      busyBound_(o.busyBound_) {}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (slot_ == nullptr) return;
  sqlite3* db = slot_->conn.get();
  // A transaction left open by a failed call must not leak into the next.
  if (sqlite3_get_autocommit(db) == 0) {
    // Interrupts are switched off first so a cancelled context cannot stop the ROLLBACK.
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    (void)slot_->conn.Exec("ROLLBACK");
  }
  // The handler points at this call's context, which may be gone by the time the slot is leased
  // again.
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  // Restores the busy time-out that BoundBusyWait shortened, before another call can lease the
  // slot.
  if (busyBound_) sqlite3_busy_timeout(db, int(db_->opts_.busyTimeout.count()));
  // Return comes last: once the slot is back in the pool another thread may take it.
  db_->Return(std::exchange(slot_, nullptr), writer_);
}

Conn& Lease::conn() { return slot_->conn; }

void Lease::BoundBusyWait(std::chrono::milliseconds d) {
  busyBound_ = true;
  sqlite3_busy_timeout(slot_->conn.get(), int(std::min(d, db_->opts_.busyTimeout).count()));
}

util::Error Lease::Err(const util::Error& e) const {
  // Only an interrupt while the context is done is mapped; any other interrupt is returned
  // unchanged.
  if (SqliteCode(e) == SQLITE_INTERRUPT && ctx_->Done()) return ctx_->Err();
  return e;
}

util::Result<Stmt*> Lease::Statement(StmtID id) {
  // Grows the slot's table on demand: IDs registered after the slot was opened lie past its end,
  // so ID 7 on a table of 5 resizes it to 8.
  if (id >= slot_->stmts.size()) slot_->stmts.resize(id + 1);
  Stmt& s = slot_->stmts[id];
  if (!s) {
    auto sql = db_->StatementSQL(id);
    if (!sql) return util::Fail(sql.error());
    auto p = slot_->conn.Prepare(*sql, true);
    if (!p) return util::Fail(p.error());
    s = std::move(*p);
  }
  return &s;
}

util::Result<Rows> Lease::QueryOnce(std::string_view sql, const std::vector<std::string_view>& textArgs) {
  auto p = slot_->conn.Prepare(sql);
  if (!p) return util::Fail(p.error());
  Stmt s = std::move(*p);
  for (size_t i = 0; i < textArgs.size(); i++) {
    int rc = sqlite3_bind_text64(s.get(), int(i + 1), textArgs[i].data(), textArgs[i].size(), SQLITE_STATIC,
                                 SQLITE_UTF8);
    if (rc != SQLITE_OK) return util::Fail(SqliteErr(slot_->conn.get(), rc));
  }
  // SQLITE_STATIC: the caller's strings outlive the rows, which finalise
  // the statement; Rows::~Rows resets it first, which is harmless.
  return Rows(this, std::move(s));
}

util::Status Lease::Exec(std::string_view sql) {
  if (auto r = slot_->conn.Exec(sql); !r) return util::Fail(Err(r.error()));
  return {};
}

util::Result<Tx> Lease::Begin() {
  // On the writer this is BEGIN IMMEDIATE, so the write lock is taken, or waited for, here rather
  // than at the first write.
  if (auto r = slot_->begin.Run(); !r) return util::Fail(Err(r.error()));
  return Tx(this);
}

// ---- DB

DB::DB(std::string path, DBOptions opts) : path_(std::move(path)), opts_(opts) {}

util::Result<std::unique_ptr<DB>> DB::Open(const std::string& path, DBOptions opts) {
  std::unique_ptr<DB> db(new DB(path, opts));
  // Only the writer opens now, with CREATE, so the file exists before any reader; readers are
  // opened later by Read.
  auto w = db->OpenSlot(true);
  if (!w) return util::Fail(w.error());
  db->writer_ = std::move(*w);
  return db;
}

util::Result<std::unique_ptr<Lease::Slot>> DB::OpenSlot(bool writer) {
  // Readers open without CREATE: they only ever open the file the writer made.
  int flags = SQLITE_OPEN_READWRITE | (writer ? SQLITE_OPEN_CREATE : 0);
  auto c = Conn::Open(path_, flags, opts_.vfs);
  if (!c) return util::Fail(c.error());
  auto slot = std::make_unique<Lease::Slot>();
  slot->conn = std::move(*c);
  sqlite3_busy_timeout(slot->conn.get(), int(opts_.busyTimeout.count()));
  // The journal mode is stored in the file; the rest is per connection.
  std::string pragmas = "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;";
  if (writer) pragmas += " PRAGMA journal_mode = WAL;";
  // query_only makes any write tried on a reader fail, keeping every write on the single writer.
  if (!writer) pragmas += " PRAGMA query_only = ON;";
  if (auto r = slot->conn.Exec(pragmas); !r) return util::Fail(r.error());
  for (auto [stmt, sql] : {std::pair{&slot->begin, writer ? "BEGIN IMMEDIATE" : "BEGIN"},
                           std::pair{&slot->commit, "COMMIT"}, std::pair{&slot->rollback, "ROLLBACK"}}) {
    auto p = slot->conn.Prepare(sql, true);
    if (!p) return util::Fail(p.error());
    *stmt = std::move(*p);
  }
  return slot;
}

DB::~DB() { (void)Close(); }

util::Result<StmtID> DB::Register(std::string sql) {
  StmtID id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return util::Fail(ErrClosed());
    // IDs are positions in registry_, handed out in order from 0.
    id = registry_.size();
    registry_.push_back(std::move(sql));
  }
  util::Ctx ctx;
  // Preparing on the writer checks the SQL at once; reader slots prepare it later, on first use.
  auto w = Write(ctx);
  if (!w) return util::Fail(w.error());
  auto s = w->Statement(id);
  if (!s) return util::Fail(s.error());
  return id;
}

util::Result<std::string> DB::StatementSQL(StmtID id) const {
  std::lock_guard lock(mu_);
  // An ID that Register did not hand out is a programming error, so it panics rather than failing.
  if (id >= registry_.size()) util::Panicf("caches: unknown statement {}", id);
  return registry_[id];
}

util::Result<Lease> DB::Write(const util::Ctx& ctx) {
  std::unique_lock lock(mu_);
  if (closed_) return util::Fail(ErrClosed());
  // A context that is already done fails before it counts as in flight.
  if (auto e = ctx.Err()) return util::Fail(e);
  // Counted before the wait so Close also waits for callers queued here; every path that returns
  // no lease takes it back off.
  inflight_++;
  if (!ctx.Wait(cv_, lock, [&] { return !writerBusy_; })) {
    inflight_--;
    // Wakes Close, which may be waiting for inflight_ to reach zero.
    cv_.notify_all();
    return util::Fail(ctx.Err());
  }
  // Set under the lock, so only one lease holds the writer at a time.
  writerBusy_ = true;
  return Lease(this, writer_.get(), true, &ctx);
}

util::Result<Lease> DB::Read(const util::Ctx& ctx) {
  std::unique_lock lock(mu_);
  if (closed_) return util::Fail(ErrClosed());
  if (auto e = ctx.Err()) return util::Fail(e);
  inflight_++;
  for (;;) {
    if (!idle_.empty()) {
      // The most recently returned reader is reused first.
      Lease::Slot* s = idle_.back();
      idle_.pop_back();
      return Lease(this, s, false, &ctx);
    }
    // opening_ counts readers being opened with the lock dropped, so parallel callers together
    // stay within maxReaders: with 8 allowed, 6 open and 2 opening, the next caller waits.
    if (int(readers_.size()) + opening_ < opts_.maxReaders) {
      opening_++;
      lock.unlock();
      auto s = OpenSlot(false);
      lock.lock();
      opening_--;
      if (!s) {
        inflight_--;
        cv_.notify_all();
        return util::Fail(s.error());
      }
      Lease::Slot* raw = s->get();
      readers_.push_back(std::move(*s));
      return Lease(this, raw, false, &ctx);
    }
    // Waits until a reader comes back or a failed open frees its place, then loops to take it.
    if (!ctx.Wait(cv_, lock, [&] { return !idle_.empty() || int(readers_.size()) + opening_ < opts_.maxReaders; })) {
      inflight_--;
      cv_.notify_all();
      return util::Fail(ctx.Err());
    }
  }
}

void DB::Return(Lease::Slot* slot, bool writer) {
  std::lock_guard lock(mu_);
  if (writer) {
    writerBusy_ = false;
  } else {
    idle_.push_back(slot);
  }
  inflight_--;
  cv_.notify_all();
}

util::Status DB::Close() {
  std::unique_lock lock(mu_);
  // A second Close returns success: writer_ being reset means the first one finished.
  if (closed_ && !writer_) return {};
  closed_ = true;
  // Waits until every lease is returned and every open has ended; closed_ already refuses new
  // calls.
  cv_.wait(lock, [&] { return inflight_ == 0 && opening_ == 0; });
  util::Status result;
  auto closeSlot = [&](Lease::Slot& s) {
    s.FinalizeAll();
    // Only the first close failure is kept; the remaining slots are still closed.
    if (auto r = s.conn.Close(); !r && result) result = util::Fail(r.error());
  };
  // Readers first: the last connection to close checkpoints the log and
  // removes the -wal and -shm files.
  for (auto& r : readers_) closeSlot(*r);
  readers_.clear();
  idle_.clear();
  if (writer_) closeSlot(*writer_);
  writer_.reset();
  return result;
}

bool DB::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace caches
