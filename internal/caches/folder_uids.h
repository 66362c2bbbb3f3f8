// The cached UID list of each folder, with its UIDVALIDITY and the first
// UID the list covers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "imap/imap.h"
#include "internal/caches/db.h"
#include "core/ctx.h"
#include "core/error.h"

namespace caches {

struct FolderUIDs {
  uint32_t UIDValidity = 0;
  imap::UID UIDsStartAt = 0;
  std::optional<std::vector<imap::UID>> UIDs;  // none: nothing cached
};

class FolderUIDCache {
 public:
  static util::Result<std::unique_ptr<FolderUIDCache>> Make(DB* db);

  // Replaces the folder's row.
  util::Status Store(const util::Ctx& ctx, std::string_view account, std::string_view folder, uint32_t uidValidity,
                     imap::UID uidsStartAt, std::span<const imap::UID> uids);
  // Zeros and no list for a folder without a row.
  util::Result<FolderUIDs> Get(const util::Ctx& ctx, std::string_view account, std::string_view folder);
  util::Status Delete(const util::Ctx& ctx, std::string_view account, std::string_view folder);

  bool Disabled() const { return disabled_; }

 private:
  friend class Caches;
  void SetDisabled(bool d) { disabled_ = d; }
  explicit FolderUIDCache(DB* db) : db_(db) {}

  DB* db_;
  bool disabled_ = false;
  StmtID stmtStoreUIDs_ = 0, stmtGetUIDs_ = 0, stmtDeleteUIDs_ = 0, stmtDeleteAcctUIDs_ = 0;
};

}  // namespace caches
