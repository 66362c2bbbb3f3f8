/*
 * Tests DialIMAP against live sockets. A bare listener on a non-loopback address shows that a
 * password is not sent in the clear to another host. Scripted peers on loopback show which answers
 * to LOGIN, or to the OAuth login, tag the failure util::Tag::Refused.
 */
#include "internal/emails/connections/dial.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/peer/peer.h"

namespace emails {
namespace {

using ::testing::HasSubstr;

// An address of this machine that is not loopback, or "" when it has none.
std::string NonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  // Stops at the first IPv4 entry that is not loopback; once getifaddrs succeeds, the list is
  // freed on every path.
  for (ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out = text;
  }
  freeifaddrs(list);
  return out;
}

// A plain IMAP server reached through a non-loopback address: the password is
// not sent, and the error says why and which settings encrypt the connection.
TEST(DialIMAP, PlainRemoteLoginSaysWhyItWasRefused) {
  const std::string host = NonLoopbackIPv4();
  if (host.empty()) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, host.c_str(), &addr.sin_addr), 1);
  // The port is left zero, so the kernel picks one; getsockname reads it back into addr for
  // conf.Port.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  // Bounds accept and read (a failed dial never connects).
  const timeval bound{.tv_sec = 60, .tv_usec = 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  std::string received;
  // Answers like an IMAP server that offers AUTH=PLAIN, then records every byte the client sends
  // until it closes or the time-out ends the read.
  std::thread server([&] {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const std::string greeting = "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n";
    (void)!write(c, greeting.data(), greeting.size());
    char buf[512];
    for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) received.append(buf, size_t(n));
    close(c);
  });

  types::ConnectionSettings conf;
  conf.Host = host;
  conf.Port = ntohs(addr.sin_port);
  conf.Username = "alice";
  conf.Password = "secret";
  // Neither SSL nor StartTLS is set, so DialIMAP dials in plain text and its login reaches the
  // cleartext refusal.
  auto c = DialIMAP(util::Ctx(), conf, IMAPDialOptions{});
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), HasSubstr("refusing to send the password over an unencrypted connection"));
  EXPECT_THAT(c.error().Message(), HasSubstr("\"Use TLS?\" (STARTTLS) for the incoming server"));
  // The wrapped error keeps the refusal as its cause.
  EXPECT_TRUE(c.error().Is(imapclient::ErrCleartextCredentials()));
  // Joined before received is read, because the thread writes it; the client's close ends the
  // server's read loop.
  server.join();
  close(fd);
  EXPECT_THAT(received, ::testing::Not(HasSubstr("secret")));
}

// The answers to LOGIN, byte for byte: only those that mean the credentials
// were refused tag the failure util::Tag::Refused; a passing trouble, a BAD
// and a NO in place of the password literal's "+" do not. OK logs in.
TEST(DialIMAP, OnlyARefusalOfTheCredentialsIsTaggedRefused) {
  struct Case {
    std::string password, login, answer;
    bool refused;
  };
  // Each case gets a fresh server. The last password has non-ASCII bytes, five in all, so LOGIN
  // sends it as the literal {5}, and the server answers NO where a "+" was due.
  const Case cases[] = {
      {"secret", "T1 LOGIN \"alice\" \"secret\"", "T1 NO [AUTHENTICATIONFAILED] Authentication failed.", true},
      {"secret", "T1 LOGIN \"alice\" \"secret\"", "T1 NO [AUTHORIZATIONFAILED] not for you", true},
      {"secret", "T1 LOGIN \"alice\" \"secret\"", "T1 NO [EXPIRED] password expired", true},
      {"secret", "T1 LOGIN \"alice\" \"secret\"", "T1 NO wrong password", true},
      {"secret", "T1 LOGIN \"alice\" \"secret\"", "T1 NO [UNAVAILABLE] try again later", false},
      {"secret", "T1 LOGIN \"alice\" \"secret\"", "T1 BAD what?", false},
      {"p\xc3\xa4ss", "T1 LOGIN \"alice\" {5}", "T1 NO literal refused", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.answer);
    testpeer::Server server(testpeer::Script()
                                .S("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready")
                                .C(tc.login)
                                .S(tc.answer));
    types::ConnectionSettings conf;
    conf.Host = "127.0.0.1";
    conf.Port = server.Port();
    conf.Username = "alice";
    conf.Password = tc.password;
    auto c = DialIMAP(util::Ctx(), conf, IMAPDialOptions{});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Has(util::Tag::Refused), tc.refused) << c.error().Message();
    // substr(3) drops the "T1 " tag, so the failure's message must carry the server's own answer.
    EXPECT_THAT(c.error().Message(), HasSubstr(tc.answer.substr(3)));
    // An empty result from Finish is taken to mean the client followed the script.
    EXPECT_THAT(server.Finish(), ::testing::IsEmpty());
  }
  // With an OK, DialIMAP returns the client, which is closed here.
  testpeer::Server server(testpeer::Script()
                              .S("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready")
                              .C("T1 LOGIN \"alice\" \"secret\"")
                              .S("T1 OK [CAPABILITY IMAP4rev1] logged in"));
  types::ConnectionSettings conf;
  conf.Host = "127.0.0.1";
  conf.Port = server.Port();
  conf.Username = "alice";
  conf.Password = "secret";
  auto c = DialIMAP(util::Ctx(), conf, IMAPDialOptions{});
  ASSERT_TRUE(c) << c.error().Message();
  (void)(*c)->Close();
  EXPECT_THAT(server.Finish(), ::testing::IsEmpty());
}

// A NO to AUTHENTICATE (the OAuth login's second try) counts as LOGIN's does.
TEST(DialIMAP, ARefusedAuthenticateIsTaggedRefused) {
  for (auto [code, refused] : {std::pair("", true), std::pair("AUTHENTICATIONFAILED", true), std::pair("UNAVAILABLE", false)}) {
    SCOPED_TRACE(code);
    // The server greets and then reads until the client goes; the stubbed login never writes, so
    // no command reaches it.
    testpeer::Server server([](testpeer::Session& s) {
      s.WriteLine("* OK [CAPABILITY IMAP4rev1] ready");
      while (s.ReadLine()) {
      }
    });
    types::ConnectionSettings conf;
    conf.Host = "127.0.0.1";
    conf.Port = server.Port();
    conf.Username = "alice";
    conf.OAuthProvider = "gmail";
    conf.OAuthRefreshToken = "refresh";
    IMAPDialOptions o;
    // DialIMAP calls this login, redials after it fails and calls it again; the second failure
    // decides the tag.
    o.OAuthLogin = [code](const util::Ctx&, imapinterface::IMAPClient&, const types::ConnectionSettings&) -> util::Status {
      return util::Fail(imap::NewError("NO", code, "denied"));
    };
    auto c = DialIMAP(util::Ctx(), conf, o);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Has(util::Tag::Refused), refused) << c.error().Message();
    server.Finish();
  }
}

}  // namespace
}  // namespace emails
