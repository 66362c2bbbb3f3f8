#include "internal/emails/smtpclient/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include <unistd.h>

#include "testing/peer/peer.h"
#include "testing/peer/testenv.h"
#include "testing/support/faultproxy.h"

namespace smtpclient {
namespace {

namespace fs = std::filesystem;

struct Received {
  std::string message;
  nlohmann::json envelope;
};

// The server's mail directory is shared by every test binary that sends
// through it, and ctest runs them side by side: a test finds its own
// messages by a marker of its own, never by count or order.
std::string Marker() {
  const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(t->name()) + "-" + std::to_string(::getpid());
}

std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The messages kept by the server that hold marker.
std::vector<Received> Kept(const testpeer::TestEnv& env, const std::string& marker) {
  std::vector<Received> out;
  for (const auto& e : fs::directory_iterator(env.Get("SMTP_MAILDIR"))) {
    if (e.path().extension() != ".eml") continue;
    std::string message = Read(e.path());
    if (message.find(marker) == std::string::npos) continue;
    std::ifstream j(fs::path(e.path()).replace_extension(".json"));
    out.push_back({std::move(message), nlohmann::json::parse(j)});
  }
  return out;
}

class SMTPServerTest : public ::testing::Test {
 protected:
  testpeer::TestEnv env = testpeer::TestEnv::Load("smtp");
  util::Ctx ctx;

  Options Opts(Security s) {
    Options o;
    o.Security = s;
    o.TLS.RootCAs = env.File("SMTP_CA");
    o.CommandTimeout = std::chrono::seconds(10);
    o.DataTimeout = std::chrono::seconds(10);
    return o;
  }
  std::string Addr(const char* port) { return env.Get("SMTP_HOST") + ":" + env.Get(port); }
};

TEST_F(SMTPServerTest, StartTLSPlainAndDotStuffing) {
  auto c = Client::Dial(ctx, Addr("SMTP_PORT"), Opts(Security::StartTLS));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE((*c)->Encrypted());
  auto mech = sasl::NewPlainClient("", env.Get("SMTP_USER"), env.Get("SMTP_PASSWORD"));
  ASSERT_TRUE((*c)->Auth(ctx, *mech));
  ASSERT_TRUE((*c)->Noop(ctx));
  // A line that is a lone dot would end DATA early; bare LFs become CRLF.
  const std::string marker = Marker();
  std::istringstream msg("Subject: " + marker + "\r\n\r\nfirst\n.\n..two\r\nlast");
  auto st = (*c)->SendMail(ctx, "sender@localhost", {"a@example.org", "b@example.org"}, msg);
  ASSERT_TRUE(st) << st.error().Message();
  auto kept = Kept(env, marker);
  ASSERT_EQ(kept.size(), 1u);
  const Received& got = kept[0];
  EXPECT_EQ(got.message, "Subject: " + marker + "\r\n\r\nfirst\r\n.\r\n..two\r\nlast\r\n");
  EXPECT_EQ(got.envelope["mail_from"], "sender@localhost");
  EXPECT_EQ(got.envelope["rcpt_tos"], nlohmann::json::array({"a@example.org", "b@example.org"}));
  EXPECT_EQ(got.envelope["user"], env.Get("SMTP_USER"));
  EXPECT_TRUE((*c)->Close());
}

TEST_F(SMTPServerTest, ImplicitTLSWithBearerTokens) {
  const std::string user = env.Get("SMTP_USER"), token = env.Get("SMTP_PASSWORD");
  std::vector<std::unique_ptr<sasl::Client>> mechs;
  mechs.push_back(sasl::NewXOAuth2Client(user, token));
  mechs.push_back(sasl::NewOAuthBearerClient({user, token, env.Get("SMTP_HOST"), env.Port("SMTPS_PORT")}));
  for (auto& mech : mechs) {
    auto c = Client::Dial(ctx, Addr("SMTPS_PORT"), Opts(Security::TLS));
    ASSERT_TRUE(c) << c.error().Message();
    auto st = (*c)->Auth(ctx, *mech);
    EXPECT_TRUE(st) << st.error().Message();
    (void)(*c)->Close();
  }
}

TEST_F(SMTPServerTest, RefusedCredentials) {
  const std::string user = env.Get("SMTP_USER");
  std::vector<std::unique_ptr<sasl::Client>> mechs;
  mechs.push_back(sasl::NewPlainClient("", user, "wrong"));
  // The server answers a bad XOAUTH2 token with an error challenge first.
  mechs.push_back(sasl::NewXOAuth2Client(user, "wrong"));
  for (auto& mech : mechs) {
    auto c = Client::Dial(ctx, Addr("SMTPS_PORT"), Opts(Security::TLS));
    ASSERT_TRUE(c) << c.error().Message();
    auto st = (*c)->Auth(ctx, *mech);
    ASSERT_FALSE(st);
    auto* detail = st.error().As<ReplyError>();
    ASSERT_NE(detail, nullptr) << st.error().Message();
    EXPECT_EQ(detail->Code / 100, 5) << st.error().Message();
    (void)(*c)->Close();
  }
}

TEST_F(SMTPServerTest, LineBreaksInAddressesAreRefusedBeforeSending) {
  auto c = Client::Dial(ctx, Addr("SMTPS_PORT"), Opts(Security::TLS));
  ASSERT_TRUE(c);
  auto mech = sasl::NewPlainClient("", env.Get("SMTP_USER"), env.Get("SMTP_PASSWORD"));
  ASSERT_TRUE((*c)->Auth(ctx, *mech));
  const std::string marker = Marker();
  const std::string text = "Subject: " + marker + "\r\n\r\nbody\r\n";
  for (const std::string& bad : std::vector<std::string>{"a@example.org>\r\nRCPT TO:<evil@example.org", std::string("a@x\0y", 5), "a@x\n"}) {
    std::istringstream msg(text);
    EXPECT_FALSE((*c)->SendMail(ctx, "sender@localhost", {bad}, msg));
  }
  std::istringstream msg(text);
  EXPECT_FALSE((*c)->SendMail(ctx, "a@x>\r\nRSET", {"b@example.org"}, msg));
  EXPECT_TRUE(Kept(env, marker).empty());
  // The connection is still good for a proper message.
  std::istringstream ok("Subject: x\r\n\r\nbody\r\n");
  EXPECT_TRUE((*c)->SendMail(ctx, "sender@localhost", {"b@example.org"}, ok));
}

// A reply lost after the end of DATA: the server has the message, so the
// error says it may have been sent (and is never retried).
TEST_F(SMTPServerTest, LostReplyToEndOfDataMayHaveBeenSent) {
  testsupport::FaultProxy proxy(env.Port("SMTP_PORT"));
  proxy.Add({.direction = testsupport::FaultProxy::Direction::ToClient,
             .pattern = "250 OK message accepted",
             .action = testsupport::FaultProxy::Action::Cut,
             .afterForwarding = false});
  // Plain is allowed here only because the peer is loopback.
  auto c = Client::Dial(ctx, "127.0.0.1:" + std::to_string(proxy.Port()), Opts(Security::Plain));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE((*c)->Encrypted());
  EXPECT_TRUE((*c)->LoopbackPeer());
  auto mech = sasl::NewPlainClient("", env.Get("SMTP_USER"), env.Get("SMTP_PASSWORD"));
  ASSERT_TRUE((*c)->Auth(ctx, *mech));
  const std::string marker = Marker();
  std::istringstream msg("Subject: " + marker + "\r\n\r\nbody\r\n");
  auto st = (*c)->SendMail(ctx, "sender@localhost", {"a@example.org"}, msg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrMayHaveBeenSent())) << st.error().Message();
  EXPECT_EQ(Kept(env, marker).size(), 1u);
}

TEST(SMTPPeerTest, StartTLSNotOfferedIsRefused) {
  testpeer::Server server(testpeer::Script::Parse(
      "S: 220 mx ESMTP\n"
      "C: EHLO localhost\n"
      "S: 250-mx\n"
      "S: 250 AUTH PLAIN\n"));
  Options o;
  o.Security = Security::StartTLS;
  o.TLS.RootCAs = server.CAPEM();
  auto c = Client::Dial(util::Ctx(), server.Address(), o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "smtp: server does not offer STARTTLS");
  EXPECT_TRUE(server.Finish().empty());
}

TEST(SMTPPeerTest, BytesBeforeTheHandshakeAreRefused) {
  auto script = testpeer::Script::Parse(
      "S: 220 mx ESMTP\n"
      "C: EHLO localhost\n"
      "S: 250-mx\n"
      "S: 250 STARTTLS\n"
      "C: STARTTLS\n");
  // One write, so the stray reply is there when the go-ahead is read; in two
  // writes it may arrive during the handshake and fail that instead.
  script.Raw("220 go ahead\r\n250 AUTH PLAIN\r\n");
  testpeer::Server server(std::move(script));
  Options o;
  o.Security = Security::StartTLS;
  o.TLS.RootCAs = server.CAPEM();
  auto c = Client::Dial(util::Ctx(), server.Address(), o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "smtp: server sent data before the TLS handshake");
  server.Finish();
}

// A port that speaks TLS from the first byte sends no greeting in the clear:
// it waits for a handshake, drops the connection, or answers with a TLS
// record. The failure says so; a server that greeted and then failed did not.
TEST(SMTPPeerTest, NoGreetingIsNamed) {
  struct Case {
    const char* name;
    testpeer::Script script;
    bool noGreeting;
  };
  Case cases[] = {
      {"silent", testpeer::Script().Sleep(std::chrono::milliseconds(3000)), true},
      {"closed", testpeer::Script().Close(), true},
      {"alert", testpeer::Script().Raw(std::string("\x15\x03\x03\x00\x02\x02\x32", 7)).Close(), true},
      {"greeted", testpeer::Script::Parse("S: 220 mx ESMTP\n!close\n"), false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (Security security : {Security::Plain, Security::StartTLS}) {
      testpeer::Server server(tc.script);
      Options o{.Security = security, .CommandTimeout = std::chrono::seconds(1)};
      auto c = Client::Dial(util::Ctx(), server.Address(), o);
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().As<net::NoGreeting>() != nullptr, tc.noGreeting) << c.error().Message();
      server.Finish();
    }
  }
}

// A connection the server dropped while idle fails at MAIL FROM, before
// anything was accepted: safe to try again on a new connection.
TEST(SMTPPeerTest, DroppedIdleConnectionIsNotSubmitted) {
  testpeer::Server server(testpeer::Script::Parse(
      "S: 220 mx ESMTP\n"
      "C: EHLO localhost\n"
      "S: 250 mx\n"
      "!close\n"));
  auto c = Client::Dial(util::Ctx(), server.Address(), Options{.Security = Security::Plain});
  ASSERT_TRUE(c) << c.error().Message();
  std::istringstream msg("Subject: x\r\n\r\nbody\r\n");
  // The close may not have arrived yet; MAIL FROM then meets it.
  auto st = (*c)->SendMail(util::Ctx(), "a@x", {"b@y"}, msg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotSubmitted())) << st.error().Message();
  server.Finish();
}

}  // namespace
}  // namespace smtpclient
