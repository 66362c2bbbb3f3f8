// Against the private Dovecot of scripts/testenv (the ctest fixture
// "dovecot"): dialling, STARTTLS, LOGIN and AUTHENTICATE as a real server
// answers them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap/imapclient/client.h"
#include "imap/testing/client_testutil.h"

namespace imapclient {
namespace {

using namespace testutil;
using ::testing::HasSubstr;

// Each test reloads the "dovecot" test environment in SetUp, so credentials, ports and CA files
// come from that environment rather than from constants in the test.
class Dovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testpeer::TestEnv::Load("dovecot");
    user_ = env_.Get("DOVECOT_USER");
    password_ = env_.Get("DOVECOT_PASSWORD");
  }
  std::string Addr(const char* port_key, const char* host = "localhost") {
    return std::string(host) + ":" + env_.Get(port_key);
  }
  // Sets the TLS root CAs to the file stored under ca_key. Passing "DOVECOT_OTHER_CA" yields
  // options that point at a different CA than the one the server's certificate was issued by.
  Options Trusting(const char* ca_key = "DOVECOT_CA") {
    Options o;
    o.TLSConfig = net::TLSConfig{.RootCAs = env_.File(ca_key)};
    return o;
  }
  testpeer::TestEnv env_;
  std::string user_, password_;
};

// All three dials run while cases is built, before any result is checked. Each connection then
// goes through the same sequence: greeting, LOGIN, capabilities, NOOP, LOGOUT and Close. The state
// moves from NotAuthenticated to Authenticated to Logout.
TEST_F(Dovecot, LoginOverEveryKindOfConnection) {
  util::Ctx ctx;
  struct Case {
    const char* name;
    util::Result<std::shared_ptr<Client>> client;
  };
  Case cases[] = {
      {"implicit TLS", DialTLS(ctx, Addr("DOVECOT_IMAPS_PORT"), Trusting())},
      {"STARTTLS", DialStartTLS(ctx, Addr("DOVECOT_IMAP_PORT"), Trusting())},
      {"plain to loopback", DialInsecure(ctx, Addr("DOVECOT_IMAP_PORT", "127.0.0.1"))},
  };
  // An ASSERT failing inside the loop ends the whole test, so later cases are not reached; tc.name
  // is streamed so the report says which connection kind failed.
  for (auto& tc : cases) {
    ASSERT_TRUE(tc.client) << tc.name << ": " << tc.client.error().Message();
    auto& c = *tc.client;
    // The state is read only after the greeting has arrived, since before that the connection has
    // not yet been told it may log in.
    ASSERT_TRUE(c->WaitGreeting(util::Ctx())) << tc.name;
    EXPECT_EQ(c->State(), imap::ConnState::NotAuthenticated) << tc.name;
    EXPECT_EQ(Msg(c->Login(user_, password_)->Wait(util::Ctx())), "ok") << tc.name;
    EXPECT_EQ(c->State(), imap::ConnState::Authenticated) << tc.name;
    // Capabilities are asked for after LOGIN, so the expected list is the one the server gives an
    // authenticated session.
    auto caps = c->Caps(util::Ctx());
    ASSERT_TRUE(caps) << tc.name;
    for (auto cap : {"IMAP4rev1", "MOVE", "UIDPLUS", "SPECIAL-USE", "QUOTA", "METADATA"}) {
      EXPECT_TRUE(caps->Has(cap)) << tc.name << " " << cap;
    }
    EXPECT_TRUE(c->Noop()->Wait(util::Ctx())) << tc.name;
    EXPECT_TRUE(c->Logout()->Wait(util::Ctx())) << tc.name;
    EXPECT_EQ(c->State(), imap::ConnState::Logout) << tc.name;
    EXPECT_TRUE(c->Close()) << tc.name;
  }
}

// A refused LOGIN comes back as an imap::Error carrying the server's status type and response code
// rather than as a transport failure. The state stays NotAuthenticated.
TEST_F(Dovecot, WrongPasswordIsTheServersNO) {
  auto c = DialTLS(util::Ctx(), Addr("DOVECOT_IMAPS_PORT"), Trusting());
  ASSERT_TRUE(c) << c.error().Message();
  auto st = (*c)->Login(user_, "wrong")->Wait(util::Ctx());
  ASSERT_FALSE(st);
  auto* e = st.error().As<imap::Error>();
  ASSERT_NE(e, nullptr) << st.error().Message();
  EXPECT_EQ(e->Type, "NO");
  EXPECT_EQ(e->Code, "AUTHENTICATIONFAILED");
  EXPECT_EQ((*c)->State(), imap::ConnState::NotAuthenticated);
  // The connection stays usable.
  EXPECT_EQ(Msg((*c)->Login(user_, password_)->Wait(util::Ctx())), "ok");
  EXPECT_TRUE((*c)->Close());
}

// Four refusals are tested: the wrong CA through implicit TLS, the wrong CA through STARTTLS, a
// ServerName that the certificate does not name, and default options without the test CA. Only the
// hostname case is matched exactly; the others are matched by prefix text.
TEST_F(Dovecot, CertificatesThatDoNotCheckOutAreRefused) {
  util::Ctx ctx;
  auto untrusted = DialTLS(ctx, Addr("DOVECOT_IMAPS_PORT"), Trusting("DOVECOT_OTHER_CA"));
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().Message(), HasSubstr("tls: failed to verify certificate"));

  auto starttls = DialStartTLS(ctx, Addr("DOVECOT_IMAP_PORT"), Trusting("DOVECOT_OTHER_CA"));
  ASSERT_FALSE(starttls);
  EXPECT_THAT(starttls.error().Message(), HasSubstr("tls: failed to verify certificate"));

  // The ServerName set here is the name the certificate is checked against. The CA is still the
  // right one, so the failure is the exact hostname-mismatch message rather than an unknown
  // issuer.
  Options other_name = Trusting();
  other_name.TLSConfig->ServerName = "imap.example.org";
  auto mismatch = DialTLS(ctx, Addr("DOVECOT_IMAPS_PORT", "127.0.0.1"), other_name);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "tls: failed to verify certificate: hostname mismatch");

  // Without the test CA the system's roots do not vouch for it either.
  auto system = DialTLS(ctx, Addr("DOVECOT_IMAPS_PORT"));
  ASSERT_FALSE(system);
  EXPECT_THAT(system.error().Message(), HasSubstr("tls: failed to verify certificate"));
}

// Every mechanism gets its own fresh TLS connection, because a successful AUTHENTICATE leaves the
// connection Authenticated. Authenticate returns its status directly instead of a command to Wait
// on.
TEST_F(Dovecot, AuthenticateWithEveryMechanism) {
  struct Case {
    const char* name;
    std::unique_ptr<sasl::Client> mech;
  };
  // The numeric IMAPS port is handed to OAUTHBEARER along with "localhost", because that mechanism
  // names the host and port it is talking to in its initial message.
  int port = env_.Port("DOVECOT_IMAPS_PORT");
  // Dovecot's passwd-file checks a bearer token as the password.
  Case cases[] = {
      {"PLAIN", sasl::NewPlainClient("", user_, password_)},
      {"XOAUTH2", sasl::NewXOAuth2Client(user_, password_)},
      {"OAUTHBEARER", sasl::NewOAuthBearerClient({.Username = user_, .Token = password_, .Host = "localhost", .Port = port})},
  };
  for (auto& tc : cases) {
    auto c = DialTLS(util::Ctx(), Addr("DOVECOT_IMAPS_PORT"), Trusting());
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(Msg((*c)->Authenticate(util::Ctx(), *tc.mech)), "ok") << tc.name;
    EXPECT_EQ((*c)->State(), imap::ConnState::Authenticated) << tc.name;
    auto caps = (*c)->Caps(util::Ctx());
    ASSERT_TRUE(caps) << tc.name;
    EXPECT_TRUE(caps->Has("MOVE")) << tc.name;
    EXPECT_TRUE((*c)->Close());
  }
}

// Each rejected mechanism runs on a new connection. Afterwards the state is still
// NotAuthenticated, and a NOOP returns OK. This shows the failed SASL exchange was brought to its
// end and the connection still takes commands.
TEST_F(Dovecot, RejectedTokensLeaveTheConnectionUsable) {
  int port = env_.Port("DOVECOT_IMAPS_PORT");
  std::unique_ptr<sasl::Client> mechs[] = {
      sasl::NewXOAuth2Client(user_, "expired-token"),
      sasl::NewOAuthBearerClient({.Username = user_, .Token = "expired-token", .Host = "localhost", .Port = port}),
      sasl::NewPlainClient("", user_, "wrong"),
  };
  for (auto& mech : mechs) {
    auto c = DialTLS(util::Ctx(), Addr("DOVECOT_IMAPS_PORT"), Trusting());
    ASSERT_TRUE(c) << c.error().Message();
    auto st = (*c)->Authenticate(util::Ctx(), *mech);
    EXPECT_FALSE(st);
    EXPECT_EQ((*c)->State(), imap::ConnState::NotAuthenticated);
    EXPECT_EQ(Msg((*c)->Noop()->Wait(util::Ctx())), "ok");
    EXPECT_TRUE((*c)->Close());
  }
}

// This port serves a server that advertises fewer capabilities. Caps must report exactly what that
// server lists after login: IMAP4rev1 and LITERAL+ are present, while MOVE, UIDPLUS and the others
// are absent.
TEST_F(Dovecot, TrimmedCapabilitiesAreWhatTheServerAdvertises) {
  auto c = DialStartTLS(util::Ctx(), Addr("DOVECOT_TRIMMED_IMAP_PORT"), Trusting());
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Login(env_.Get("DOVECOT_USER"), password_)->Wait(util::Ctx()));
  auto caps = (*c)->Caps(util::Ctx());
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->Has("IMAP4rev1"));
  EXPECT_TRUE(caps->Has("LITERAL+"));
  for (auto cap : {"MOVE", "UIDPLUS", "UNSELECT", "NAMESPACE", "SPECIAL-USE"}) EXPECT_FALSE(caps->Has(cap)) << cap;
  EXPECT_TRUE((*c)->Logout()->Wait(util::Ctx()));
  EXPECT_TRUE((*c)->Close());
}

// The debug copy is appended under mu, and the final checks read it under the same lock. This
// keeps any write still arriving from the client from racing the reads.
TEST_F(Dovecot, DebugCopyOfARealSession) {
  std::mutex mu;
  std::string copy;
  Options o = Trusting();
  // Returning an empty Status reports success for each chunk, so the debug copy itself never fails
  // the session.
  o.DebugWriter = [&](std::string_view b) -> util::Status {
    std::lock_guard l(mu);
    copy += b;
    return {};
  };
  auto c = DialStartTLS(util::Ctx(), Addr("DOVECOT_IMAP_PORT"), o);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Login(user_, password_)->Wait(util::Ctx()));
  ASSERT_TRUE((*c)->Logout()->Wait(util::Ctx()));
  EXPECT_TRUE((*c)->Close());
  std::lock_guard l(mu);
  // The LOGIN line, sent after STARTTLS, shows the quoted user but "<redacted>" in place of the
  // password. The password must appear nowhere in the copy. The server's BYE from LOGOUT is
  // captured too.
  EXPECT_THAT(copy, HasSubstr("T1 STARTTLS\r\n"));
  EXPECT_THAT(copy, HasSubstr(" LOGIN \"" + user_ + "\" <redacted>\r\n"));
  EXPECT_THAT(copy, ::testing::Not(HasSubstr(password_)));
  EXPECT_THAT(copy, HasSubstr("* BYE"));
}

}  // namespace
}  // namespace imapclient
