#include "imap/imapclient/fetch.h"

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap/testing/client_testutil.h"

namespace imapclient {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const char* kGreeting = "* OK [CAPABILITY IMAP4rev1 LITERAL+] ready";

imap::FetchOptions Flags() {
  imap::FetchOptions o;
  o.Flags = true;
  return o;
}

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
  auto f = std::async(std::launch::async, [cmd] { return cmd->Collect(util::Ctx()); });
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "Collect did not finish";
    std::abort();
  }
  return f.get();
}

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
  all.AddRange(1, 0);
  EXPECT_EQ(Msg(c->Fetch(uids, Flags())->Close(util::Ctx())), "ok");
  EXPECT_EQ(Msg(c->Fetch(all, Flags())->Close(util::Ctx())), "ok");
  EXPECT_EQ(Msg(c->Fetch(imap::SeqSet{4})->Close(util::Ctx())), "ok");
  EXPECT_EQ(Msg(c->Fetch(imap::UIDSet{5, 7}, section)->Close(util::Ctx())), "ok");
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(Fetch, ClaimingByUIDAndSequenceNumber) {
  // Replies a command did not ask for, and a second reply for a UID it
  // already has, go to the unilateral handler.
  std::mutex mu;
  std::vector<std::pair<uint32_t, imap::UID>> unilateral;
  std::condition_variable cv;
  Options o;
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
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Server::Options so;
    so.implicit_tls = tls;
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
    auto got = std::async(std::launch::async, [cmd] {
      std::vector<imap::UID> uids;
      while (uids.size() < 2) {
        auto m = cmd->Next(util::Ctx());
        if (!m) break;
        uids.push_back(m->Collect(util::Ctx()).value.UID);
      }
      return uids;
    });
    if (got.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the replies did not reach the consumer";
      std::abort();
    }
    EXPECT_EQ(got.get(), (std::vector<imap::UID>{10, 11}));
    EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
    EXPECT_EQ(Msg(cmd->Close(util::Ctx())), "ok");
    EXPECT_TRUE(c->Close());
    EXPECT_THAT(s.Finish(), IsEmpty());
  }
}

// A reply the caller holds keeps its data while later ones arrive.
TEST(Fetch, HeldRepliesAreNotReused) {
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
  while (auto m = cmd->Next(util::Ctx())) {
    EXPECT_EQ(m->SeqNum, ++seen);
    ASSERT_NE(m->Next(util::Ctx()), nullptr);
    if (m->SeqNum % 3 == 0) held.push_back(m);
  }
  EXPECT_EQ(seen, kReplies);
  for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i]->SeqNum, 3 * (i + 1));
  EXPECT_EQ(Msg(cmd->Close(util::Ctx())), "ok");
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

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

TEST(Fetch, ManyItemsDispatchBeforeTheItemQueueFills) {
  std::string reply = "* 1 FETCH (UID 1";
  imap::FetchOptions o;
  for (int i = 1; i <= 40; ++i) {
    reply += " BINARY.SIZE[" + std::to_string(i) + "] " + std::to_string(100 + i);
  }
  Server s(Script().S(kGreeting).C("T1 UID FETCH 1 (UID)").S(reply + ")").S("T1 OK"));
  auto c = Dial(s);
  auto [msgs, err] = CollectWithin(c->Fetch(imap::UIDSet{1}));
  EXPECT_EQ(Msg(err), "ok");
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(msgs[0].BinarySectionSize.size(), 40u);
  EXPECT_EQ(msgs[0].FindBinarySectionSize({40}), std::make_pair(uint32_t(140), true));
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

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
  EXPECT_FALSE(msgs[0].BodySection[0].Bytes.has_value());
  EXPECT_EQ(msgs[0].FindBodySection(o.BodySection[0]), nullptr);
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(Fetch, StreamingItemsAndPartlyReadLiterals) {
  // Larger than what the reader reads into memory itself: handed out open.
  std::string alphabet;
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

  auto m1 = cmd->Next(util::Ctx());
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->SeqNum, 1u);
  FetchItemData* item = m1->Next(util::Ctx());
  ASSERT_TRUE(item && std::holds_alternative<FetchItemDataUID>(*item));
  item = m1->Next(util::Ctx());
  ASSERT_TRUE(item && std::holds_alternative<FetchItemDataBodySection>(*item));
  auto& section = std::get<FetchItemDataBodySection>(*item);
  EXPECT_TRUE(section.MatchCommand(o.BodySection[0]));
  ASSERT_TRUE(section.Literal);
  EXPECT_EQ(section.Literal->Size(), 10400);
  char buf[10];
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
  ASSERT_TRUE(m2->Next(util::Ctx()));
  EXPECT_EQ(Msg(cmd->Close(util::Ctx())), "ok");
  EXPECT_EQ(cmd->Next(util::Ctx()), nullptr);
  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(Fetch, DroppedMessagesAndLiteralsAreDrainedByTheReader) {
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
  auto [buf, err] = m3->Collect(util::Ctx());
  EXPECT_EQ(Msg(err), "ok");
  EXPECT_EQ(buf.SeqNum, 3u);
  EXPECT_EQ(*buf.FindBodySection(o.BodySection[0]), "abc");
  EXPECT_EQ(Msg(cmd->Close(util::Ctx())), "ok");
  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
  EXPECT_TRUE(c->Close());
  EXPECT_THAT(s.Finish(), IsEmpty());
}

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
  while (m->Next(util::Ctx())) {
  }
  EXPECT_THAT(Msg(m->Err()), HasSubstr("imapclient: FETCH reply cut short: "));
  EXPECT_FALSE(cmd->Close(util::Ctx()));
  (void)c->Close();
  s.Finish();
}

// Replies read whole wait unannounced for a batch to fill; a connection
// that breaks first still delivers them, in order, before its error.
TEST(Fetch, RepliesBeforeABreakArriveBeforeItsError) {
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
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(msgs[i].SeqNum, i + 1);
  EXPECT_THAT(Msg(err), HasSubstr("in envelope: imapwire: expected '(', got \"N\""));
  (void)c->Close();
  s.Finish();
}

TEST(Fetch, UnsolicitedRepliesReachTheHandlerInArrivalOrderUntilClose) {
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<bool> closed{false};
  std::atomic<int> after_close{0};
  Options o;
  o.UnilateralDataHandler.Fetch = [&](FetchMessageData& m) {
    auto [buf, err] = m.Collect(util::Ctx());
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
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(after_close.load(), 0);
  s.Finish();
}

TEST(Fetch, HandedOutLiteralTimesOutOnlyWhenItStalls) {
  // A slow download that keeps moving outlasts the literal time-out; one
  // that stalls fails after the reply time-out, not minutes later.
  struct Case {
    std::string name;
    std::chrono::milliseconds gap;
    int gaps;
    bool ok;
  } cases[] = {{"progressing", 150ms, 6, true}, {"stalled", 3000ms, 1, false}};
  for (const auto& tc : cases) {
    Script sc;
    sc.S(kGreeting).C("T1 FETCH 1 (BODY[])").Raw("* 1 FETCH (BODY[] {" + std::to_string(10000 * (tc.gaps + 1)) + "}\r\n");
    for (int i = 0; i < tc.gaps; ++i) sc.Raw(std::string(10000, 'x')).Sleep(tc.gap);
    sc.Raw(std::string(10000, 'x') + ")\r\n").S("T1 OK");
    Server s(std::move(sc));
    Options o;
    o.Timeouts.Literal = tc.ok ? std::chrono::milliseconds(400) : std::chrono::milliseconds(3600000);
    o.Timeouts.Reply = tc.ok ? 2000ms : 300ms;
    auto c = Dial(s, o);
    imap::FetchOptions fo;
    fo.BodySection.push_back(Body({}));
    auto [msgs, err] = CollectWithin(c->Fetch(imap::SeqSet{1}, fo), 20s);
    if (tc.ok) {
      EXPECT_EQ(Msg(err), "ok") << tc.name;
      ASSERT_EQ(msgs.size(), 1u) << tc.name;
      EXPECT_EQ(msgs[0].BodySection.size(), 1u) << tc.name;
    } else {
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
    EXPECT_EQ(cmd->Next(cancel.ctx), nullptr);
  }
  // The reader drops the abandoned replies itself: nothing waits on them.
  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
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
  FetchItemData* item = m->Next(util::Ctx());  // held, never read
  ASSERT_TRUE(item);
  auto closed = std::async(std::launch::async, [c] { return c->Close(); });
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(cmd->Close(util::Ctx()));
  s.Finish();
}

}  // namespace
}  // namespace imapclient
