/*
 * Checks the exact initial responses each SASL mechanism builds and how each one reacts to a
 * server challenge. Bearer mechanisms are expected to fail with a message and a `BearerError`
 * built from the JSON challenge, and PLAIN with the unexpected-challenge sentinel.
 */
#include "transport/sasl/sasl.h"

#include <gtest/gtest.h>

namespace sasl {
namespace {

using namespace std::string_literals;

TEST(SASL, InitialResponses) {
  struct Case {
    std::unique_ptr<Client> c;
    std::string mech, ir;
  };
  // The `s` literals keep the embedded NUL bytes, which a plain C string would cut off at the
  // first one.
  Case cases[] = {
      {NewPlainClient("", "user", "pass"), "PLAIN", "\0user\0pass"s},
      {NewPlainClient("admin", "user", "pass"), "PLAIN", "admin\0user\0pass"s},
      {NewXOAuth2Client("me@example.org", "tok"), "XOAUTH2", "user=me@example.org\x01" "auth=Bearer tok\x01\x01"},
      {NewOAuthBearerClient({.Username = "me@example.org", .Token = "tok", .Host = "imap.example.org", .Port = 993}),
       "OAUTHBEARER", "n,a=me@example.org,\x01host=imap.example.org\x01port=993\x01" "auth=Bearer tok\x01\x01"},
      {NewOAuthBearerClient({.Username = "a,b=c", .Token = "t"}), "OAUTHBEARER", "n,a=a=2Cb=3Dc,\x01" "auth=Bearer t\x01\x01"},
      {NewOAuthBearerClient({.Token = "t"}), "OAUTHBEARER", "n,,\x01" "auth=Bearer t\x01\x01"},
  };
  for (auto& c : cases) {
    auto s = c.c->Start();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Mechanism, c.mech);
    ASSERT_TRUE(s->InitialResponse);
    EXPECT_EQ(*s->InitialResponse, c.ir) << c.mech;
  }
}

TEST(SASL, XOAuth2ResponseHasThreeSeparators) {
  auto s = NewXOAuth2Client("user", "token")->Start();
  // The fixed part is 20 bytes: "user=" (5), one separator (1), "auth=Bearer " (12) and two
  // closing separators (2).
  EXPECT_EQ(s->InitialResponse->size(), std::string("user").size() + std::string("token").size() + 20);
  EXPECT_EQ(std::count(s->InitialResponse->begin(), s->InitialResponse->end(), '\x01'), 3);
}

TEST(SASL, ChallengesEndTheExchange) {
  auto plain = NewPlainClient("", "u", "p");
  auto r = plain->Next("more?");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnexpectedChallenge()));

  for (auto* mech : {"XOAUTH2", "OAUTHBEARER"}) {
    std::unique_ptr<Client> c = std::string(mech) == "XOAUTH2" ? NewXOAuth2Client("u", "t")
                                                               : NewOAuthBearerClient({.Username = "u", .Token = "t"});
    // Every field arrives as a JSON string here, so each is copied as written into the detail.
    auto e = c->Next(R"({"status":"invalid_token","schemes":"bearer","scope":"https://mail.google.com/"})");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), std::string(mech) + " authentication error (invalid_token)");
    auto* d = e.error().As<BearerError>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Status, "invalid_token");
    EXPECT_EQ(d->Schemes, "bearer");
    EXPECT_EQ(d->Scope, "https://mail.google.com/");
    EXPECT_EQ(d->Mechanism, mech);

    // A numeric status still ends up in the message, as its JSON text.
    auto numeric = c->Next(R"({"status":401})");
    EXPECT_EQ(numeric.error().Message(), std::string(mech) + " authentication error (401)");
    // Text that is not JSON gives the decode error, with no `BearerError` detail.
    auto garbage = c->Next("not json");
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().Message(), std::string(mech) + ": cannot decode the server's error challenge");
  }
}

}  // namespace
}  // namespace sasl
