// The header record of each cached message, with the account's reference
// index (which message refers to which) and the times the server was last
// asked for a Message-ID.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imap/imap.h"
#include "internal/caches/db.h"
#include "internal/types/email.h"
#include "core/ctx.h"
#include "core/error.h"

namespace caches {

// A look-up time; the zero value (the epoch) means "never".
using LookupTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Message-ID to the cached records under it (the same message may be in
// several folders).
using EmailsByMessageID = std::map<std::string, std::vector<types::Email>>;

// The look-up queries for n Message-IDs (n > 0): the IDs are ?1 to ?n, the
// account ?n+1. Columns: the Message-ID looked up, the record's blob, and
// its folder and UID.
std::string ByMessageIDsQuery(size_t n);
std::string ByReferencesQuery(size_t n);

class FolderEmailCache {
 public:
  static util::Result<std::unique_ptr<FolderEmailCache>> Make(DB* db);

  // Inserts the record and, in the same transaction, one reference row per
  // Message-ID it refers to. A record already cached under its account,
  // folder and UID fails the whole call.
  util::Status Store(const util::Ctx& ctx, const types::Email& e);
  // Inserts or overwrites the record; references are not touched.
  util::Status Replace(const util::Ctx& ctx, const types::Email& e);
  // None for a record not cached.
  util::Result<std::optional<types::Email>> Get(const util::Ctx& ctx, std::string_view account,
                                                std::string_view folder, imap::UID uid);
  // Get for each of uids, in one read transaction on one connection: out
  // gets one entry per UID, in order. On failure out holds the entries of
  // the UIDs before the one that failed.
  util::Status GetMany(const util::Ctx& ctx, std::string_view account, std::string_view folder,
                       std::span<const imap::UID> uids, std::vector<std::optional<types::Email>>& out);
  util::Status Delete(const util::Ctx& ctx, std::string_view account, std::string_view folder, imap::UID uid);

  // The account's cached records with these Message-IDs.
  util::Result<EmailsByMessageID> GetByMessageIDs(const util::Ctx& ctx, std::string_view account,
                                                  const std::vector<std::string>& ids);
  // The account's cached records that refer to these Message-IDs, by the
  // Message-ID referred to. Runs even when the cache is switched off.
  util::Result<EmailsByMessageID> SearchReferences(const util::Ctx& ctx, std::string_view account,
                                                   const std::vector<std::string>& ids);

  util::Result<LookupTime> GetLastMessageIDLookupAt(const util::Ctx& ctx, std::string_view account,
                                                    std::string_view id);
  util::Status SetLastMessageIDLookupNow(const util::Ctx& ctx, std::string_view account, std::string_view id);
  util::Result<LookupTime> GetLastReferenceLookupAt(const util::Ctx& ctx, std::string_view account,
                                                    std::string_view id);
  util::Status SetLastReferenceLookupNow(const util::Ctx& ctx, std::string_view account, std::string_view id);

  bool Disabled() const { return disabled_; }

 private:
  friend class Caches;
  void SetDisabled(bool d) { disabled_ = d; }
  explicit FolderEmailCache(DB* db) : db_(db) {}

  struct RowKey {
    std::string folder;
    imap::UID uid;
  };
  // Store's inserts on the writer w, inside the caller's transaction; blob
  // is e encoded.
  util::Status StoreOn(Lease& w, const types::Email& e, std::string_view blob);
  util::Result<EmailsByMessageID> QueryByIDs(const util::Ctx& ctx, std::string_view account,
                                             const std::vector<std::string>& ids, std::string (*query)(size_t));
  // Logs, deletes and forgets records whose blob no longer reads.
  void DropUnreadable(const util::Ctx& ctx, std::string_view account, const std::vector<RowKey>& rows,
                      const util::Error& why);
  util::Result<LookupTime> GetLookup(const util::Ctx& ctx, std::string_view account, std::string key);
  util::Status SetLookupNow(const util::Ctx& ctx, std::string_view account, std::string key);

  DB* db_;
  bool disabled_ = false;
  StmtID stmtStore_ = 0, stmtReplace_ = 0, stmtGet_ = 0, stmtDelete_ = 0, stmtDeleteByFolder_ = 0,
         stmtDeleteAcct_ = 0, stmtGetAccountLookup_ = 0, stmtSetAccountLookup_ = 0, stmtSetAccountReference_ = 0;
};

}  // namespace caches
