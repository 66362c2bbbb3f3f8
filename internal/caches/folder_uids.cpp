/*
 * Caches one UID list per account and folder in folder_uids, stored as a blob from EncodeUIDs
 * beside its UIDVALIDITY and the first UID it covers. When the cache is disabled, every method
 * returns at once, reports success or a miss, and touches no row. Get repairs as it reads: if
 * DecodeUIDs rejects a blob, Get logs it, deletes the row and returns a miss. That way a caller
 * only ever receives a list that could be read.
 */
#include "internal/caches/folder_uids.h"

#include "internal/caches/codec.h"

namespace caches {

util::Result<std::unique_ptr<FolderUIDCache>> FolderUIDCache::Make(DB* db) {
  std::unique_ptr<FolderUIDCache> c(new FolderUIDCache(db));
  auto st = RegisterStatements(db, {
      {&c->stmtStoreUIDs_,
       "INSERT OR REPLACE INTO folder_uids (account_name, folder_name, uid_validity, uids_start_at, uids) "
       "VALUES (?, ?, ?, ?, ?)",
       "storeUIDs"},
      {&c->stmtGetUIDs_,
       "SELECT uid_validity, uids_start_at, uids FROM folder_uids WHERE account_name = ? AND folder_name = ?",
       "getUIDs"},
      {&c->stmtDeleteUIDs_, "DELETE FROM folder_uids WHERE account_name = ? AND folder_name = ?", "deleteUIDs"},
      {&c->stmtDeleteAcctUIDs_, "DELETE FROM folder_uids WHERE account_name = ?", "deleteAccountUIDs"},
  });
  if (!st) return util::Fail(st.error());
  return c;
}

util::Status FolderUIDCache::Store(const util::Ctx& ctx, std::string_view account, std::string_view folder,
                                   uint32_t uidValidity, imap::UID uidsStartAt, std::span<const imap::UID> uids) {
  // When disabled, no row is written, yet the call succeeds, so callers need not check Disabled
  // first.
  if (disabled_) return {};
  std::string blob = EncodeUIDs(uids);
  auto w = db_->Write(ctx);
  if (!w) return util::Fail(util::Error::Wrap(w.error(), "failed to store folder UIDs"));
  // This is one statement with no transaction: INSERT OR REPLACE overwrites the folder's earlier
  // row.
  if (auto r = w->Run(stmtStoreUIDs_, account, folder, uidValidity, uidsStartAt, Blob{blob}); !r) {
    return util::Fail(util::Error::Wrap(r.error(), "failed to store folder UIDs"));
  }
  return {};
}

util::Result<FolderUIDs> FolderUIDCache::Get(const util::Ctx& ctx, std::string_view account,
                                             std::string_view folder) {
  if (disabled_) return FolderUIDs{};
  FolderUIDs out;
  util::Error bad;
  {
    auto l = db_->Read(ctx);
    if (!l) return util::Fail(util::Error::Wrap(l.error(), "failed to fetch folder UIDs"));
    auto rows = l->Query(stmtGetUIDs_, account, folder);
    if (!rows) return util::Fail(util::Error::Wrap(rows.error(), "failed to fetch folder UIDs"));
    auto has = rows->Next();
    if (!has) return util::Fail(util::Error::Wrap(has.error(), "failed to fetch folder UIDs"));
    // No row means a miss: zero UIDVALIDITY and no list, which differs from a stored empty list.
    if (!*has) return FolderUIDs{};
    auto uids = DecodeUIDs(rows->BlobView(2));
    if (uids) {
      out.UIDValidity = uint32_t(rows->Int64(0));
      out.UIDsStartAt = imap::UID(rows->Int64(1));
      out.UIDs = std::move(*uids);
      return out;
    }
    bad = util::Error::Wrap(uids.error(), "failed to unmarshal UIDs");
  }
  // A list that no longer reads (damaged, or written in another format)
  // would fail this folder on every start: drop it and let the folder be
  // searched again.
  ctx.Log().Warn().Err(bad).Str("account", account).Str("folder", folder).Msg("Dropping unreadable cached UIDs");
  // A failing delete is only logged; the caller still gets a miss, and the next Get tries the drop
  // again.
  if (auto r = Delete(ctx, account, folder); !r) {
    ctx.Log().Warn().Err(r.error()).Msg("Failed to drop unreadable cached UIDs");
  }
  return FolderUIDs{};
}

util::Status FolderUIDCache::Delete(const util::Ctx& ctx, std::string_view account, std::string_view folder) {
  if (disabled_) return {};
  auto w = db_->Write(ctx);
  // Deleting a folder that has no row succeeds.
  if (!w) return util::Fail(w.error());
  return w->Run(stmtDeleteUIDs_, account, folder);
}

}  // namespace caches
