#include "imap/imapclient/client.h"

#include <atomic>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap/testing/client_testutil.h"
#include "imap/imapclient/extensions.h"
#include "imap/imapclient/fetch.h"
#include "testing/support/logcapture.h"

namespace imapclient {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const char* kCapsGreeting = "S: * OK [CAPABILITY IMAP4rev1 LITERAL+ SASL-IR] ready\n";

TEST(Client, GreetingWithCapabilitiesSendsNoCapabilityCommand) {
  Server s(Script::Parse(std::string(kCapsGreeting) + R"(
    C: T1 NOOP
    S: T1 OK
    C: T2 NOOP
    S: T2 NO [ALERT] quota exceeded
  )"));
  auto c = Dial(s);
  ASSERT_TRUE(c->WaitGreeting(util::Ctx()));
  EXPECT_EQ(c->State(), imap::ConnState::NotAuthenticated);
  auto caps = c->Caps(util::Ctx());
  ASSERT_TRUE(caps);
  EXPECT_EQ(*caps, (imap::CapSet{"IMAP4rev1", "LITERAL+", "SASL-IR"}));
  EXPECT_TRUE(c->Noop()->Wait(util::Ctx()));
  auto no = c->Noop()->Wait(util::Ctx());
  ASSERT_FALSE(no);
  auto* e = no.error().As<imap::Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Type, "NO");
  EXPECT_EQ(e->Code, "ALERT");
  EXPECT_EQ(e->Text, "quota exceeded");
  EXPECT_EQ(no.error().Message(), "imap: NO [ALERT] quota exceeded");
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(Client, PlainGreetingFetchesCapabilitiesInTheBackground) {
  Server s(Script::Parse(R"(
    S: * OK ready
    C: T1 CAPABILITY
    S: * CAPABILITY IMAP4rev1  IDLE AUTH=PLAIN
    S: T1 OK done
    C: T2 LOGIN "user" "pass"
    S: T2 OK logged in
    C: T3 CAPABILITY
    S: * CAPABILITY IMAP4rev1 IDLE MOVE
    S: T3 OK
    C: T4 LOGIN "user" "pass"
    S: T4 OK [CAPABILITY IMAP4rev1 UIDPLUS] logged in
    C: T5 LOGOUT
    S: * BYE
    S: T5 OK
    !close
  )"));
  auto c = Dial(s);
  auto caps = c->Caps(util::Ctx());
  ASSERT_TRUE(caps);
  EXPECT_EQ(*caps, (imap::CapSet{"IMAP4rev1", "IDLE", "AUTH=PLAIN"}));
  // A plain OK empties the cache and reads it again.
  EXPECT_TRUE(c->Login("user", "pass")->Wait(util::Ctx()));
  EXPECT_EQ(c->State(), imap::ConnState::Authenticated);
  caps = c->Caps(util::Ctx());
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->Has("MOVE"));
  // An OK with a CAPABILITY code keeps that set.
  EXPECT_TRUE(c->Login("user", "pass")->Wait(util::Ctx()));
  EXPECT_EQ(*c->Caps(util::Ctx()), (imap::CapSet{"IMAP4rev1", "UIDPLUS"}));
  EXPECT_TRUE(c->Logout()->Wait(util::Ctx()));
  EXPECT_EQ(c->State(), imap::ConnState::Logout);
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(Client, Greetings) {
  {
    Server s(Script::Parse("S: * PREAUTH [CAPABILITY IMAP4rev2] welcome back"));
    auto c = Dial(s);
    EXPECT_TRUE(c->WaitGreeting(util::Ctx()));
    EXPECT_EQ(c->State(), imap::ConnState::Authenticated);
    (void)c->Close();
    s.Finish();
  }
  {
    Server s(Script::Parse("S: * BYE too many connections\n!sleep 100"));
    auto c = Dial(s);
    auto st = c->WaitGreeting(util::Ctx());
    EXPECT_EQ(Msg(st), "imap: BYE too many connections");
    ASSERT_NE(st.error().As<imap::Error>(), nullptr);
    EXPECT_EQ(st.error().As<imap::Error>()->Type, "BYE");
    EXPECT_EQ(c->State(), imap::ConnState::Logout);
    EXPECT_FALSE(c->Caps(util::Ctx()));
    // The connection is over: a command fails.
    EXPECT_FALSE(c->Noop()->Wait(util::Ctx()));
    s.Finish();
  }
  {
    Server s(Script::Parse("!close"));
    auto c = Dial(s);
    EXPECT_EQ(Msg(c->WaitGreeting(util::Ctx())), "connection closed before greeting");
  }
}

TEST(Client, GreetingTimeOut) {
  Server s(Script::Parse("!sleep 300"));
  Options o;
  o.Timeouts.Response = 50ms;
  auto c = Dial(s, o);
  auto st = c->WaitGreeting(util::Ctx());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("got error before greeting: in response: cannot read tag: "));
  EXPECT_TRUE(st.error().Has(util::Tag::Timeout)) << st.error().Message();
  s.Finish();
}

TEST(Client, ReplyTimeOutEndsAHalfOpenConnection) {
  Server s(Script::Parse(std::string(kCapsGreeting) + R"(
    !sleep 150
    C: T1 NOOP
    S: T1 OK
    C: T2 NOOP
    !sleep 500
  )"));
  Options o;
  o.Timeouts.Reply = 100ms;
  auto c = Dial(s, o);
  ASSERT_TRUE(c->WaitGreeting(util::Ctx()));
  std::this_thread::sleep_for(150ms);  // silence without a pending command is fine
  EXPECT_TRUE(c->Noop()->Wait(util::Ctx()));
  auto st = c->Noop()->Wait(util::Ctx());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Has(util::Tag::Timeout)) << st.error().Message();
  EXPECT_THAT(st.error().Message(), HasSubstr("imapclient: no reply from the server"));
  EXPECT_EQ(c->State(), imap::ConnState::Logout);
  s.Finish();
}

TEST(Client, CancelledReplyWaitLeavesTheConnectionUsable) {
  // T1 is answered only after T2 arrives: its wait can end only by its
  // context.
  Server s(Script::Parse(std::string(kCapsGreeting) + R"(
    C: T1 NOOP
    C: T2 NOOP
    S: T1 OK
    S: T2 OK
  )"));
  auto c = Dial(s);
  auto first = c->Noop();
  {
    CancelLater cancel(50ms);
    auto st = first->Wait(cancel.ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Has(util::Tag::Canceled)) << st.error().Message();
    // Sent and not answered: it may still run.
    EXPECT_TRUE(st.error().Has(util::Tag::OutcomeUnknown)) << st.error().Message();
  }
  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
  EXPECT_EQ(Msg(first->Wait(util::Ctx())), "ok");
  EXPECT_EQ(c->State(), imap::ConnState::NotAuthenticated);
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// Polls until pred holds or a generous bound passes (no timing assertion:
// the bound only keeps a broken client from hanging the suite).
template <typename Pred>
bool Eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Client, EndOfStreamAfterAnEarlierReplyTimeOutEndsTheConnection) {
  // The reader's periodic look times out while nothing is pending; the
  // server then closes without BYE.
  Server s(Script::Parse(std::string(kCapsGreeting) + R"(
    !sleep 400
    !close
  )"));
  Options o;
  o.Timeouts.Reply = 50ms;
  auto c = Dial(s, o);
  ASSERT_TRUE(c->WaitGreeting(util::Ctx()));
  EXPECT_TRUE(Eventually([&] { return c->State() == imap::ConnState::Logout; }));
  auto st = c->Noop()->Wait(util::Ctx());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), Not(HasSubstr("no reply")));
  // Never sent: safe to repeat, and not marked otherwise.
  EXPECT_FALSE(st.error().Has(util::Tag::OutcomeUnknown)) << st.error().Message();
  EXPECT_TRUE(c->Close());
  s.Finish();
}

TEST(Client, ByeReasonReachesThePendingCommands) {
  Server s(Script::Parse(std::string(kCapsGreeting) + R"(
    C: T1 NOOP
    S: * BYE [UNAVAILABLE] shutting down
    !close
  )"));
  auto c = Dial(s);
  auto st = c->Noop()->Wait(util::Ctx());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("BYE [UNAVAILABLE] shutting down"));
  EXPECT_TRUE(st.error().Is(imapwire::ErrUnexpectedEOF())) << st.error().Message();
  EXPECT_TRUE(st.error().Has(util::Tag::OutcomeUnknown));
  (void)c->Close();
  s.Finish();
}

TEST(Client, ParenthesisInCapabilityListEndsTheConnection) {
  // SP() answers true before "(" without consuming it: a skip loop on it
  // used to spin for ever.
  const char* cases[] = {
      "S: * OK [CAPABILITY IMAP4rev1 (X)] ready\n",
      "S: * OK [CAPABILITY IMAP4rev1  (X)] ready\n",
      "S: * OK ready\nC: T1 CAPABILITY\nS: * CAPABILITY IMAP4rev1 (X)\n",
      "S: * OK [CAPABILITY IMAP4rev1] ready\nC: T1 ENABLE UTF8=ACCEPT\nS: * ENABLED  (UTF8=ACCEPT)\n",
  };
  for (const char* tc : cases) {
    Server s(Script::Parse(std::string(tc) + "!sleep 200"));
    auto c = Dial(s);
    if (std::string_view(tc).find("ENABLE") != std::string_view::npos) {
      auto [data, err] = c->Enable({"UTF8=ACCEPT"})->Wait(util::Ctx());
      EXPECT_TRUE(err) << tc;
    } else {
      (void)c->Caps(util::Ctx());
    }
    EXPECT_TRUE(Eventually([&] { return c->State() == imap::ConnState::Logout; })) << tc;
    auto st = c->Close();
    ASSERT_FALSE(st) << tc;
    EXPECT_THAT(st.error().Message(), HasSubstr("in capability-data")) << tc;
    s.Finish();
  }
}

TEST(Client, ResponseTimeOutMidResponse) {
  // A response must be whole within the response time-out from its first byte.
  Server s(Script()
               .S("* OK [CAPABILITY IMAP4rev1] ready")
               .C("T1 NOOP")
               .Raw("* OK half a li")
               .Sleep(400ms));
  Options o;
  o.Timeouts.Response = 100ms;
  auto c = Dial(s, o);
  auto st = c->Noop()->Wait(util::Ctx());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Has(util::Tag::Timeout)) << st.error().Message();
  EXPECT_THAT(st.error().Message(), HasSubstr("in response-data: in resp-text: "));
  s.Finish();
}

// A reply the client refuses ends the connection; the command that was sent
// may have taken effect, so its outcome is unknown, but its error says that a
// reply came and why it was refused. A connection that just ends says no
// reply came.
TEST(Client, ProtocolFailuresEndTheConnection) {
  const std::string refused = "imapclient: the server's reply was refused: ";
  const std::string lost = "imapclient: outcome unknown: the command was sent, no reply came: ";
  std::string flags;
  for (int i = 0; i <= 10000; ++i) flags += " \\f" + std::to_string(i);
  struct Case {
    std::string name, server, prefix, want;
  } cases[] = {
      {"unknown tag", "S: T9 OK", refused, "in response-tagged: received tagged response with unknown tag \"T9\""},
      {"bad status", "S: T1 BYE no", refused, "in resp-cond-state: expected OK, NO or BAD status condition, but got BYE"},
      {"unmatched +", "S: + go on", refused, "in continue-req: received unmatched continuation request"},
      {"number out of range", "S: * 99999999999 EXISTS", refused,
       "in response-data: strconv.ParseUint: parsing \"99999999999\": value out of range"},
      {"code number out of range", "S: T1 OK [APPENDUID 99999999999 1] done", refused, "in resp-code-apnd: "},
      {"list too long", "S: * FLAGS (" + flags.substr(1) + ")", refused, "in response-data: more than 10000 flags"},
      {"name too long", "S: * STATUS " + std::string(9000, 'a') + " (MESSAGES 1)", refused, ""},
      {"eof", "!close", lost, "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    Server s(Script::Parse(std::string(kCapsGreeting) + "C: T1 NOOP\n" + tc.server + "\n!sleep 100"));
    auto c = Dial(s);
    auto st = c->Noop()->Wait(util::Ctx());
    // The NOOP went out and got no usable reply.
    EXPECT_THAT(Msg(st), StartsWith(tc.prefix + tc.want)) << tc.name;
    EXPECT_TRUE(!st && st.error().Has(util::Tag::OutcomeUnknown)) << tc.name;
    EXPECT_EQ(!st && st.error().As<ReplyRefused>(), tc.prefix == refused) << tc.name;
    auto closed = c->Close();
    EXPECT_EQ(c->State(), imap::ConnState::Logout) << tc.name;
    // Close reports the reader's own error, unwrapped.
    if (tc.name == "bad status" || tc.name == "code number out of range") {
      EXPECT_THAT(Msg(closed), StartsWith("in response-tagged: " + tc.want)) << tc.name;
    } else if (tc.name != "eof") {
      EXPECT_THAT(Msg(closed), StartsWith(tc.want)) << tc.name;
    }
    s.Finish();
  }
}

// A response may carry at most MaxResponseSize bytes besides the FETCH
// literals streamed to the caller: a longer one fails the pending commands
// and ends the connection, however the bytes are shaped.
TEST(Client, ResponsesAreBoundedBesidesMessageLiterals) {
  std::string body(10000, 'x');
  std::string numbers;
  for (int i = 1; numbers.size() < 5000; ++i) numbers += " " + std::to_string(i);
  struct Case {
    std::string name, line;
  } cases[] = {
      {"numbers", "* SEARCH" + numbers},
      {"held literal", "* OK [ALERT] {5000}\r\n" + std::string(5000, 'y')},
      {"skipped literal", "* LIST () \"/\" box (X-EXT {5000}\r\n" + std::string(5000, 'y') + ")"},
      {"capabilities", "* CAPABILITY" + numbers},
  };
  for (const auto& tc : cases) {
    Server s(Script()
                 .S("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready")
                 .C("T1 UID FETCH 1 (UID BODY[])")
                 .S("* 1 FETCH (UID 1 BODY[] {10000}")
                 .S(body + ")")
                 .S("T1 OK")
                 .C("T2 NOOP")
                 .S(tc.line)
                 .S("T2 OK"));
    Options o;
    o.MaxResponseSize = 4096;
    auto c = Dial(s, o);
    imap::FetchOptions fo;
    fo.UID = true;
    fo.BodySection.emplace_back();
    auto [msgs, err] = c->Fetch(imap::UIDSet{1}, fo)->Collect(util::Ctx());
    EXPECT_EQ(Msg(err), "ok") << tc.name;
    ASSERT_EQ(msgs.size(), 1u) << tc.name;
    ASSERT_EQ(msgs[0].BodySection.size(), 1u) << tc.name;
    EXPECT_EQ(msgs[0].BodySection[0].Bytes, body) << tc.name;
    auto st = c->Noop()->Wait(util::Ctx());
    EXPECT_THAT(Msg(st), StartsWith("imapclient: the server's reply was refused: imapclient: a response longer than "
                                    "4096 bytes besides message literals")) << tc.name;
    EXPECT_THAT(Msg(st), HasSubstr("imapwire: max size exceeded")) << tc.name;
    EXPECT_TRUE(!st && st.error().Has(util::Tag::OutcomeUnknown)) << tc.name;
    EXPECT_EQ(c->State(), imap::ConnState::Logout) << tc.name;
    (void)c->Close();
    s.Finish();
  }
}

// A tagged reply counts only for a command the server has seen whole. While
// a command waits for the "+" of a synchronising literal, the server may
// refuse it (NO, BAD) but cannot have done it: an OK then, like any reply
// that comes before the command's line end, ends the connection, and the
// command's outcome is unknown rather than success.
TEST(Client, TaggedReplyBeforeTheCommandWasSentEndsTheConnection) {
  struct Case {
    std::string name, reply, want;
    bool outcome_unknown;
  } cases[] = {
      {"ok", "T1 OK done", "imapclient: tagged response \"T1\" before the command was sent", true},
      {"no", "T1 NO [TOOBIG] too long", "imap: NO [TOOBIG] too long", false},
  };
  for (const auto& tc : cases) {
    Server s(Script()
                 .S("* OK [CAPABILITY IMAP4rev1 ID] ready")
                 .C("T1 ID (\"name\" {4}")
                 .S(tc.reply)
                 .Sleep(200ms));
    auto c = Dial(s);
    imap::IDData data;
    data.Name = "a\r\nb";
    auto [_, err] = c->ID(data)->Wait(util::Ctx());
    EXPECT_THAT(Msg(err), HasSubstr(tc.want)) << tc.name;
    EXPECT_EQ(err.Has(util::Tag::OutcomeUnknown), tc.outcome_unknown) << tc.name;
    if (!tc.outcome_unknown) {
      ASSERT_NE(err.As<imap::Error>(), nullptr) << tc.name;
      EXPECT_EQ(err.As<imap::Error>()->Type, "NO") << tc.name;
    }
    // Either way the half-written command cannot go on: the connection ends.
    EXPECT_FALSE(c->Noop()->Wait(util::Ctx())) << tc.name;
    EXPECT_EQ(c->State(), imap::ConnState::Logout) << tc.name;
    (void)c->Close();
    s.Finish();
  }
}

// Whether a tagged reply is early is decided by where it stood in the input
// when the command's line end was written, not by when it is parsed: here
// the reader takes "T2 ..." in the same read as the FETCH reply before it,
// then waits for the FETCH's literal to be read while NOOP (T2) is written.
// The peer sends T2's reply before it reads the command.
TEST(Client, TaggedReplyReadBeforeTheCommandWasWrittenEndsTheConnection) {
  // Above what the reader reads into memory itself: it waits for the consumer.
  const std::string body(5000, 'x');
  const std::string fetched = "* 1 FETCH (UID 1 BODY[] {5000}\r\n" + body + ")\r\nT1 OK\r\n";
  const std::string early = "imapclient: tagged response \"T2\" before the command was sent";
  struct Case {
    std::string name, with_fetch, after_noop, want;
  } cases[] = {
      {"ok read before", "T2 OK done\r\n", "", early},
      {"no read before", "T2 NO [CANNOT] not now\r\n", "", early},
      {"ok after", "", "T2 OK done", "ok"},
      {"no after", "", "T2 NO [CANNOT] not now", "imap: NO [CANNOT] not now"},
  };
  for (const auto& tc : cases) {
    Script script;
    script.S("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready")
        .C("T1 UID FETCH 1 (UID BODY[])")
        .Raw(fetched + tc.with_fetch)  // one write, so one read
        .C("T2 NOOP");
    if (!tc.after_noop.empty()) script.S(tc.after_noop);
    Server s(script);
    auto c = Dial(s);
    imap::FetchOptions fo;
    fo.UID = true;
    fo.BodySection.emplace_back();
    auto fetch = c->Fetch(imap::UIDSet{1}, fo);
    auto msg = fetch->Next(util::Ctx());
    ASSERT_TRUE(msg) << tc.name;
    FetchItemData* item = msg->Next(util::Ctx());
    ASSERT_TRUE(item && std::holds_alternative<FetchItemDataUID>(*item)) << tc.name;
    item = msg->Next(util::Ctx());
    ASSERT_TRUE(item && std::holds_alternative<FetchItemDataBodySection>(*item)) << tc.name;
    // The reader holds T2's reply, if any, and waits for this literal.
    auto noop = c->Noop();
    std::string got;
    ASSERT_EQ(Msg(readLiteralAll(*std::get<FetchItemDataBodySection>(*item).Literal, &got)), "ok") << tc.name;
    EXPECT_EQ(got, body) << tc.name;
    EXPECT_EQ(Msg(fetch->Close(util::Ctx())), "ok") << tc.name;

    auto st = noop->Wait(util::Ctx());
    bool is_early = tc.want == early;
    EXPECT_THAT(Msg(st), HasSubstr(tc.want)) << tc.name;
    EXPECT_EQ(!st && st.error().Has(util::Tag::OutcomeUnknown), is_early) << tc.name;
    // Close reports what ended the reader: the early reply, or nothing.
    EXPECT_THAT(Msg(c->Close()), HasSubstr(is_early ? early : "ok")) << tc.name;
    EXPECT_THAT(s.Finish(), IsEmpty()) << tc.name;
  }
}

TEST(Client, UnknownResponsesAreSkipped) {
  std::vector<uint32_t> exists;
  Options o;
  o.UnilateralDataHandler.Mailbox = [&](const UnilateralDataMailbox& m) {
    if (m.NumMessages) exists.push_back(*m.NumMessages);
  };
  std::vector<uint32_t> expunged;
  o.UnilateralDataHandler.Expunge = [&](uint32_t n) { expunged.push_back(n); };
  Server s(Script::Parse(std::string(kCapsGreeting) + R"(
    C: T1 NOOP
    S: * 3 EXISTS
    S: * 1 RECENT
    S: * XVENDOR (a "b{1}" {5}
    S: ab
    S: c "quoted")
    S: * OK [XCODE some thing] hi
    S: * 2 EXPUNGE
    S: * 4 FETCH (FLAGS (\Seen) BODY[] {4}
    S: ab
    S: )
    S: T1 OK [READ-WRITE] done
    C: T2 NOOP
    S: T2 OK
  )"));
  auto c = Dial(s, o);
  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
  EXPECT_EQ(exists, std::vector<uint32_t>{3});
  EXPECT_EQ(expunged, std::vector<uint32_t>{2});
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// What a server can repeat at will is logged the first few times on a
// connection, then counted; the count is logged once when the connection
// ends.
TEST(Client, RepeatedServerWarningsAreCountedNotLogged) {
  struct Case {
    std::string name, line, message;
    int times;
  } cases[] = {
      {"unknown responses", "* XVENDOR something", "imapclient: skipping unsupported response type", 3000},
      {"ENABLED not asked for", "* ENABLED UTF8=ACCEPT", "imapclient: ignoring ENABLED for a capability not asked for",
       3000},
      {"a few unknown responses", "* XVENDOR something", "imapclient: skipping unsupported response type", 4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Script script;
    script.S("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready").C("T1 NOOP");
    for (int i = 0; i < tc.times; ++i) script.S(tc.line);
    script.S("T1 OK");
    Server s(std::move(script));
    testsupport::LogCapture log;
    auto c = DialInsecure(log.Ctx(), s.Address(), Options{});
    ASSERT_TRUE(c);
    EXPECT_EQ(Msg((*c)->Noop()->Wait(util::Ctx())), "ok");
    EXPECT_TRUE((*c)->Close());
    EXPECT_THAT(s.Finish(), IsEmpty());
    const int shown = std::min(tc.times, int(kWarningsShown));
    EXPECT_EQ(log.Count({"\"message\":\"" + tc.message + "\""}), shown);
    EXPECT_EQ(log.Count({"a warning repeated on this connection", tc.message,
                         "\"count\":" + std::to_string(tc.times)}),
              tc.times > shown ? 1 : 0);
  }
}

TEST(Client, CloseFailsPendingCommandsAndTwiceIsAnError) {
  Server s(Script::Parse(std::string(kCapsGreeting) + "C: T1 NOOP\n!sleep 300"));
  auto c = Dial(s);
  auto cmd = c->Noop();
  ASSERT_TRUE(c->WaitGreeting(util::Ctx()));
  EXPECT_TRUE(c->Close());
  const std::string sent_lost = "imapclient: outcome unknown: the command was sent, no reply came: unexpected EOF";
  EXPECT_EQ(Msg(cmd->Wait(util::Ctx())), sent_lost);
  EXPECT_EQ(Msg(cmd->Wait(util::Ctx())), sent_lost);  // the same outcome again
  auto again = c->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(net::ErrClosed()));
  // A new command after the end fails at once.
  EXPECT_FALSE(c->Noop()->Wait(util::Ctx()));
}

TEST(Client, LiteralsWaitForTheContinuationRequest) {
  // Without LITERAL+ a string that cannot be quoted waits for "+".
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1] ready
    C: T1 LOGIN "user" {9}
    S: + go ahead
    C: pässword
    S: T1 OK [CAPABILITY IMAP4rev1]
    C: T2 LOGIN {5}
    S: T2 NO [AUTHENTICATIONFAILED] no literals today
    C: T3 NOOP
    S: T3 OK
  )"));
  auto c = Dial(s);
  ASSERT_TRUE(c->WaitGreeting(util::Ctx()));
  EXPECT_TRUE(c->Login("user", "pässword")->Wait(util::Ctx()));
  // A refused literal fails its command and, its line being cut, the
  // connection with it.
  auto refused = c->Login("usär", "x")->Wait(util::Ctx());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "imap: NO [AUTHENTICATIONFAILED] no literals today");
  (void)c->Close();
  s.Finish();
}

TEST(Client, NonSynchronisingLiteralsWithLiteralPlus) {
  Server s(Script::Parse(std::string(kCapsGreeting) + R"(
    C: T1 LOGIN "user" {9+}
    C: pässword
    S: T1 OK [CAPABILITY IMAP4rev1]
  )"));
  auto c = Dial(s);
  ASSERT_TRUE(c->Caps(util::Ctx()));
  EXPECT_TRUE(c->Login("user", "pässword")->Wait(util::Ctx()));
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(Client, DebugCopyHidesSecrets) {
  Server s(Script::Parse(std::string(kCapsGreeting) + R"(
    C: T1 LOGIN "user" "sec ret"
    S: T1 OK [CAPABILITY IMAP4rev1 SASL-IR] in
    C: T2 AUTHENTICATE PLAIN AHVzZXIAcGFzcw==
    S: T2 OK [CAPABILITY IMAP4rev1] in
  )"));
  std::mutex mu;
  std::string copy;
  Options o;
  o.DebugWriter = [&](std::string_view b) -> util::Status {
    std::lock_guard l(mu);
    copy += b;
    return {};
  };
  auto c = Dial(s, o);
  ASSERT_TRUE(c->WaitGreeting(util::Ctx()));
  EXPECT_TRUE(c->Login("user", "sec ret")->Wait(util::Ctx()));
  auto plain = sasl::NewPlainClient("", "user", "pass");
  EXPECT_TRUE(c->Authenticate(util::Ctx(), *plain));
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
  // Each direction in order; the two may interleave either way.
  std::lock_guard l(mu);
  EXPECT_THAT(copy, HasSubstr("* OK [CAPABILITY IMAP4rev1 LITERAL+ SASL-IR] ready\r\n"));
  EXPECT_THAT(copy, HasSubstr("T1 LOGIN \"user\" <redacted>\r\n"));
  EXPECT_THAT(copy, HasSubstr("T2 AUTHENTICATE PLAIN <redacted>\r\n"));
  EXPECT_THAT(copy, HasSubstr("T2 OK [CAPABILITY IMAP4rev1] in\r\n"));
  EXPECT_THAT(copy, Not(HasSubstr("sec ret")));
  EXPECT_THAT(copy, Not(HasSubstr("AHVzZXIAcGFzcw")));
}

// A server that answers every NOOP by its tag and checks that each line is
// one whole command with a tag never seen before.
struct NoopServer {
  std::mutex mu;
  std::set<std::string> tags;
  std::vector<std::string> bad;
  Server server{[this](testpeer::Session& ss) {
    ss.WriteLine("* OK [CAPABILITY IMAP4rev1] ready");
    while (auto line = ss.ReadLine()) {
      auto sp = line->find(' ');
      std::string tag = line->substr(0, sp == std::string::npos ? 0 : sp);
      {
        std::lock_guard l(mu);
        if (sp == std::string::npos || line->substr(sp) != " NOOP" || tag.empty() || tag[0] != 'T' ||
            !tags.insert(tag).second) {
          bad.push_back(*line);
        }
      }
      if (!ss.WriteLine(tag + " OK")) return;
    }
  }};
};

void RunNoops(Client& c, int threads, int per_thread, int batch) {
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < per_thread; i += batch) {
        std::vector<std::shared_ptr<Command>> cmds;
        for (int k = 0; k < batch && i + k < per_thread; ++k) cmds.push_back(c.Noop());
        for (auto& cmd : cmds) {
          if (!cmd->Wait(util::Ctx())) ++failed;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
}

TEST(Client, PipelinedCommandsFromManyThreadsNeverInterleave) {
  NoopServer ns;
  auto c = Dial(ns.server);
  RunNoops(*c, 4, 50, 10);
  EXPECT_TRUE(c->Close());
  ns.server.Finish();
  EXPECT_THAT(ns.bad, IsEmpty());
  EXPECT_EQ(ns.tags.size(), 200u);
  EXPECT_TRUE(ns.tags.contains("T1"));
  EXPECT_TRUE(ns.tags.contains("T200"));
}

TEST(Client, StressTenThousandCommandsFromEightThreads) {
  NoopServer ns;
  auto c = Dial(ns.server);
  RunNoops(*c, 8, 1250, 25);
  EXPECT_TRUE(c->Close());
  ns.server.Finish();
  EXPECT_THAT(ns.bad, IsEmpty());
  EXPECT_EQ(ns.tags.size(), 10000u);
}

}  // namespace
}  // namespace imapclient
