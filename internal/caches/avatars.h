// Per address, the avatar image found on the network, or the finding that
// there is none, so the network is asked once per address.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/caches/db.h"
#include "core/ctx.h"
#include "core/error.h"

namespace caches {

struct CachedAvatar {
  bool Found = false;               // the address has a row
  std::optional<std::string> Data;  // none: no avatar exists
  std::string ContentType;
};

class AvatarCache {
 public:
  static util::Result<std::unique_ptr<AvatarCache>> Make(DB* db);

  // Writes or replaces the address's row; no data records "no avatar".
  util::Status Store(const util::Ctx& ctx, std::string_view email, std::optional<std::string_view> data,
                     std::string_view contentType);
  util::Result<CachedAvatar> Get(const util::Ctx& ctx, std::string_view email);
  util::Status Delete(const util::Ctx& ctx, std::string_view email);

 private:
  explicit AvatarCache(DB* db) : db_(db) {}

  DB* db_;
  StmtID stmtStore_ = 0, stmtDelete_ = 0, stmtGet_ = 0;
};

}  // namespace caches
