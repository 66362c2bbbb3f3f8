/*
 * Thin wrappers over the SQLite C API: Conn owns a connection and Stmt owns a prepared statement.
 * SQLite failures become util::Error values that carry a SqliteError detail with the primary and
 * extended codes. Stmt::Run steps to the end and resets afterwards, whether it succeeds or fails,
 * so a persistent statement can be bound and run again. Conn::Exec runs text holding several
 * statements one after another.
 */
#include "internal/caches/sqlite.h"

#include <memory>

namespace caches {

util::Error SqliteErrText(std::string text, int rc) {
  auto d = std::make_shared<SqliteError>();
  // The low byte of an extended code is its primary code, so both are kept from one value.
  d->code = rc & 0xff;
  d->extended = rc;
  return util::Error(std::move(text)).WithDetail(std::move(d));
}

util::Error SqliteErr(sqlite3* db, int rc) {
  // sqlite3_errmsg describes the last failure on db; without a handle only
  // the code's generic text is known.
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // The handle's extended code may belong to another failure; when its primary part differs from
  // rc, rc is used instead.
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  return SqliteErrText(std::move(text), ext);
}

int SqliteCode(const util::Error& err) {
  const auto* d = err.As<SqliteError>();
  return d != nullptr ? d->code : 0;
}

void Stmt::Finalize() {
  if (s_ != nullptr) {
    sqlite3_finalize(s_);
    s_ = nullptr;
  }
}

util::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error text is read from the statement's own connection.
  return util::Fail(SqliteErr(sqlite3_db_handle(s_), rc));
}

util::Status Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) {
      // Resetting on failure too leaves the statement reusable, with its bindings cleared.
      Reset();
      return util::Fail(r.error());
    }
    if (!*r) break;
  }
  Reset();
  return {};
}

void Stmt::Reset() {
  if (s_ == nullptr) return;
  // The result of reset repeats the last step's error, already reported.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

std::string_view Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  if (p == nullptr) return {};
  // The byte count is read after the text pointer, as SQLite requires for the count to match that
  // text.
  return {p, size_t(sqlite3_column_bytes(s_, col))};
}

std::string_view Stmt::BlobView(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
  if (p == nullptr) return {};
  return {p, size_t(sqlite3_column_bytes(s_, col))};
}

util::Result<Conn> Conn::Open(const std::string& path, int flags, const char* vfs) {
  sqlite3* db = nullptr;
  // NOMUTEX is always added, so SQLite does not serialise calls on this connection and only one
  // thread at a time may use it.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, vfs);
  if (rc != SQLITE_OK) {
    util::Error err = SqliteErr(db, rc);
    sqlite3_close(db);  // a handle is returned even on failure
    return util::Fail(err);
  }
  // With extended codes on, the rc values that reach SqliteErr are in their extended form.
  sqlite3_extended_result_codes(db, 1);
  return Conn(db);
}

util::Status Conn::Exec(std::string_view sql) {
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    // tail advances past each prepared statement, and the loop ends when tail reaches the end of
    // the text.
    int rc = sqlite3_prepare_v2(db_, tail, int(end - tail), &raw, &tail);
    if (rc != SQLITE_OK) return util::Fail(SqliteErr(db_, rc));
    if (raw == nullptr) continue;  // white space or a comment
    Stmt s(raw);
    if (auto r = s.Run(); !r) return r;
  }
  return {};
}

util::Result<Stmt> Conn::Prepare(std::string_view sql, bool persistent) {
  sqlite3_stmt* raw = nullptr;
  // The PERSISTENT flag tells SQLite that the statement will be kept and reused many times.
  int rc = sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), persistent ? SQLITE_PREPARE_PERSISTENT : 0,
                              &raw, nullptr);
  if (rc != SQLITE_OK) return util::Fail(SqliteErr(db_, rc));
  // Text holding no statement gives a null handle, which is turned into an error here instead.
  if (raw == nullptr) return util::Fail(SqliteErrText("empty statement", SQLITE_MISUSE));
  return Stmt(raw);
}

util::Status Conn::Close() {
  if (db_ == nullptr) return {};
  int rc = sqlite3_close(db_);
  // On failure db_ is kept, so Close can be called again.
  if (rc != SQLITE_OK) return util::Fail(SqliteErr(db_, rc));
  db_ = nullptr;
  return {};
}

}  // namespace caches
