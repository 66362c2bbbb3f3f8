/*
 * Tests the TLS client layer of the `net` transport against a scripted local peer that can speak
 * TLS from the start or switch to it mid-session. Each test dials with `DialTLS`, or dials plainly
 * and wraps the socket with `TLSConn::Client` plus `Handshake`. It then reads and writes lines and
 * checks both the client result and what the peer recorded in its sessions. `server.Finish()` ends
 * each peer, and an empty result from it is taken as the script having run as written.
 */
#include "transport/net/tls.h"

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "testing/peer/peer.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// Reads one byte at a time so nothing past the CRLF is consumed and the next call starts on the
// next line. Failures come back as "error: ..." text and end of stream as "EOF" so tests can
// compare one string; a partial line before EOF is dropped.
std::string ReadLine(Conn& c) {
  std::string out;
  char b;
  while (out.size() < 2 || out.substr(out.size() - 2) != "\r\n") {
    auto n = c.Read({&b, 1});
    if (!n) return "error: " + n.error().Message();
    if (*n == 0) return "EOF";
    out.push_back(b);
  }
  return out;
}

// Peer options for TLS from the first byte, as opposed to a later STARTTLS switch.
testpeer::Server::Options ImplicitTLS() {
  testpeer::Server::Options o;
  o.implicit_tls = true;
  return o;
}

TEST(TLS, VerifiesTheTrustedPeerAndOffersALPN) {
  testpeer::Server server(testpeer::Script::Parse("S: * OK ready\nC: a1 LOGOUT\nS: * BYE\n!close"), ImplicitTLS());
  // `ServerName` is left empty, yet the peer is expected to see "localhost", so the name is taken
  // from the host part of the dialled address. `NextProtos` offers "imap", which the peer both
  // records and selects.
  TLSConfig cfg{.ServerName = "", .NextProtos = {"imap"}, .RootCAs = server.CAPEM()};
  auto c = DialTLS(util::Ctx::Background(), Dialer{}, "localhost:" + std::to_string(server.Port()), cfg);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->NegotiatedProtocol(), "imap");
  EXPECT_EQ(ReadLine(**c), "* OK ready\r\n");
  ASSERT_TRUE((*c)->Write("a1 LOGOUT\r\n"));
  EXPECT_EQ(ReadLine(**c), "* BYE\r\n");
  // The script's `!close` ends the session after the BYE, so the next read sees end of stream.
  EXPECT_EQ(ReadLine(**c), "EOF");
  EXPECT_TRUE(server.Finish().empty());
  auto sessions = server.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]->ServerName(), "localhost");
  EXPECT_EQ(sessions[0]->OfferedALPN(), std::vector<std::string>{"imap"});
}

TEST(TLS, AnIPAddressIsCheckedAgainstTheCertificate) {
  testpeer::Server server(testpeer::Script::Parse("S: hi\n!close"), ImplicitTLS());
  // Dialling the peer's numeric address with no server name succeeds only if the certificate is
  // checked against that address.
  auto c = DialTLS(util::Ctx::Background(), Dialer{}, server.Address(), {.RootCAs = server.CAPEM()});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(ReadLine(**c), "hi\r\n");
  // No ALPN was offered, so none is negotiated.
  EXPECT_EQ((*c)->NegotiatedProtocol(), "");
  EXPECT_TRUE(server.Finish().empty());
  EXPECT_EQ(server.Sessions()[0]->ServerName(), "");  // no SNI for an address
}

TEST(TLS, RefusesUntrustedAndMismatchedCertificates) {
  testpeer::TestCA other("Someone Else");
  testpeer::TestCA ca;
  struct Case {
    std::string name;
    testpeer::KeyPair cert;
    std::string roots;
    std::string want;
  } cases[] = {
      {"untrusted CA", other.IssueLocalhost(), ca.CertPEM(), "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"wrong host", ca.Issue({"mail.example.org"}), ca.CertPEM(), "tls: failed to verify certificate: hostname mismatch"},
      {"system roots only", ca.IssueLocalhost(), "", "tls: failed to verify certificate: unable to get local issuer certificate"},
  };
  // Each case starts a fresh peer presenting that case's certificate. The handshake must fail with
  // exactly the expected verification message.
  for (const auto& c : cases) {
    testpeer::Server::Options o = ImplicitTLS();
    o.cert = c.cert;
    testpeer::Server server(testpeer::Script::Parse("S: hi"), o);
    auto conn = DialTLS(util::Ctx::Background(), Dialer{}, "localhost:" + std::to_string(server.Port()),
                        {.RootCAs = c.roots});
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().Message(), c.want) << c.name;
    // The outcome of `Finish` is not checked because the handshake never completes, so the script
    // cannot run.
    server.Finish();
  }
}

TEST(TLS, ConfigErrors) {
  // Both checks happen when the client is built, before the connection is touched, which is why a
  // null connection is acceptable here.
  auto none = TLSConn::Client(nullptr, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "tls: a server name is required to verify the certificate");
  auto bad = TLSConn::Client(nullptr, {.ServerName = "localhost", .RootCAs = "not a certificate"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "tls: no certificates in RootCAs");
}

TEST(TLS, UpgradesAnOpenConnectionAfterPlainText) {
  testpeer::Server server(testpeer::Script::Parse(R"(
    S: * OK plain
    C: a STARTTLS
    S: a OK go
    !starttls
    S: * secret
    C: b LOGOUT
  )"));
  // The greeting and STARTTLS exchange run in clear text on the raw connection; only after "a OK
  // go" is the same socket wrapped for TLS.
  auto raw = Dialer{}.Dial(util::Ctx::Background(), server.Address());
  ASSERT_TRUE(raw);
  EXPECT_EQ(ReadLine(**raw), "* OK plain\r\n");
  ASSERT_TRUE((*raw)->Write("a STARTTLS\r\n"));
  EXPECT_EQ(ReadLine(**raw), "a OK go\r\n");
  // An empty prefix means no bytes were read ahead of the upgrade. The server name must be given
  // because it cannot come from an address here.
  auto tls = TLSConn::Client(std::make_shared<PrefixConn>("", *raw),
                             {.ServerName = "localhost", .RootCAs = server.CAPEM()});
  ASSERT_TRUE(tls);
  ASSERT_TRUE((*tls)->Handshake(util::Ctx::Background()));
  EXPECT_EQ(ReadLine(**tls), "* secret\r\n");
  ASSERT_TRUE((*tls)->Write("b LOGOUT\r\n"));
  ASSERT_TRUE((*tls)->Close());
  EXPECT_TRUE(server.Finish().empty());
}

TEST(TLS, BytesBufferedBeforeTheUpgradeGoToTLS) {
  // Plain bytes that arrived with the server's go-ahead reach the TLS layer
  // first: here they are not TLS, so the handshake fails on them.
  testpeer::Server server(testpeer::Script::Parse("S: * OK\n!sleep 200"));
  auto raw = Dialer{}.Dial(util::Ctx::Background(), server.Address());
  ASSERT_TRUE(raw);
  // "* injected\r\n" stands for plain text read together with the go-ahead. `PrefixConn` serves it
  // before the socket's own bytes, so the handshake meets it first.
  auto tls = TLSConn::Client(std::make_shared<PrefixConn>("* injected\r\n", *raw),
                             {.ServerName = "localhost", .RootCAs = server.CAPEM()});
  ASSERT_TRUE(tls);
  auto st = (*tls)->Handshake(util::Ctx::Background());
  ASSERT_FALSE(st);
  // Only the "tls: handshake" prefix is checked, not the full message.
  EXPECT_NE(st.error().Message().find("tls: handshake"), std::string::npos) << st.error().Message();
  (void)(*raw)->Close();
  server.Finish();
}

TEST(TLS, ConcurrentReadAndWrite) {
  // An echo server: one thread writes 4 MiB while another reads it back.
  testpeer::Server server(
      [](testpeer::Session& s) {
        while (auto b = s.ReadBytes(4096)) {
          if (!s.Write(*b)) return;
        }
      },
      ImplicitTLS());
  auto c = DialTLS(util::Ctx::Background(), Dialer{}, server.Address(), {.RootCAs = server.CAPEM()});
  ASSERT_TRUE(c) << c.error().Message();
  // 4 << 20 is 4,194,304 bytes, which is 1,024 chunks of 4,096.
  constexpr size_t kTotal = 4 << 20;
  std::thread writer([&] {
    std::string chunk(4096, 0);
    for (size_t off = 0; off < kTotal; off += chunk.size()) {
      // Each byte depends on its absolute offset. The reader can therefore check order and content
      // however the stream is split into reads.
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char((off + i) * 7);
      ASSERT_TRUE((*c)->Write(chunk));
    }
  });
  size_t got = 0;
  bool same = true;
  char buf[8192];
  // The reader runs while the writer is still sending. It checks that a read and a write on one
  // connection can proceed together without either blocking the other.
  while (got < kTotal) {
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n && *n > 0);
    // Uses the writer's formula with the running total, so a lost, repeated or reordered byte
    // clears `same`.
    for (size_t i = 0; i < *n; ++i) same &= buf[i] == char((got + i) * 7);
    got += *n;
  }
  writer.join();
  EXPECT_TRUE(same);
  (void)(*c)->Close();
  server.Finish();
}

TEST(TLS, DeadlinesReachThroughTheTLSLayer) {
  // The handshake completes, then the peer sends nothing for 200 ms. The 50 ms read deadline set
  // on the TLS connection must end the read first.
  testpeer::Server server(testpeer::Script::Parse("!sleep 200"), ImplicitTLS());
  auto c = DialTLS(util::Ctx::Background(), Dialer{}, server.Address(), {.RootCAs = server.CAPEM()});
  ASSERT_TRUE(c);
  (*c)->SetReadDeadline(util::Clock::now() + 50ms);
  char buf[8];
  auto n = (*c)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrTimeout()));
  (void)(*c)->Close();
  server.Finish();
}

TEST(TLS, HandshakeTimesOutAgainstASilentServer) {
  // A plain server that never answers the ClientHello.
  testpeer::Server server(testpeer::Script::Parse("!sleep 300"));
  Dialer d{.Timeout = 100ms};
  auto c = DialTLS(util::Ctx::Background(), d, server.Address(), {.RootCAs = server.CAPEM()});
  ASSERT_FALSE(c);
  // Checked by the timeout tag rather than by the `ErrTimeout` sentinel used for read deadlines.
  EXPECT_TRUE(c.error().Has(util::Tag::Timeout)) << c.error().Message();
  server.Finish();
}

// A handshake that reads a greeting in the clear says so with the greeting's
// first line; TLS records and other bytes are no greeting.
TEST(TLS, AHandshakeMeetingPlainTextNamesIt) {
  struct Case {
    std::string sent;
    std::optional<std::string> firstLine;
  };
  // The first line is reported without its CRLF. The last two cases carry non-text bytes, and no
  // `PlainTextReply` is expected for them.
  const Case cases[] = {
      {"* OK [CAPABILITY IMAP4rev1 STARTTLS] Dovecot ready.\r\n", "* OK [CAPABILITY IMAP4rev1 STARTTLS] Dovecot ready."},
      {"220 mail.example ESMTP\r\n", "220 mail.example ESMTP"},
      {"220 ok", "220 ok"},  // then the connection ends: an EOF, not a record error
      {std::string("\x15\x03\x03\x00\x02\x02\x28", 7), std::nullopt},  // an alert
      {std::string("\x00\x01\x02\x03\x04\x05\x06", 7), std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(util::Quote(tc.sent));
    testpeer::Server server(testpeer::Script().Raw(tc.sent).Close());
    // The 10 s timeout only bounds a hang; each peer closes right after sending.
    auto c = DialTLS(util::Ctx::Background(), Dialer{.Timeout = 10s}, server.Address(), {.RootCAs = server.CAPEM()});
    ASSERT_FALSE(c);
    const auto* plain = c.error().As<PlainTextReply>();
    if (tc.firstLine) {
      ASSERT_NE(plain, nullptr) << c.error().Message();
      EXPECT_EQ(plain->FirstLine, *tc.firstLine);
    } else {
      EXPECT_EQ(plain, nullptr) << c.error().Message();
    }
    server.Finish();
  }
}

// A reader hands on its work only when it must wait for the peer: bytes
// already received (in the socket, or decrypted with their TLS record) are
// read without the announcement, and a read that must wait makes it first.
TEST(ReadOrIdle, AnnouncesOnlyAWaitForThePeer) {
  // The same script runs over a plain connection and over TLS, so the announcement rule is checked
  // at both layers.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    testpeer::Server server(testpeer::Script::Parse("S: hello\nC: go\nS: more\n!close"),
                            tls ? ImplicitTLS() : testpeer::Server::Options{});
    std::shared_ptr<Conn> c;
    if (tls) {
      auto r = DialTLS(util::Ctx::Background(), Dialer{}, server.Address(), {.RootCAs = server.CAPEM()});
      ASSERT_TRUE(r) << r.error().Message();
      c = *r;
    } else {
      auto r = Dialer{}.Dial(util::Ctx::Background(), server.Address());
      ASSERT_TRUE(r) << r.error().Message();
      c = *r;
    }
    // A missed announcement fails the read instead of hanging the test.
    c->SetReadDeadline(util::Clock::now() + 20s);
    int idle = 0;
    // Calls `ReadOrIdle` one byte at a time. `before_wait` is the announcement, which is called
    // only when the read would have to wait for the peer.
    auto readLine = [&](const std::function<void()>& before_wait) {
      std::string line;
      char b;
      while (!line.ends_with("\r\n")) {
        auto n = c->ReadOrIdle({&b, 1}, before_wait);
        if (!n) return "error: " + n.error().Message();
        if (*n == 0) return line + "<EOF>";
        line += b;
        // The first byte may have had to be waited for; the rest of the line
        // came with it.
        if (line.size() == 1) idle = 0;
      }
      return line;
    };
    // "hello\r\n" is read after the peer has sent it. Only the first byte may wait, and its count
    // is reset, so any remaining count would mean an announcement for bytes already received.
    EXPECT_EQ(readLine([&] { ++idle; }), "hello\r\n");
    EXPECT_EQ(idle, 0);
    // The peer sends nothing more until the announcement answers it.
    idle = 0;
    // The peer holds "more" until it sees "go". The first announcement sends it, so the line
    // arrives only if the read announced before blocking. Later calls are counted but do not write
    // again.
    EXPECT_EQ(readLine([&] {
                if (idle++ == 0) {
                  EXPECT_TRUE(c->Write("go\r\n"));
                }
              }),
              "more\r\n");
    EXPECT_EQ(idle, 0);
    (void)c->Close();
    EXPECT_TRUE(server.Finish().empty());
  }
}

}  // namespace
}  // namespace net
