// Moves and copies not yet finished, per source folder and original UID:
// sent with an unknown outcome (the target's UIDNEXT from before the first
// attempt tells its copies from older messages), or copied with the
// original still in place. Not a cache of server data: it is kept when the
// folder caches are switched off.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imap/imap.h"
#include "internal/caches/db.h"
#include "core/ctx.h"
#include "core/error.h"

namespace caches {

struct FolderTransfer {
  imap::UID UID = 0;   // the original, in the source folder
  std::string Target;  // the target folder's server name
  // What tells the original (and its copy) from other messages.
  std::string MessageID;
  int64_t Size = 0;
  int64_t InternalDate = 0;  // nanoseconds since the epoch
  // The target before the first attempt: a copy has a UID from here on.
  uint32_t TargetUIDValidity = 0;
  imap::UID TargetUIDNext = 0;
  bool Copied = false;  // the copy is in the target; only the original's removal is left

  friend bool operator==(const FolderTransfer&, const FolderTransfer&) = default;
};

class FolderTransferCache {
 public:
  static util::Result<std::unique_ptr<FolderTransferCache>> Make(DB* db);

  // Adds or replaces the records of these originals, all or none.
  util::Status Store(const util::Ctx& ctx, std::string_view account, std::string_view folder,
                     std::span<const FolderTransfer> transfers);
  // The folder's records, by UID.
  util::Result<std::vector<FolderTransfer>> Get(const util::Ctx& ctx, std::string_view account,
                                                std::string_view folder);
  util::Status Delete(const util::Ctx& ctx, std::string_view account, std::string_view folder,
                      std::span<const imap::UID> uids);

 private:
  explicit FolderTransferCache(DB* db) : db_(db) {}

  DB* db_;
  StmtID stmtStore_ = 0, stmtGet_ = 0, stmtDelete_ = 0;
};

}  // namespace caches
