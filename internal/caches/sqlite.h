// A thin RAII layer over the SQLite C API: a connection, a prepared
// statement and the typed binding and reading the caches need. Errors carry
// SQLite's own message and its result codes.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace caches {

// The SQLite result codes behind an error; found with util::Error::As.
struct SqliteError : util::ErrorDetail {
  int code = 0;      // primary code (SQLITE_CONSTRAINT, SQLITE_BUSY, ...)
  int extended = 0;  // extended code (SQLITE_CONSTRAINT_PRIMARYKEY, ...)
};

// An error from a failed call on db: sqlite3_errmsg's text, with the codes.
util::Error SqliteErr(sqlite3* db, int rc);
// An error with a given text and code, for failures without a handle.
util::Error SqliteErrText(std::string text, int rc);
// The primary result code in err's chain, 0 when there is none.
int SqliteCode(const util::Error& err);

// Parameter kinds that are not plain numbers or text.
struct Blob {
  std::string_view bytes;
};
struct Null {};

class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  Stmt(Stmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept {
    if (this != &o) {
      Finalize();
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { Finalize(); }

  explicit operator bool() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }
  void Finalize();

  // Resets the statement and binds args to ?1, ?2, ... in order. Text and
  // blobs are copied, so the arguments need not outlive the call.
  template <typename... Args>
  util::Status Bind(const Args&... args) {
    Reset();
    int i = 0;
    int rc = SQLITE_OK;
    ((rc == SQLITE_OK ? (rc = BindOne(++i, args)) : rc), ...);
    if (rc != SQLITE_OK) return util::Fail(SqliteErr(sqlite3_db_handle(s_), rc));
    return {};
  }

  // One step: true with a row, false when done.
  util::Result<bool> Step();
  // Steps to the end (a statement without rows) and resets.
  util::Status Run();
  // Ready for another run; the bindings are cleared.
  void Reset();

  bool IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  int64_t Int64(int col) const { return sqlite3_column_int64(s_, col); }
  // Views into the current row: valid until the next Step or Reset.
  std::string_view Text(int col) const;
  std::string_view BlobView(int col) const;

 private:
  int BindOne(int i, int64_t v) { return sqlite3_bind_int64(s_, i, v); }
  int BindOne(int i, int v) { return sqlite3_bind_int64(s_, i, v); }
  int BindOne(int i, uint32_t v) { return sqlite3_bind_int64(s_, i, int64_t(v)); }
  int BindOne(int i, bool v) { return sqlite3_bind_int(s_, i, v ? 1 : 0); }
  int BindOne(int i, std::string_view v) {
    return sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  int BindOne(int i, const std::string& v) { return BindOne(i, std::string_view(v)); }
  int BindOne(int i, const char* v) { return BindOne(i, std::string_view(v)); }
  int BindOne(int i, Blob v) {
    // A zero-length blob must stay a blob, not NULL: give it a non-null pointer.
    static const char kEmpty = 0;
    return sqlite3_bind_blob64(s_, i, v.bytes.empty() ? &kEmpty : v.bytes.data(), v.bytes.size(),
                               SQLITE_TRANSIENT);
  }
  int BindOne(int i, Null) { return sqlite3_bind_null(s_, i); }

  sqlite3_stmt* s_ = nullptr;
};

class Conn {
 public:
  Conn() = default;
  Conn(Conn&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Conn& operator=(Conn&& o) noexcept {
    if (this != &o) {
      if (db_ != nullptr) sqlite3_close_v2(db_);
      db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // A handle that still has statements becomes a zombie that SQLite frees
  // with its last statement.
  ~Conn() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }

  // flags: SQLITE_OPEN_* (the connection is always in multi-thread mode:
  // one thread uses it at a time). vfs may be null for the default.
  static util::Result<Conn> Open(const std::string& path, int flags, const char* vfs = nullptr);

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* get() const { return db_; }

  // Runs every statement of sql; rows are discarded.
  util::Status Exec(std::string_view sql);
  // Prepares one statement. persistent hints that it is kept and reused.
  util::Result<Stmt> Prepare(std::string_view sql, bool persistent = false);

  // Closes the handle; fails (and keeps it) while statements are unfinalised.
  util::Status Close();

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace caches
