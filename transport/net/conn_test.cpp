/*
 * Exercises the connection layer against a scripted local peer (testpeer::Server): splitting and
 * joining addresses, dialing and its failures, end of stream, read and write deadlines set ahead
 * or from another thread, Close waking a blocked read, and PrefixConn replaying bytes before the
 * socket's own. Each TCP test dials the server's loopback address with a default Dialer. Several
 * tests end by checking that server.Finish() comes back empty, which is how they learn the peer
 * saw its script through.
 */
#include "transport/net/conn.h"

#include <thread>

#include <gtest/gtest.h>

#include "testing/peer/peer.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// Makes one Read into a 256-byte buffer and returns what arrived, or the error's text behind
// "error: ", so a failed expectation shows which of the two happened.
std::string ReadSome(Conn& c) {
  char buf[256];
  auto n = c.Read(buf);
  if (!n) return "error: " + n.error().Message();
  return std::string(buf, *n);
}

// An empty host before the colon is accepted. An unbracketed IPv6 literal, a missing port, and a
// bracket that is not closed or not followed by a colon are all rejected.
TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in, host, port;
    bool ok;
  } cases[] = {
      {"localhost:143", "localhost", "143", true},
      {"127.0.0.1:993", "127.0.0.1", "993", true},
      {"[::1]:143", "::1", "143", true},
      {":143", "", "143", true},
      {"localhost", "", "", false},
      {"::1:143", "", "", false},
      {"[::1]143", "", "", false},
      {"[::1:143", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    // ASSERT stops at the first wrong verdict, because dereferencing r after an unexpected failure
    // would be invalid.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "143"), "[::1]:143");
  EXPECT_EQ(JoinHostPort("localhost", "143"), "localhost:143");
  EXPECT_TRUE(IsIPLiteral("127.0.0.1"));
  EXPECT_TRUE(IsIPLiteral("::1"));
  EXPECT_FALSE(IsIPLiteral("localhost"));
}

TEST(TCPConn, DialsReadsWritesAndSeesEOF) {
  testpeer::Server server(testpeer::Script::Parse(R"(
    S: hello
    C: ping
    S: pong
    !close
  )"));
  auto c = Dialer{}.Dial(util::Ctx::Background(), server.Address());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(IsLoopbackPeer(**c));
  EXPECT_EQ((*c)->RemoteAddr(), server.Address());
  EXPECT_EQ(ReadSome(**c), "hello\r\n");
  ASSERT_TRUE((*c)->Write("ping\r\n"));
  EXPECT_EQ(ReadSome(**c), "pong\r\n");
  char buf[16];
  // After "!close" the peer hangs up, so the next Read succeeds with 0 bytes rather than failing.
  auto n = (*c)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);  // end of stream
  EXPECT_TRUE(server.Finish().empty());
}

TEST(TCPConn, DialFailures) {
  // A port nothing listens on: take one from a closed listener.
  uint16_t port;
  {
    // The listener is destroyed at the end of this block, which leaves a port that nothing accepts
    // on, so the connect is refused and the error is tagged Network.
    testpeer::Server s([](testpeer::Session&) {});
    port = s.Port();
  }
  auto refused = Dialer{}.Dial(util::Ctx::Background(), "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Has(util::Tag::Network)) << refused.error().Message();

  auto bad = Dialer{}.Dial(util::Ctx::Background(), "127.0.0.1");
  ASSERT_FALSE(bad);
  // The address has no port, so Dial fails before any socket is made, and the exact message is
  // pinned.
  EXPECT_EQ(bad.error().Message(), "dial tcp: address 127.0.0.1: missing port in address");

  auto [ctx, cancel] = util::Ctx::Background().WithCancel();
  cancel();
  // The ctx is cancelled before the call, so Dial fails with ErrCanceled and does not report a
  // connect error to port 1.
  auto cancelled = Dialer{}.Dial(ctx, "127.0.0.1:1");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(util::ErrCanceled()));
}

TEST(TCPConn, ReadDeadlineExpiresAndCanBeCleared) {
  testpeer::Server server(testpeer::Script::Parse(R"(
    C: go
    S: late
  )"));
  auto c = Dialer{}.Dial(util::Ctx::Background(), server.Address());
  ASSERT_TRUE(c);
  (*c)->SetReadDeadline(util::Clock::now() + 50ms);
  char buf[16];
  auto n = (*c)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Has(util::Tag::Timeout));
  EXPECT_TRUE(n.error().Is(ErrTimeout())) << n.error().Message();
  // A passed deadline keeps failing until it is re-armed.
  EXPECT_FALSE((*c)->Read(buf));
  (*c)->SetReadDeadline(std::nullopt);
  // With the deadline cleared, the "go" line releases the server's "late" reply, so the same
  // connection still works after a timeout.
  ASSERT_TRUE((*c)->Write("go\r\n"));
  EXPECT_EQ(ReadSome(**c), "late\r\n");
  (void)(*c)->Close();
  EXPECT_TRUE(server.Finish().empty());
}

TEST(TCPConn, AnotherThreadInterruptsABlockedRead) {
  testpeer::Server server([](testpeer::Session& s) { s.AtEOF(); });
  auto c = Dialer{}.Dial(util::Ctx::Background(), server.Address());
  ASSERT_TRUE(c);
  Conn& conn = **c;

  // Re-arming the deadline of a read blocked without one.
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    // A deadline of "now" has already passed by the time the read sees it, so the read blocked in
    // poll wakes and fails with ErrTimeout.
    conn.SetReadDeadline(util::Clock::now());
  });
  char buf[16];
  auto n = conn.Read(buf);
  t.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrTimeout()));

  // Closing wakes a blocked read with the closed-connection error.
  conn.SetReadDeadline(std::nullopt);
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(conn.Close());
  });
  n = conn.Read(buf);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrClosed())) << n.error().Message();
  EXPECT_TRUE(n.error().Has(util::Tag::Closed));
  // Per the Conn contract, a second Close and any later Write both fail, and the Close error is
  // ErrClosed.
  auto again = conn.Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrClosed()));
  EXPECT_FALSE(conn.Write("x"));
}

TEST(TCPConn, WriteDeadlineBoundsAStalledPeer) {
  // The peer never reads, so the socket buffers fill and the write blocks.
  testpeer::Server server([](testpeer::Session& s) { std::this_thread::sleep_for(500ms);
    (void)s; });
  auto c = Dialer{}.Dial(util::Ctx::Background(), server.Address());
  ASSERT_TRUE(c);
  (*c)->SetWriteDeadline(util::Clock::now() + 100ms);
  std::string chunk(1 << 20, 'x');
  util::Status st;
  // Up to 64 writes of 1 MiB (64 MiB in all) fill both socket buffers well before the server's 500
  // ms sleep ends. The loop stops at the first failing status.
  for (int i = 0; i < 64 && st; ++i) st = (*c)->Write(chunk);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrTimeout())) << st.error().Message();
  (void)(*c)->Close();
}

TEST(PrefixConn, YieldsThePrefixFirst) {
  testpeer::Server server(testpeer::Script::Parse("S: rest\n!close"));
  auto c = Dialer{}.Dial(util::Ctx::Background(), server.Address());
  ASSERT_TRUE(c);
  // PrefixConn shares the dialed connection. With a 2-byte buffer, the first read gives "pr" and
  // the second gives the leftover "e"; only after that do reads reach the socket.
  PrefixConn p("pre", *c);
  char buf[2];
  auto n = p.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "pr");
  n = p.Read(buf);
  EXPECT_EQ(std::string(buf, *n), "e");
  std::string rest;
  // The socket may deliver "rest\r\n" in pieces, so reads go on until all 6 bytes are in.
  while (rest.size() < 6) {
    char b[16];
    auto m = p.Read(b);
    ASSERT_TRUE(m && *m > 0);
    rest.append(b, *m);
  }
  EXPECT_EQ(rest, "rest\r\n");
  EXPECT_TRUE(server.Finish().empty());
}

}  // namespace
}  // namespace net
