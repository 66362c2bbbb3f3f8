/*
 * Tests the settings model's JSON form against golden text in both directions, decoding onto an
 * existing record, the messages for mistyped values, the save defaults, exact role lookup, that
 * the role table matches the folder fields' keys, and address conversion.
 */
#include "internal/types/settings.h"

#include <set>
#include <string_view>

#include <gtest/gtest.h>

namespace types {
namespace {

// Fills a record so every kind of value appears: an empty secret (omitted) beside a set one
// (kept), an empty but present list, a null column group and both boolean values.
Settings Filled() {
  Settings s;
  AccountSettings a;
  a.Name = "work";
  // Aggregate order follows the struct: Username, Host, Port, Password, OAuthProvider,
  // OAuthRefreshToken, SSL, StartTLS.
  a.IMAPSettings = {"me@example.com", "imap.example.com", 993, "pw", "", "", true, false};
  a.SMTPSettings = {"me@example.com", "smtp.example.com", 587, "", "gmail", "rt-1", false, true};
  a.Settings = {"INBOX.", ".", true, false, true};
  a.Folders.Inbox = "INBOX";
  a.Folders.Sent = "INBOX.Sent";
  a.Contacts = std::vector<Address>{{"Me", "me@example.com"}};
  s.Accounts = std::vector<AccountSettings>{a};
  s.SidebarFolders = std::vector<FolderName>{};
  s.Signatures = std::vector<Signature>{{"short", "-- me", "<p>-- me</p>"}};
  s.System.BatchSize = 25;
  s.System.SyncInterval = 30000;
  s.System.UndoMS = 10000;
  s.System.LoadContactIcons = true;
  s.System.Theme = {"theme-default-dark", "theme-default"};
  s.System.GroupThreadsBySubject = true;
  s.ColumnGroups = std::map<std::string, std::optional<std::vector<FolderName>>>{
      {"", std::vector<FolderName>{"inbox", "sent"}}, {"news", std::nullopt}};
  s.CurrentColumnGroup = "news";
  s.CurrentAccount = "work";
  return s;
}

// Keys appear in the order of each JSONFields list and empty secrets are absent, so the comparison
// is exact down to key order.
constexpr std::string_view kFilledJSON =
    R"({"accounts":[{"name":"work",)"
    R"("imapSettings":{"username":"me@example.com","host":"imap.example.com","port":993,"password":"pw","ssl":true,"startTls":false},)"
    R"("smtpSettings":{"username":"me@example.com","host":"smtp.example.com","port":587,"oauthProvider":"gmail","oauthRefreshToken":"rt-1","ssl":false,"startTls":true},)"
    R"("settings":{"folderPrefix":"INBOX.","folderSeparator":".","saveSentCopies":true,"deleteOnTrash":false,"copyFromInbox":true},)"
    R"("folders":{"inbox":"INBOX","flagged":"","important":"","sent":"INBOX.Sent","drafts":"","archive":"","trash":"","junk":""},)"
    R"("contacts":[{"name":"Me","email":"me@example.com"}]}],)"
    R"("sidebarFolders":[],)"
    R"("signatures":[{"name":"short","text":"-- me","html":"<p>-- me</p>"}],)"
    R"("system":{"batchSize":25,"syncInterval":30000,"undoMS":10000,"loadContactIcons":true,"shareCrashAnalytics":false,)"
    R"("theme":{"dark":"theme-default-dark","light":"theme-default"},"showHelpButton":false,"groupThreadsBySubject":true,)"
    R"("groupSingleSenderThreads":false,"showHiddenAttachments":false},)"
    R"("columnGroups":{"":["inbox","sent"],"news":null},)"
    R"("currentColumnGroup":"news","currentAccount":"work"})";

// A default record: each unset optional writes null and every plain field its zero value, with no
// key left out.
constexpr std::string_view kEmptyJSON =
    R"({"accounts":null,"sidebarFolders":null,"signatures":null,)"
    R"("system":{"batchSize":0,"syncInterval":0,"undoMS":0,"loadContactIcons":false,"shareCrashAnalytics":false,)"
    R"("theme":{"dark":"","light":""},"showHelpButton":false,"groupThreadsBySubject":false,)"
    R"("groupSingleSenderThreads":false,"showHiddenAttachments":false},)"
    R"("columnGroups":null,"currentColumnGroup":"","currentAccount":""})";

TEST(SettingsJSON, GoldenBothWays) {
  struct Case {
    const char* name;
    Settings value;
    std::string_view json;
  } cases[] = {{"filled", Filled(), kFilledJSON}, {"never filled", Settings{}, kEmptyJSON}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToJSONText(c.value), c.json);
    auto back = ParseJSON<Settings>(c.json);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(ToJSONText(*back), c.json);  // null and [] survive the trip
  }
}

TEST(SettingsJSON, DecodesOntoTheBase) {
  Settings base;
  base.System.UndoMS = 10000;
  base.System.LoadContactIcons = true;
  base.System.Theme.Dark = "theme-default-dark";
  base.SidebarFolders = std::vector<FolderName>{"x"};
  base.ColumnGroups = std::map<std::string, std::optional<std::vector<FolderName>>>{{"", std::vector<FolderName>{}}};
  // The text sets one system field and one theme field, nulls a list and a string, adds a column
  // group, and carries an unknown key that must not cause an error.
  auto s = ParseJSON<Settings>(
      R"({"system":{"batchSize":10,"theme":{"light":"l"}},"sidebarFolders":null,"columnGroups":{"a":["inbox"]},)"
      R"("currentAccount":null,"unknown":[1,2]})",
      base);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->System.BatchSize, 10);
  EXPECT_EQ(s->System.UndoMS, 10000);  // missing keys keep the base
  EXPECT_TRUE(s->System.LoadContactIcons);
  EXPECT_EQ(s->System.Theme.Dark, "theme-default-dark");
  EXPECT_EQ(s->System.Theme.Light, "l");
  EXPECT_FALSE(s->SidebarFolders.has_value());  // null clears a list
  ASSERT_TRUE(s->ColumnGroups.has_value());
  EXPECT_EQ(s->ColumnGroups->size(), 2u);  // map keys merge
  // A null for a plain string field is accepted and leaves it empty.
  EXPECT_EQ(s->CurrentAccount, "");
}

// Each message names the field's path from the root, with [] for a list element, the JSON kind
// found and the type wanted; syntax errors begin with "invalid JSON: ".
TEST(SettingsJSON, WrongTypesAreErrorsNamingTheField) {
  struct Case {
    std::string_view json, want;
  } cases[] = {
      {R"({"system":{"batchSize":"25"}})",
       "json: cannot unmarshal string into Settings.system.batchSize of type int64"},
      {R"({"system":{"batchSize":2.5}})", "json: cannot unmarshal number 2.5 into Settings.system.batchSize of type int64"},
      {R"({"accounts":[{"imapSettings":{"port":true}}]})",
       "json: cannot unmarshal bool into Settings.accounts[].imapSettings.port of type int64"},
      {R"({"accounts":{}})", "json: cannot unmarshal object into Settings.accounts of type list"},
      {R"([1])", "json: cannot unmarshal array into Settings of type Settings"},
      {R"({"system":{"batchSize":1)", "invalid JSON: "},
      {R"({"system":{"batchSize":2E2679}})", "invalid JSON: number overflow"},
  };
  for (const auto& c : cases) {
    auto s = ParseJSON<Settings>(c.json);
    ASSERT_FALSE(s.has_value()) << c.json;
    EXPECT_TRUE(s.error().Message().starts_with(c.want)) << s.error().Message();
  }
}

// Only zero counts as unset: 10 and -5 stay while the other field's zero is filled, and UndoMS,
// which has no default, stays 0.
TEST(Settings, ApplyDefaultsFillsOnlyZeroBatchAndSync) {
  Settings s;
  s.System.BatchSize = 10;
  s.ApplyDefaults();
  EXPECT_EQ(s.System.BatchSize, 10);
  EXPECT_EQ(s.System.SyncInterval, 30000);
  EXPECT_EQ(s.System.UndoMS, 0);
  Settings z;
  z.System.SyncInterval = -5;
  z.ApplyDefaults();
  EXPECT_EQ(z.System.BatchSize, 25);
  EXPECT_EQ(z.System.SyncInterval, -5);
}

TEST(FolderSettings, GetFromNameIsExact) {
  // Positional order is the struct's: Inbox, Flagged, Important, Sent, Drafts, Archive, Trash,
  // Junk.
  FolderSettings f{"INBOX", "Starred", "Important", "Sent", "Drafts", "Archive", "Trash", "Spam"};
  EXPECT_EQ(f.GetFromName("inbox"), "INBOX");
  EXPECT_EQ(f.GetFromName("junk"), "Spam");
  EXPECT_EQ(f.GetFromName("flagged"), "Starred");
  // Aliases differing only in case, server folder names and the empty string all miss.
  for (auto other : {"Inbox", "INBOX", "", "spam", "Sent"}) EXPECT_EQ(f.GetFromName(other), "") << other;
}

// Each role names one field, under the key the settings file uses for it,
// and every field has its role.
TEST(FolderSettings, EveryRoleIsTheFieldOfItsJSONKey) {
  std::set<std::string_view> aliases;
  for (const FolderRole& r : FolderRoles()) {
    FolderSettings f;
    // With only this role's field set to "x", exactly the key equal to the alias must hold "x",
    // tying alias, member pointer and JSON key together.
    f.*(r.Field) = "x";
    JSON j = ToJSON(f);
    for (const auto& [key, value] : j.items()) EXPECT_EQ(value == "x", key == r.Alias) << r.Alias << " " << key;
    // FindFolderRole returns the first match, so getting this very entry back means no earlier
    // role shares its alias.
    EXPECT_EQ(FindFolderRole(r.Alias), &r);
    aliases.insert(r.Alias);
  }
  // As many distinct aliases as JSON keys; with the check above, every field has exactly one role.
  EXPECT_EQ(aliases.size(), ToJSON(FolderSettings{}).size());
  EXPECT_EQ(FolderRoles().front().Alias, "inbox");
}

// MailAddresses copies the pairs in order, keeping a comma in the name and an invalid address
// unchanged.
TEST(Address, MailAddressesKeepOrderWithoutChecks) {
  Addresses list{{"A, B", "not an address"}, {"", "c@example.com"}};
  auto out = MailAddresses(list);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (MailboxAddress{"A, B", "not an address"}));
  EXPECT_EQ(out[1], (MailboxAddress{"", "c@example.com"}));
}

}  // namespace
}  // namespace types
