/*
 * Runs the OAuth sign-in, token cache and XOAUTH2 client against the MockProvider on 127.0.0.1. A
 * sign-in starts with GetOAuthRequestURL. Browse then follows the mock's 302 to the response
 * server at ResponseServerAddr, which exchanges the code and answers the page. GetOAuthResponse
 * hands the result out. Refresh behaviour is checked by counting the mock's token calls by grant
 * type and the lines captured by LogCapture. Any test that changes the mock's sign-in fields does
 * so under mock_.mu_, because the mock's handlers read them on its server thread.
 */
#include "internal/emails/oauth/oauth.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/emails/oauth/oauth_testutil.h"
#include "testing/support/logcapture.h"

namespace oauth {
namespace {

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::Not;

// A util::Error that converts to true carries a failure; anything else is shown as "ok", so EXPECT
// messages stay readable on success.
std::string Msg(const util::Error& e) { return e ? e.Message() : "ok"; }

class OAuthTest : public ::testing::Test {
 protected:
  // The level is raised to Trace so that trace lines also reach logs_, which SecretsNeverLogged
  // then scans.
  OAuthTest() : o_(Options{.Services = MockServices(mock_), .Log = logs_.Logger()}) {
    util::SetGlobalLevel(util::Level::Trace);
  }
  // Puts the global level back so later tests do not inherit Trace.
  ~OAuthTest() override { util::SetGlobalLevel(util::Level::Debug); }

  // Starts a sign-in and checks the parts of its URL that every provider shares.
  OAuthRequestURL Start(const std::string& provider) {
    auto u = o_.GetOAuthRequestURL(logs_.Ctx(), provider);
    EXPECT_TRUE(u) << Msg(u.error());
    // On failure an empty request is returned, so the caller's later assertions fail instead of
    // reading an error as a value.
    return u ? *u : OAuthRequestURL{};
  }
  // ResponseServerAddr is called through a const_cast only because Redirect is const; the result
  // is the redirect_uri every sign-in must send.
  std::string Redirect() const { return "http://" + const_cast<OAuth&>(o_).ResponseServerAddr(); }
  std::optional<OAuthResponse> Collect(const std::string& id) {
    auto r = o_.GetOAuthResponse(util::Ctx(), id);
    EXPECT_TRUE(r) << Msg(r.error());
    // nullopt comes back both for a pending sign-in and, with an EXPECT failure, for an error; the
    // failure is what tells the two apart.
    return r ? *r : std::nullopt;
  }

  // mock_ and logs_ are declared before o_ and so are built before it, as o_'s initialiser uses
  // both; o_ is also destroyed first.
  MockProvider mock_;
  testsupport::LogCapture logs_;
  OAuth o_;
};

// A whole sign-in per provider: the request is bound by state and PKCE, the
// code exchange goes as the provider wants it, and the page gets the result
// once.
TEST_F(OAuthTest, SignInPerProvider) {
  struct Case {
    std::string provider, profileKey, contentType;
    bool secretSent;
  };
  // The gmail exchange arrives without the form content type, so the mock reads its fields as JSON
  // and finds the secret. The outlook exchange is a form without one, and its profile gives the
  // address under "mail".
  for (const Case& c : {Case{"gmail", "email", "", true},
                        Case{"outlook", "mail", "application/x-www-form-urlencoded", false}}) {
    SCOPED_TRACE(c.provider);
    {
      std::lock_guard l(mock_.mu_);
      mock_.profile = {{c.profileKey, "me@" + c.provider + ".test"}};
    }
    OAuthRequestURL req = Start(c.provider);
    // 36 is the length of a hyphenated UUID: 32 hex digits and 4 hyphens; the same value must come
    // back as the URL's state.
    ASSERT_EQ(req.ID.size(), 36u);
    ASSERT_TRUE(req.URL.starts_with(mock_.URL("/auth?"))) << req.URL;
    auto q = QueryOf(req.URL);
    EXPECT_EQ(q["client_id"], c.provider + "-client-id");
    EXPECT_EQ(q["response_type"], "code");
    EXPECT_EQ(q["scope"], o_.Service(c.provider)->scope);
    EXPECT_EQ(q["state"], req.ID);
    EXPECT_EQ(q["code_challenge_method"], "S256");
    // A SHA-256 digest is 32 bytes; base64 gives 44 characters with one "=", and unpadded
    // base64url keeps 43.
    EXPECT_EQ(q["code_challenge"].size(), 43u);
    EXPECT_EQ(q["redirect_uri"], Redirect());
    EXPECT_THAT(q["redirect_uri"], ::testing::StartsWith("http://127.0.0.1:"));

    // Before the browser has visited the URL the result is pending: no error, no value.
    EXPECT_EQ(Collect(req.ID), std::nullopt);  // pending

    // The mock's /auth records the challenge and redirects with a fresh "code-N" and the same
    // state; the response server then exchanges the code and serves this page.
    Page page = Browse(req.URL);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.contentType, "text/html");
    EXPECT_THAT(page.body, HasSubstr("<title>Morvane Authentication</title>"));
    EXPECT_THAT(page.body,
                HasSubstr("Authentication complete, please close this window &amp; return to the<br>Morvane app."));

    // Each loop pass adds one code exchange, so the last call is this provider's.
    auto calls = mock_.Calls("authorization_code");
    ASSERT_FALSE(calls.empty());
    const TokenCall& call = calls.back();
    EXPECT_EQ(call.contentType, c.contentType);
    EXPECT_EQ(call.fields.contains("client_secret"), c.secretSent);
    if (c.secretSent) {
      EXPECT_EQ(call.fields.at("client_secret"), "gmail-client-secret");
    }
    EXPECT_EQ(call.fields.at("client_id"), c.provider + "-client-id");
    EXPECT_EQ(call.fields.at("redirect_uri"), Redirect());
    // "yes" means the S256 of the sent code_verifier equals the challenge the mock saw at /auth.
    EXPECT_EQ(mock_.lastVerifierOK, "yes");

    auto resp = Collect(req.ID);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Email, "me@" + c.provider + ".test");
    // The scope comes from the token answer, where the mock always puts "mail", not from the scope
    // that was requested.
    EXPECT_EQ(resp->Scope, "mail");
    EXPECT_EQ(resp->AccessToken, "signin-access");
    EXPECT_EQ(resp->RefreshToken, "signin-refresh");
    // nlohmann::json keeps object keys sorted by default, which fixes the order in this expected
    // string.
    EXPECT_EQ(nlohmann::json(*resp).dump(),
              R"({"accessToken":"signin-access","email":"me@)" + c.provider +
                  R"(.test","refreshToken":"signin-refresh","scope":"mail"})");

    // Handed out once.
    auto again = o_.GetOAuthResponse(util::Ctx(), req.ID);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "no in-flight oauth request found");
  }
  // Only one matching completion line is expected for outlook, although GetOAuthResponse is called
  // twice for it.
  EXPECT_EQ(logs_.Count({"Completed oauth response", "\"provider\":\"outlook\"", "me@outlook.test"}), 1);
}

// Redirects that did not come from the provider for this sign-in are refused
// and leave it pending; so are other paths and late second redirects.
TEST_F(OAuthTest, RedirectChecks) {
  // Once its result was collected, no sign-in is in flight.
  OAuthRequestURL done = Start("gmail");
  ASSERT_EQ(Browse(done.URL).status, 200);
  ASSERT_TRUE(Collect(done.ID));
  // Once collected, the request is gone, so even its own state now gets 404 rather than 400.
  Page none = Browse(Redirect() + "/?code=x&state=" + done.ID);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "No such request\n");

  OAuthRequestURL req = Start("gmail");
  std::string base = Redirect();

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  for (const Case& c : {
           // A wrong path fails first with 404. Any query without this sign-in's state, even a
           // provider error, fails as "Invalid state" and leaves the sign-in pending.
           Case{"/favicon.ico", 404, "Path not found\n"},
           Case{"/?code=forged", 400, "Invalid state\n"},
           Case{"/?code=forged&state=00000000-0000-4000-8000-000000000000", 400, "Invalid state\n"},
           Case{"/?error=access_denied", 400, "Invalid state\n"},
       }) {
    SCOPED_TRACE(c.target);
    Page p = Browse(base + c.target);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.body, c.body);
    EXPECT_EQ(Collect(req.ID), std::nullopt);
  }

  // The genuine redirect still completes it; a second one is refused and
  // leaves the stored response as it was.
  EXPECT_EQ(Browse(req.URL).status, 200);
  // The state is right, but a response is already stored, so 409 is returned and "other" is never
  // exchanged.
  Page late = Browse(base + "/?code=other&state=" + req.ID);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, "Response handled already\n");
  auto resp = Collect(req.ID);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->AccessToken, "signin-access");
  // Two exchanges: one for the collected sign-in above and one for this one.
  EXPECT_EQ(mock_.Calls("authorization_code").size(), 2u);
}

// The provider's error parameter ends the sign-in with that error.
TEST_F(OAuthTest, ProviderRefusal) {
  OAuthRequestURL req = Start("outlook");
  // With the matching state the error is honoured; the "+" in the description decodes to a space,
  // and error and description are joined with ": ".
  Page p = Browse(Redirect() + "/?error=access_denied&error_description=The+user+said+no&state=" + req.ID);
  EXPECT_EQ(p.status, 400);
  EXPECT_EQ(p.body, "Authentication failed: access_denied: The user said no\n");
  // The refusal is handed out once as an error, then the request is gone like a collected one.
  auto r = o_.GetOAuthResponse(util::Ctx(), req.ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "oauth sign-in refused: access_denied: The user said no");
  EXPECT_EQ(o_.GetOAuthResponse(util::Ctx(), req.ID).error().Message(), "no in-flight oauth request found");
  EXPECT_TRUE(mock_.Calls("authorization_code").empty());
}

// A second sign-in replaces the first, on the same server; the first one's
// identifier and state are gone.
TEST_F(OAuthTest, SecondSignInReplacesFirst) {
  OAuthRequestURL first = Start("gmail");
  std::string addr = o_.ResponseServerAddr();
  // The second sign-in reuses the response server, so the address is unchanged while the ID and
  // state are new.
  OAuthRequestURL second = Start("outlook");
  EXPECT_NE(first.ID, second.ID);
  EXPECT_EQ(o_.ResponseServerAddr(), addr);

  // The mock echoes the first state, which no longer matches the sign-in in flight, so the
  // redirect is refused.
  EXPECT_EQ(Browse(first.URL).status, 400);  // the first one's state no longer matches
  EXPECT_EQ(o_.GetOAuthResponse(util::Ctx(), first.ID).error().Message(), "no in-flight oauth request found");
  EXPECT_EQ(Browse(second.URL).status, 200);
  auto resp = Collect(second.ID);
  ASSERT_TRUE(resp);
  EXPECT_EQ(mock_.Calls("authorization_code").back().fields.at("client_id"), "outlook-client-id");
}

// Failed exchanges answer the browser and leave the sign-in pending.
TEST_F(OAuthTest, ExchangeFailures) {
  struct Case {
    std::string name;
    std::optional<MockProvider::Answer> codeAnswer;
    nlohmann::json profile;
    int status;
    std::string body;
  };
  for (const Case& c : {
           // A failed token answer gives 500 with an "Unexpected error: " prefix; a profile
           // without a usable address gives 400.
           Case{"token endpoint refuses", MockProvider::Answer{400, {{"error", "invalid_grant"}}},
                {{"email", "a@b"}}, 500, "Unexpected error: invalid status code: 400\n"},
           Case{"no refresh token", MockProvider::Answer{200, {{"access_token", "signin-access"}}},
                {{"email", "a@b"}}, 500, "Unexpected error: token response lacks access_token or refresh_token\n"},
           Case{"access token not a string", MockProvider::Answer{200, {{"access_token", 7}, {"refresh_token", "r"}}},
                {{"email", "a@b"}}, 500, "Unexpected error: token response lacks access_token or refresh_token\n"},
           Case{"null mail, no email", std::nullopt, {{"mail", nullptr}}, 400,
                "No email returned from profile request\n"},
           Case{"empty email before mail", std::nullopt, {{"email", ""}, {"mail", "x@y"}}, 400,
                "No email returned from profile request\n"},
       }) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(mock_.mu_);
      // codeAnswer stays set across passes until a case overwrites it; std::nullopt brings back
      // the mock's normal answer.
      mock_.codeAnswer = c.codeAnswer;
      mock_.profile = c.profile;
    }
    OAuthRequestURL req = Start("outlook");
    Page p = Browse(req.URL);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.body, c.body);
    EXPECT_EQ(Collect(req.ID), std::nullopt);
  }
  // Only the first case's token answer contains "invalid_grant", so exactly one logged error names
  // it.
  EXPECT_EQ(logs_.Count({"Unexpected oauth error", "invalid_grant"}), 1);
}

TEST_F(OAuthTest, UnknownOrUnconfiguredProvider) {
  auto r = o_.GetOAuthRequestURL(util::Ctx(), "yahoo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no such oauth service");

  // No client credentials configured: an error for the user, not a crash.
  OAuth bare(Options{.Services = DefaultServices(constants::ReadBuiltIns([](std::string_view) {
                       return std::optional<std::string>();
                     }))});
  r = bare.GetOAuthRequestURL(util::Ctx(), "gmail");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "gmail OAuth client ID is not configured (set MORVANE_OAUTH_GMAIL_CLIENT_ID)");
  auto t = bare.GetOAuthAccessToken(util::Ctx(), "outlook", "refresh");
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().Message(), HasSubstr("is not configured (set MORVANE_OAUTH_OUTLOOK_CLIENT_ID)"));
  EXPECT_FALSE(o_.GetOAuthAccessToken(util::Ctx(), "yahoo", "refresh"));
}

// The refresh grant of each provider, the cache, and clearing it.
TEST_F(OAuthTest, AccessTokenCache) {
  auto get = [&](const std::string& provider, const std::string& refresh) {
    auto t = o_.GetOAuthAccessToken(logs_.Ctx(), provider, refresh);
    EXPECT_TRUE(t) << Msg(t.error());
    // Failure yields "", which then fails the surrounding EXPECT_EQ.
    return t.value_or("");
  };
  // Unqueued refreshes get "access-N", with N counting those refreshes; a repeated "access-1"
  // therefore shows the second call came from the cache.
  EXPECT_EQ(get("gmail", "rt-g"), "access-1");
  EXPECT_EQ(get("gmail", "rt-g"), "access-1");
  EXPECT_EQ(get("outlook", "rt-o"), "access-2");
  auto calls = mock_.Calls("refresh_token");
  ASSERT_EQ(calls.size(), 2u);
  // Always a form; gmail with its secret and no scope, outlook the reverse.
  EXPECT_EQ(calls[0].contentType, "application/x-www-form-urlencoded");
  // Comparing whole maps also proves no other field was sent.
  EXPECT_EQ(calls[0].fields, (std::map<std::string, std::string>{{"client_id", "gmail-client-id"},
                                                                  {"client_secret", "gmail-client-secret"},
                                                                  {"grant_type", "refresh_token"},
                                                                  {"refresh_token", "rt-g"}}));
  EXPECT_EQ(calls[1].fields, (std::map<std::string, std::string>{{"client_id", "outlook-client-id"},
                                                                  {"grant_type", "refresh_token"},
                                                                  {"refresh_token", "rt-o"},
                                                                  {"scope", o_.Service("outlook")->emailTokenScope}}));

  // Clearing one refresh token drops only its entry: gmail fetches access-3 while outlook keeps
  // access-2.
  o_.ClearOAuthAccessToken("rt-g");
  EXPECT_EQ(get("gmail", "rt-g"), "access-3");
  EXPECT_EQ(get("outlook", "rt-o"), "access-2");
  o_.ClearOAuthAccessTokens();
  EXPECT_EQ(get("outlook", "rt-o"), "access-4");
  EXPECT_EQ(get("gmail", "rt-g"), "access-5");
  // The two cache hits are the repeated gmail call and the outlook call after the single clear;
  // the five fetches are access-1 to access-5.
  EXPECT_EQ(logs_.Count({"Using cached access token"}), 2);
  EXPECT_EQ(logs_.Count({"Fetched new access token"}), 5);

  // A failed refresh is returned as it is and caches nothing.
  mock_.QueueRefresh({400, {{"error", "invalid_grant"}}});
  mock_.QueueRefresh({200, {{"token_type", "Bearer"}}});
  o_.ClearOAuthAccessTokens();
  auto bad = o_.GetOAuthAccessToken(util::Ctx(), "gmail", "rt-g");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid status code: 400");
  bad = o_.GetOAuthAccessToken(util::Ctx(), "gmail", "rt-g");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "token response lacks access_token");
  EXPECT_EQ(get("gmail", "rt-g"), "access-6");
}

// Tokens are refreshed shortly before the lifetime the provider gave them.
TEST(OAuthExpiry, RefreshedBeforeExpiry) {
  MockProvider mock;
  util::Clock::time_point now = util::Clock::now();
  std::mutex mu;
  // Time comes from the injected Now, read under mu because the clock may be read on another
  // thread than advance.
  OAuth o(Options{.Services = MockServices(mock), .Now = [&] {
                    std::lock_guard l(mu);
                    return now;
                  }});
  auto advance = [&](std::chrono::seconds d) {
    std::lock_guard l(mu);
    now += d;
  };
  auto get = [&] { return o.GetOAuthAccessToken(util::Ctx(), "gmail", "rt").value_or("error"); };

  mock.QueueRefresh({200, {{"access_token", "a"}, {"expires_in", 3600}}});
  mock.QueueRefresh({200, {{"access_token", "b"}, {"expires_in", "60"}}});  // a string, as some endpoints send
  // Without expires_in the token never expires by time; only clearing removes it.
  mock.QueueRefresh({200, {{"access_token", "c"}}});                         // no lifetime: kept until cleared
  EXPECT_EQ(get(), "a");
  // With a 3600 s lifetime, at 3539 s 61 s are left and the token is kept; at 3541 s 59 s are left
  // and it is replaced.
  advance(std::chrono::seconds(3539));
  EXPECT_EQ(get(), "a");
  advance(std::chrono::seconds(2));  // 59 s before expiry
  EXPECT_EQ(get(), "b");
  // With 60 s, the token is still used after 29 s but replaced after 30 s, so short lifetimes end
  // at half.
  advance(std::chrono::seconds(29));
  EXPECT_EQ(get(), "b");
  advance(std::chrono::seconds(1));  // half of 60 s gone
  EXPECT_EQ(get(), "c");
  advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(get(), "c");
}

// A refresh token the provider replaces is handed up, and later refreshes
// use the new one even for a caller that still holds the old one.
TEST(OAuthRotation, NewRefreshTokenHandedUp) {
  MockProvider mock;
  std::vector<std::string> rotated;
  OAuth o(Options{.Services = MockServices(mock),
                  .OnRefreshTokenRotated = [&](const std::string& p, const std::string& old_t,
                                               const std::string& new_t) {
                    rotated.push_back(p + ":" + old_t + "->" + new_t);
                  }});
  mock.QueueRefresh({200, {{"access_token", "a"}, {"refresh_token", "rt-2"}}});
  mock.QueueRefresh({200, {{"access_token", "b"}, {"refresh_token", "rt-2"}}});
  EXPECT_EQ(o.GetOAuthAccessToken(util::Ctx(), "outlook", "rt-1").value_or("error"), "a");
  EXPECT_EQ(rotated, std::vector<std::string>{"outlook:rt-1->rt-2"});
  // After rotation the cached token is found under the new refresh token as well.
  EXPECT_EQ(o.GetOAuthAccessToken(util::Ctx(), "outlook", "rt-2").value_or("error"), "a");

  // Clearing by the old token also empties the entry seen under the new one, and the next refresh
  // sends rt-2 although the caller passed rt-1.
  o.ClearOAuthAccessToken("rt-1");
  EXPECT_EQ(o.GetOAuthAccessToken(util::Ctx(), "outlook", "rt-1").value_or("error"), "b");
  auto calls = mock.Calls("refresh_token");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].fields["refresh_token"], "rt-2");
  EXPECT_EQ(rotated.size(), 1u);  // the same token again is no rotation
}

// Concurrent logins wait for one refresh and share its token; a waiter whose
// context ends gives up without waiting for the exchange.
TEST_F(OAuthTest, ConcurrentRefreshes) {
  mock_.HoldRefreshes();
  auto first = std::async(std::launch::async, [&] { return o_.GetOAuthAccessToken(util::Ctx(), "gmail", "rt"); });
  // WaitRefreshing makes sure the first call is inside the held exchange, so the second has to
  // join it rather than start its own.
  mock_.WaitRefreshing();
  auto second = std::async(std::launch::async, [&] { return o_.GetOAuthAccessToken(util::Ctx(), "gmail", "rt"); });

  auto [ctx, cancel] = util::Ctx().WithCancel();
  cancel();
  // The context is cancelled before the call, and the mock still holds refreshes; this call must
  // return without the exchange, or it would block until Release.
  auto gave_up = o_.GetOAuthAccessToken(ctx, "outlook", "other");
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(gave_up.error().Has(util::Tag::Canceled));

  mock_.Release();
  EXPECT_EQ(first.get().value_or("error"), "access-1");
  EXPECT_EQ(second.get().value_or("error"), "access-1");
  // One refresh call in all: the second caller shared the first one's token and the cancelled
  // caller made none.
  EXPECT_EQ(mock_.Calls("refresh_token").size(), 1u);
}

// No token, code, verifier or client secret reaches the log, even at trace
// level and in failures.
TEST_F(OAuthTest, SecretsNeverLogged) {
  {
    std::lock_guard l(mock_.mu_);
    mock_.signInAccess = "SECRET-ACCESS";
    mock_.signInRefresh = "SECRET-REFRESH";
  }
  OAuthRequestURL req = Start("gmail");
  ASSERT_EQ(Browse(req.URL).status, 200);
  ASSERT_TRUE(Collect(req.ID));
  // Used by the refresh just below; the queued 401 below is used by the refresh after
  // ClearOAuthAccessTokens.
  mock_.QueueRefresh({200, {{"access_token", "SECRET-A2"}, {"refresh_token", "SECRET-R2"}}});
  mock_.QueueRefresh({401, {{"error", "invalid_client"}, {"access_token", "SECRET-A3"}}});
  ASSERT_TRUE(o_.GetOAuthAccessToken(logs_.Ctx(), "gmail", "SECRET-REFRESH"));
  {
    std::lock_guard l(mock_.mu_);
    // A failed code exchange whose error body still carries a refresh token; the browser gets 500.
    mock_.codeAnswer = MockProvider::Answer{400, {{"error", "bad"}, {"refresh_token", "SECRET-R4"}}};
  }
  req = Start("gmail");
  ASSERT_EQ(Browse(req.URL).status, 500);
  o_.ClearOAuthAccessTokens();
  ASSERT_FALSE(o_.GetOAuthAccessToken(logs_.Ctx(), "gmail", "SECRET-REFRESH"));

  auto lines = logs_.Lines();
  ASSERT_GE(lines.size(), 4u);
  for (const auto& l : lines) {
    SCOPED_TRACE(l);
    // "code-" matches the mock's authorisation codes and "code_verifier" the PKCE field name.
    for (const char* s : {"SECRET", "gmail-client-secret", "code-", "code_verifier"}) {
      EXPECT_THAT(l, Not(HasSubstr(s)));
    }
  }
}

TEST(XOAuth2, InitialResponseAndFailure) {
  auto c = NewXOAuth2Client("user@example.com", "ya29.token");
  auto start = c->Start();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->Mechanism, "XOAUTH2");
  // The XOAUTH2 initial response: "user=", the address, \x01, "auth=Bearer ", the token, then
  // \x01\x01.
  std::string want = "user=user@example.com\x01"
                     "auth=Bearer ya29.token\x01\x01";
  EXPECT_EQ(start->InitialResponse, want);
  // Fixed bytes: 5 for "user=", 1 separator, 12 for "auth=Bearer ", 2 at the end, giving 20.
  EXPECT_EQ(want.size(), std::string("user@example.com").size() + std::string("ya29.token").size() + 20);

  // The server's JSON challenge becomes an error whose message carries its status and which keeps
  // schemes and scope as an Xoauth2Error.
  auto next = c->Next(R"({"status":"401","schemes":"bearer","scope":"https://mail.google.com/"})");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "XOAUTH2 authentication error (401)");
  const Xoauth2Error* e = next.error().As<Xoauth2Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Schemes, "bearer");
  EXPECT_EQ(e->Scope, "https://mail.google.com/");
  // A challenge that is not JSON is also refused.
  EXPECT_FALSE(c->Next("not json"));
}

}  // namespace
}  // namespace oauth
