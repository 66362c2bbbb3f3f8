#include "internal/emails/oauth/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/emails/oauth/oauth_testutil.h"
#include "testing/peer/testenv.h"
#include "testing/support/logcapture.h"

namespace oauth {
namespace {

using namespace testutil;
using ::testing::HasSubstr;

// OAuth logins against the test Dovecot, whose passwd-file checks a bearer
// token as the user's password: the mock provider hands out the password as
// the good access token.
class LoginTest : public ::testing::Test {
 protected:
  LoginTest()
      : env_(testpeer::TestEnv::Load("dovecot")),
        o_(Options{.Services = MockServices(mock_)}),
        password_(env_.Get("DOVECOT_PASSWORD")) {}

  types::ConnectionSettings Settings(const std::string& provider) const {
    return {.Username = env_.Get("DOVECOT_USER"), .Host = "127.0.0.1", .Port = env_.Port("DOVECOT_IMAP_PORT"),
            .OAuthProvider = provider, .OAuthRefreshToken = "refresh-" + provider};
  }

  // Dials the plain listener and records every client made.
  util::Result<std::shared_ptr<imapclient::Client>> Dial(const util::Ctx& ctx) {
    auto c = imapclient::DialInsecure(ctx, "127.0.0.1:" + env_.Get("DOVECOT_IMAP_PORT"));
    if (c) dialled_.push_back(*c);
    return c;
  }
  IMAPRedialFunc Redial() {
    return [this](const util::Ctx& ctx) { return Dial(ctx); };
  }
  void Token(const std::string& access) { mock_.QueueRefresh({200, {{"access_token", access}}}); }

  testpeer::TestEnv env_;
  MockProvider mock_;
  OAuth o_;
  std::string password_;
  std::vector<std::shared_ptr<imapclient::Client>> dialled_;
  testsupport::LogCapture logs_;
};

// Each provider's mechanism (OAUTHBEARER for gmail, XOAUTH2 for outlook)
// signs in; the token is cached, so a second login asks for no refresh.
TEST_F(LoginTest, SignsInWithProviderMechanism) {
  for (std::string provider : {"gmail", "outlook"}) {
    SCOPED_TRACE(provider);
    Token(password_);
    for (int i = 0; i < 2; ++i) {
      auto c = Dial(util::Ctx());
      ASSERT_TRUE(c) << c.error().Message();
      auto st = DoOAuthLogin(util::Ctx(), o_, **c, Settings(provider));
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ((*c)->State(), imap::ConnState::Authenticated);
      EXPECT_TRUE((*c)->Noop()->Wait(util::Ctx()));
      (void)(*c)->Close();
    }
  }
  EXPECT_EQ(mock_.Calls("refresh_token").size(), 2u);
  auto mech = Mechanism(*o_.Service("outlook"), Settings("outlook"), "t")->Start();
  EXPECT_EQ(mech->Mechanism, "XOAUTH2");
  mech = Mechanism(*o_.Service("gmail"), Settings("gmail"), "t")->Start();
  EXPECT_EQ(mech->Mechanism, "OAUTHBEARER");
}

// A refused token is cleared, the connection dialled again with a fresh
// token, and the second attempt succeeds.
TEST_F(LoginTest, RefusedTokenRefreshedAndRetried) {
  for (std::string provider : {"gmail", "outlook"}) {
    SCOPED_TRACE(provider);
    dialled_.clear();
    logs_.Clear();
    Token("stale-token");
    Token(password_);
    auto first = Dial(util::Ctx());
    ASSERT_TRUE(first);
    auto c = DoOAuthLoginWithRedial(logs_.Ctx(), o_, *first, Settings(provider), Redial());
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_EQ(dialled_.size(), 2u);
    EXPECT_EQ(*c, dialled_[1]);
    EXPECT_EQ((*c)->State(), imap::ConnState::Authenticated);
    EXPECT_TRUE((*c)->Noop()->Wait(util::Ctx()));
    // The refused connection was closed, not left open.
    EXPECT_FALSE(dialled_[0]->Noop()->Wait(util::Ctx()));
    EXPECT_EQ(logs_.Count({"\"level\":\"warn\"", "OAuth login failed, recreating client", "authentication error"}),
              1);
    EXPECT_EQ(logs_.Count({"Connected"}), 1);
    (void)(*c)->Close();
  }
  EXPECT_EQ(mock_.Calls("refresh_token").size(), 4u);
}

// Two refusals give the "(twice)" error and leave no connection open; so do
// a failed redial and a provider that gives no token.
TEST_F(LoginTest, FailsAfterSecondAttempt) {
  Token("stale-1");
  Token("stale-2");
  auto first = Dial(util::Ctx());
  ASSERT_TRUE(first);
  auto c = DoOAuthLoginWithRedial(util::Ctx(), o_, *first, Settings("outlook"), Redial());
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), ::testing::StartsWith("failed imap oauth login (twice): XOAUTH2 authentication error"));
  ASSERT_EQ(dialled_.size(), 2u);
  for (auto& d : dialled_) EXPECT_FALSE(d->Noop()->Wait(util::Ctx()));
  // The refused token is not cached: the next login refreshes again.
  EXPECT_EQ(mock_.Calls("refresh_token").size(), 2u);

  Token("stale-3");
  first = Dial(util::Ctx());
  ASSERT_TRUE(first);
  c = DoOAuthLoginWithRedial(util::Ctx(), o_, *first, Settings("gmail"), [](const util::Ctx&) {
    return util::Result<std::shared_ptr<imapclient::Client>>(util::Fail(util::Error("connect: connection refused")));
  });
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "failed imap redial: connect: connection refused");
  EXPECT_FALSE((*first)->Noop()->Wait(util::Ctx()));

  mock_.QueueRefresh({400, {{"error", "invalid_grant"}}});
  mock_.QueueRefresh({400, {{"error", "invalid_grant"}}});
  dialled_.clear();
  first = Dial(util::Ctx());
  ASSERT_TRUE(first);
  c = DoOAuthLoginWithRedial(util::Ctx(), o_, *first, Settings("gmail"), Redial());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "failed imap oauth login (twice): failed to get access token: invalid status code: 400");
  for (auto& d : dialled_) EXPECT_FALSE(d->Noop()->Wait(util::Ctx()));
}

}  // namespace
}  // namespace oauth
