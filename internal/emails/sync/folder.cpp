/*
 * Builds a folder and the connection functions it runs its IMAP callbacks through, and turns the
 * UID-keyed body-part maps into JSON objects keyed by decimal UID and back. A connection function
 * hands the callback either one fixed client or a pooled connection (normal or priority) for the
 * named folder.
 */
#include "internal/emails/sync/folder.h"

#include <charconv>

namespace emails {

ConnectionFunc connFunc(imapinterface::IMAPClient& client) {
  // The client is captured by reference, so it must outlive the returned function.
  return [&client](const util::Ctx&, const types::FolderName&, const IMAPClientFunc& cb) { return cb(client); };
}

Folder::Folder(FolderDirectory* directory, IMAPConnectionPool* imap, std::shared_ptr<caches::Caches> caches,
               types::FolderName name, types::FolderName aliasName, types::AccountName accountName,
               std::string failedDecodesDir, HTMLPolicy::ParseLimits bodyLimits)
    : Name(std::move(name)),
      AliasName(std::move(aliasName)),
      AccountName(std::move(accountName)),
      directory_(directory),
      imap_(imap),
      caches_(std::move(caches)),
      failedDecodesDir_(std::move(failedDecodesDir)),
      bodyLimits_(bodyLimits) {}

ConnectionFunc Folder::folderConnection() {
  // Captures this: the folder must outlive the returned function.
  return [this](const util::Ctx& ctx, const types::FolderName& folder, const IMAPClientFunc& cb) {
    return imap_->WithFolderConnection(ctx, folder, cb);
  };
}

ConnectionFunc Folder::folderPriorityConnection() {
  return [this](const util::Ctx& ctx, const types::FolderName& folder, const IMAPClientFunc& cb) {
    return imap_->WithFolderPriorityConnection(ctx, folder, cb);
  };
}

types::JSON FetchPartsRespToJSON(const FetchPartsResp& resp) {
  types::JSON j = types::JSON::object();
  for (const auto& [uid, part] : resp) {
    // A missing part still keeps its UID key, as JSON null.
    if (part) {
      j[std::to_string(uid)] = types::ToJSON(*part);
    } else {
      j[std::to_string(uid)] = nullptr;
    }
  }
  return j;
}

util::Result<FetchPartsMap> FetchPartsMapFromJSON(const types::JSON& j) {
  FetchPartsMap out;
  // Null gives an empty map, not an error.
  if (j.is_null()) return out;
  if (!j.is_object()) return util::Failf("FetchPartsMap: want an object, got {}", types::jsoncodec::KindName(j));
  for (const auto& [key, value] : j.items()) {
    imap::UID uid = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), uid);
    // "12" passes; "12a" fails the end check, "0" fails the zero check, and an out-of-range key
    // fails through ec.
    if (ec != std::errc() || end != key.data() + key.size() || uid == 0) {
      return util::Failf("FetchPartsMap: key {} is not a UID", util::Quote(key));
    }
    types::BodyPart part;
    // The first bad value ends decoding, and nothing decoded is returned.
    if (auto st = types::DecodeJSON(value, part); !st) return util::Fail(st.error());
    out[uid] = std::move(part);
  }
  return out;
}

}  // namespace emails
