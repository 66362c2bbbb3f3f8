// The settings model: the settings file, the argument and result of the
// settings service, and the data of "SettingsChangedEvent". Plain values
// without locks; whoever shares one copies it or guards it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/types/address.h"
#include "internal/types/json.h"
#include "internal/types/names.h"

namespace types {

// One server connection. The three secrets are left out of the JSON form
// when empty: the settings file never holds them (the credential store does).
struct ConnectionSettings {
  std::string Username{};
  std::string Host{};
  int64_t Port = 0;
  std::string Password{};
  std::string OAuthProvider{};  // "gmail" or "outlook"
  std::string OAuthRefreshToken{};
  bool SSL = false;
  bool StartTLS = false;
};
constexpr auto JSONFields(std::type_identity<ConnectionSettings>) {
  using namespace jsonfield;
  using C = ConnectionSettings;
  return Fields_("ConnectionSettings", F("username", &C::Username), F("host", &C::Host), F("port", &C::Port),
                 OmitEmpty("password", &C::Password), OmitEmpty("oauthProvider", &C::OAuthProvider),
                 OmitEmpty("oauthRefreshToken", &C::OAuthRefreshToken), F("ssl", &C::SSL),
                 F("startTls", &C::StartTLS));
}

// The server folder name of each special folder; empty when the account has none.
struct FolderSettings {
  FolderName Inbox{};
  FolderName Flagged{};
  FolderName Important{};
  FolderName Sent{};
  FolderName Drafts{};
  FolderName Archive{};
  FolderName Trash{};
  FolderName Junk{};

  // The folder of a role alias, compared exactly: "inbox" gives Inbox,
  // "INBOX" or any other text gives the empty name.
  FolderName GetFromName(std::string_view role) const;
};

// A special folder's role: its alias, the member of FolderSettings that
// names its folder, the SPECIAL-USE attributes that mark its mailbox and the
// names servers commonly give it.
struct FolderRole {
  std::string_view Alias;
  FolderName FolderSettings::*Field;
  std::vector<std::string_view> Attributes;
  std::vector<std::string_view> Names;
};
// Every role once: the inbox first, the others in the order discovery fills
// them (the order of the settings' fields).
const std::vector<FolderRole>& FolderRoles();
// The role of an alias, compared exactly; null for any other text.
const FolderRole* FindFolderRole(std::string_view alias);
constexpr auto JSONFields(std::type_identity<FolderSettings>) {
  using namespace jsonfield;
  using C = FolderSettings;
  return Fields_("FolderSettings", F("inbox", &C::Inbox), F("flagged", &C::Flagged),
                 F("important", &C::Important), F("sent", &C::Sent), F("drafts", &C::Drafts),
                 F("archive", &C::Archive), F("trash", &C::Trash), F("junk", &C::Junk));
}

// One configured account.
struct AccountSettings {
  // Per-account behaviour (the "settings" key).
  struct Options {
    std::string FolderPrefix{};     // the server's personal folder prefix
    std::string FolderSeparator{};  // the server's hierarchy separator
    bool SaveSentCopies = false;  // append each sent message to Sent
    bool DeleteOnTrash = false;   // the page deletes instead of moving to the trash
    bool CopyFromInbox = false;   // the page copies instead of moving out of the inbox
  };

  AccountName Name{};
  ConnectionSettings IMAPSettings{};
  ConnectionSettings SMTPSettings{};
  Options Settings{};
  FolderSettings Folders{};
  std::optional<std::vector<Address>> Contacts{};  // the account's own addresses
};
constexpr auto JSONFields(std::type_identity<AccountSettings::Options>) {
  using namespace jsonfield;
  using C = AccountSettings::Options;
  return Fields_("AccountSettings.settings", F("folderPrefix", &C::FolderPrefix),
                 F("folderSeparator", &C::FolderSeparator), F("saveSentCopies", &C::SaveSentCopies),
                 F("deleteOnTrash", &C::DeleteOnTrash), F("copyFromInbox", &C::CopyFromInbox));
}
constexpr auto JSONFields(std::type_identity<AccountSettings>) {
  using namespace jsonfield;
  using C = AccountSettings;
  return Fields_("AccountSettings", F("name", &C::Name), F("imapSettings", &C::IMAPSettings),
                 F("smtpSettings", &C::SMTPSettings), F("settings", &C::Settings), F("folders", &C::Folders),
                 F("contacts", &C::Contacts));
}

// A named signature in text and HTML.
struct Signature {
  std::string Name{};
  std::string Text{};
  std::string HTML{};
};
constexpr auto JSONFields(std::type_identity<Signature>) {
  using namespace jsonfield;
  using C = Signature;
  return Fields_("Signature", F("name", &C::Name), F("text", &C::Text), F("html", &C::HTML));
}

// Program-wide options.
struct SystemSettings {
  // The theme class names for dark and light system appearance.
  struct ThemeNames {
    std::string Dark{};
    std::string Light{};
  };

  int64_t BatchSize = 0;     // messages per page of a column
  int64_t SyncInterval = 0;  // milliseconds between the page's sync passes
  int64_t UndoMS = 0;        // milliseconds an undoable action waits
  bool LoadContactIcons = false;
  bool ShareCrashAnalytics = false;  // stored only; nothing in the back end reads it
  ThemeNames Theme{};
  bool ShowHelpButton = false;
  bool GroupThreadsBySubject = false;
  bool GroupSingleSenderThreads = false;
  bool ShowHiddenAttachments = false;
};
constexpr auto JSONFields(std::type_identity<SystemSettings::ThemeNames>) {
  using namespace jsonfield;
  using C = SystemSettings::ThemeNames;
  return Fields_("SystemSettings.theme", F("dark", &C::Dark), F("light", &C::Light));
}
constexpr auto JSONFields(std::type_identity<SystemSettings>) {
  using namespace jsonfield;
  using C = SystemSettings;
  return Fields_("SystemSettings", F("batchSize", &C::BatchSize), F("syncInterval", &C::SyncInterval),
                 F("undoMS", &C::UndoMS), F("loadContactIcons", &C::LoadContactIcons),
                 F("shareCrashAnalytics", &C::ShareCrashAnalytics), F("theme", &C::Theme),
                 F("showHelpButton", &C::ShowHelpButton), F("groupThreadsBySubject", &C::GroupThreadsBySubject),
                 F("groupSingleSenderThreads", &C::GroupSingleSenderThreads),
                 F("showHiddenAttachments", &C::ShowHiddenAttachments));
}

// The whole settings record.
struct Settings {
  std::optional<std::vector<AccountSettings>> Accounts{};  // in the user's order
  std::optional<std::vector<FolderName>> SidebarFolders{};
  std::optional<std::vector<Signature>> Signatures{};
  SystemSettings System{};
  // Named sets of columns; the key "" is the default group.
  std::optional<std::map<std::string, std::optional<std::vector<FolderName>>>> ColumnGroups{};
  std::string CurrentColumnGroup{};
  std::string CurrentAccount{};

  // Fills what a save needs: BatchSize 0 becomes 25 and SyncInterval 0
  // becomes 30000; everything else, negative numbers included, stays.
  void ApplyDefaults();
};
constexpr auto JSONFields(std::type_identity<Settings>) {
  using namespace jsonfield;
  using C = Settings;
  return Fields_("Settings", F("accounts", &C::Accounts), F("sidebarFolders", &C::SidebarFolders),
                 F("signatures", &C::Signatures), F("system", &C::System), F("columnGroups", &C::ColumnGroups),
                 F("currentColumnGroup", &C::CurrentColumnGroup), F("currentAccount", &C::CurrentAccount));
}

}  // namespace types
