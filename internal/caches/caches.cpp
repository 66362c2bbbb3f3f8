#include "internal/caches/caches.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/caches/email_codec.h"
#include "internal/caches/humanize.h"
#include "internal/caches/migrations.h"
#include "internal/constants/constants.h"
#include "core/panic.h"

namespace caches {

namespace {

// Only these two SQLite result codes count as corruption; any other failure, such as a missing
// directory, goes back to the caller unchanged.
bool IsCorrupt(const util::Error& e) {
  int code = SqliteCode(e);
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Moves path (with its -wal and -shm files, which belong to it) to
// path.corrupt-<UTC time>, numbered when that name is taken.
util::Result<std::string> MoveAside(const std::string& path) {
  namespace fs = std::filesystem;
  // Floored to whole seconds so that the second-precision format prints no fraction of a second.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string base = fmt::format("{}.corrupt-{:%Y%m%dT%H%M%SZ}", path, now);
  std::string target = base;
  std::error_code ec;
  // If the name or its -wal companion is taken, -1, -2 and so on are appended; an error from
  // exists counts as the name being free.
  for (int n = 1; fs::exists(target, ec) || fs::exists(target + "-wal", ec); n++) target = fmt::format("{}-{}", base, n);
  // The main file moves first, so a failure here leaves everything in place; -wal and -shm follow
  // only when they are present.
  fs::rename(path, target, ec);
  if (ec) return util::Fail(util::Error::FromErrno(fmt::format("rename {}", path), ec.value()));
  for (const char* suffix : {"-wal", "-shm"}) {
    if (fs::exists(path + suffix, ec)) {
      fs::rename(path + suffix, target + suffix, ec);
      if (ec) return util::Fail(util::Error::FromErrno(fmt::format("rename {}{}", path, suffix), ec.value()));
    }
  }
  return target;
}

}  // namespace

Options OptionsFromEnvironment() {
  Options o;
  o.DebugCachesDisable = constants::On(constants::Env().DebugCachesDisable);
  o.FolderCacheDisable = constants::On(constants::Env().FolderCacheDisable);
  return o;
}

namespace {

// make runs only after the migrations succeed and the writer from the inner scope has been
// released, and it takes ownership of the DB.
util::Result<std::shared_ptr<Caches>> TryOpen(const std::string& path, const util::Logger& log, const Options& opts,
                                              auto make) {
  auto db = DB::Open(path, opts.DB);
  if (!db) return util::Fail(db.error());
  util::Ctx ctx = util::Ctx().WithLogger(log);
  {
    auto w = (*db)->Write(ctx);
    if (!w) return util::Fail(w.error());
    if (auto r = RunMigrations(ctx, *w, EmbeddedMigrations()); !r) return util::Fail(r.error());
  }
  return make(std::move(*db));
}

}  // namespace

// The lambda captures log, path and opts by reference and may run twice, once per TryOpen.
util::Result<std::shared_ptr<Caches>> OpenCaches(const std::string& path, util::Logger log, Options opts) {
  auto make = [&](std::unique_ptr<DB> db) -> util::Result<std::shared_ptr<Caches>> {
    // If any Make below fails, c is dropped on return and its destructor closes the database.
    std::shared_ptr<Caches> c(new Caches(log, std::move(db), path));
    DB* d = c->db_.get();
    auto contacts = ContactsCache::Make(d);
    if (!contacts) return util::Fail(contacts.error());
    c->ContactsCache = std::move(*contacts);
    auto avatars = AvatarCache::Make(d);
    if (!avatars) return util::Fail(avatars.error());
    c->AvatarCache = std::move(*avatars);
    auto uids = FolderUIDCache::Make(d);
    if (!uids) return util::Fail(uids.error());
    c->FolderUIDCache = std::move(*uids);
    auto emails = FolderEmailCache::Make(d);
    if (!emails) return util::Fail(emails.error());
    c->FolderEmailCache = std::move(*emails);
    auto parts = FolderEmailPartCache::Make(d);
    if (!parts) return util::Fail(parts.error());
    c->FolderEmailPartCache = std::move(*parts);
    auto transfers = FolderTransferCache::Make(d);
    if (!transfers) return util::Fail(transfers.error());
    c->FolderTransferCache = std::move(*transfers);
    // Must come after every cache is built, since it dereferences the folder caches.
    c->ApplySwitches(opts);
    return c;
  };

  auto c = TryOpen(path, log, opts, make);
  // Success, or any error other than corruption, is final; the second TryOpen after the move gets
  // no further retry.
  if (c || !IsCorrupt(c.error())) return c;
  auto moved = MoveAside(path);
  if (!moved) {
    return util::Fail(util::Error::Wrapf(moved.error(), "cache database is corrupt ({}) and cannot be moved aside",
                                         c.error().Message()));
  }
  // The warning carries the original corruption error and both paths, so the kept file can be
  // found.
  log.Warn().Err(c.error()).Str("path", path).Str("moved_to", *moved).Msg("Cache database is corrupt, starting a new one");
  return TryOpen(path, log, opts, make);
}

std::shared_ptr<Caches> NewCaches(const std::string& path, util::Logger log) {
  // Any error, including corruption that could not be recovered, becomes a panic carrying only the
  // message.
  auto c = OpenCaches(path, std::move(log), OptionsFromEnvironment());
  if (!c) util::Panicf("{}", c.error().Message());
  return std::move(*c);
}

void Caches::ApplySwitches(const Options& opts) {
  if (opts.FolderCacheDisable) {
    util::DefaultLogger().Warn().Msg("Folder cache disabled");
    FolderUIDCache->SetDisabled(true);
  }
  if (opts.DebugCachesDisable) {
    log_.Warn().Msg("Folder cache disabled");
    disabled_ = true;
    FolderUIDCache->SetDisabled(true);
    FolderEmailCache->SetDisabled(true);
    FolderEmailPartCache->SetDisabled(true);
  }
}

Caches::~Caches() { (void)db_->Close(); }

util::Status Caches::DeleteByFolder(const util::Ctx& ctx, std::string_view account, std::string_view folder) {
  // With the folder caches off, this reports success without touching the database, as the
  // disabled test checks.
  if (disabled_) return {};
  auto w = db_->Write(ctx);
  if (!w) return util::Fail(util::Error::Wrap(w.error(), "failed to begin transaction"));
  // On failure each step returns before Commit, so nothing of the call is committed.
  auto tx = w->Begin();
  if (!tx) return util::Fail(util::Error::Wrap(tx.error(), "failed to begin transaction"));
  if (auto r = w->Run(FolderEmailCache->stmtDeleteByFolder_, account, folder); !r) {
    return util::Fail(util::Error::Wrap(r.error(), "failed to delete folder emails"));
  }
  if (auto r = w->Run(FolderUIDCache->stmtDeleteUIDs_, account, folder); !r) {
    return util::Fail(util::Error::Wrap(r.error(), "failed to delete folder UIDs"));
  }
  if (auto r = w->Run(FolderEmailPartCache->stmtDeleteByFolder_, account, folder); !r) {
    return util::Fail(util::Error::Wrap(r.error(), "failed to delete folder parts"));
  }
  if (auto r = tx->Commit(); !r) return util::Fail(util::Error::Wrap(r.error(), "failed to commit transaction"));
  return {};
}

util::Status Caches::StoreFetchedEmails(const util::Ctx& ctx, std::span<const types::Email> emails) {
  // An empty span succeeds without taking the writer.
  if (emails.empty()) return {};
  // Read once so the encoding and the insert loop agree; contacts are stored whatever this switch
  // says.
  const bool records = !FolderEmailCache->Disabled();
  // Encoded before the writer is taken, to hold it no longer than the inserts.
  std::vector<std::string> blobs;
  if (records) {
    blobs.reserve(emails.size());
    // blobs[i] is encoded from emails[i] and stays index-aligned with it for the loop below.
    for (const auto& e : emails) blobs.push_back(EncodeEmail(e));
  }
  auto w = db_->Write(ctx);
  if (!w) return util::Fail(util::Error::Wrap(w.error(), "failed to begin transaction"));
  auto tx = w->Begin();
  if (!tx) return util::Fail(util::Error::Wrap(tx.error(), "failed to begin transaction"));
  for (size_t i = 0; i < emails.size(); i++) {
    if (records) {
      // Errors pass through unwrapped, so the caller sees the same message the per-record Store
      // gives, as the tests compare.
      if (auto r = FolderEmailCache->StoreOn(*w, emails[i], blobs[i]); !r) return r;
    }
    for (const auto& a : emails[i].GetAddresses()) {
      if (auto r = ContactsCache->StoreOn(*w, a); !r) return r;
    }
  }
  return tx->Commit();
}

util::Status Caches::DeleteByAccount(const util::Ctx& ctx, std::string_view account) {
  if (disabled_) return {};
  auto w = db_->Write(ctx);
  if (!w) return util::Fail(util::Error::Wrap(w.error(), "failed to begin transaction"));
  auto tx = w->Begin();
  if (!tx) return util::Fail(util::Error::Wrap(tx.error(), "failed to begin transaction"));
  // No statement here deletes parts, yet the tests find account a's parts gone after this call.
  if (auto r = w->Run(FolderEmailCache->stmtDeleteAcct_, account); !r) {
    return util::Fail(util::Error::Wrap(r.error(), "failed to delete account emails"));
  }
  if (auto r = w->Run(FolderUIDCache->stmtDeleteAcctUIDs_, account); !r) {
    return util::Fail(util::Error::Wrap(r.error(), "failed to delete account UIDs"));
  }
  return tx->Commit();
}

util::Result<types::CacheStats> Caches::GetStats(const util::Ctx& ctx) {
  // Statistics need only a read handle, not the writer.
  auto l = db_->Read(ctx);
  if (!l) return util::Fail(l.error());
  // The first row's column col of a pragma, as an integer or as text.
  auto pragma = [&](const char* sql, int col, auto&& take) -> util::Status {
    auto rows = l->QueryOnce(sql, {});
    if (!rows) return util::Fail(rows.error());
    auto has = rows->Next();
    if (!has) return util::Fail(has.error());
    if (*has) take(*rows, col);
    return {};
  };
  types::CacheStats st;
  auto asInt = [](int64_t& out) { return [&out](Rows& r, int col) { out = r.Int64(col); }; };
  auto asText = [](std::string& out) { return [&out](Rows& r, int col) { out = r.Text(col); }; };
  if (auto r = pragma("PRAGMA page_size", 0, asInt(st.PageSize)); !r) return util::Fail(r.error());
  if (auto r = pragma("PRAGMA page_count", 0, asInt(st.PageCount)); !r) return util::Fail(r.error());
  st.DatabaseSize = st.PageSize * st.PageCount;
  st.DatabaseSizeFormatted = HumanBytes(uint64_t(st.DatabaseSize));
  st.PageSizeFormatted = HumanBytes(uint64_t(st.PageSize));
  if (auto r = pragma("PRAGMA freelist_count", 0, asInt(st.FreelistPages)); !r) return util::Fail(r.error());
  if (auto r = pragma("PRAGMA schema_version", 0, asText(st.SchemaVersion)); !r) return util::Fail(r.error());
  // Column 2 of database_list is the file path, and its first row is the main database.
  if (auto r = pragma("PRAGMA database_list", 2, asText(st.DatabaseFilename)); !r) return util::Fail(r.error());
  return st;
}

util::Status Caches::Close() { return db_->Close(); }

util::Status Caches::CloseAndDelete() {
  // A close failure stops the call before any file is removed.
  if (auto r = db_->Close(); !r) return util::Fail(util::Error::Wrap(r.error(), "failed to close database"));
  // A missing main file is an error, so a second CloseAndDelete fails, as the test expects.
  if (::unlink(path_.c_str()) != 0) {
    return util::Fail(util::Error::Wrapf(util::Error::FromErrno(fmt::format("remove {}", path_), errno),
                                         "failed to delete database file: {}", path_));
  }
  // Normally gone with the last connection; a crash or another process
  // still holding the database can leave them.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string p = path_ + suffix;
    // For the log files only absence is tolerated; any other unlink error is reported.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return util::Fail(util::Error::Wrapf(util::Error::FromErrno(fmt::format("remove {}", p), errno),
                                           "failed to delete database file: {}", p));
    }
  }
  return {};
}

}  // namespace caches
