/*
 * These tests drive a scripted server through commands whose replies stay under the per-response
 * size but add up past the memory one command may keep. They check the error each refusal names
 * and whether the connection survives. LIST, SEARCH, SORT and THREAD are charged against
 * kCommandBudgetResponses. A collected FETCH is charged against kCollectBudgetResponses, and one
 * FETCH response against kReplyHeldResponses. Where the build has allocator hooks, HeapWatch
 * compares what the client really held with the budget and with what heldBytes charges.
 */
#include "imap/imapclient/budget.h"

#include "imap/imapclient/fetch.h"
#include "imap/imapclient/list.h"
#include "imap/imapclient/search.h"
#include "imap/testing/client_testutil.h"
#include "imap/testing/header_replies.h"
#include "testing/support/heapwatch.h"

namespace imapclient {
namespace {

using namespace testutil;
using ::testing::HasSubstr;

// Each response stays far under MaxResponseSize; only their number makes a
// command keep too much. LIST, SEARCH, SORT and THREAD keep their records on
// the reader thread: past the budget the connection ends, as for a response
// too long. A collected FETCH keeps them on the caller's side: it stops,
// drops the rest of the reply, and the connection stays usable.
TEST(ReplyBudget, CommandsKeepAFewResponsesWorth) {
  constexpr int64_t kResponse = 8192;
  // With 8192-byte responses the command budget is 8192 bytes and the collect budget is 8192 * 32
  // = 262144 bytes; both appear verbatim in the expected errors.
  const std::string budget = std::to_string(kResponse * kCommandBudgetResponses);
  const std::string collectBudget = std::to_string(kResponse * kCollectBudgetResponses);
  // Concatenates item(1) through item(n), so indices start at 1, not 0.
  auto many = [](int n, const std::function<std::string(int)>& item) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += item(i);
    return s;
  };
  // n responses of k records each.
  auto responses = [&](int n, const std::function<std::string(int)>& line) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(line(i));
    return out;
  };
  auto list = [&](int i) { return "* LIST (\\HasNoChildren) \"/\" folder" + std::to_string(i); };
  // Numbers 1..k of response r, scattered (every other) or in one run.
  auto search = [&](bool scattered) {
    return [=](int r) {
      // Response r holds 200 numbers: for r = 1 they are 201..400 in one run, or 402, 404, ...,
      // 800 when scattered. Three scattered responses give 600 separate ranges, each charged
      // kSearchRangeBytes, and that passes the 8192-byte budget; three unscattered ones join into
      // one run.
      return "* SEARCH" + many(200, [&](int i) { return " " + std::to_string((r * 200 + i) * (scattered ? 2 : 1)); });
    };
  };
  auto sort = [&](int r) { return "* SORT" + many(400, [&](int i) { return " " + std::to_string(r * 400 + i); }); };
  auto thread = [&](int r) {
    return "* THREAD " + many(100, [&](int i) { return "(" + std::to_string(r * 100 + i) + ")"; });
  };
  // Line i carries message and UID i + 1, so n lines cover 1..n.
  auto fetch = [&](int i) { return "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(i + 1) + " FLAGS (\\Seen))"; };

  using Run = std::function<util::Error(Client&)>;
  Run runList = [](Client& c) { return c.List("", "*")->Collect(util::Ctx()).err; };
  Run runSearch = [](Client& c) { return c.UIDSearch(imap::SearchCriteria{})->Wait(util::Ctx()).err; };
  Run runSort = [](Client& c) {
    SortOptions o;
    o.SortCriteria = {{"ARRIVAL", false}};
    return c.Sort(o)->Wait(util::Ctx()).err;
  };
  Run runThread = [](Client& c) {
    ThreadOptions o;
    o.Algorithm = "REFERENCES";
    return c.Thread(o)->Wait(util::Ctx()).err;
  };
  Run runFetch = [](Client& c) {
    imap::FetchOptions o;
    o.UID = true;
    o.Flags = true;
    imap::UIDSet uids;
    // Matches the "1:100000" the script expects the client to send.
    uids.AddRange(1, 100000);
    return c.Fetch(uids, o)->Collect(util::Ctx()).err;
  };
  struct Case {
    std::string name, command;
    std::vector<std::string> lines;
    Run run;
    std::string want;  // empty: ok
    // Defaults to true, so only the FETCH case sets it to false: a collected FETCH is refused on
    // the caller's side and the connection stays up.
    bool connectionEnds = true;
  } cases[] = {
      {"LIST of 10 entries", "LIST \"\" \"*\"", responses(10, list), runList, ""},
      {"LIST of 200 entries", "LIST \"\" \"*\"", responses(200, list), runList, "LIST"},
      {"SEARCH of 3 runs", "UID SEARCH ALL", responses(3, search(false)), runSearch, ""},
      {"SEARCH of 600 scattered", "UID SEARCH ALL", responses(3, search(true)), runSearch, "SEARCH"},
      {"SORT of 400", "SORT (ARRIVAL) UTF-8 ALL", responses(1, sort), runSort, ""},
      {"SORT of 1200", "SORT (ARRIVAL) UTF-8 ALL", responses(3, sort), runSort, "SORT"},
      {"THREAD of 100", "THREAD REFERENCES UTF-8 ALL", responses(1, thread), runThread, ""},
      {"THREAD of 300", "THREAD REFERENCES UTF-8 ALL", responses(3, thread), runThread, "THREAD"},
      {"FETCH of 10", "UID FETCH 1:100000 (UID FLAGS)", responses(10, fetch), runFetch, ""},
      // A flags record holds some 200 bytes.
      {"FETCH of many", "UID FETCH 1:100000 (UID FLAGS)",
       responses(int(kResponse * kCollectBudgetResponses / 100), fetch), runFetch, "FETCH", false},
  };
  for (const auto& tc : cases) {
    Script script;
    // The greeting advertises SORT and THREAD=REFERENCES so the client sends SORT and THREAD at
    // all.
    script.S("* OK [CAPABILITY IMAP4rev1 SORT THREAD=REFERENCES LITERAL+] ready").C("T1 " + tc.command);
    for (const auto& l : tc.lines) script.S(l);
    // The NOOP after the reply proves the connection is still usable. When the reader ends the
    // connection, the client never sends it.
    script.S("T1 OK done").C("T2 NOOP").S("T2 OK");
    Server s(std::move(script));
    Options o;
    o.MaxResponseSize = kResponse;
    auto c = Dial(s, o);
    auto err = tc.run(*c);
    // Issued in every case. After a reader-side refusal it fails, and its result is checked only
    // where the connection should survive.
    auto noop = c->Noop()->Wait(util::Ctx());
    if (tc.want.empty()) {
      EXPECT_EQ(Msg(err), "ok") << tc.name;
      EXPECT_EQ(Msg(noop), "ok") << tc.name;
    } else {
      std::string bound = "imapclient: the " + tc.want + " reply holds more than " +
                          (tc.want == "FETCH" ? collectBudget : budget) +
                          " bytes, the most one command may keep";
      EXPECT_THAT(Msg(err), HasSubstr(bound)) << tc.name;
      if (tc.connectionEnds) {
        // A refusal on the reader thread is wrapped by replyRefused and tagged OutcomeUnknown, and
        // the client goes to Logout.
        EXPECT_THAT(Msg(err), HasSubstr("imapclient: the server's reply was refused: ")) << tc.name;
        EXPECT_TRUE(err.Has(util::Tag::OutcomeUnknown)) << tc.name;
        EXPECT_EQ(c->State(), imap::ConnState::Logout) << tc.name;
      } else {
        // Here the bound is the whole message, with no connection-failure prefix.
        EXPECT_EQ(Msg(err), bound) << tc.name;
        EXPECT_EQ(Msg(noop), "ok") << tc.name;
      }
    }
    (void)c->Close();
    // When the connection ends, the script's T2 exchange is left unplayed, so Finish would report
    // leftovers; its result is ignored.
    if (!tc.connectionEnds || tc.want.empty()) EXPECT_THAT(s.Finish(), ::testing::IsEmpty()) << tc.name;
    else (void)s.Finish();
  }
}

// The budgets at their real size pass what big mailboxes send: 10,000
// folders, a SEARCH of 100,000 scattered UIDs; and the records of a flags
// sync of 100,000 messages, which collects one per message.
TEST(ReplyBudget, BigMailboxesFit) {
  Script script;
  script.S("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready").C("T1 LIST \"\" \"*\"");
  for (int i = 0; i < 10000; ++i) script.S("* LIST (\\HasNoChildren) \"/\" \"Projects/folder number " + std::to_string(i) + "\"");
  script.S("T1 OK").C("T2 UID SEARCH ALL");
  std::string search = "* SEARCH";
  // Odd UIDs 1, 3, ..., 199999 never adjoin, so each is its own range; the test expects exactly
  // 100000 ranges.
  for (int i = 0; i < 100000; ++i) search += " " + std::to_string(2 * i + 1);
  script.S(search).S("T2 OK");
  Server s(std::move(script));
  auto c = Dial(s);
  auto [entries, e1] = c->List("", "*")->Collect(util::Ctx());
  EXPECT_EQ(Msg(e1), "ok");
  EXPECT_EQ(entries.size(), 10000u);
  auto [found, e2] = c->UIDSearch(imap::SearchCriteria{})->Wait(util::Ctx());
  EXPECT_EQ(Msg(e2), "ok");
  ASSERT_TRUE(found.All);
  EXPECT_EQ(found.All->numSet().Ranges().size(), 100000u);
  (void)c->Close();
  EXPECT_THAT(s.Finish(), ::testing::IsEmpty());

  FetchMessageBuffer flags;
  flags.UID = 123456;
  flags.Flags = {"\\Seen", "$Label1"};
  // Each record is charged its heldBytes plus its vector slot, which heldBytes leaves out. The
  // estimate must stay under the default MaxResponseSize times 32.
  int64_t sync = 100000 * (heldBytes(flags) + int64_t(sizeof(FetchMessageBuffer)));
  EXPECT_LT(sync, Options{}.MaxResponseSize * kCollectBudgetResponses) << sync;
}

// A response is charged as its records are read: one past its budget is
// refused before it holds much more, however little each record costs on
// the wire; so is one no command waits for. Each response here stays
// under MaxResponseSize on the wire; what the client held at most is
// checked against the budget.
TEST(ReplyBudget, ResponsesAreChargedAsTheyAreRead) {
  // With 65536-byte responses the command budget is 65536 bytes. The heap peak is checked against
  // four times that, 262144 bytes.
  constexpr int64_t kResponse = 64 << 10;
  const std::string budget = std::to_string(kResponse * kCommandBudgetResponses);
  auto many = [](int n, const std::function<std::string(int)>& item) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += item(i);
    return s;
  };
  auto threads = "* THREAD " + many(7000, [](int i) { return "(" + std::to_string(i) + ")"; });
  // One thread rooted at message 1 with 7000 child branches. The line before it holds 7000
  // one-message threads.
  auto branches = "* THREAD (1" + many(7000, [](int i) { return "(" + std::to_string(i + 1) + ")"; }) + ")";
  auto scattered = [&](int r) {
    return "* SEARCH" + many(7000, [&](int i) { return " " + std::to_string(2 * (r * 7000 + i) + 1); });
  };
  // One response repeating FLAGS 7000 times. It is refused by the per-response hold,
  // kReplyHeldResponses, not the command budget, hence "one response" in the error.
  auto flagsRepeated = "* 1 FETCH (UID 1" + many(7000, [](int) { return " FLAGS ()"; }) + ")";
  // 4000 empty BODY[n] sections the command never asked for. They are expected to pass and to
  // leave no section on the record.
  auto emptySections =
      "* 1 FETCH (UID 1 FLAGS ()" + many(4000, [](int i) { return " BODY[" + std::to_string(i) + "] \"\""; }) + ")";

  using Run = std::function<util::Error(Client&)>;
  Run runThread = [](Client& c) {
    ThreadOptions o;
    o.Algorithm = "REFERENCES";
    return c.Thread(o)->Wait(util::Ctx()).err;
  };
  Run runSearch = [](Client& c) { return c.UIDSearch(imap::SearchCriteria{})->Wait(util::Ctx()).err; };
  Run runNoop = [](Client& c) {
    auto st = c.Noop()->Wait(util::Ctx());
    return st ? util::Error() : st.error();
  };
  Run runFetch = [](Client& c) {
    imap::FetchOptions o;
    o.Flags = true;
    imap::UIDSet uids;
    uids.AddRange(1, 10);
    auto [msgs, err] = c.Fetch(uids, o)->Collect(util::Ctx());
    // A collect that succeeds must yield one record with no sections; anything else is reported as
    // an error.
    if (!err && (msgs.size() != 1 || msgs[0].BodySection.size() != 0)) return util::Error("sections kept");
    return err;
  };
  struct Case {
    std::string name, command;
    std::vector<std::string> lines;
    Run run;
    std::string want;  // empty: ok
  } cases[] = {
      {"THREAD of 7,000 threads", "THREAD REFERENCES UTF-8 ALL", {threads}, runThread,
       "imapclient: the THREAD reply holds more than " + budget + " bytes, the most one command may keep"},
      {"THREAD of 7,000 branches", "THREAD REFERENCES UTF-8 ALL", {branches}, runThread,
       "imapclient: the THREAD reply holds more than " + budget + " bytes, the most one command may keep"},
      {"THREAD no command waits for", "NOOP", {threads}, runNoop,
       "imapclient: the THREAD reply holds more than " + budget + " bytes, the most one command may keep"},
      {"8 SEARCH of 7,000 scattered", "UID SEARCH ALL", {scattered(0), scattered(1), scattered(2), scattered(3),
                                                          scattered(4), scattered(5), scattered(6), scattered(7)},
       runSearch, "imapclient: the SEARCH reply holds more than " + budget + " bytes, the most one command may keep"},
      {"SEARCH no command waits for", "NOOP", {scattered(0)}, runNoop,
       "imapclient: the SEARCH reply holds more than " + budget + " bytes, the most one command may keep"},
      {"FETCH of 7,000 FLAGS items", "UID FETCH 1:10 (UID FLAGS)", {flagsRepeated}, runFetch,
       "imapclient: the FETCH reply holds more than " + std::to_string(kResponse * kReplyHeldResponses) +
           " bytes, the most one response may keep"},
      {"FETCH of 4,000 empty sections not asked for", "UID FETCH 1:10 (UID FLAGS)", {emptySections}, runFetch, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Script script;
    script.S("* OK [CAPABILITY IMAP4rev1 SORT THREAD=REFERENCES LITERAL+] ready").C("T1 " + tc.command);
    for (const auto& l : tc.lines) {
      // Keeps every line under the wire limit, so only the memory charge can refuse it.
      ASSERT_LT(int64_t(l.size()), kResponse);
      script.S(l);
    }
    script.S("T1 OK done");
    // A refused reply ends the connection, so the follow-up NOOP is scripted only for cases
    // expected to pass.
    if (tc.want.empty()) script.C("T2 NOOP").S("T2 OK");
    Server s(std::move(script));
    Options o;
    o.MaxResponseSize = kResponse;
    auto c = Dial(s, o);
    // Starts measuring after dialling, so the peak covers only the command and its reply.
    testsupport::HeapWatch heap;
    auto err = tc.run(*c);
    int64_t peak = heap.Peak();
    if (tc.want.empty()) {
      EXPECT_EQ(Msg(err), "ok");
      EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
    } else {
      EXPECT_THAT(Msg(err), HasSubstr(tc.want));
      EXPECT_EQ(c->State(), imap::ConnState::Logout);
    }
    if (testsupport::HeapWatch::Available()) {
      // Shows a reply is refused as it is read, before the client builds far past its budget.
      EXPECT_LT(peak, 4 * kResponse);
    }
    (void)c->Close();
    if (tc.want.empty()) {
      EXPECT_THAT(s.Finish(), ::testing::IsEmpty());
    } else {
      (void)s.Finish();
    }
  }
}

// A collected record is charged about what it holds, so that the budget
// that refuses a hostile reply passes an ordinary one: the account's
// header records and flags records, measured on the heap.
TEST(ReplyBudget, CollectedRecordsAreChargedWhatTheyHold) {
  if (!testsupport::HeapWatch::Available()) GTEST_SKIP() << "no allocator hooks in this build";
  auto header = [](int i) { return SmallHeaderReply(size_t(i + 1)); };
  auto flags = [](int i) {
    std::string uid = std::to_string(i + 1);
    return "* " + uid + " FETCH (UID " + uid + " FLAGS (\\Seen))";
  };
  imap::FetchOptions flagItems;
  flagItems.Flags = true;
  struct Case {
    std::string name, command;
    std::function<std::string(int)> reply;
    imap::FetchOptions options;
  } cases[] = {
      {"header records", "UID FETCH 1:* " + std::string(kHeaderItemsLine), header, AccountHeaderItems()},
      {"flags records", "UID FETCH 1:* (UID FLAGS)", flags, flagItems},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    constexpr int kRecords = 3000;
    Script script;
    script.S("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready").C("T1 " + tc.command);
    for (int i = 0; i < kRecords; ++i) script.S(tc.reply(i));
    script.S("T1 OK");
    Server s(std::move(script));
    auto c = Dial(s);
    imap::UIDSet all;
    // The script expects "1:*", which this range produces.
    all.AddRange(1, 0);
    int64_t held = 0;
    int64_t charged = 0;
    {
      testsupport::HeapWatch heap;
      auto [msgs, err] = c->Fetch(all, tc.options)->Collect(util::Ctx());
      // Read inside the block while msgs is alive, so the records are still counted.
      held = heap.Held();
      ASSERT_EQ(Msg(err), "ok");
      ASSERT_EQ(msgs.size(), size_t(kRecords));
      // Slots are counted by capacity, not size, because the vector's slack is memory held too.
      // Each record's own size is then removed so it is not counted twice.
      charged = int64_t(msgs.capacity() * sizeof(FetchMessageBuffer));
      for (const auto& m : msgs) charged += heldBytes(m) - int64_t(sizeof(FetchMessageBuffer));
    }
    // The charge must land within 20% of the heap: for 3,000,000 bytes held, between 2,400,000 and
    // 3,600,000.
    EXPECT_GT(charged, held * 8 / 10) << charged / kRecords << " charged, " << held / kRecords << " held a record";
    EXPECT_LT(charged, held * 12 / 10) << charged / kRecords << " charged, " << held / kRecords << " held a record";
    (void)c->Close();
    EXPECT_THAT(s.Finish(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace imapclient
