/*
 * Caches avatar images by email address in a database table, using three prepared statements that
 * Make registers once. Store and Delete run through db_->Write and Get through db_->Read. A stored
 * null separates an address known to have no avatar from one never cached.
 */
#include "internal/caches/avatars.h"

namespace caches {

util::Result<std::unique_ptr<AvatarCache>> AvatarCache::Make(DB* db) {
  std::unique_ptr<AvatarCache> c(new AvatarCache(db));
  std::pair<StmtID*, const char*> stmts[] = {
      {&c->stmtStore_, "INSERT OR REPLACE INTO email_avatars (email, data, data_size, data_type) VALUES (?, ?, ?, ?)"},
      {&c->stmtDelete_, "DELETE FROM email_avatars WHERE email = ?"},
      {&c->stmtGet_, "SELECT data, data_type FROM email_avatars WHERE email = ?"},
  };
  for (auto [id, sql] : stmts) {
    auto r = db->Register(sql);
    // A registration failure ends construction, and the partly built cache is released on return.
    if (!r) return util::Fail(r.error());
    *id = *r;
  }
  return c;
}

util::Status AvatarCache::Store(const util::Ctx& ctx, std::string_view email, std::optional<std::string_view> data,
                                std::string_view contentType) {
  auto w = db_->Write(ctx);
  // Absent data is stored as NULL with size 0, keeping the content type, so Get can tell "no
  // avatar" apart from "never cached".
  util::Status r = w ? (data ? w->Run(stmtStore_, email, Blob{*data}, int64_t(data->size()), contentType)
                             : w->Run(stmtStore_, email, Null{}, int64_t(0), contentType))
                     : util::Status(util::Fail(w.error()));
  if (!r) return util::Fail(util::Error::Wrapf(r.error(), "failed to store avatar for {}", email));
  return {};
}

util::Result<CachedAvatar> AvatarCache::Get(const util::Ctx& ctx, std::string_view email) {
  auto fail = [&](const util::Error& e) { return util::Fail(util::Error::Wrapf(e, "failed to get avatar for {}", email)); };
  auto l = db_->Read(ctx);
  if (!l) return fail(l.error());
  auto rows = l->Query(stmtGet_, email);
  if (!rows) return fail(rows.error());
  auto has = rows->Next();
  if (!has) return fail(has.error());
  CachedAvatar out;
  // No row: Found stays false and Data stays empty.
  if (!*has) return out;
  out.Found = true;
  // A NULL data column leaves Data empty while Found is true.
  if (!rows->IsNull(0)) out.Data.emplace(rows->BlobView(0));
  out.ContentType = rows->Text(1);
  return out;
}

util::Status AvatarCache::Delete(const util::Ctx& ctx, std::string_view email) {
  auto w = db_->Write(ctx);
  if (!w) return util::Fail(w.error());
  // Errors here are returned without the email context that Store and Get add.
  return w->Run(stmtDelete_, email);
}

}  // namespace caches
