// The accounts service: account objects by name and their reset on every
// save (also while mail calls run), the account test, autoconfiguration's
// settings, and the OAuth sign-in's start.
#include "internal/services/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/services/mailfixture_test.h"
#include "internal/types/errors.h"

namespace services::testing {
namespace {

using ::testing::HasSubstr;

class AccountsTest : public MailFixture {};

oauth::oauthService Provider() {
  oauth::oauthService p;
  p.authEndpoint = "https://accounts.example.com/auth";
  p.tokenEndpoint = "https://accounts.example.com/token";
  p.scope = "mail";
  p.clientID = std::string("client");
  return p;
}

TEST_F(AccountsTest, AccountByExactNameMadeOnceAndDroppedOnSave) {
  Save({Account("Work"), Account("Home")});
  auto a = accounts->GetOrCreateAccount(ctx, "Work");
  ASSERT_TRUE(a && *a);
  auto again = accounts->GetOrCreateAccount(ctx, "Work");
  EXPECT_EQ(a->get(), again->get());
  EXPECT_EQ((*a)->AccountSettings.IMAPSettings.Password, "pw") << "secrets come from the credential store";

  for (auto name : {"work", "Nobody", ""}) {
    auto none = accounts->GetOrCreateAccount(ctx, name);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr) << name;
  }

  // A connection that is open when the save comes is closed by it.
  ASSERT_TRUE((*a)->FetchFolderNames(ctx));
  const size_t closedBefore = server->Count("Close");
  Save({Account("Work", "new@example.com")});
  EXPECT_GT(server->Count("Close"), closedBefore);
  auto fresh = accounts->GetOrCreateAccount(ctx, "Work");
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_NE(fresh->get(), a->get());
  EXPECT_EQ((*fresh)->AccountSettings.IMAPSettings.Username, "new@example.com");
  EXPECT_EQ(*accounts->GetOrCreateAccount(ctx, "Home"), nullptr) << "removed by the save";
}

// Look-ups and mail calls run on many threads while saves change the
// account: once a save has returned, every look-up sees its settings, and
// no object made from older settings stays behind.
TEST_F(AccountsTest, SavesWhileMailCallsRunNeverLeaveAStaleAccount) {
  server->AddMessage("INBOX", Msg("m1@x"));
  Save({Account("Work", "v0@example.com")});
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      while (!stop) {
        if (t % 2 == 0) {
          (void)emails->GetAccountFolderEmails(ctx, "Work", "INBOX", {.Reset = true, .BatchSize = 10});
        } else {
          (void)accounts->GetOrCreateAccount(ctx, "Work");
        }
      }
    });
  }
  for (int i = 1; i <= 40; ++i) {
    const std::string user = "v" + std::to_string(i) + "@example.com";
    Save({Account("Work", user)});
    auto a = accounts->GetOrCreateAccount(ctx, "Work");
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->AccountSettings.IMAPSettings.Username, user) << "save " << i;
  }
  stop = true;
  for (auto& r : readers) r.join();
}

TEST_F(AccountsTest, TestAccountSettingsCompletesFoldersAndClosesItsConnections) {
  server->SetNamespace("", U'/');
  types::AccountSettings given = Account("New");
  given.Folders = {};
  auto got = accounts->TestAccountSettings(ctx, given);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Folders.Inbox, "INBOX");
  EXPECT_EQ(got->Folders.Sent, "Sent");
  EXPECT_EQ(got->Folders.Trash, "Trash");
  EXPECT_EQ(logs.Count({R"("component":"accounts")", R"("message":"Configured account folders")", R"("folders":{)"}),
            1);
  EXPECT_GE(server->Count("Close"), 1u) << "the test account's connections are closed";
  EXPECT_EQ(*accounts->GetOrCreateAccount(ctx, "New"), nullptr) << "never entered the map";
}

TEST_F(AccountsTest, FailedTestsReportTheSettingsAsGiven) {
  types::AccountSettings given = Account("New");
  given.Folders = {};

  server->Inject({.op = "List", .err = util::Error("server is tired")});
  auto imap = accounts->TestAccountSettings(ctx, given);
  ASSERT_FALSE(imap);
  EXPECT_THAT(imap.error().Message(), HasSubstr("failed to check IMAP connection: "));
  auto rec = imap.error().As<types::AccountSettingsError>();
  ASSERT_TRUE(rec);
  EXPECT_EQ(types::ToJSON(rec->Settings), types::ToJSON(given));
  server->ClearFaults();

  smtpFails = true;
  auto smtp = accounts->TestAccountSettings(ctx, given);
  ASSERT_FALSE(smtp);
  EXPECT_THAT(smtp.error().Message(), HasSubstr("failed to check SMTP connection: "));
  ASSERT_TRUE(smtp.error().As<types::AccountSettingsError>());
  EXPECT_EQ(types::ToJSON(smtp.error().As<types::AccountSettingsError>()->Settings), types::ToJSON(given));
}

TEST_F(AccountsTest, OAuthSignInOpensTheProvidersPage) {
  auto unknown = accounts->StartOAuthRequest(ctx, "nosuch");
  EXPECT_FALSE(unknown);
  EXPECT_TRUE(opened.empty());

  browserFails = true;
  oauth::OAuth withProvider(oauth::Options{
      .Services = {{"gmail", Provider()}}});
  AccountsServiceOptions o;
  o.OAuth = &withProvider;
  o.OpenInBrowser = [this](std::string_view url) -> util::Status {
    opened.emplace_back(url);
    if (browserFails) return util::Failf("no browser");
    return {};
  };
  AccountsService svc(logs.Logger(), *settings, cache, std::move(o));
  auto failed = svc.StartOAuthRequest(ctx, "gmail");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no browser");

  browserFails = false;
  auto id = svc.StartOAuthRequest(ctx, "gmail");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_FALSE(id->empty());
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_THAT(opened[1], ::testing::StartsWith("https://accounts.example.com/auth?"));
  auto pending = svc.GetOAuthResponse(ctx, *id);
  ASSERT_TRUE(pending) << pending.error().Message();
  EXPECT_TRUE(pending->is_null());
  EXPECT_FALSE(svc.GetOAuthResponse(ctx, "another"));
}

}  // namespace
}  // namespace services::testing
