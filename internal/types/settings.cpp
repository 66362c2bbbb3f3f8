/*
 * Holds the fixed table of special-folder roles, the lookups built on it, and the defaults filled
 * into settings before a save. A role's Field member pointer lets GetFromName read the matching
 * FolderSettings field without a switch.
 */
#include "internal/types/settings.h"

namespace types {

const std::vector<FolderRole>& FolderRoles() {
  using F = FolderSettings;
  // \All is Gmail's "All Mail", which serves as the archive.
  static const std::vector<FolderRole> roles{
      {"inbox", &F::Inbox, {}, {"INBOX", "Inbox", "inbox", "posteingang"}},
      {"flagged", &F::Flagged, {"\\Flagged"}, {"Starred", "Flagged"}},
      {"important", &F::Important, {"\\Important"}, {"Important"}},
      {"sent", &F::Sent, {"\\Sent"}, {"Sent Mail", "Sent", "Sent Items", "Sent items"}},
      {"drafts", &F::Drafts, {"\\Drafts"}, {"Drafts"}},
      {"archive", &F::Archive, {"\\All", "\\Archive"}, {"All Mail", "Archive"}},
      {"trash", &F::Trash, {"\\Trash"}, {"Trash", "Deleted Items", "Deleted Messages", "Deleted"}},
      {"junk", &F::Junk, {"\\Junk"}, {"Junk", "Spam"}},
  };
  return roles;
}

const FolderRole* FindFolderRole(std::string_view alias) {
  for (const FolderRole& r : FolderRoles()) {
    if (r.Alias == alias) return &r;
  }
  return nullptr;
}

FolderName FolderSettings::GetFromName(std::string_view role) const {
  const FolderRole* r = FindFolderRole(role);
  // An unknown alias gives the empty name, the same as a role with no folder set.
  return r ? this->*(r->Field) : FolderName{};
}

void Settings::ApplyDefaults() {
  if (System.BatchSize == 0) System.BatchSize = 25;
  if (System.SyncInterval == 0) System.SyncInterval = 30000;
}

}  // namespace types
