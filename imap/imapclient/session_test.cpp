// Greeting, STARTTLS, implicit TLS and authentication against the scripted
// peer: the exact lines on the wire, the OK and the NO paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap/imapclient/client.h"
#include "imap/testing/client_testutil.h"

namespace imapclient {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Host part "localhost" is what DialStartTLS takes as the TLS server name when the config leaves
// it empty.
std::string Localhost(const Server& s) { return "localhost:" + std::to_string(s.Port()); }

// A TLS config that trusts the test server's CA. Without it, verification fails, as the
// untrusted-certificate case below shows.
Options Trusting(const Server& s) {
  Options o;
  o.TLSConfig = net::TLSConfig{.RootCAs = s.CAPEM()};
  return o;
}

// A mechanism that records the challenges and answers each with "resp".
class Recorder : public sasl::Client {
 public:
  // ir is the initial response given by Start: nullopt means none, while an empty string is a
  // present but empty response.
  explicit Recorder(std::optional<std::string> ir) : ir_(std::move(ir)) {}
  // Every exchange names the mechanism X-TEST, so scripts expect "AUTHENTICATE X-TEST".
  util::Result<sasl::StartResult> Start() override { return sasl::StartResult{"X-TEST", ir_}; }
  util::Result<std::string> Next(std::string_view challenge) override {
    // Stores each challenge as Next receives it, so tests can compare the sequence afterwards.
    challenges.emplace_back(challenge);
    return std::string("resp");
  }
  std::vector<std::string> challenges;

 private:
  std::optional<std::string> ir_;
};

// The CAPABILITY code in the STARTTLS OK is ignored, and DialStartTLS returns only after T2 has
// read the list over TLS. LOGIN is then allowed because LOGINDISABLED was seen only in the clear.
TEST(StartTLS, UpgradesAndReadsCapabilitiesAgain) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] plain text
    C: T1 STARTTLS
    S: T1 OK [CAPABILITY IMAP4rev1 FORGED] begin TLS
    !starttls
    C: T2 CAPABILITY
    S: * CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR
    S: T2 OK
    C: T3 LOGIN "user" "pass"
    S: T3 OK [CAPABILITY IMAP4rev1 MOVE] in
    C: T4 LOGOUT
    S: * BYE
    S: T4 OK
    !close
  )"));
  auto c = DialStartTLS(util::Ctx::Background(), Localhost(s), Trusting(s));
  ASSERT_TRUE(c) << c.error().Message();
  // Nothing learnt before encryption survives, not even the OK's own code.
  EXPECT_EQ(*(*c)->Caps(util::Ctx()), (imap::CapSet{"IMAP4rev1", "AUTH=PLAIN", "SASL-IR"}));
  EXPECT_TRUE((*c)->Login("user", "pass")->Wait(util::Ctx()));
  EXPECT_TRUE((*c)->Logout()->Wait(util::Ctx()));
  EXPECT_TRUE((*c)->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
  auto sessions = s.Sessions();
  // The server name sent in the handshake is the host part of the dialled address.
  EXPECT_EQ(sessions[0]->ServerName(), "localhost");
  EXPECT_THAT(sessions[0]->OfferedALPN(), IsEmpty());  // ALPN only for implicit TLS
}

// The 300 ms pause shows that DialStartTLS waits for the late CAPABILITY reply.
TEST(StartTLS, AuthenticationWaitsForTheCapabilitiesReadOverTLS) {
  // LOGINDISABLED shows only in the list read over TLS, and late.
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=X-TEST] plain text
    C: T1 STARTTLS
    S: T1 OK begin TLS
    !starttls
    C: T2 CAPABILITY
    !sleep 300
    S: * CAPABILITY IMAP4rev1 LOGINDISABLED AUTH=X-TEST
    S: T2 OK
    C: T3 AUTHENTICATE X-TEST
    S: T3 OK [CAPABILITY IMAP4rev1] in
  )"));
  auto c = DialStartTLS(util::Ctx::Background(), Localhost(s), Trusting(s));
  ASSERT_TRUE(c) << c.error().Message();
  // The LOGIN is refused locally with ErrLoginDisabled: the script's next client line is T3
  // AUTHENTICATE, so nothing was written for it.
  auto st = (*c)->Login("user", "pass")->Wait(util::Ctx());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrLoginDisabled()));
  // No initial response, and the server answers OK at once, so Next is never called.
  Recorder mech(std::nullopt);
  EXPECT_TRUE((*c)->Authenticate(util::Ctx(), mech));
  EXPECT_TRUE((*c)->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// Raw sends the OK and an injected capability line in one write. upgradeStartTLS hands the
// buffered bytes to the TLS layer through a PrefixConn, so the handshake fails on them instead of
// the client adopting the injected capabilities.
TEST(StartTLS, BytesAfterTheOKGoToTLSNotToIMAP) {
  Server s(Script()
               .S("* OK [CAPABILITY IMAP4rev1 STARTTLS] plain")
               .C("T1 STARTTLS")
               .Raw("T1 OK begin\r\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] injected\r\n")
               .Sleep(300ms));
  auto c = DialStartTLS(util::Ctx::Background(), Localhost(s), Trusting(s));
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), HasSubstr("tls: handshake"));
  s.Finish();
}

// A port that speaks TLS from the first byte greets no one in the clear: it
// drops the connection at the plain STARTTLS line (as Dovecot does), or
// answers it with a TLS alert. The failure says that no greeting came.
TEST(StartTLS, NoGreetingBeforeTheServerDropsTheLine) {
  // The first case writes nothing and closes after reading STARTTLS. The second writes the given 7
  // raw bytes before closing.
  for (std::string answer : {std::string(), std::string("\x15\x03\x03\x00\x02\x02\x32", 7)}) {
    SCOPED_TRACE(util::Quote(answer));
    Script script = Script().C("T1 STARTTLS");
    if (!answer.empty()) script.Raw(answer);
    Server s(script.Close());
    auto c = DialStartTLS(util::Ctx::Background(), Localhost(s), Trusting(s));
    ASSERT_FALSE(c);
    // NewStartTLS attaches NoGreeting because the reader never saw a greeting and the ctx was not
    // done.
    EXPECT_NE(c.error().As<net::NoGreeting>(), nullptr) << c.error().Message();
    EXPECT_THAT(s.Finish(), IsEmpty());
  }
}

TEST(StartTLS, RefusalsAndPreauth) {
  {
    Server s(Script::Parse(R"(
      S: * OK [CAPABILITY IMAP4rev1 STARTTLS] plain
      C: T1 STARTTLS
      S: T1 NO [UNAVAILABLE] not now
    )"));
    auto c = DialStartTLS(util::Ctx::Background(), Localhost(s), Trusting(s));
    ASSERT_FALSE(c);
    // A tagged NO becomes the error text, and the connection is closed.
    EXPECT_EQ(c.error().Message(), "imap: NO [UNAVAILABLE] not now");
    EXPECT_EQ(c.error().As<net::NoGreeting>(), nullptr);  // it greeted
    EXPECT_THAT(s.Finish(), IsEmpty());  // and the connection was closed
  }
  {
    Server s(Script::Parse(R"(
      S: * PREAUTH [CAPABILITY IMAP4rev1 STARTTLS] welcome
      C: T1 STARTTLS
      S: T1 OK
      !starttls
      !sleep 100
    )"));
    // PREAUTH leaves the connection authenticated after the upgrade, and NewStartTLS refuses any
    // state other than NotAuthenticated.
    auto c = DialStartTLS(util::Ctx::Background(), Localhost(s), Trusting(s));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "imapclient: server sent PREAUTH on unencrypted connection");
    s.Finish();
  }
  {
    // No capability list over TLS: nothing is known to check a login against.
    Server s(Script::Parse(R"(
      S: * OK [CAPABILITY IMAP4rev1 STARTTLS] plain
      C: T1 STARTTLS
      S: T1 OK
      !starttls
      C: T2 CAPABILITY
      S: T2 NO not now
    )"));
    auto c = DialStartTLS(util::Ctx::Background(), Localhost(s), Trusting(s));
    ASSERT_FALSE(c);
    // The ctx carries no error, so NewStartTLS reports ErrCapsAfterStartTLS for the failed
    // CAPABILITY.
    EXPECT_TRUE(c.error().Is(ErrCapsAfterStartTLS()));
    EXPECT_THAT(s.Finish(), IsEmpty());
  }
  {
    // A certificate from a CA the client does not trust.
    Server s(Script::Parse("S: * OK [CAPABILITY IMAP4rev1] plain\nC: T1 STARTTLS\nS: T1 OK\n!starttls"));
    // With no options the default TLS config lacks the test CA.
    auto c = DialStartTLS(util::Ctx::Background(), Localhost(s));
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().Message(), HasSubstr("tls: failed to verify certificate"));
    s.Finish();
  }
  // SplitHostPort fails on an address without a port, so nothing is dialled.
  EXPECT_FALSE(DialStartTLS(util::Ctx::Background(), "localhost"));  // no port
}

// implicit_tls makes the server speak TLS from the first byte. The client offers "imap" only when
// NextProtos is empty, and otherwise sends the configured list unchanged.
TEST(ImplicitTLS, OffersALPNUnlessConfigured) {
  for (auto protos : {std::vector<std::string>{}, std::vector<std::string>{"x-other"}}) {
    Server::Options so;
    so.implicit_tls = true;
    Server s(Script::Parse("S: * OK [CAPABILITY IMAP4rev1] tls\nC: T1 NOOP\nS: T1 OK"), so);
    Options o = Trusting(s);
    o.TLSConfig->NextProtos = protos;
    auto c = DialTLS(util::Ctx::Background(), Localhost(s), o);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_TRUE((*c)->Noop()->Wait(util::Ctx()));
    EXPECT_TRUE((*c)->Close());
    EXPECT_THAT(s.Finish(), IsEmpty());
    EXPECT_EQ(s.Sessions()[0]->OfferedALPN(), protos.empty() ? std::vector<std::string>{"imap"} : protos);
  }
}

// Without SASL-IR the initial response is not put on the AUTHENTICATE line. The client waits for
// the "+" continuation and sends it base64-encoded on its own line.
TEST(Authenticate, InitialResponseOnItsOwnLineWithoutSASLIR) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready
    C: T1 AUTHENTICATE PLAIN
    S: +
    C: AHVzZXIAcGFzcw==
    S: T1 OK [CAPABILITY IMAP4rev1] in
  )"));
  auto c = Dial(s);
  auto plain = sasl::NewPlainClient("", "user", "pass");
  EXPECT_EQ(Msg(c->Authenticate(util::Ctx(), *plain)), "ok");
  EXPECT_EQ(c->State(), imap::ConnState::Authenticated);
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// SASL-IR is advertised, so the empty initial response goes on the command line as "=". Each
// answer from Recorder is sent base64-encoded.
TEST(Authenticate, ChallengesAndEmptyResponses) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 SASL-IR] ready
    C: T1 AUTHENTICATE X-TEST =
    S: + =
    C: cmVzcA==
    S: + Zm9v
    C: cmVzcA==
    S: T1 OK [CAPABILITY IMAP4rev1] in
  )"));
  auto c = Dial(s);
  Recorder mech(std::string(""));  // an empty initial response is sent as "="
  EXPECT_EQ(Msg(c->Authenticate(util::Ctx(), mech)), "ok");
  // The "+ =" continuation reaches Next as an empty challenge; the second continuation arrives as
  // "foo".
  EXPECT_EQ(mech.challenges, (std::vector<std::string>{"", "foo"}));
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// In each case the client abandons the exchange by sending "*". The call returns the client-side
// error rather than the server's BAD or NO, and T2 NOOP shows the tag sequence and connection
// carry on.
TEST(Authenticate, AbandonedExchangesAreCancelled) {
  struct Case {
    std::string name;
    std::function<std::unique_ptr<sasl::Client>()> mech;
    std::string first, challenge, reply, want;
  } cases[] = {
      {"bad base64", [] { return std::make_unique<Recorder>(std::nullopt); }, "T1 AUTHENTICATE X-TEST", "+ !!!",
       "T1 BAD cancelled", "illegal base64 data at input byte 0"},
      {"no initial response", [] { return std::make_unique<Recorder>(std::nullopt); }, "T1 AUTHENTICATE X-TEST",
       "+ ", "T1 BAD cancelled", "imapclient: server requested SASL initial response, but we don't have one"},
      {"bearer error", [] { return sasl::NewXOAuth2Client("u", "t"); },
       "T1 AUTHENTICATE XOAUTH2 dXNlcj11AWF1dGg9QmVhcmVyIHQBAQ==", "+ eyJzdGF0dXMiOiI0MDEifQ==",
       "T1 NO [AUTHENTICATIONFAILED] failed", "XOAUTH2 authentication error (401)"},
  };
  for (auto& tc : cases) {
    Server s(Script()
                 .S("* OK [CAPABILITY IMAP4rev1 SASL-IR] ready")
                 .C(tc.first)
                 .S(tc.challenge)
                 .C("*")
                 .S(tc.reply)
                 .C("T2 NOOP")
                 .S("T2 OK"));
    auto c = Dial(s);
    auto mech = tc.mech();
    EXPECT_EQ(Msg(c->Authenticate(util::Ctx(), *mech)), tc.want) << tc.name;
    // The server was not left waiting: the connection goes on.
    EXPECT_TRUE(c->Noop()->Wait(util::Ctx())) << tc.name;
    EXPECT_TRUE(c->Close());
    EXPECT_THAT(s.Finish(), IsEmpty()) << tc.name;
  }
}

TEST(Authenticate, RejectedWithTheServersError) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 SASL-IR] ready
    C: T1 AUTHENTICATE PLAIN AHUAcA==
    S: T1 NO [AUTHENTICATIONFAILED] Authentication failed.
  )"));
  auto c = Dial(s);
  auto plain = sasl::NewPlainClient("", "u", "p");
  auto st = c->Authenticate(util::Ctx(), *plain);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().As<imap::Error>(), nullptr);
  EXPECT_EQ(st.error().As<imap::Error>()->Code, "AUTHENTICATIONFAILED");
  // A NO to AUTHENTICATE leaves the state unchanged, and the error keeps the server's response
  // code.
  EXPECT_EQ(c->State(), imap::ConnState::NotAuthenticated);
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// A plain connection that claims a remote peer.
class FarConn : public net::Conn {
 public:
  explicit FarConn(std::shared_ptr<net::Conn> in) : in_(std::move(in)) {}
  util::Result<size_t> Read(std::span<char> b) override { return in_->Read(b); }
  util::Status Write(std::string_view d) override { return in_->Write(d); }
  util::Status Close() override { return in_->Close(); }
  void SetReadDeadline(net::Deadline d) override { in_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { in_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return in_->LocalAddr(); }
  std::string RemoteAddr() const override { return "192.0.2.7:143"; }

 private:
  std::shared_ptr<net::Conn> in_;
};

// Both LOGIN and AUTHENTICATE are refused with ErrCleartextCredentials before anything is written.
// The following NOOP is tagged T1, so no tag was used either.
TEST(Credentials, NeverSentInTheClearToARemoteServer) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] ready
    C: T1 NOOP
    S: T1 OK
  )"));
  auto raw = net::Dialer{}.Dial(util::Ctx::Background(), s.Address());
  ASSERT_TRUE(raw);
  auto c = New(util::Ctx::Background(), std::make_shared<FarConn>(*raw));
  ASSERT_TRUE(c->WaitGreeting(util::Ctx()));
  auto login = c->Login("user", "pass")->Wait(util::Ctx());
  ASSERT_FALSE(login);
  EXPECT_TRUE(login.error().Is(ErrCleartextCredentials()));
  auto plain = sasl::NewPlainClient("", "user", "pass");
  auto auth = c->Authenticate(util::Ctx(), *plain);
  ASSERT_FALSE(auth);
  EXPECT_TRUE(auth.error().Is(ErrCleartextCredentials()));
  // Nothing of either went out: the next command is T1.
  EXPECT_TRUE(c->Noop()->Wait(util::Ctx()));
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(Credentials, LoginDisabledIsHonoured) {
  Server s(Script::Parse("S: * OK [CAPABILITY IMAP4rev1 LOGINDISABLED] ready"));
  auto c = Dial(s);
  // Caps returns the list from the greeting, which includes LOGINDISABLED; the LOGIN is then
  // refused without a line being sent, and the script expects none.
  ASSERT_TRUE(c->Caps(util::Ctx()));
  auto st = c->Login("user", "pass")->Wait(util::Ctx());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrLoginDisabled()));
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// A PREAUTH greeting starts in Authenticated. A CLOSED code with no mailbox selected leaves the
// state alone, and a BAD to UNAUTHENTICATE keeps NotAuthenticated.
TEST(States, UnauthenticateAndClosed) {
  Server s(Script::Parse(R"(
    S: * PREAUTH [CAPABILITY IMAP4rev1 UNAUTHENTICATE] hi
    C: T1 NOOP
    S: * OK [CLOSED] previous mailbox closed
    S: T1 OK
    C: T2 UNAUTHENTICATE
    S: T2 OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] bye for now
    C: T3 UNAUTHENTICATE
    S: T3 BAD not authenticated
  )"));
  auto c = Dial(s);
  EXPECT_TRUE(c->WaitGreeting(util::Ctx()));
  EXPECT_EQ(c->State(), imap::ConnState::Authenticated);
  EXPECT_TRUE(c->Noop()->Wait(util::Ctx()));
  EXPECT_EQ(c->State(), imap::ConnState::Authenticated);
  EXPECT_TRUE(c->Unauthenticate()->Wait(util::Ctx()));
  EXPECT_EQ(c->State(), imap::ConnState::NotAuthenticated);
  EXPECT_FALSE(c->Mailbox());
  EXPECT_EQ(Msg(c->Unauthenticate()->Wait(util::Ctx())), "imap: BAD not authenticated");
  EXPECT_EQ(c->State(), imap::ConnState::NotAuthenticated);
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

}  // namespace
}  // namespace imapclient
