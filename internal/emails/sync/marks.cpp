/*
 * Applies server-confirmed flags to cached header records: setFlag adds or removes one flag and
 * says whether the list changed, and Folder::noteMark runs it under the folder lock over the
 * cached records of a UID list, rewriting only the records that changed.
 */
#include "internal/emails/sync/marks.h"

#include <algorithm>
#include <string>

#include "internal/emails/sync/folder.h"

namespace emails {

bool hasFlag(const std::vector<imap::Flag>& flags, std::string_view flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

bool setFlag(std::optional<std::vector<imap::Flag>>& flags, std::string_view flag, bool on) {
  // An absent list counts as empty, so clearing a flag on it returns false and never allocates a
  // list.
  if (on == (flags && hasFlag(*flags, flag))) return false;
  if (on) {
    if (!flags) flags.emplace();
    flags->push_back(std::string(flag));
  } else {
    std::erase(*flags, flag);
  }
  return true;
}

void Folder::noteMark(const util::Ctx& ctx, const uids& list, std::string_view flag, bool on) {
  if (list.empty()) return;
  std::lock_guard lock(lock_);
  std::vector<std::optional<types::Email>> records;
  if (auto st = caches_->FolderEmailCache->GetMany(ctx, AccountName, Name, list, records); !st) {
    ctx.Log().Error().Err(st.error()).Str("flag", flag).Msg("Failed to read cached emails for a confirmed flag");
    return;
  }
  for (auto& record : records) {
    if (!record || !setFlag(record->Flags, flag, on)) continue;
    if (auto st = caches_->FolderEmailCache->Replace(ctx, *record); !st) {
      ctx.Log().Error().Err(st.error()).Uint("uid", record->UID).Str("flag", flag).Msg("Failed to store a confirmed flag");
    }
  }
}

}  // namespace emails
