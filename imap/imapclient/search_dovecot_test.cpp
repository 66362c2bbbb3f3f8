// SEARCH, ESEARCH, SORT and THREAD against the private Dovecot of
// scripts/testenv (fixture "dovecot"), on a mailbox of four messages made
// for the test under a spare user of its own.
#include <unistd.h>

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap/imapclient/append.h"
#include "imap/testing/client_testutil.h"
#include "imap/imapclient/extensions.h"
#include "imap/imapclient/mailbox.h"
#include "imap/imapclient/search.h"
#include "imap/imapclient/select.h"

namespace imapclient {
namespace {

using namespace testutil;
using ::testing::ElementsAre;

// Spare users are shared out among the test binaries; this one is ours.
constexpr const char* kUser = "user6";

// A DateTime at the given hour of the day, noon unless given. Passing hour 0 gives day boundaries,
// as the SENTON check needs.
imap::DateTime Day(int y, unsigned m, unsigned d, int hour = 12) {
  using namespace std::chrono;
  return imap::DateTime::At(sys_days(year(y) / month(m) / day(d)) + hours(hour), 0);
}

struct Seed {
  std::string subject;
  std::string date;  // Date header
  imap::DateTime internal;
  std::vector<imap::Flag> flags;
  std::string refs;  // References and In-Reply-To
  std::string body;
};

std::string Message(int n, const Seed& s) {
  std::string m = "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + s.subject + "\r\nDate: " + s.date +
                  "\r\nMessage-ID: <m" + std::to_string(n) + "@example.org>\r\n";
  if (!s.refs.empty()) m += "References: " + s.refs + "\r\nIn-Reply-To: " + s.refs.substr(s.refs.rfind('<')) + "\r\n";
  m += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  return m + s.body + "\r\n";
}

class SearchDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testpeer::TestEnv::Load("dovecot");
    Options o;
    // Records every byte exchanged, so Sent can check exact command lines. The mutex guards wire_
    // against the client's writing threads.
    o.DebugWriter = [this](std::string_view b) -> util::Status {
      std::lock_guard lock(wireMu_);
      wire_.append(b);
      return {};
    };
    client_ = LoginDovecot(env_, kUser, "DOVECOT_IMAP_PORT", std::move(o));
    ASSERT_TRUE(client_);
    // The process id in the name keeps concurrent runs of the binary from sharing a mailbox.
    mailbox_ = "search-" + std::to_string(getpid());
    ASSERT_EQ(Msg(client_->Create(mailbox_)->Wait(util::Ctx())), "ok");
    // Message 1 is seen; message 2 has a non-ASCII body; message 3 has a 5000-byte body and a
    // keyword; message 4 replies to 1 and 2. The tests below rely on these facts.
    const Seed seeds[] = {
        {"alpha", "Tue, 05 Mar 2024 10:00:00 +0000", Day(2024, 3, 5), {"\\Seen"}, "", "first message"},
        {"Re: alpha", "Thu, 07 Mar 2024 10:00:00 +0000", Day(2024, 3, 7), {}, "<m1@example.org>",
         "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln"},
        {"beta", "Sat, 09 Mar 2024 10:00:00 +0000", Day(2024, 3, 9), {"\\Flagged", "$Junk"}, "",
         std::string(5000, 'x')},
        {"Re: alpha", "Sun, 10 Mar 2024 10:00:00 +0000", Day(2024, 3, 10), {"\\Seen"},
         "<m1@example.org> <m2@example.org>", "third in the thread"},
    };
    int n = 0;
    for (const auto& s : seeds) {
      std::string bytes = Message(++n, s);
      imap::AppendOptions o;
      o.Flags = s.flags;
      o.Time = s.internal;
      // APPEND takes the byte count up front, then the bytes are written and the command is closed
      // before its outcome is awaited.
      auto cmd = client_->Append(util::Ctx(), mailbox_, int64_t(bytes.size()), o);
      ASSERT_TRUE(cmd->Write(bytes));
      ASSERT_TRUE(cmd->Close());
      ASSERT_EQ(Msg(cmd->Wait(util::Ctx()).err), "ok");
    }
    auto [sel, err] = client_->Select(mailbox_)->Wait(util::Ctx());
    ASSERT_EQ(Msg(err), "ok");
    // The tests take the four appends to be UIDs 1 to 4 in this fresh mailbox.
    ASSERT_EQ(sel.NumMessages, 4u);
  }

  void TearDown() override {
    // Cleanup ignores errors, so a failed step does not stop the later ones.
    if (!client_) return;
    (void)client_->Unselect()->Wait(util::Ctx());
    (void)client_->Delete(mailbox_)->Wait(util::Ctx());
    (void)client_->Logout()->Wait(util::Ctx());
    (void)client_->Close();
  }

  // Records any failure but returns an empty list, so a test goes on to its later checks.
  std::vector<imap::UID> UIDs(const imap::SearchCriteria& c) {
    auto [data, err] = client_->UIDSearch(c)->Wait(util::Ctx());
    EXPECT_EQ(Msg(err), "ok");
    auto uids = data.AllUIDs();
    EXPECT_TRUE(uids) << uids.error().Message();
    return uids.value_or(std::vector<imap::UID>{});
  }

  bool Sent(const std::string& text) {
    std::lock_guard lock(wireMu_);
    return wire_.find(text) != std::string::npos;
  }

  testpeer::TestEnv env_;
  std::shared_ptr<Client> client_;
  std::string mailbox_;
  std::mutex wireMu_;
  std::string wire_;  // both directions, as exchanged
};

TEST_F(SearchDovecot, Search) {
  // Empty criteria go out as ALL.
  EXPECT_THAT(UIDs({}), ElementsAre(1, 2, 3, 4));

  imap::SearchCriteria subject;
  subject.Header = {{"Subject", "alpha"}};
  // Header search matches substrings, so both "Re: alpha" messages match too.
  EXPECT_THAT(UIDs(subject), ElementsAre(1, 2, 4));

  imap::SearchCriteria unseen;
  unseen.NotFlag = {"\\Seen"};
  EXPECT_THAT(UIDs(unseen), ElementsAre(2, 3));

  imap::SearchCriteria junk;
  junk.Flag = {"$Junk"};
  EXPECT_THAT(UIDs(junk), ElementsAre(3));

  // The sent date of message 2 is 7 March: SENTON.
  imap::SearchCriteria on;
  on.SentSince = Day(2024, 3, 7, 0);
  on.SentBefore = Day(2024, 3, 8, 0);
  EXPECT_THAT(UIDs(on), ElementsAre(2));
  // The two bounds are exactly 24 hours apart, so they are sent as one SENTON key.
  EXPECT_TRUE(Sent(" UID SEARCH SENTON \"7-Mar-2024\"\r\n"));

  // Internal dates from APPEND, and sizes.
  imap::SearchCriteria window;
  // The window holds message 2 (7 March) and message 3 (9 March), and only message 3 is over 1000
  // bytes.
  window.Since = Day(2024, 3, 6);
  window.Before = Day(2024, 3, 10);
  window.Larger = 1000;
  EXPECT_THAT(UIDs(window), ElementsAre(3));

  // Neither IMAP4rev2 nor UTF8=ACCEPT here: CHARSET UTF-8 and a literal.
  imap::SearchCriteria gruss;
  gruss.Body = {"Gr\xc3\xbc\xc3\x9f" "e"};
  EXPECT_THAT(UIDs(gruss), ElementsAre(2));
  // "Grüße" is 7 bytes of UTF-8, and the non-ASCII body is sent as a {7+} literal.
  EXPECT_TRUE(Sent(" UID SEARCH CHARSET UTF-8 BODY {7+}\r\nGr\xc3\xbc\xc3\x9f" "e\r\n"));

  imap::SearchCriteria either;
  imap::SearchCriteria a, b;
  a.Flag = {"$Junk"};
  b.Text = {"third"};
  either.Or = {{a, b}};
  imap::SearchCriteria notFirst;
  notFirst.UID = {imap::UIDSet{1}};
  either.Not = {notFirst};
  // The OR matches 3 (junk) and 4 (text "third"). NOT UID 1 removes neither, so the result is 3
  // and 4.
  EXPECT_THAT(UIDs(either), ElementsAre(3, 4));

  // Sequence numbers.
  imap::SearchCriteria seen;
  seen.Flag = {"\\Seen"};
  auto [data, err] = client_->Search(seen)->Wait(util::Ctx());
  EXPECT_EQ(Msg(err), "ok");
  // A sequence-number search fills a SeqSet, so the UID view is empty.
  EXPECT_THAT(data.AllSeqNums().value(), ElementsAre(1, 4));
  EXPECT_TRUE(data.AllUIDs().value().empty());
}

TEST_F(SearchDovecot, ESearchMinMaxCount) {
  imap::SearchOptions o;
  o.ReturnMin = o.ReturnMax = o.ReturnCount = true;
  imap::SearchCriteria alpha;
  alpha.Header = {{"subject", "alpha"}};
  auto [data, err] = client_->UIDSearch(alpha, o)->Wait(util::Ctx());
  EXPECT_EQ(Msg(err), "ok");
  EXPECT_EQ(data.Min, 1u);
  EXPECT_EQ(data.Max, 4u);
  EXPECT_EQ(data.Count, 3u);
  // ALL was not requested, and an ESEARCH reply replaces the data whole, so All is absent.
  EXPECT_FALSE(data.All);

  imap::SearchOptions all;
  all.ReturnAll = true;
  auto [data2, err2] = client_->UIDSearch(alpha, all)->Wait(util::Ctx());
  EXPECT_EQ(Msg(err2), "ok");
  ASSERT_TRUE(data2.All && data2.All->AsUIDSet());
  // UIDs 1, 2 and 4 stay compact as ranges: "1:2,4".
  EXPECT_EQ(data2.All->String(), "1:2,4");

  // No match: an ESEARCH with nothing but the correlator.
  imap::SearchCriteria none;
  none.Header = {{"Subject", "no such subject"}};
  auto [data3, err3] = client_->Search(none, o)->Wait(util::Ctx());
  EXPECT_EQ(Msg(err3), "ok");
  EXPECT_EQ(data3.Count, 0u);
  // A correlator-only reply leaves Min at zero, its unset value.
  EXPECT_EQ(data3.Min, 0u);
}

TEST_F(SearchDovecot, SortAndThread) {
  SortOptions byDate;
  byDate.SortCriteria = {{"DATE", true}};
  auto [nums, err] = client_->UIDSort(byDate)->Wait(util::Ctx());
  EXPECT_EQ(Msg(err), "ok");
  // Newest sent date first: message 4 (10 March) down to message 1 (5 March).
  EXPECT_THAT(nums, ElementsAre(4, 3, 2, 1));

  // Base subjects: "alpha" three times (by arrival), then "beta".
  SortOptions bySubject;
  bySubject.SortCriteria = {{"SUBJECT", false}};
  bySubject.SearchCriteria.NotFlag = {"\\Deleted"};
  auto [nums2, err2] = client_->Sort(bySubject)->Wait(util::Ctx());
  EXPECT_EQ(Msg(err2), "ok");
  // The base subject drops "Re:", so the three alpha messages sort by arrival ahead of beta.
  EXPECT_THAT(nums2, ElementsAre(1, 2, 4, 3));

  ThreadOptions refs;
  refs.Algorithm = "REFERENCES";
  auto [threads, err3] = client_->UIDThread(refs)->Wait(util::Ctx());
  EXPECT_EQ(Msg(err3), "ok");
  // REFERENCES chains 1, 2 and 4 into one thread, with 3 alone.
  std::vector<ThreadData> want = {{{1, 2, 4}, {}}, {{3}, {}}};
  EXPECT_EQ(threads, want);

  // An algorithm the server does not offer: its BAD, on a live connection.
  ThreadOptions unknown;
  unknown.Algorithm = "NO-SUCH-ALGORITHM";
  auto [none, err4] = client_->Thread(unknown)->Wait(util::Ctx());
  ASSERT_TRUE(err4);
  ASSERT_NE(err4.As<imap::Error>(), nullptr);
  EXPECT_TRUE(none.empty());
  // NOOP succeeding shows the connection survived the BAD.
  EXPECT_EQ(Msg(client_->Noop()->Wait(util::Ctx())), "ok");
}

TEST_F(SearchDovecot, CondStoreAndModSeq) {
  // ENABLE takes only what the client speaks; CONDSTORE comes on with
  // SELECT (CONDSTORE) instead.
  auto [en, refused] = client_->Enable({"CONDSTORE"})->Wait(util::Ctx());
  // The client refuses this itself, since it does not speak CONDSTORE through ENABLE.
  EXPECT_EQ(Msg(refused), "imapclient: cannot enable \"CONDSTORE\": not supported");
  imap::SelectOptions condstore;
  condstore.CondStore = true;
  auto [sel, err] = client_->Select(mailbox_, condstore)->Wait(util::Ctx());
  ASSERT_EQ(Msg(err), "ok");
  EXPECT_GT(sel.HighestModSeq, 0u);

  imap::SearchCriteria changed;
  // MODSEQ 1 matches every message; with both metadata fields empty, it is sent as plain MODSEQ 1.
  changed.ModSeq = imap::SearchCriteriaModSeq{1, "", ""};
  auto [data, err2] = client_->UIDSearch(changed)->Wait(util::Ctx());
  EXPECT_EQ(Msg(err2), "ok");
  EXPECT_THAT(data.AllUIDs().value(), ElementsAre(1, 2, 3, 4));
  // The reply's trailing (MODSEQ n) item fills ModSeq.
  EXPECT_GT(data.ModSeq, 0u);
  EXPECT_LE(data.ModSeq, sel.HighestModSeq);

  imap::SearchOptions count;
  count.ReturnCount = true;
  auto [data2, err3] = client_->UIDSearch(changed, count)->Wait(util::Ctx());
  EXPECT_EQ(Msg(err3), "ok");
  EXPECT_EQ(data2.Count, 4u);
  // The ESEARCH form carries the same MODSEQ as the SEARCH form.
  EXPECT_EQ(data2.ModSeq, data.ModSeq);
}

}  // namespace
}  // namespace imapclient
