/*
 * Keeps the bytes of fetched body parts in folder_email_parts, keyed by account, folder, UID and
 * the part path turned into text by PartIDToString. Beside each part it can keep a form prepared
 * for display under a rules version. Make registers seven statements with the DB and keeps their
 * IDs, and each method then takes a read or write lease from the DB for a single statement. While
 * disabled_ is set, every method returns at once: success for stores and deletes, none for
 * lookups.
 */
#include "internal/caches/folder_email_parts.h"

#include "internal/types/partid.h"

namespace caches {

util::Result<std::unique_ptr<FolderEmailPartCache>> FolderEmailPartCache::Make(DB* db) {
  // The constructor is private, so the object is made with new here rather than make_unique.
  std::unique_ptr<FolderEmailPartCache> c(new FolderEmailPartCache(db));
  auto st = RegisterStatements(db, {
      {&c->stmtStore_,
       "INSERT INTO folder_email_parts (account_name, folder_name, uid, part_id, data) VALUES (?, ?, ?, ?, ?)",
       "store"},
      {&c->stmtGet_,
       "SELECT data FROM folder_email_parts WHERE account_name = ? AND folder_name = ? AND uid = ? AND part_id = ?",
       "get"},
      {&c->stmtDelete_, "DELETE FROM folder_email_parts WHERE account_name = ? AND folder_name = ? AND uid = ?",
       "delete"},
      {&c->stmtDeleteByFolder_, "DELETE FROM folder_email_parts WHERE account_name = ? AND folder_name = ?",
       "deleteByFolder"},
      {&c->stmtDeleteAcct_, "DELETE FROM folder_email_parts WHERE account_name = ?", "deleteAccount"},
      {&c->stmtStorePrepared_,
       "UPDATE folder_email_parts SET prepared_rules = ?, prepared_trusted = ?, prepared_data = ? "
       "WHERE account_name = ? AND folder_name = ? AND uid = ? AND part_id = ?",
       "storePrepared"},
      {&c->stmtGetPrepared_,
       "SELECT data, prepared_trusted, prepared_data FROM folder_email_parts "
       "WHERE account_name = ? AND folder_name = ? AND uid = ? AND part_id = ? AND prepared_rules = ?",
       "getPrepared"},
  });
  // If any statement fails to register, the half-made cache is destroyed with c and only the error
  // is returned.
  if (!st) return util::Fail(st.error());
  return c;
}

util::Status FolderEmailPartCache::Store(const util::Ctx& ctx, std::string_view account, std::string_view folder,
                                         imap::UID uid, const std::vector<int>& partID, std::string_view data) {
  if (disabled_) return {};
  auto w = db_->Write(ctx);
  // The ternary turns a failed lease into the same Status as a failed insert, so one wrap below
  // covers both. Data goes through the Blob wrapper, and bytes holding NUL come back whole.
  util::Status r = w ? w->Run(stmtStore_, account, folder, uid, types::PartIDToString(partID), Blob{data})
                     : util::Status(util::Fail(w.error()));
  if (!r) return util::Fail(util::Error::Wrap(r.error(), "failed to store email part"));
  return {};
}

util::Result<std::optional<std::string>> FolderEmailPartCache::Get(const util::Ctx& ctx, std::string_view account,
                                                                   std::string_view folder, imap::UID uid,
                                                                   const std::vector<int>& partID) {
  if (disabled_) return std::nullopt;
  auto fail = [](const util::Error& e) { return util::Fail(util::Error::Wrap(e, "failed to fetch email part")); };
  auto l = db_->Read(ctx);
  if (!l) return fail(l.error());
  auto rows = l->Query(stmtGet_, account, folder, uid, types::PartIDToString(partID));
  if (!rows) return fail(rows.error());
  auto has = rows->Next();
  if (!has) return fail(has.error());
  // No row means the part is not cached, which callers see as none, the same as when the cache is
  // disabled.
  if (!*has) return std::nullopt;
  // BlobView gives a view of the current row, so its bytes are copied into a string before rows
  // and the lease go out of scope.
  return std::string(rows->BlobView(0));
}

util::Status FolderEmailPartCache::StorePrepared(const util::Ctx& ctx, std::string_view account,
                                                 std::string_view folder, imap::UID uid,
                                                 const std::vector<int>& partID, int64_t rules, bool trusted,
                                                 std::string_view prepared) {
  if (disabled_) return {};
  auto w = db_->Write(ctx);
  // Binding order follows the UPDATE: the three SET values first, then the four key columns of its
  // WHERE. An UPDATE that matches no row succeeds and changes nothing, so a part not cached keeps
  // nothing.
  util::Status r = w ? w->Run(stmtStorePrepared_, rules, trusted, Blob{prepared}, account, folder, uid,
                              types::PartIDToString(partID))
                     : util::Status(util::Fail(w.error()));
  if (!r) return util::Fail(util::Error::Wrap(r.error(), "failed to store prepared email part"));
  return {};
}

util::Result<std::optional<FolderEmailPartCache::Prepared>> FolderEmailPartCache::GetPrepared(
    const util::Ctx& ctx, std::string_view account, std::string_view folder, imap::UID uid,
    const std::vector<int>& partID, int64_t rules) {
  if (disabled_) return std::nullopt;
  auto fail = [](const util::Error& e) {
    return util::Fail(util::Error::Wrap(e, "failed to fetch prepared email part"));
  };
  auto l = db_->Read(ctx);
  if (!l) return fail(l.error());
  auto rows = l->Query(stmtGetPrepared_, account, folder, uid, types::PartIDToString(partID), rules);
  if (!rows) return fail(rows.error());
  auto has = rows->Next();
  if (!has) return fail(has.error());
  if (!*has) return std::nullopt;
  // trusted comes back as an integer, and any nonzero value reads as true.
  return Prepared{std::string(rows->BlobView(0)), rows->Int64(1) != 0, std::string(rows->BlobView(2))};
}

util::Status FolderEmailPartCache::Delete(const util::Ctx& ctx, std::string_view account, std::string_view folder,
                                          imap::UID uid) {
  if (disabled_) return {};
  auto w = db_->Write(ctx);
  if (!w) return util::Fail(w.error());
  // The deletions return the DB's error as it is, without the wrapping that Store and Get add.
  return w->Run(stmtDelete_, account, folder, uid);
}

util::Status FolderEmailPartCache::DeleteByFolder(const util::Ctx& ctx, std::string_view account,
                                                  std::string_view folder) {
  if (disabled_) return {};
  auto w = db_->Write(ctx);
  if (!w) return util::Fail(w.error());
  return w->Run(stmtDeleteByFolder_, account, folder);
}

util::Status FolderEmailPartCache::DeleteAccount(const util::Ctx& ctx, std::string_view account) {
  if (disabled_) return {};
  auto w = db_->Write(ctx);
  if (!w) return util::Fail(w.error());
  return w->Run(stmtDeleteAcct_, account);
}

}  // namespace caches
