/*
 * Implements the contacts cache on the pooled database: Make registers its statements once, reads
 * take a reader lease and writes take the writer lease. Store first looks the pair up on a reader
 * and takes the writer only when the pair is missing; StoreOn lets a caller that already holds the
 * writer add a contact inside its own transaction. Errors are wrapped with the address they
 * concern, except in Search.
 */
#include "internal/caches/contacts.h"

namespace caches {

util::Result<std::unique_ptr<ContactsCache>> ContactsCache::Make(DB* db) {
  std::unique_ptr<ContactsCache> c(new ContactsCache(db));
  std::pair<StmtID*, const char*> stmts[] = {
      {&c->stmtStore_, "INSERT INTO contacts (email, name) VALUES (?, ?) ON CONFLICT (email, name) DO NOTHING"},
      {&c->stmtSearch_, "SELECT email, name FROM contacts WHERE email LIKE ? OR name LIKE ?"},
      {&c->stmtSetAlwaysShowImages_,
       "INSERT INTO contacts (email, name, always_show_images) VALUES (?, ?, ?) ON CONFLICT (email, name) DO UPDATE "
       "SET always_show_images = excluded.always_show_images"},
      {&c->stmtGetAlwaysShowImages_, "SELECT always_show_images FROM contacts WHERE email = ? AND name = ?"},
  };
  // A statement that does not prepare fails Make, so a bad query shows when the cache is built
  // rather than on first use.
  for (auto [id, sql] : stmts) {
    auto r = db->Register(sql);
    if (!r) return util::Fail(r.error());
    *id = *r;
  }
  return c;
}

util::Status ContactsCache::Store(const util::Ctx& ctx, const types::Address& addr) {
  // Nearly every address of a page is known already: a look on a reader
  // spares the writer a commit for each. A pair stored in between is
  // absorbed by the conflict clause as before.
  {
    auto l = db_->Read(ctx);
    if (!l) return util::Fail(util::Error::Wrapf(l.error(), "failed to store contact {}", addr.Email));
    // The image-flag lookup serves as an existence check: any row means the pair is stored. A
    // failed query or step here is not returned; the insert below runs anyway.
    auto rows = l->Query(stmtGetAlwaysShowImages_, addr.Email, addr.Name);
    if (rows) {
      auto has = rows->Next();
      if (has && *has) return {};
    }
  }
  auto w = db_->Write(ctx);
  if (!w) return util::Fail(util::Error::Wrapf(w.error(), "failed to store contact {}", addr.Email));
  return StoreOn(*w, addr);
}

util::Status ContactsCache::StoreOn(Lease& w, const types::Address& addr) {
  if (auto r = w.Run(stmtStore_, addr.Email, addr.Name); !r) {
    return util::Fail(util::Error::Wrapf(r.error(), "failed to store contact {}", addr.Email));
  }
  return {};
}

util::Result<std::vector<types::Address>> ContactsCache::Search(const util::Ctx& ctx, std::string_view term) {
  // The term is wrapped as "%term%", so "ann" becomes "%ann%"; its own "%" and "_" stay wildcards
  // since nothing escapes them, and an empty term gives "%%", which matches every contact.
  std::string pattern = "%";
  pattern += term;
  pattern += "%";
  auto l = db_->Read(ctx);
  if (!l) return util::Fail(l.error());
  auto rows = l->Query(stmtSearch_, pattern, pattern);
  if (!rows) return util::Fail(rows.error());
  std::vector<types::Address> out;
  for (;;) {
    auto has = rows->Next();
    if (!has) return util::Fail(has.error());
    if (!*has) break;
    // Column 0 is the email and column 1 the name, in the order the search SELECT lists them.
    out.push_back(types::Address{.Name = std::string(rows->Text(1)), .Email = std::string(rows->Text(0))});
  }
  return out;
}

util::Status ContactsCache::SetAlwaysShowImages(const util::Ctx& ctx, const types::Address& addr, bool show) {
  auto w = db_->Write(ctx);
  // A failed write lease goes into the same wrapped error as a failed statement.
  util::Status r =
      w ? w->Run(stmtSetAlwaysShowImages_, addr.Email, addr.Name, show) : util::Status(util::Fail(w.error()));
  if (!r) return util::Fail(util::Error::Wrapf(r.error(), "failed to set always show images for contact {}", addr.Email));
  return {};
}

util::Result<bool> ContactsCache::GetAlwaysShowImages(const util::Ctx& ctx, const types::Address& addr) {
  auto fail = [&](const util::Error& e) {
    return util::Fail(util::Error::Wrapf(e, "failed to get always show images for contact {}", addr.Email));
  };
  auto l = db_->Read(ctx);
  if (!l) return fail(l.error());
  auto rows = l->Query(stmtGetAlwaysShowImages_, addr.Email, addr.Name);
  if (!rows) return fail(rows.error());
  auto has = rows->Next();
  if (!has) return fail(has.error());
  // No row means the pair is not stored and reads as false; otherwise any non-zero stored value
  // reads as true.
  return *has && rows->Int64(0) != 0;
}

}  // namespace caches
