// The data of fetched body parts, by account, folder, UID and part path
// (stored as dotted text). A part goes with its message's row.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/imap.h"
#include "internal/caches/db.h"
#include "core/ctx.h"
#include "core/error.h"

namespace caches {

class FolderEmailPartCache {
 public:
  static util::Result<std::unique_ptr<FolderEmailPartCache>> Make(DB* db);

  // Fails for a part already cached, and for a message not cached.
  util::Status Store(const util::Ctx& ctx, std::string_view account, std::string_view folder, imap::UID uid,
                     const std::vector<int>& partID, std::string_view data);
  // None for a part not cached.
  util::Result<std::optional<std::string>> Get(const util::Ctx& ctx, std::string_view account,
                                                std::string_view folder, imap::UID uid,
                                                const std::vector<int>& partID);
  // A cached part with the form prepared from it for display.
  struct Prepared {
    std::string data;  // the part's own data, as Get returns it
    bool trusted = false;
    std::string prepared;
  };
  // Keeps the prepared form beside a cached part, under the version of the
  // rules that made it; a part not cached keeps nothing.
  util::Status StorePrepared(const util::Ctx& ctx, std::string_view account, std::string_view folder, imap::UID uid,
                             const std::vector<int>& partID, int64_t rules, bool trusted, std::string_view prepared);
  // None for a part not cached, never prepared, or prepared under other rules.
  util::Result<std::optional<Prepared>> GetPrepared(const util::Ctx& ctx, std::string_view account,
                                                    std::string_view folder, imap::UID uid,
                                                    const std::vector<int>& partID, int64_t rules);
  // Every part of one message, of one folder, of one account.
  util::Status Delete(const util::Ctx& ctx, std::string_view account, std::string_view folder, imap::UID uid);
  util::Status DeleteByFolder(const util::Ctx& ctx, std::string_view account, std::string_view folder);
  util::Status DeleteAccount(const util::Ctx& ctx, std::string_view account);

  bool Disabled() const { return disabled_; }

 private:
  friend class Caches;
  void SetDisabled(bool d) { disabled_ = d; }
  explicit FolderEmailPartCache(DB* db) : db_(db) {}

  DB* db_;
  bool disabled_ = false;
  StmtID stmtStore_ = 0, stmtGet_ = 0, stmtDelete_ = 0, stmtDeleteByFolder_ = 0, stmtDeleteAcct_ = 0;
  StmtID stmtStorePrepared_ = 0, stmtGetPrepared_ = 0;
};

}  // namespace caches
