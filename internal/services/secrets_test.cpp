#include "internal/services/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/services/dispatcher.h"
#include "internal/services/testing_test.h"
#include "internal/util/window_fake.h"

namespace services {
namespace {

using types::JSON;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

uint32_t ID(std::string_view name) { return FindBridgeMethod(name)->ID; }

types::Settings OneAccount() {
  types::Settings s;
  types::AccountSettings a;
  a.Name = "work";
  a.IMAPSettings = {.Username = "me", .Host = "imap.example.com", .Port = 993, .Password = "imap-pw"};
  a.SMTPSettings = {.Username = "me", .Host = "smtp.example.com", .Port = 465, .Password = "smtp-pw",
                    .OAuthProvider = "gmail", .OAuthRefreshToken = "refresh-1"};
  s.Accounts = std::vector{a};
  return s;
}

class SecretsTest : public ::testing::Test {
 protected:
  SecretsTest() { svc.BindAll(d); }
  Reply Call(std::string_view name, const JSON& args) { return d.Call(util::Ctx(), ID(name), args); }
  JSON GetSettings() {
    auto r = Call("SettingsService.GetSettings", JSON::array());
    EXPECT_TRUE(r);
    return r ? *r : JSON();
  }

  std::shared_ptr<SecretHandles> secrets = std::make_shared<SecretHandles>();
  Dispatcher d{secrets};
  testing::Services svc;
};

// The page never sees a secret; what it sends back unchanged keeps the
// stored secrets; a secret it types replaces one; a handle it made up is
// refused and changes nothing.
TEST_F(SecretsTest, SettingsRoundTrip) {
  svc.settings.stored = OneAccount();
  JSON out = GetSettings();
  std::string text = out.dump();
  for (const char* secret : {"imap-pw", "smtp-pw", "refresh-1"}) EXPECT_THAT(text, Not(HasSubstr(secret)));
  JSON& imap = out["accounts"][0]["imapSettings"];
  JSON& smtp = out["accounts"][0]["smtpSettings"];
  EXPECT_THAT(imap["password"].get<std::string>(), StartsWith(SecretHandles::kPrefix));
  EXPECT_THAT(smtp["oauthRefreshToken"].get<std::string>(), StartsWith(SecretHandles::kPrefix));
  // The same secret leaves under the same handle: the page's records compare equal.
  EXPECT_EQ(GetSettings(), out);

  svc.settings.stored = {};
  ASSERT_TRUE(Call("SettingsService.PutSettings", JSON::array({out})));
  const auto& back = (*svc.settings.stored.Accounts)[0];
  EXPECT_EQ(back.IMAPSettings.Password, "imap-pw");
  EXPECT_EQ(back.SMTPSettings.Password, "smtp-pw");
  EXPECT_EQ(back.SMTPSettings.OAuthRefreshToken, "refresh-1");

  imap["password"] = "typed-new";
  ASSERT_TRUE(Call("SettingsService.PutSettings", JSON::array({out})));
  EXPECT_EQ((*svc.settings.stored.Accounts)[0].IMAPSettings.Password, "typed-new");
  EXPECT_EQ((*svc.settings.stored.Accounts)[0].SMTPSettings.Password, "smtp-pw");

  std::string forged = std::string(SecretHandles::kPrefix) + std::string(32, '0');
  smtp["password"] = forged;
  auto r = Call("SettingsService.PutSettings", JSON::array({out}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind, kTypeError);
  EXPECT_EQ(r.error().Message, "could not parse argument #0: unknown secret handle");
  EXPECT_EQ((*svc.settings.stored.Accounts)[0].IMAPSettings.Password, "typed-new");
}

// OAuth: the refresh token of a sign-in leaves as a handle and comes back
// as one in the options of the account set-up.
TEST_F(SecretsTest, OAuthRefreshTokenTravelsAsAHandle) {
  auto resp = Call("AccountsService.GetOAuthResponse", JSON::array({"req-1"}));
  ASSERT_TRUE(resp);
  std::string handle = (*resp)["refreshToken"].get<std::string>();
  EXPECT_THAT(handle, StartsWith(SecretHandles::kPrefix));
  EXPECT_THAT((*resp)["accessToken"].get<std::string>(), StartsWith(SecretHandles::kPrefix));

  auto r = Call("AccountsService.AutoconfigureNewAccount",
                JSON::array({"a@example.com", {{"domain", "example.com"}, {"oauthRefreshToken", handle},
                                               {"oauthProvider", "gmail"}}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(svc.accounts.lastOptions.OAuthRefreshToken, "rt-secret");
  // and the account it found leaves with the handle again
  EXPECT_EQ((*r)["imapSettings"]["oauthRefreshToken"], handle);
}

// Free-form data is not a record: a handle in it stays a handle, so it
// cannot carry a stored secret out to the backend server.
TEST_F(SecretsTest, FreeFormDataIsNotRevealed) {
  std::string handle = secrets->Conceal("imap-pw");
  struct Spy {
    std::map<std::string, JSON> got;
    util::Status TrackAnalytics(const util::Ctx&, const std::string&, const std::map<std::string, JSON>& data) {
      got = data;
      return {};
    }
  } spy;
  Dispatcher d2(secrets);
  d2.Bind("AppService.TrackAnalytics", &spy, &Spy::TrackAnalytics);
  ASSERT_TRUE(d2.Call(util::Ctx(), ID("AppService.TrackAnalytics"), JSON::array({"e", {{"password", handle}}})));
  EXPECT_EQ(spy.got["password"], handle);
}

TEST(SecretHandles, EmptyStaysEmptyAndTextIsANewSecret) {
  SecretHandles h;
  EXPECT_EQ(h.Conceal(""), "");
  EXPECT_EQ(h.Reveal("").value(), "");
  EXPECT_EQ(h.Reveal("typed by the user").value(), "typed by the user");
  std::string a = h.Conceal("one"), b = h.Conceal("two");
  EXPECT_NE(a, b);
  EXPECT_EQ(h.Reveal(a).value(), "one");
  // Another process's (or a made-up) handle is not this one's.
  SecretHandles other;
  EXPECT_FALSE(other.Reveal(a));
}

// Events leave through the same boundary: the settings event carries
// handles, and everything else reaches the real shell unchanged.
TEST(ConcealingShell, EventsLeaveWithHandles) {
  util::FakeWindowShell real(true);
  auto secrets = std::make_shared<SecretHandles>();
  ConcealingShell shell(real, secrets);
  shell.EmitEvent("SettingsChangedEvent", types::ToJSON(OneAccount()));
  auto events = real.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "SettingsChangedEvent");
  EXPECT_THAT(events[0].data.dump(), Not(HasSubstr("imap-pw")));
  EXPECT_EQ(secrets->Reveal(events[0].data["accounts"][0]["imapSettings"]["password"]).value(), "imap-pw");

  EXPECT_TRUE(shell.IsDebugMode());
  real.AnswerSaveDialog(std::string("/home/u/Downloads/a.pdf"));
  EXPECT_EQ(shell.SaveFileDialog({.CanCreateDirectories = true, .Filename = "a.pdf"}).value(), "/home/u/Downloads/a.pdf");
  ASSERT_EQ(real.SaveDialogs().size(), 1u);
  EXPECT_EQ(real.SaveDialogs()[0].Filename, "a.pdf");
  int ran = 0;
  ASSERT_TRUE(shell.InvokeSync(util::Ctx(), [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace services
