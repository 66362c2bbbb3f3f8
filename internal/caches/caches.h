// The cache store: one SQLite database ("caches.db") that keeps, per account
// and folder, the UID lists, message header records and body parts, plus
// each account's references and look-up times, the contacts and the
// avatars. Created once at start-up and shared; it owns the per-table
// caches, whose statements it prepares when it opens.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/caches/avatars.h"
#include "internal/caches/contacts.h"
#include "internal/caches/db.h"
#include "internal/caches/folder_email_parts.h"
#include "internal/caches/folder_emails.h"
#include "internal/caches/folder_transfers.h"
#include "internal/caches/folder_uids.h"
#include "internal/types/cachestats.h"
#include "internal/types/email.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/log.h"

namespace caches {

struct Options {
  bool DebugCachesDisable = false;  // MORVANE_DEBUG_CACHES_DISABLE: the folder caches off
  bool FolderCacheDisable = false;  // MORVANE_FOLDER_CACHE_DISABLE: the UID-list cache off
  DBOptions DB;
};

// The switches of this process.
Options OptionsFromEnvironment();

class Caches {
 public:
  ~Caches();
  Caches(const Caches&) = delete;
  Caches& operator=(const Caches&) = delete;

  // The folder caches are switched off.
  bool IsDisabled() const { return disabled_; }

  // Drops one folder's messages, UID list and parts in one transaction; the
  // account's references and look-up times stay.
  util::Status DeleteByFolder(const util::Ctx& ctx, std::string_view account, std::string_view folder);
  // Drops one account's messages (their parts with them) and UID lists.
  util::Status DeleteByAccount(const util::Ctx& ctx, std::string_view account);

  // Stores fetched header records in one write transaction: each record
  // with its references as FolderEmailCache::Store does, and every address
  // of each record as ContactsCache::Store does. All or nothing: a record
  // already cached, like any other failure, leaves nothing of the call, and
  // the error is the one Store gives. With the header cache switched off
  // only the contacts are stored.
  util::Status StoreFetchedEmails(const util::Ctx& ctx, std::span<const types::Email> emails);

  // Closes the database; every later call fails with ErrClosed.
  util::Status Close();
  // Closes the database and deletes its file with its -wal and -shm files.
  util::Status CloseAndDelete();

  // Page size and count, size, free pages, schema version and file of the
  // database, for the settings window.
  util::Result<types::CacheStats> GetStats(const util::Ctx& ctx);

  const std::string& Path() const { return path_; }

  std::unique_ptr<::caches::ContactsCache> ContactsCache;
  std::unique_ptr<::caches::AvatarCache> AvatarCache;
  std::unique_ptr<::caches::FolderUIDCache> FolderUIDCache;
  std::unique_ptr<::caches::FolderEmailCache> FolderEmailCache;
  std::unique_ptr<::caches::FolderEmailPartCache> FolderEmailPartCache;
  std::unique_ptr<::caches::FolderTransferCache> FolderTransferCache;

 private:
  friend util::Result<std::shared_ptr<Caches>> OpenCaches(const std::string&, util::Logger, Options);
  Caches(util::Logger log, std::unique_ptr<DB> db, std::string path)
      : log_(std::move(log)), db_(std::move(db)), path_(std::move(path)) {}
  void ApplySwitches(const Options& opts);

  util::Logger log_;
  std::unique_ptr<DB> db_;
  bool disabled_ = false;
  std::string path_;
};

// Opens (creating when missing) and migrates the database at path and
// builds the per-table caches. A file that SQLite finds corrupt, or not a
// database at all, is moved aside with a timestamped name and a new cache
// is made in its place: the cache is derived data, the program must start.
util::Result<std::shared_ptr<Caches>> OpenCaches(const std::string& path, util::Logger log, Options opts);

// OpenCaches with this process's switches; the program cannot run without
// its cache, so a failure is a panic.
std::shared_ptr<Caches> NewCaches(const std::string& path, util::Logger log);

}  // namespace caches
