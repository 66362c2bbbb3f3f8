// Every correspondent seen in fetched mail, keyed by (address, display
// name), for the compose window's address search, with the per-sender
// choice to always show remote images.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/caches/db.h"
#include "internal/types/address.h"
#include "core/ctx.h"
#include "core/error.h"

namespace caches {

class ContactsCache {
 public:
  static util::Result<std::unique_ptr<ContactsCache>> Make(DB* db);

  // Records the pair; a known pair keeps its flag and created_at.
  util::Status Store(const util::Ctx& ctx, const types::Address& addr);
  // Contacts whose address or name contains term. The term is a LIKE
  // pattern as typed: "%" and "_" match anything, ASCII letters match
  // either case.
  util::Result<std::vector<types::Address>> Search(const util::Ctx& ctx, std::string_view term);
  // Creates the contact when it is not stored yet.
  util::Status SetAlwaysShowImages(const util::Ctx& ctx, const types::Address& addr, bool show);
  // False for a pair not stored.
  util::Result<bool> GetAlwaysShowImages(const util::Ctx& ctx, const types::Address& addr);

 private:
  friend class Caches;
  explicit ContactsCache(DB* db) : db_(db) {}
  // Store's insert on the writer w, inside the caller's transaction.
  util::Status StoreOn(Lease& w, const types::Address& addr);

  DB* db_;
  StmtID stmtStore_ = 0, stmtSearch_ = 0, stmtSetAlwaysShowImages_ = 0, stmtGetAlwaysShowImages_ = 0;
};

}  // namespace caches
