// The accounts service: account objects by name and their reset on every
// save (also while mail calls run), the account test, autoconfiguration's
// settings, the OAuth sign-in's start, and its accounts' OAuth logins
// against the private Dovecot and SMTP server.
#include "internal/services/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "internal/emails/oauth/oauth_testutil.h"
#include "internal/services/mailfixture_test.h"
#include "internal/types/errors.h"
#include "testing/peer/certs.h"
#include "testing/peer/testenv.h"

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

// A start dials each account's two first connections before the page asks;
// the first page and its display fetches then dial nothing more.
TEST_F(AccountsTest, DialEarlyLogsInEveryAccountBeforeThePageAsks) {
  Save({Account("Work", "work@example.com"), Account("Home", "home@example.com")});
  accounts->DialEarly(ctx);
  {
    std::lock_guard l(dialMu);
    EXPECT_THAT(dialled, ::testing::UnorderedElementsAre("work@example.com", "work@example.com", "home@example.com",
                                                         "home@example.com"));
  }
  auto page = emails->GetAccountFolderEmails(ctx, "Work", "INBOX", {.Reset = true, .BatchSize = 10});
  ASSERT_TRUE(page) << page.error().Message();
  std::lock_guard l(dialMu);
  EXPECT_EQ(dialled.size(), 4u);
}

// Saves that leave an account's settings as they were (a column added, its
// secrets left empty as the page may send them) keep its object, its
// connections and its folders' state; any change to it replaces it.
TEST_F(AccountsTest, SaveKeepsAnUnchangedAccount) {
  Save({Account("Work"), Account("Home")});
  auto work = accounts->GetOrCreateAccount(ctx, "Work");
  auto home = accounts->GetOrCreateAccount(ctx, "Home");
  ASSERT_TRUE(work && *work && home && *home);
  ASSERT_TRUE((*work)->FetchFolderNames(ctx));
  const size_t closedBefore = server->Count("Close");

  types::Settings s = DefaultSettings();
  types::AccountSettings noSecrets = Account("Work");
  noSecrets.IMAPSettings.Password.clear();
  noSecrets.SMTPSettings.Password.clear();
  types::AccountSettings homeFolders = Account("Home");
  homeFolders.Folders.Archive = "Old";
  s.Accounts = {noSecrets, homeFolders};
  s.ColumnGroups.emplace();
  (*s.ColumnGroups)[""] = std::vector<types::FolderName>{"INBOX", "Sent"};
  ASSERT_TRUE(settings->PutSettings(ctx, s));

  EXPECT_EQ(accounts->GetOrCreateAccount(ctx, "Work")->get(), work->get());
  EXPECT_EQ(server->Count("Close"), closedBefore) << "no connection of the kept account is closed";
  auto newHome = accounts->GetOrCreateAccount(ctx, "Home");
  ASSERT_TRUE(newHome && *newHome);
  EXPECT_NE(newHome->get(), home->get());
  EXPECT_EQ((*newHome)->AccountSettings.Folders.Archive, "Old");

  types::AccountSettings newPassword = Account("Work");
  newPassword.IMAPSettings.Password = "changed";
  Save({newPassword});
  EXPECT_NE(accounts->GetOrCreateAccount(ctx, "Work")->get(), work->get());
}

// An account whose password the server refused dials no more; any save
// makes it anew, so the same password typed again (a server may refuse one
// only for a while) is tried again rather than refused until a restart.
TEST_F(AccountsTest, ASaveTriesARefusedAccountAgain) {
  Save({Account("Work")});
  smtpRefusesPassword = true;
  auto work = accounts->GetOrCreateAccount(ctx, "Work");
  ASSERT_TRUE(work && *work);
  ASSERT_FALSE((*work)->TestSMTPConnection(ctx));
  EXPECT_TRUE((*work)->CredentialsRefused());

  smtpRefusesPassword = false;
  Save({Account("Work")});
  auto again = accounts->GetOrCreateAccount(ctx, "Work");
  ASSERT_TRUE(again && *again);
  EXPECT_NE(again->get(), work->get());
  EXPECT_TRUE((*again)->TestSMTPConnection(ctx));
}

// The provider replaces a refresh token: the stored entry that held it gets
// the new one as the token flow receives it, the other entries stay.
TEST_F(AccountsTest, RotatedRefreshTokenIsSavedToTheCredentialStore) {
  oauth::testutil::MockProvider mock;
  oauth::OAuth own(oauth::Options{.Services = oauth::testutil::MockServices(mock)});
  AccountsServiceOptions o;
  o.OAuth = &own;
  auto svc = NewAccountsService(logs.Logger(), *settings, cache, std::move(o));
  auto a = Account("Work");
  for (auto* c : {&a.IMAPSettings, &a.SMTPSettings}) {
    c->Password.clear();
    c->OAuthProvider = "outlook";
  }
  a.IMAPSettings.OAuthRefreshToken = "rt-1";
  a.SMTPSettings.OAuthRefreshToken = "rt-smtp-1";
  auto other = Account("Home");  // a password account
  Save({a, other});

  mock.QueueRefresh({200, {{"access_token", "a"}, {"refresh_token", "rt-2"}}});
  ASSERT_TRUE(own.GetOAuthAccessToken(ctx, "outlook", "rt-1"));
  mock.QueueRefresh({200, {{"access_token", "b"}, {"refresh_token", "rt-smtp-2"}}});
  ASSERT_TRUE(own.GetOAuthAccessToken(ctx, "outlook", "rt-smtp-1"));

  auto got = settings->GetSettings(ctx);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Accounts->size(), 2u);
  EXPECT_EQ((*got->Accounts)[0].IMAPSettings.OAuthRefreshToken, "rt-2");
  EXPECT_EQ((*got->Accounts)[0].SMTPSettings.OAuthRefreshToken, "rt-smtp-2");
  EXPECT_EQ((*got->Accounts)[1].IMAPSettings.OAuthRefreshToken, "");
  EXPECT_EQ((*got->Accounts)[1].IMAPSettings.Password, "pw");
}

// The accounts the service makes, live and in the form's test, sign in
// through the service's own OAuth state with the real dialling: Dovecot and
// the SMTP server take the user's password as the bearer token.
TEST_F(AccountsTest, AccountsSignInThroughTheServicesOwnOAuth) {
  auto dovecot = testpeer::TestEnv::Load("dovecot");
  auto smtp = testpeer::TestEnv::Load("smtp");
  oauth::testutil::MockProvider mock;
  oauth::OAuth own(oauth::Options{.Services = oauth::testutil::MockServices(mock)});
  AccountsServiceOptions o;
  o.Account.Switches = {};
  o.OAuth = &own;
  AccountsService svc(logs.Logger(), *settings, cache, std::move(o));

  types::AccountSettings a = Account("Work", "user8");
  a.IMAPSettings = {.Username = "user8", .Host = "127.0.0.1", .Port = dovecot.Port("DOVECOT_IMAP_PORT"),
                    .OAuthProvider = "gmail", .OAuthRefreshToken = "rt-imap"};
  a.SMTPSettings = {.Username = smtp.Get("SMTP_USER"), .Host = "127.0.0.1", .Port = smtp.Port("SMTP_PORT"),
                    .OAuthProvider = "outlook", .OAuthRefreshToken = "rt-smtp"};
  Save({a});
  auto live = svc.GetOrCreateAccount(ctx, "Work");
  ASSERT_TRUE(live && *live);
  mock.QueueRefresh({200, {{"access_token", dovecot.Get("DOVECOT_PASSWORD")}}});
  auto names = (*live)->FetchFolderNames(ctx);
  ASSERT_TRUE(names) << names.error().Message();
  mock.QueueRefresh({200, {{"access_token", smtp.Get("SMTP_PASSWORD")}}});
  auto st = (*live)->TestSMTPConnection(ctx);
  ASSERT_TRUE(st) << st.error().Message();
  (*live)->CloseConnections(ctx);

  // The form's test account draws the same cached tokens.
  auto tested = svc.TestAccountSettings(ctx, a);
  ASSERT_TRUE(tested) << tested.error().Message();
  std::vector<std::string> asked;
  for (const auto& c : mock.Calls("refresh_token")) asked.push_back(c.fields.at("refresh_token"));
  EXPECT_THAT(asked, ::testing::ElementsAre("rt-imap", "rt-smtp"));
}

// A save that lands between a look-up's settings read and its lock: the
// look-up must not file an object made from the settings before the save.
TEST_F(AccountsTest, SaveDuringALookUpTakesEffect) {
  Save({Account("Work", "old@example.com")});
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, go = false, armed = true;
  AccountsServiceOptions o;
  o.Account.IMAPDial = [this](const util::Ctx&, const types::ConnectionSettings&)
      -> util::Result<std::shared_ptr<imapinterface::IMAPClient>> {
    return std::shared_ptr<imapinterface::IMAPClient>(server->NewClient());
  };
  o.OAuth = &oauth;
  o.AfterSettingsRead = [&] {
    std::unique_lock l(mu);
    if (!armed) return;
    armed = false;
    reached = true;
    cv.notify_all();
    cv.wait(l, [&] { return go; });
  };
  auto svc = NewAccountsService(logs.Logger(), *settings, cache, std::move(o));

  std::shared_ptr<emails::Account> seen;
  std::thread lookup([&] {
    auto a = svc->GetOrCreateAccount(ctx, "Work");
    if (a) seen = *a;
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return reached; });
  }
  Save({Account("Work", "new@example.com")});
  {
    std::lock_guard l(mu);
    go = true;
  }
  cv.notify_all();
  lookup.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->AccountSettings.IMAPSettings.Username, "new@example.com");
  auto now = svc->GetOrCreateAccount(ctx, "Work");
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*now)->AccountSettings.IMAPSettings.Username, "new@example.com");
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

  // The form is where the password is typed: no other place is named.
  smtpFails = false;
  smtpRefusesPassword = true;
  auto refused = accounts->TestAccountSettings(ctx, given);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "failed to check SMTP connection: the server refused the password for account \"New\": failed smtp "
            "login: 535 invalid credentials");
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

// Autoconfiguration against a provider database on 127.0.0.1 (an HTTPS
// server of the test's own CA standing for "ispdb.test").
class AutoconfigureTest : public MailFixture {
 protected:
  void SetUp() override {
    testpeer::TestCA ca;
    auto kp = ca.Issue({"ispdb.test"});
    std::ofstream(certs.File("ca.pem")) << ca.CertPEM();
    std::ofstream(certs.File("cert.pem")) << kp.cert_pem;
    std::ofstream(certs.File("key.pem")) << kp.key_pem;
    https = std::make_unique<httplib::SSLServer>(certs.File("cert.pem").c_str(), certs.File("key.pem").c_str());
    https->Get("/example.com/v1.1/config.xml", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(
          R"(<?xml version="1.0"?><clientConfig version="1.1"><emailProvider id="x">)"
          R"(<incomingServer type="imap"><hostname>imap.example.com</hostname><port>993</port><socketType>SSL</socketType></incomingServer>)"
          R"(<outgoingServer type="smtp"><hostname>smtp.example.com</hostname><port>587</port><socketType>STARTTLS</socketType></outgoingServer>)"
          R"(</emailProvider></clientConfig>)",
          "text/xml");
    });
    port = https->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { https->listen_after_bind(); });
    while (!https->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    MailFixture::SetUp();
    AccountsServiceOptions& o = opts;
    o.Account.IMAPDial = [this](const util::Ctx&, const types::ConnectionSettings& conf)
        -> util::Result<std::shared_ptr<imapinterface::IMAPClient>> {
      std::lock_guard l(dialMu);
      tested.push_back(conf);
      return std::shared_ptr<imapinterface::IMAPClient>(server->NewClient());
    };
    o.Account.SMTPDial = [](const util::Ctx&, const types::ConnectionSettings&)
        -> util::Result<std::shared_ptr<smtpinterface::SMTPClient>> {
      return std::shared_ptr<smtpinterface::SMTPClient>(smtpinterface::NewFakeSMTPClient());
    };
    o.Account.Switches = {};
    o.OAuth = &oauth;
    o.Autoconfig.ProviderDatabaseURL = "https://ispdb.test";
    o.Autoconfig.HTTP.CAFile = certs.File("ca.pem");
    o.Autoconfig.HTTP.ConnectTo = {"::127.0.0.1:" + std::to_string(port)};
    svc = std::make_unique<AccountsService>(logs.Logger(), *settings, cache, o);
  }
  void TearDown() override {
    https->stop();
    if (thread.joinable()) thread.join();
  }

  testsupport::TempDir certs;
  std::unique_ptr<httplib::SSLServer> https;
  std::thread thread;
  int port = 0;
  std::vector<types::ConnectionSettings> tested;
  AccountsServiceOptions opts;
  std::unique_ptr<AccountsService> svc;
};

TEST_F(AutoconfigureTest, FillsTheFormsSecretsOnBothServersAndTests) {
  // The domain is what follows the last "@".
  auto got = svc->AutoconfigureNewAccount(ctx, "odd@name@example.com",
                                          {.Password = "pw", .OAuthProvider = "gmail", .OAuthRefreshToken = "rt"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->IMAPSettings.Host, "imap.example.com");
  EXPECT_EQ(got->SMTPSettings.Port, 587);
  for (const auto* c : {&got->IMAPSettings, &got->SMTPSettings}) {
    EXPECT_EQ(c->Username, "odd@name@example.com");
    EXPECT_EQ(c->Password, "pw");
    EXPECT_EQ(c->OAuthProvider, "gmail");
    EXPECT_EQ(c->OAuthRefreshToken, "rt");
  }
  EXPECT_EQ(got->Folders.Inbox, "INBOX") << "tested and completed";
  ASSERT_FALSE(tested.empty());
  EXPECT_EQ(tested[0].Password, "pw");
  EXPECT_EQ(logs.Count({R"("message":"Autoconfigured settings, testing login...")",
                        R"("username":"odd@name@example.com")"}),
            1);
  EXPECT_EQ(logs.Count({R"("message":"Autoconfigured settings, testing login...")", "pw"}), 0)
      << "no secret in the log";

  // A refresh token without a provider is ignored.
  auto plain = svc->AutoconfigureNewAccount(ctx, "me@example.com", {.OAuthRefreshToken = "rt"});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->IMAPSettings.OAuthRefreshToken, "");

  // The domain option wins over the address; a domain with no document
  // and no MX is an AccountSettingsError with the defaults found.
  auto none = svc->AutoconfigureNewAccount(ctx, "me@example.com", {.Domain = "bad domain"});
  ASSERT_FALSE(none);
  ASSERT_TRUE(none.error().As<types::AccountSettingsError>()) << none.error().Message();
}

// The domains are those of the settings service's public-suffix list: under
// one where example.com is a suffix, the provider database is not asked.
TEST_F(AutoconfigureTest, DomainsComeFromTheSettingsServicesList) {
  testsupport::TempDir dir;
  std::ofstream(dir.File("list.dat")) << "// ===BEGIN ICANN DOMAINS===\ncom\nexample.com\n// ===END ICANN DOMAINS===\n";
  auto list = emails::PublicSuffixList::Load(dir.File("list.dat"));
  ASSERT_TRUE(list) << list.error().Message();
  settings->PublicSuffixes = *list;
  struct NoMX : emails::MXResolver {
    util::Result<std::vector<emails::MXRecord>> LookupMX(const util::Ctx&, const std::string&) override {
      return util::Fail(util::Error("no MX"));
    }
  };
  AccountsServiceOptions o = opts;
  o.Autoconfig.Resolver = std::make_shared<NoMX>();
  AccountsService own(logs.Logger(), *settings, cache, std::move(o));
  auto got = own.AutoconfigureNewAccount(ctx, "me@example.com", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(logs.Count({"Failed to find the registrable domain of example.com"}), 1);
}

}  // namespace
}  // namespace services::testing
