#include "internal/types/settings.h"

namespace types {

FolderName FolderSettings::GetFromName(std::string_view role) const {
  if (role == "inbox") return Inbox;
  if (role == "flagged") return Flagged;
  if (role == "important") return Important;
  if (role == "sent") return Sent;
  if (role == "drafts") return Drafts;
  if (role == "archive") return Archive;
  if (role == "trash") return Trash;
  if (role == "junk") return Junk;
  return {};
}

void Settings::ApplyDefaults() {
  if (System.BatchSize == 0) System.BatchSize = 25;
  if (System.SyncInterval == 0) System.SyncInterval = 30000;
}

}  // namespace types
