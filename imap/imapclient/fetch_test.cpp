/*
 * Exercises the IMAP client's FETCH command against scripted test servers. It covers the command
 * lines sent, and which command claims each untagged FETCH reply, by UID or sequence number, with
 * the rest going to the unilateral handler. It also covers streaming items and literals through
 * Next, collecting whole messages through Collect, and the bounds on memory, time and
 * cancellation. Each test dials a Server built from a Script (S lines the server sends, C lines it
 * expects), drives a FetchCommand, closes the client and expects Finish to report no mismatch. For
 * the memory tests, a hand-written handler serves replies without copying them, so HeapWatch peaks
 * reflect what the client holds.
 */
#include "imap/imapclient/fetch.h"

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap/testing/client_testutil.h"
#include "testing/support/heapwatch.h"

namespace imapclient {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The first line each scripted server sends, before reading any command.
const char* kGreeting = "* OK [CAPABILITY IMAP4rev1 LITERAL+] ready";

// Asks for FLAGS only; on a UIDSet the client puts UID in front by itself, as the expected lines
// "UID FETCH ... (UID FLAGS)" show.
imap::FetchOptions Flags() {
  imap::FetchOptions o;
  o.Flags = true;
  return o;
}

// A body section by part path and specifier, both empty by default. For example, Body({1, 2},
// "HEADER") renders as BODY[1.2.HEADER] and Body({}) as BODY[].
imap::FetchItemBodySection Body(std::vector<int> part, std::string spec = "") {
  imap::FetchItemBodySection s;
  s.Part = std::move(part);
  s.Specifier = std::move(spec);
  return s;
}

// Collect with a bound: a reader thread that deadlocks fails the test
// instead of hanging it.
util::Partial<std::vector<FetchMessageBuffer>> CollectWithin(const std::shared_ptr<FetchCommand>& cmd,
                                                                      std::chrono::seconds limit = 10s) {
  // Collect runs on its own thread so that wait_for can bound it; a reader that never delivers
  // shows up as a timeout here.
  auto f = std::async(std::launch::async, [cmd] { return cmd->Collect(util::Ctx()); });
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "Collect did not finish";
    // Aborts instead of returning: returning would destroy the future, and its destructor would
    // block on the stuck Collect thread.
    std::abort();
  }
  return f.get();
}

// Checks how options become command text: UIDSet gives UID FETCH with UID added, default options
// give "()", Peek gives BODY.PEEK, the partial range {0, 15360} renders as <0.15360>, and
// ChangedSince adds a trailing (CHANGEDSINCE 12345).
TEST(Fetch, CommandLines) {
  imap::FetchOptions section;
  section.BodySection.push_back(Body({1, 2}, "HEADER"));
  section.BodySection[0].Peek = true;
  section.BodySection[0].Partial = imap::SectionPartial{0, 15360};
  section.ChangedSince = 12345;
  Server s(Script()
               .S(kGreeting)
               .C("T1 UID FETCH 1:10 (UID FLAGS)")
               .S("T1 OK")
               .C("T2 FETCH 1:* (FLAGS)")
               .S("T2 OK")
               .C("T3 FETCH 4 ()")
               .S("T3 OK")
               .C("T4 UID FETCH 5,7 (UID BODY.PEEK[1.2.HEADER]<0.15360>) (CHANGEDSINCE 12345)")
               .S("T4 OK"));
  auto c = Dial(s);
  imap::UIDSet uids;
  uids.AddRange(1, 10);
  imap::SeqSet all;
  // AddRange(1, 0) is rendered as 1:*, as the second expected line shows.
  all.AddRange(1, 0);
  EXPECT_EQ(Msg(c->Fetch(uids, Flags())->Close(util::Ctx())), "ok");
  EXPECT_EQ(Msg(c->Fetch(all, Flags())->Close(util::Ctx())), "ok");
  // Default FetchOptions ask for no item, so the list is sent empty.
  EXPECT_EQ(Msg(c->Fetch(imap::SeqSet{4})->Close(util::Ctx())), "ok");
  EXPECT_EQ(Msg(c->Fetch(imap::UIDSet{5, 7}, section)->Close(util::Ctx())), "ok");
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// Trace of the script for T1 (UID 1:10). UID 7 is claimed. The second reply for UID 7 goes to the
// handler. Seq 9 with UID 11 lies outside 1:10 and goes there too. The lowercase "uid 8 flags" is
// still claimed, so item names match regardless of case. For T2 (seq 2:3), seq 2 is claimed and
// seq 5 goes to the handler.
TEST(Fetch, ClaimingByUIDAndSequenceNumber) {
  // Replies a command did not ask for, and a second reply for a UID it
  // already has, go to the unilateral handler.
  std::mutex mu;
  std::vector<std::pair<uint32_t, imap::UID>> unilateral;
  std::condition_variable cv;
  Options o;
  // The handler runs on another thread than the test body, so each record is made under mu and cv
  // wakes the wait below.
  o.UnilateralDataHandler.Fetch = [&](FetchMessageData& m) {
    auto [buf, err] = m.Collect(util::Ctx());
    std::lock_guard lock(mu);
    unilateral.emplace_back(buf.SeqNum, buf.UID);
    cv.notify_all();
  };
  Server s(Script()
               .S(kGreeting)
               .C("T1 UID FETCH 1:10 (UID FLAGS)")
               .S("* 3 FETCH (UID 7 FLAGS (\\Seen))")
               .S("* 3 FETCH (UID 7 FLAGS (\\Seen \\Flagged))")
               .S("* 9 FETCH (UID 11 FLAGS ())")
               .S("* 4 FETCH (uid 8 flags (\\Answered))")
               .S("T1 OK done")
               .C("T2 FETCH 2:3 (FLAGS)")
               .S("* 2 FETCH (FLAGS (\\Deleted))")
               .S("* 5 FETCH (FLAGS ())")
               .S("T2 OK done"));
  auto c = Dial(s, o);
  imap::UIDSet uids;
  uids.AddRange(1, 10);
  auto [msgs, err] = CollectWithin(c->Fetch(uids, Flags()));
  EXPECT_EQ(Msg(err), "ok");
  // Only the first reply for UID 7 counts: its flags are \Seen alone, not the later \Seen
  // \Flagged.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].SeqNum, 3u);
  EXPECT_EQ(msgs[0].UID, 7u);
  EXPECT_EQ(msgs[0].Flags, std::vector<imap::Flag>{"\\Seen"});
  EXPECT_EQ(msgs[1].UID, 8u);
  EXPECT_EQ(msgs[1].Flags, std::vector<imap::Flag>{"\\Answered"});

  auto [seq, err2] = CollectWithin(c->Fetch(imap::SeqSet{2, 3}, Flags()));
  EXPECT_EQ(Msg(err2), "ok");
  ASSERT_EQ(seq.size(), 1u);
  EXPECT_EQ(seq[0].SeqNum, 2u);
  EXPECT_EQ(seq[0].Flags, std::vector<imap::Flag>{"\\Deleted"});

  std::unique_lock lock(mu);
  // Bounded wait for all three unilateral replies; {5, 0} has UID 0 because that reply carried no
  // UID item.
  cv.wait_for(lock, 5s, [&] { return unilateral.size() == 3; });
  // In arrival order.
  EXPECT_EQ(unilateral, (std::vector<std::pair<uint32_t, imap::UID>>{{3, 7}, {9, 11}, {5, 0}}));
  lock.unlock();
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// Replies read whole are announced to the consumer in batches, and when
// the reader must wait for the server; a server that pauses after a few
// must still have them delivered before it goes on, over TLS too (where
// the wait is seen below the TLS layer).
TEST(Fetch, RepliesReachTheConsumerWhileTheServerPauses) {
  // The same script runs once over plain TCP and once over implicit TLS.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Server::Options so;
    so.implicit_tls = tls;
    // The server sends two replies and then waits for T2 NOOP before finishing T1. The test only
    // sends that NOOP after the consumer got both replies, so holding replies back until a batch
    // fills or T1 ends would stall both sides.
    Server s(Script()
                 .S(kGreeting)
                 .C("T1 UID FETCH 1:* (UID FLAGS)")
                 .S("* 1 FETCH (UID 10 FLAGS ())")
                 .S("* 2 FETCH (UID 11 FLAGS (\\Seen))")
                 .C("T2 NOOP")
                 .S("T2 OK")
                 .S("T1 OK"),
             so);
    std::shared_ptr<Client> c;
    if (tls) {
      Options o;
      // Trusts the test server's own CA so the TLS handshake can verify it.
      o.TLSConfig = net::TLSConfig{.RootCAs = s.CAPEM()};
      auto r = DialTLS(util::Ctx::Background(), "localhost:" + std::to_string(s.Port()), o);
      ASSERT_TRUE(r) << r.error().Message();
      c = *r;
    } else {
      c = Dial(s);
    }
    imap::UIDSet all;
    all.AddRange(1, 0);
    auto cmd = c->Fetch(all, Flags());
    // The consumer takes messages one at a time until it has two UIDs or Next signals the end.
    auto got = std::async(std::launch::async, [cmd] {
      std::vector<imap::UID> uids;
      while (uids.size() < 2) {
        auto m = cmd->Next(util::Ctx());
        if (!m) break;
        uids.push_back(m->Collect(util::Ctx()).value.UID);
      }
      return uids;
    });
    // Ready only if both replies were delivered while the server still pauses.
    if (got.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the replies did not reach the consumer";
      std::abort();
    }
    EXPECT_EQ(got.get(), (std::vector<imap::UID>{10, 11}));
    // The NOOP releases the server: T2 OK and then T1 OK follow, so closing the command afterwards
    // ends with "ok".
    EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
    EXPECT_EQ(Msg(cmd->Close(util::Ctx())), "ok");
    EXPECT_TRUE(c->Close());
    EXPECT_THAT(s.Finish(), IsEmpty());
  }
}

// A reply the caller holds keeps its data while later ones arrive.
TEST(Fetch, HeldRepliesAreNotReused) {
  // Enough replies that many arrive and are consumed after the first held ones.
  constexpr uint32_t kReplies = 300;
  Script script;
  script.S(kGreeting).C("T1 FETCH 1:* (FLAGS)");
  for (uint32_t i = 1; i <= kReplies; ++i) script.S("* " + std::to_string(i) + " FETCH (FLAGS (\\Seen))");
  script.S("T1 OK");
  Server s(std::move(script));
  auto c = Dial(s);
  imap::SeqSet all;
  all.AddRange(1, 0);
  auto cmd = c->Fetch(all, Flags());
  std::vector<std::shared_ptr<FetchMessageData>> held;
  uint32_t seen = 0;
  // Every message's first item is read; every third message (seq 3, 6, 9, ...) is kept alive in
  // held while the loop goes on.
  while (auto m = cmd->Next(util::Ctx())) {
    EXPECT_EQ(m->SeqNum, ++seen);
    ASSERT_NE(m->Next(util::Ctx()), nullptr);
    if (m->SeqNum % 3 == 0) held.push_back(m);
  }
  EXPECT_EQ(seen, kReplies);
  // held[i] must still show seq 3 * (i + 1), for example held[0] = 3 and held[99] = 300, after all
  // later replies went through.
  for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i]->SeqNum, 3 * (i + 1));
  EXPECT_EQ(Msg(cmd->Close(util::Ctx())), "ok");
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// The 6000-byte BODY[] literal comes before UID 8, so the reader must get past it to learn the UID
// that decides which command claims the reply.
TEST(Fetch, LiteralBeforeUIDIsStillClaimed) {
  // Larger than what the reader reads into memory anyway.
  std::string body(6000, 'b');
  Server s(Script()
               .S(kGreeting)
               .C("T1 UID FETCH 8 (UID BODY.PEEK[])")
               .S("* 4 FETCH (BODY[] {6000}")
               .S(body + " UID 8 FLAGS (\\Seen))")
               .S("T1 OK"));
  auto c = Dial(s);
  imap::FetchOptions o;
  // An empty part and specifier with Peek render as BODY.PEEK[]; FindBodySection later matches the
  // reply's BODY[] to this request.
  o.BodySection.push_back(Body({}));
  o.BodySection[0].Peek = true;
  auto [msgs, err] = CollectWithin(c->Fetch(imap::UIDSet{8}, o));
  EXPECT_EQ(Msg(err), "ok");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].UID, 8u);
  const std::string* got = msgs[0].FindBodySection(o.BodySection[0]);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, body);
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// One reply carries UID and 40 BINARY.SIZE items; Collect must still return all 40 sizes and the
// command must end "ok".
TEST(Fetch, ManyItemsDispatchBeforeTheItemQueueFills) {
  std::string reply = "* 1 FETCH (UID 1";
  imap::FetchOptions o;
  std::string asked = "T1 UID FETCH 1 (UID";
  for (int i = 1; i <= 40; ++i) {
    // Section i reports size 100 + i, so section 40 is expected as 140 below.
    reply += " BINARY.SIZE[" + std::to_string(i) + "] " + std::to_string(100 + i);
    asked += " BINARY.SIZE[" + std::to_string(i) + "]";
    o.BinarySectionSize.push_back({{i}});
  }
  Server s(Script().S(kGreeting).C(asked + ")").S(reply + ")").S("T1 OK"));
  auto c = Dial(s);
  auto [msgs, err] = CollectWithin(c->Fetch(imap::UIDSet{1}, o));
  EXPECT_EQ(Msg(err), "ok");
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(msgs[0].BinarySectionSize.size(), 40u);
  EXPECT_EQ(msgs[0].FindBinarySectionSize({40}), std::make_pair(uint32_t(140), true));
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// The reply mixes items not asked for (the X-GM ones), which are skipped, a NIL body section, and
// MODSEQ (12), which is read as 12.
TEST(Fetch, NilSectionsAndUnknownItems) {
  Server s(Script()
               .S(kGreeting)
               .C("T1 UID FETCH 5 (UID BODY[1])")
               .S("* 2 FETCH (UID 5 X-GM-MSGID 1278455344230334865 BODY[1] NIL X-GM-LABELS (\\Inbox \"a b\") "
                  "MODSEQ (12))")
               .S("T1 OK"));
  auto c = Dial(s);
  imap::FetchOptions o;
  o.BodySection.push_back(Body({1}));
  auto [msgs, err] = CollectWithin(c->Fetch(imap::UIDSet{5}, o));
  EXPECT_EQ(Msg(err), "ok");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].UID, 5u);
  EXPECT_EQ(msgs[0].ModSeq, 12u);
  ASSERT_EQ(msgs[0].BodySection.size(), 1u);
  // A NIL section is kept as an entry with no Bytes, but FindBodySection treats it as not found.
  EXPECT_FALSE(msgs[0].BodySection[0].Bytes.has_value());
  EXPECT_EQ(msgs[0].FindBodySection(o.BodySection[0]), nullptr);
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(Fetch, StreamingItemsAndPartlyReadLiterals) {
  // Larger than what the reader reads into memory itself: handed out open.
  std::string alphabet;
  // 400 copies of 26 letters give the 10400 bytes announced by the literal.
  for (int i = 0; i < 400; ++i) alphabet += "abcdefghijklmnopqrstuvwxyz";
  Server s(Script()
               .S(kGreeting)
               .C("T1 UID FETCH 1:2 (UID FLAGS BODY[])")
               .S("* 1 FETCH (UID 1 BODY[] {10400}")
               .S(alphabet + " FLAGS (\\Seen))")
               .S("* 2 FETCH (UID 2 BODY[] {10400}")
               .S(alphabet + " FLAGS (\\Flagged))")
               .S("T1 OK")
               .C("T2 NOOP")
               .S("T2 OK"));
  auto c = Dial(s);
  imap::FetchOptions o = Flags();
  o.BodySection.push_back(Body({}));
  auto cmd = c->Fetch(imap::UIDSet{1, 2}, o);

  // Items come in reply order: UID, then BODY[] as an open literal reader, then FLAGS.
  auto m1 = cmd->Next(util::Ctx());
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->SeqNum, 1u);
  FetchItemData* item = m1->Next(util::Ctx());
  ASSERT_TRUE(item && std::holds_alternative<FetchItemDataUID>(*item));
  item = m1->Next(util::Ctx());
  ASSERT_TRUE(item && std::holds_alternative<FetchItemDataBodySection>(*item));
  auto& section = std::get<FetchItemDataBodySection>(*item);
  // MatchCommand ties the returned section to the one asked for in o.
  EXPECT_TRUE(section.MatchCommand(o.BodySection[0]));
  ASSERT_TRUE(section.Literal);
  EXPECT_EQ(section.Literal->Size(), 10400);
  char buf[10];
  // Reads only the first 10 bytes; the remaining 10390 stay unread on the connection.
  auto n = section.Literal->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), alphabet.substr(0, *n));
  // The rest of the literal is dropped; the next item follows.
  item = m1->Next(util::Ctx());
  ASSERT_TRUE(item && std::holds_alternative<FetchItemDataFlags>(*item));
  EXPECT_EQ(std::get<FetchItemDataFlags>(*item).Flags, std::vector<imap::Flag>{"\\Seen"});

  // The second message is dropped by Close, its literal unread.
  auto m2 = cmd->Next(util::Ctx());
  ASSERT_TRUE(m2);
  // Takes the second message's UID item only; its 10400-byte literal is left unread when Close
  // runs.
  ASSERT_TRUE(m2->Next(util::Ctx()));
  EXPECT_EQ(Msg(cmd->Close(util::Ctx())), "ok");
  // Once closed, the command hands out no more messages.
  EXPECT_EQ(cmd->Next(util::Ctx()), nullptr);
  // A successful NOOP shows the unread bytes were consumed and the connection is still in step
  // with the server.
  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(Fetch, DroppedMessagesAndLiteralsAreDrainedByTheReader) {
  // 200000 bytes per literal, so dropping a message must discard large unread input.
  std::string big(200000, 'x');
  Server s(Script()
               .S(kGreeting)
               .C("T1 FETCH 1:3 (BODY[])")
               .S("* 1 FETCH (BODY[] {" + std::to_string(big.size()) + "}")
               .S(big + ")")
               .S("* 2 FETCH (BODY[] {" + std::to_string(big.size()) + "}")
               .S(big + " FLAGS (\\Seen))")
               .S("* 3 FETCH (FLAGS (\\Seen) BODY[] {3}")
               .S("abc)")
               .S("T1 OK")
               .C("T2 NOOP")
               .S("T2 OK"));
  auto c = Dial(s);
  imap::FetchOptions o;
  o.BodySection.push_back(Body({}));
  imap::SeqSet set;
  set.AddRange(1, 3);
  auto cmd = c->Fetch(set, o);
  {
    // A literal read in part and then let go of.
    auto m = cmd->Next(util::Ctx());
    ASSERT_TRUE(m);
    FetchItemData* item = m->Next(util::Ctx());
    ASSERT_TRUE(item);
    char buf[100];
    ASSERT_TRUE(std::get<FetchItemDataBodySection>(*item).Literal->Read(buf, sizeof buf));
  }
  {
    // A message let go of unread.
    auto m = cmd->Next(util::Ctx());
    ASSERT_TRUE(m);
  }
  auto m3 = cmd->Next(util::Ctx());
  ASSERT_TRUE(m3);
  // Message 3 has FLAGS before a 3-byte BODY[], which is small enough to collect as "abc".
  auto [buf, err] = m3->Collect(util::Ctx());
  EXPECT_EQ(Msg(err), "ok");
  EXPECT_EQ(buf.SeqNum, 3u);
  EXPECT_EQ(*buf.FindBodySection(o.BodySection[0]), "abc");
  EXPECT_EQ(Msg(cmd->Close(util::Ctx())), "ok");
  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// A tagged NO after one reply: Collect still returns that message, and the error carries type NO
// and code SERVERBUG.
TEST(Fetch, TaggedNoKeepsTheMessagesBeforeIt) {
  Server s(Script()
               .S(kGreeting)
               .C("T1 UID FETCH 1:2 (UID FLAGS)")
               .S("* 1 FETCH (UID 1 FLAGS ())")
               .S("T1 NO [SERVERBUG] some messages could not be read"));
  auto c = Dial(s);
  imap::UIDSet set;
  set.AddRange(1, 2);
  auto [msgs, err] = CollectWithin(c->Fetch(set, Flags()));
  ASSERT_EQ(msgs.size(), 1u);
  auto* e = err.As<imap::Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Type, "NO");
  EXPECT_EQ(e->Code, "SERVERBUG");
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(Fetch, BrokenRepliesEndTheConnection) {
  // Each case sends one malformed reply and the server hangs up. The error must contain want, no
  // message may be returned, and the connection must be in Logout.
  struct Case {
    std::string name, reply, want;
  } cases[] = {
      {"bad section", "* 1 FETCH (BODY[1.] NIL)", "in section-spec: imapwire: expected atom, got \"]\""},
      {"bad binary", "* 1 FETCH (BINARY[1.] NIL)", "in section-binary: expected number after dot"},
      {"bad envelope", "* 1 FETCH (ENVELOPE NIL)", "in envelope: imapwire: expected '(', got \"N\""},
      {"cut literal", "* 1 FETCH (BODY[] {100}\r\nshort", "unexpected EOF"},
      // Items before the fault do not make a message.
      {"after uid", "* 1 FETCH (UID 5 FLAGS () ENVELOPE NIL)", "in envelope: imapwire: expected '(', got \"N\""},
      {"after a streamed body", "* 1 FETCH (UID 5 BODY[] {5000}\r\n" + std::string(5000, 'x') + " ENVELOPE NIL)",
       "in envelope: imapwire: expected '(', got \"N\""},
  };
  for (const auto& tc : cases) {
    // Raw sends the bytes unchanged, so "cut literal" delivers 5 bytes where 100 were announced
    // before the server closes.
    Server s(Script().S(kGreeting).C("T1 FETCH 1 (BODY[])").Raw(tc.reply + "\r\n").Close());
    auto c = Dial(s);
    imap::FetchOptions o;
    o.BodySection.push_back(Body({}));
    auto [msgs, err] = CollectWithin(c->Fetch(imap::SeqSet{1}, o));
    EXPECT_THAT(Msg(err), HasSubstr(tc.want)) << tc.name;
    EXPECT_THAT(msgs, IsEmpty()) << tc.name;
    EXPECT_EQ(c->State(), imap::ConnState::Logout) << tc.name;
    c->Close();
    s.Finish();
  }
}

// The 5000-byte literal is streamed, so items already go out before the ENVELOPE NIL that breaks
// the reply.
TEST(Fetch, StreamedReplyCutShortSaysSo) {
  Server s(Script()
               .S(kGreeting)
               .C("T1 FETCH 1 (BODY[])")
               .Raw("* 1 FETCH (BODY[] {5000}\r\n" + std::string(5000, 'x') + " ENVELOPE NIL)\r\n")
               .Close());
  auto c = Dial(s);
  imap::FetchOptions o;
  o.BodySection.push_back(Body({}));
  auto cmd = c->Fetch(imap::SeqSet{1}, o);
  auto m = cmd->Next(util::Ctx());
  ASSERT_TRUE(m);
  // Drains items until Next returns null; Err then gives the reason, prefixed to say the reply was
  // cut short.
  while (m->Next(util::Ctx())) {
  }
  EXPECT_THAT(Msg(m->Err()), HasSubstr("imapclient: FETCH reply cut short: "));
  // The broken connection also makes Close of the command fail.
  EXPECT_FALSE(cmd->Close(util::Ctx()));
  (void)c->Close();
  s.Finish();
}

// Replies read whole wait unannounced for a batch to fill; a connection
// that breaks first still delivers them, in order, before its error.
TEST(Fetch, RepliesBeforeABreakArriveBeforeItsError) {
  // Five good replies then a broken sixth and a hang-up; fewer than a batch, so they are still
  // waiting undelivered when the error arrives.
  Script script;
  script.S(kGreeting).C("T1 FETCH 1:* (FLAGS)");
  for (int i = 1; i <= 5; ++i) script.S("* " + std::to_string(i) + " FETCH (FLAGS (\\Seen))");
  script.Raw("* 6 FETCH (FLAGS () ENVELOPE NIL)\r\n").Close();
  Server s(std::move(script));
  auto c = Dial(s);
  imap::SeqSet all;
  all.AddRange(1, 0);
  auto [msgs, err] = CollectWithin(c->Fetch(all, Flags()));
  ASSERT_EQ(msgs.size(), 5u);
  // Expects seq 1 to 5 in order, followed by the envelope parse error.
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(msgs[i].SeqNum, i + 1);
  EXPECT_THAT(Msg(err), HasSubstr("in envelope: imapwire: expected '(', got \"N\""));
  (void)c->Close();
  s.Finish();
}

// Forty unsolicited FETCH replies during a NOOP must reach the handler one at a time, in order,
// with none after Close.
TEST(Fetch, UnsolicitedRepliesReachTheHandlerInArrivalOrderUntilClose) {
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<bool> closed{false};
  std::atomic<int> after_close{0};
  Options o;
  o.UnilateralDataHandler.Fetch = [&](FetchMessageData& m) {
    auto [buf, err] = m.Collect(util::Ctx());
    // Counts handler calls that begin after Close has returned; they must stay at zero.
    if (closed) ++after_close;
    // A slow first handler would let a thread per reply overtake it.
    if (buf.SeqNum == 1) std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mu);
    seen.push_back(std::to_string(buf.SeqNum) + (buf.Flags.empty() ? "" : " " + buf.Flags[0]));
  };
  Script sc;
  sc.S(kGreeting).C("T1 NOOP");
  std::vector<std::string> want;
  for (int i = 1; i <= 40; ++i) {
    // Two changes of one message: the later one must win.
    sc.S("* " + std::to_string(i % 4 + 1) + " FETCH (FLAGS (\\F" + std::to_string(i) + "))");
    want.push_back(std::to_string(i % 4 + 1) + " \\F" + std::to_string(i));
  }
  sc.S("T1 OK");
  Server s(std::move(sc));
  auto c = Dial(s, o);
  EXPECT_TRUE(c->Noop()->Wait(util::Ctx()));
  // Polls for up to 500 × 10 ms = 5 s. mu is unlocked during each sleep so the handler can append,
  // and relocked before the lock_guard releases it.
  for (int i = 0; i < 500; ++i) {
    std::lock_guard lock(mu);
    if (seen.size() == want.size()) break;
    mu.unlock();
    std::this_thread::sleep_for(10ms);
    mu.lock();
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, want);
  }
  EXPECT_TRUE(c->Close());
  closed = true;
  // Gives any late handler 50 ms to run before after_close is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(after_close.load(), 0);
  s.Finish();
}

TEST(Fetch, HandedOutLiteralTimesOutOnlyWhenItStalls) {
  // A slow download that keeps moving outlasts the literal time-out; one
  // that stalls fails after the reply time-out, not minutes later.
  struct Case {
    // gap is the pause after each 10000-byte chunk, gaps their count, and ok whether the fetch
    // must succeed.
    std::string name;
    std::chrono::milliseconds gap;
    int gaps;
    bool ok;
  } cases[] = {{"progressing", 150ms, 6, true}, {"stalled", 3000ms, 1, false}};
  for (const auto& tc : cases) {
    Script sc;
    // The literal is 10000 × (gaps + 1) bytes: 70000 for progressing, 20000 for stalled.
    sc.S(kGreeting).C("T1 FETCH 1 (BODY[])").Raw("* 1 FETCH (BODY[] {" + std::to_string(10000 * (tc.gaps + 1)) + "}\r\n");
    // Each gap follows a 10000-byte chunk; the last chunk and the closing ")" follow the last gap.
    for (int i = 0; i < tc.gaps; ++i) sc.Raw(std::string(10000, 'x')).Sleep(tc.gap);
    sc.Raw(std::string(10000, 'x') + ")\r\n").S("T1 OK");
    Server s(std::move(sc));
    Options o;
    // Progressing: 6 × 150 ms = 900 ms total exceeds the 400 ms literal time-out, but each gap is
    // below the 2000 ms reply time-out, and the fetch must succeed. Stalled: the literal time-out
    // is one hour, so only the 300 ms reply time-out can end the 3000 ms gap.
    o.Timeouts.Literal = tc.ok ? std::chrono::milliseconds(400) : std::chrono::milliseconds(3600000);
    o.Timeouts.Reply = tc.ok ? 2000ms : 300ms;
    auto c = Dial(s, o);
    imap::FetchOptions fo;
    fo.BodySection.push_back(Body({}));
    // 20 s bound, above the stalled case's 3 s server gap.
    auto [msgs, err] = CollectWithin(c->Fetch(imap::SeqSet{1}, fo), 20s);
    if (tc.ok) {
      EXPECT_EQ(Msg(err), "ok") << tc.name;
      ASSERT_EQ(msgs.size(), 1u) << tc.name;
      EXPECT_EQ(msgs[0].BodySection.size(), 1u) << tc.name;
    } else {
      // The stalled case must fail with a Timeout-tagged error and no message.
      EXPECT_TRUE(err && err.Has(util::Tag::Timeout)) << Msg(err);
      EXPECT_THAT(msgs, IsEmpty());
    }
    (void)c->Close();
    s.Finish();
  }
}

TEST(Fetch, CancelledStreamDropsTheRestAndKeepsTheConnection) {
  // The replies come only after T2: the wait for the first can end only by
  // its context.
  Server s(Script()
               .S(kGreeting)
               .C("T1 FETCH 1:* (FLAGS)")
               .C("T2 NOOP")
               .S("* 1 FETCH (FLAGS (\\Seen))")
               .S("* 2 FETCH (FLAGS ())")
               .S("T1 OK")
               .S("T2 OK"));
  auto c = Dial(s);
  imap::SeqSet all;
  all.AddRange(1, 0);
  auto cmd = c->Fetch(all, Flags());
  {
    CancelLater cancel(50ms);
    // No reply comes before T2, so Next can only end by the 50 ms cancellation, and it returns
    // null.
    EXPECT_EQ(cmd->Next(cancel.ctx), nullptr);
  }
  // The reader drops the abandoned replies itself: nothing waits on them.
  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
  // After the cancellation, Collect returns no messages and reports Canceled.
  auto [msgs, err] = cmd->Collect(util::Ctx());
  EXPECT_THAT(msgs, IsEmpty());
  EXPECT_TRUE(err.Has(util::Tag::Canceled)) << Msg(err);
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(Fetch, CancelledLiteralReadEndsTheConnection) {
  Server s(Script()
               .S(kGreeting)
               .C("T1 FETCH 1 (BODY[])")
               .Raw("* 1 FETCH (BODY[] {100000}\r\n" + std::string(100, 'x'))
               .Sleep(2000ms));
  auto c = Dial(s);
  imap::FetchOptions o;
  o.BodySection.push_back(Body({}));
  auto cmd = c->Fetch(imap::SeqSet{1}, o);
  auto [ctx, cancel] = util::Ctx::Background().WithCancel();
  auto m = cmd->Next(ctx);
  ASSERT_TRUE(m);
  FetchItemData* item = m->Next(ctx);
  ASSERT_TRUE(item);
  imap::LiteralReader* lit = std::get<FetchItemDataBodySection>(*item).Literal.get();
  ASSERT_TRUE(lit);
  // The first bytes come at once; the read after them blocks until the
  // context ends.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  util::Error err;
  char buf[4096];
  // Reads until an error; every successful read must return at least one byte.
  for (;;) {
    auto n = lit->Read(buf, sizeof buf);
    if (!n) {
      err = n.error();
      break;
    }
    ASSERT_GT(*n, 0u);
  }
  canceller.join();
  EXPECT_TRUE(err.Has(util::Tag::Canceled)) << Msg(err);
  // Unlike a cancelled wait for a reply, a cancelled literal read leaves the connection in Logout
  // and Close of the command fails.
  EXPECT_EQ(c->State(), imap::ConnState::Logout);
  EXPECT_FALSE(cmd->Close(util::Ctx()));
  (void)c->Close();
  s.Finish();
}

TEST(Fetch, CloseUnblocksAReaderWaitingForAConsumer) {
  Server s(Script()
               .S(kGreeting)
               .C("T1 FETCH 1 (BODY[])")
               .S("* 1 FETCH (BODY[] {10000}")
               .S(std::string(10000, 'x') + ")")
               .S("T1 OK")
               .Sleep(300ms));
  auto c = Dial(s);
  imap::FetchOptions o;
  o.BodySection.push_back(Body({}));
  auto cmd = c->Fetch(imap::SeqSet{1}, o);
  auto m = cmd->Next(util::Ctx());
  ASSERT_TRUE(m);
  // The literal is never read, so the rest of the 10000 bytes is left unconsumed.
  FetchItemData* item = m->Next(util::Ctx());  // held, never read
  ASSERT_TRUE(item);
  // Closing the client on another thread must return within 5 s despite the held, unread literal.
  auto closed = std::async(std::launch::async, [c] { return c->Close(); });
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(cmd->Close(util::Ctx()));
  s.Finish();
}

// Concatenates item(i) for i from 0 to n - 1.
std::string Repeat(int n, const std::function<std::string(int)>& item) {
  std::string s;
  for (int i = 0; i < n; ++i) s += item(i);
  return s;
}

// A sized IMAP literal of n copies of c; for example, Literal(3) is "{3}\r\nxxx".
std::string Literal(size_t n, char c = 'x') { return "{" + std::to_string(n) + "}\r\n" + std::string(n, c); }

// A server that answers the command with the lines given and then NOOPs
// with OK, noting in *wrong what the client sent that it did not expect.
// Unlike a script it never copies a line, not even one the client stopped
// reading: what the client holds is all that grows.
Server::Handler Answering(std::string command, const std::vector<std::string>& lines, std::vector<std::string>* wrong) {
  // lines is captured by reference, so the vector must outlive the session; the caller passes
  // tc.reply, which lives through each loop pass.
  return [command, &lines, wrong](testpeer::Session& s) {
    if (!s.WriteLine(kGreeting)) return;
    auto got = s.ReadLine();
    // value_or covers a client that disconnected before sending a command.
    if (got != command) wrong->push_back("expected " + command + ", got " + got.value_or("the end"));
    for (const auto& l : lines) {
      if (!s.Write(l) || !s.Write("\r\n")) return;
    }
    if (!s.WriteLine("T1 OK done")) return;
    while (auto line = s.ReadLine()) {
      // The tag is the text before the first space; the reply echoes it with OK, and any line
      // other than "<tag> NOOP" is noted.
      std::string tag = line->substr(0, line->find(' '));
      if (*line != tag + " NOOP") wrong->push_back("unexpected " + *line);
      if (!s.WriteLine(tag + " OK")) return;
    }
  };
}

// A reply keeps the sections its command asked for, each answered once;
// any other section is read and dropped, whatever its size. Literals the
// reader holds (small ones, and any before the UID of a reply to UID
// FETCH, which decides who gets the reply) count against the response
// bound: past it the reply is refused unread and the connection ends. The
// bytes a collect keeps count against the command's budget: past it the
// collect stops and the connection stays usable. What the client held at
// most is checked against the bounds.
TEST(Fetch, RepliesKeepOnlyTheSectionsAsked) {
  // A 32 KiB response bound, the number in the expected error texts.
  constexpr int64_t kResponse = 32 << 10;
  // The asked header section: the literal "References: \r\n" is 14 bytes, hence HEADER:14.
  const std::string refs = "BODY[HEADER.FIELDS (REFERENCES)] {14}\r\nReferences: \r\n";
  // unasked(n, size) gives n sections BODY[2] to BODY[n + 1], each with a size-byte literal and a
  // leading space, which substr(1) strips where the section comes first.
  auto unasked = [](int n, size_t size) {
    return Repeat(n, [&](int i) { return " BODY[" + std::to_string(i + 2) + "] " + Literal(size); });
  };
  // Example traces: 20000 bytes asked before the UID stay under 32768 and are kept; six unasked
  // 8000-byte literals before the UID hold 48000 together and end the connection. BODY[1]<0> and
  // BODY[1] both match the asked BODY.PEEK[1]<0.100>.
  struct Case {
    std::string name;
    std::vector<std::string> reply;   // the untagged lines
    bool partial = false;             // the command asks for BODY.PEEK[1]<0.100> too
    std::string err;                  // empty: ok
    bool connectionEnds = false;
    std::vector<std::string> kept;    // the specifiers of the sections kept, with their sizes
    // The default peak heap bound, 4 × 32 KiB = 128 KiB.
    int64_t heldAtMost = 4 * kResponse;
    bool stream = false;              // read with Next instead of Collect
  } cases[] = {
      {"1,000 unasked sections of 400 bytes", {"* 1 FETCH (UID 1 " + refs + unasked(1000, 400) + ")"}, false, "",
       false, {"HEADER:14"}},
      {"... read as a stream", {"* 1 FETCH (UID 1 " + refs + unasked(1000, 400) + ")"}, false, "", false,
       {"HEADER:14"}, 4 * kResponse, true},
      {"the asked section 500 times",
       {"* 1 FETCH (UID 1" + Repeat(500, [&](int) { return " " + refs; }) + ")"}, false, "", false, {"HEADER:14"}},
      {"an unasked section of 1 MB", {"* 1 FETCH (UID 1 " + refs + unasked(1, 1 << 20) + ")"}, false, "", false,
       {"HEADER:14"}},
      {"unasked sections before the UID",
       {"* 1 FETCH (" + unasked(20, 400).substr(1) + " " + refs + " UID 1)"}, false, "",
       false, {"HEADER:14"}},
      {"an asked literal before the UID, within the bound",
       {"* 1 FETCH (BODY[HEADER.FIELDS (REFERENCES)] " + Literal(20000) + " UID 1)"}, false, "", false,
       {"HEADER:20000"}},
      {"an asked literal before the UID, past the bound",
       {"* 1 FETCH (BODY[HEADER.FIELDS (REFERENCES)] " + Literal(1 << 20) + " UID 1)"}, false,
       "imapclient: a response longer than 32768 bytes besides message literals", true, {}},
      {"unasked literals before the UID, past the bound together",
       {"* 1 FETCH (" + unasked(6, 8000).substr(1) + " UID 1 " + refs + ")"}, false,
       "imapclient: the FETCH reply holds more than 32768 bytes, the most one response may keep", true, {}},
      {"a partial section answered with its origin, and without",
       {"* 1 FETCH (UID 1 BODY[1]<0> {5}\r\nabcde " + refs + ")", "* 2 FETCH (UID 2 BODY[1] {5}\r\nabcde)"}, true,
       "", false, {"1:5", "HEADER:14", "1:5"}},
      {"an asked section past the collect budget",
       {"* 1 FETCH (UID 1 BODY[1]<0> " + Literal(size_t(kResponse * kCollectBudgetResponses) + 1) + ")"}, true,
       "imapclient: the FETCH reply holds more than " + std::to_string(kResponse * kCollectBudgetResponses) +
           " bytes, the most one command may keep",
       false, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The header field is sent quoted; the partial section is appended only for cases that ask for
    // it.
    std::string line = "T1 UID FETCH 1:10 (UID BODY.PEEK[HEADER.FIELDS (\"REFERENCES\")]";
    line += tc.partial ? " BODY.PEEK[1]<0.100>)" : ")";
    std::vector<std::string> wrong;
    Server s(Answering(line, tc.reply, &wrong));
    Options o;
    o.MaxResponseSize = kResponse;
    auto c = Dial(s, o);
    imap::FetchOptions f;
    imap::FetchItemBodySection refsAsked;
    refsAsked.Specifier = "HEADER";
    refsAsked.HeaderFields = {"REFERENCES"};
    refsAsked.Peek = true;
    f.BodySection.push_back(refsAsked);
    if (tc.partial) {
      f.BodySection.push_back(Body({1}));
      f.BodySection.back().Peek = true;
      f.BodySection.back().Partial = imap::SectionPartial{0, 100};
    }
    imap::UIDSet uids;
    uids.AddRange(1, 10);
    std::vector<std::string> kept;
    util::Error err;
    // Started just before the command, so the peak covers what the fetch holds.
    testsupport::HeapWatch heap;
    auto cmd = c->Fetch(uids, f);
    if (tc.stream) {
      while (auto m = cmd->Next(util::Ctx())) {
        while (FetchItemData* item = m->Next(util::Ctx())) {
          // Records only body sections, reading each literal to its end so its full size is
          // counted.
          if (auto* b = std::get_if<FetchItemDataBodySection>(item)) {
            std::string bytes;
            ASSERT_TRUE(readLiteralAll(*b->Literal, &bytes));
            kept.push_back(b->Section.Specifier + ":" + std::to_string(bytes.size()));
          }
        }
      }
      auto st = cmd->Close(util::Ctx());
      err = st ? util::Error() : st.error();
    } else {
      auto [msgs, e] = CollectWithin(cmd);
      err = e;
      for (const auto& m : msgs) {
        for (const auto& b : m.BodySection) {
          // Sections without a part are named by specifier (HEADER), others by their first part
          // number (1).
          std::string spec = b.Section.Part.empty() ? b.Section.Specifier : std::to_string(b.Section.Part[0]);
          // A NIL section counts as size 0.
          kept.push_back(spec + ":" + std::to_string(b.Bytes ? b.Bytes->size() : 0));
        }
      }
    }
    int64_t peak = heap.Peak();
    if (tc.err.empty()) {
      EXPECT_EQ(Msg(err), "ok");
    } else {
      EXPECT_THAT(Msg(err), HasSubstr(tc.err));
    }
    EXPECT_EQ(kept, tc.kept);
    // Heap peaks are checked only where HeapWatch can measure them.
    if (testsupport::HeapWatch::Available()) {
      EXPECT_LT(peak, tc.heldAtMost);
    }
    // Failures within the collect budget leave the connection usable, so a NOOP must still
    // succeed.
    if (!tc.connectionEnds) {
      EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
    }
    (void)c->Close();
    EXPECT_THAT(s.Finish(), IsEmpty());
    EXPECT_THAT(wrong, IsEmpty());
  }
}

// The replies queued for a consumer hold at most two responses' worth: the
// reader waits for room beyond it, and the consumer gets every reply in
// order. A consumer that takes nothing for the reply time-out loses the
// rest of the command's replies, told so by Collect and Close, and the
// connection stays usable; closing the client while the reader waits ends
// the wait.
TEST(Fetch, TheQueueHoldsAFewResponsesWorth) {
  constexpr int64_t kResponse = 32 << 10;
  // Each reply holds five asked sections of 4,000 bytes (the reader reads
  // them into memory: they are small).
  auto reply = [](int i) {
    std::string uid = std::to_string(i + 1);
    auto section = [](int k) { return " BODY[" + std::to_string(k + 1) + "] " + Literal(4000, char('a' + k)); };
    return "* " + uid + " FETCH (UID " + uid + Repeat(5, section) + ")";
  };
  imap::FetchOptions f;
  // Asks for BODY[1] to BODY[5] without Peek, matching the expected line.
  for (int k = 1; k <= 5; ++k) f.BodySection.push_back(Body({k}));
  const std::string line = "T1 UID FETCH 1:* (UID BODY[1] BODY[2] BODY[3] BODY[4] BODY[5])";
  imap::UIDSet all;
  all.AddRange(1, 0);
  struct Case {
    std::string name;
    std::chrono::milliseconds pause;  // before the consumer takes each of the first replies
    std::chrono::milliseconds reply;  // the reply time-out
    bool closeClient = false;         // the client is closed while the reader waits
    std::string err = "";
  } cases[] = {
      {"a consumer that takes each at once", 0ms, 10000ms},
      {"a consumer that pauses before each", 50ms, 10000ms},
      {"a consumer that stops for longer than the reply time-out", 1500ms, 300ms, false,
       "imapclient: the FETCH consumer took nothing for 0.3s; the rest of its replies was dropped"},
      {"a client closed under a waiting reader", 300ms, 10000ms, true, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Script script;
    script.S(kGreeting).C(line);
    // One hundred replies, far more than fit in the bounded queue at once.
    for (int i = 0; i < 100; ++i) script.S(reply(i));
    script.S("T1 OK done");
    // A closed client sends no NOOP, so the script expects none.
    if (!tc.closeClient) script.C("T2 NOOP").S("T2 OK");
    Server s(std::move(script));
    Options o;
    o.MaxResponseSize = kResponse;
    o.Timeouts.Reply = tc.reply;
    auto c = Dial(s, o);
    testsupport::HeapWatch heap;
    auto cmd = c->Fetch(all, f);
    std::future<util::Status> closed;
    int got = 0;
    bool inOrder = true;
    while (auto m = cmd->Next(util::Ctx())) {
      // Only the first three replies are delayed; in the third case 1500 ms exceeds the 300 ms
      // reply time-out.
      if (got < 3) std::this_thread::sleep_for(tc.pause);
      // Closes the client on the first reply while the reader is blocked waiting for queue room;
      // Close must return within 5 s.
      if (tc.closeClient && got == 0) {
        closed = std::async(std::launch::async, [c] { return c->Close(); });
        ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
      }
      auto [buf, err] = m->Collect(util::Ctx());
      // A failed Collect (dropped replies or closed client) ends the loop, and got stays below
      // 100.
      if (err) break;
      // Each message must carry UID got + 1 and five sections, the fifth holding 4000 'e' bytes
      // ('a' + 4).
      inOrder = inOrder && buf.UID == imap::UID(got + 1) && buf.BodySection.size() == 5 &&
                buf.FindBodySection(Body({5})) && *buf.FindBodySection(Body({5})) == std::string(4000, 'e');
      ++got;
    }
    auto st = cmd->Close(util::Ctx());
    int64_t peak = heap.Peak();
    EXPECT_TRUE(inOrder);
    // With the client closed, Close of the command fails; the server's report is ignored because
    // the script cannot be completed.
    if (tc.closeClient) {
      EXPECT_FALSE(st);
      (void)s.Finish();
      continue;
    }
    if (tc.err.empty()) {
      EXPECT_EQ(Msg(st), "ok");
      EXPECT_EQ(got, 100);
    } else {
      EXPECT_EQ(Msg(st), tc.err);
      EXPECT_LT(got, 100);
    }
    // 100 replies of 20 KB: two responses' worth queued, one being read,
    // one with the consumer.
    if (testsupport::HeapWatch::Available()) {
      // 6 × 32 KiB = 192 KiB covers two responses queued, one being read and one with the
      // consumer.
      EXPECT_LT(peak, 6 * kResponse);
    }
    // Even after the reply time-out dropped replies, the connection must still answer a NOOP.
    EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
    (void)c->Close();
    EXPECT_THAT(s.Finish(), IsEmpty());
  }
}

}  // namespace
}  // namespace imapclient
