/*
 * Tests the in-memory IMAP server through the IMAPClient interface, as the folder engine would
 * drive it. The fixture gives each test a new server and an authenticated client, and its helpers
 * add built messages, select, run UID searches and fetch UIDs. Each test sends commands through a
 * client, then checks the answer, the server's stored mailboxes and flags, and the calls the
 * server recorded. The last tests use threads to show that hooks hold an answer inside Wait and
 * that several clients can share one server.
 */
#include "internal/emails/imapinterface/testing/memserver.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace imapinterface::testing {
namespace {

using namespace std::chrono_literals;

// Builds a set holding one range; an upper bound of 0 reads as "*", so Range(1, 0) is 1:*, as the
// cases below show.
imap::UIDSet Range(imap::UID a, imap::UID b) {
  imap::UIDSet s;
  s.AddRange(a, b);
  return s;
}

// The UID set becomes the only criterion; an empty SearchCriteria, as in Search({}), matches every
// message.
imap::SearchCriteria UIDCriteria(imap::UIDSet s) {
  imap::SearchCriteria c;
  c.UID = {std::move(s)};
  return c;
}

class MemServerTest : public ::testing::Test {
 protected:
  // A new server per test keeps mailboxes, faults and recorded calls from leaking between tests;
  // INBOX is used without being added.
  void SetUp() override {
    server = MemServer::New();
    client = server->NewClient();
  }

  // The UID comes from the mailbox's UIDNEXT, so successive adds to a fresh mailbox get 1, 2, 3
  // and so on.
  imap::UID Add(const std::string& mailbox, MessageSpec spec = {}, std::vector<imap::Flag> flags = {}) {
    return server->AddMessage(mailbox, BuildMessage(spec), std::move(flags));
  }

  // EXPECT rather than ASSERT because the helper returns a value; on failure it returns an empty
  // SelectData so the test goes on and its later checks fail.
  imap::SelectData Select(const std::string& mailbox) {
    auto r = client->Select(ctx, mailbox, std::nullopt)->Wait();
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : imap::SelectData{};
  }

  // Returns the ALL result only: empty when the command fails or when only RETURN MIN/MAX/COUNT
  // was asked for.
  std::vector<uint32_t> Search(const imap::SearchCriteria& c) {
    auto r = client->UIDSearch(ctx, c, std::nullopt)->Wait();
    EXPECT_TRUE(r) << r.error().Message();
    if (!r || !r->All) return {};
    return *r->All->AsUIDSet()->Nums();
  }

  // Asks only for the UID item, so the result lists the UIDs of the matched messages in the order
  // they are returned.
  std::vector<imap::UID> FetchUIDs(const imap::NumSet& set) {
    imap::FetchOptions o;
    o.UID = true;
    auto r = client->Fetch(ctx, set, o)->Collect();
    EXPECT_TRUE(r);
    std::vector<imap::UID> out;
    if (r) {
      for (auto& m : *r) out.push_back(m.UID);
    }
    return out;
  }

  util::Ctx ctx;
  std::shared_ptr<MemServer> server;
  std::unique_ptr<MemClient> client;
};

// With UID 2 removed the mailbox holds 1 3 4 5, so "*" stands for 5. 6:* then reads as 5:6 and
// matches 5; a reversed range 4:2 matches like 2:4.
TEST_F(MemServerTest, UIDRangesAsARealServerReadsThem) {
  for (int i = 0; i < 5; ++i) Add("INBOX");
  server->RemoveMessage("INBOX", 2);
  Select("INBOX");  // UIDs 1 3 4 5, UIDNEXT 6

  struct Case {
    const char* name;
    imap::UIDSet set;
    std::vector<uint32_t> want;
  } cases[] = {
      {"all", Range(1, 0), {1, 3, 4, 5}},
      {"above the cursor", Range(4, 0), {4, 5}},
      {"cursor above every UID still matches the newest", Range(6, 0), {5}},
      {"star alone is the largest", imap::UIDSet{0}, {5}},
      {"closed range", Range(2, 4), {3, 4}},
      {"reversed range", Range(4, 2), {3, 4}},
      {"nothing there", Range(6, 9), {}},
  };
  // The search path and the fetch path resolve sets separately, so each case is checked through
  // both.
  for (const Case& c : cases) {
    EXPECT_EQ(Search(UIDCriteria(c.set)), c.want) << c.name;
    EXPECT_EQ(FetchUIDs(c.set), c.want) << c.name;
  }
  EXPECT_EQ(Search({}), (std::vector<uint32_t>{1, 3, 4, 5}));
}

// A UID set with "*" in a mailbox with no messages matches nothing rather than failing, and the
// UIDNEXT set by the test comes back unchanged.
TEST_F(MemServerTest, EmptyMailbox) {
  server->AddMailbox("Empty");
  server->SetUIDNext("Empty", 40);
  imap::SelectData d = Select("Empty");
  EXPECT_EQ(d.NumMessages, 0u);
  EXPECT_EQ(d.UIDNext, 40u);
  EXPECT_TRUE(Search(UIDCriteria(Range(1, 0))).empty());
  EXPECT_TRUE(Search({}).empty());
  EXPECT_TRUE(FetchUIDs(imap::UIDSet{0}).empty());
}

// Without renumbering the UIDs stay 1..3 and UIDNEXT stays 4. With renumbering, the UIDNEXT of 50
// set just before is replaced by 4, one past the new UIDs 1..3.
TEST_F(MemServerTest, UIDValidityChange) {
  server->AddMailbox("Work", {}, 100);
  for (int i = 0; i < 3; ++i) Add("Work");
  EXPECT_EQ(Select("Work").UIDValidity, 100u);

  server->SetUIDValidity("Work", 101);
  imap::SelectData d = Select("Work");
  EXPECT_EQ(d.UIDValidity, 101u);
  EXPECT_EQ(d.UIDNext, 4u);

  server->SetUIDNext("Work", 50);
  server->SetUIDValidity("Work", 102, true);
  d = Select("Work");
  EXPECT_EQ(d.UIDValidity, 102u);
  EXPECT_EQ(d.UIDNext, 4u);
  EXPECT_EQ(Search({}), (std::vector<uint32_t>{1, 2, 3}));
}

// Message a has "quarterly" only in its body and b only in its subject. BODY therefore matches a
// alone, whatever the case, while TEXT also sees headers and adds b.
TEST_F(MemServerTest, SearchCriteria) {
  MessageSpec a;
  a.messageID = "<a@x>";
  a.text = "The quarterly numbers are in.\r\n";
  MessageSpec b;
  b.messageID = "<b@x>";
  b.subject = "Quarterly review";
  b.text = "See you there.\r\n";
  MessageSpec c;
  c.messageID = "<c@x>";
  const imap::UID ua = Add("INBOX", a, {"\\Seen"});
  const imap::UID ub = Add("INBOX", b, {"\\Flagged"});
  const imap::UID uc = Add("INBOX", c, {"\\Seen", "$Work"});
  Select("INBOX");

  imap::SearchCriteria byID;
  byID.Header = {{"Message-ID", "<b@x>"}};
  EXPECT_EQ(Search(byID), (std::vector<uint32_t>{ub}));

  imap::SearchCriteria body, text, either;
  body.Body = {"QUARTERLY"};
  text.Text = {"quarterly"};
  either.Or = {{body, text}};
  EXPECT_EQ(Search(body), (std::vector<uint32_t>{ua}));
  EXPECT_EQ(Search(either), (std::vector<uint32_t>{ua, ub}));

  imap::SearchCriteria flags;
  flags.Flag = {"\\Seen"};
  // "$work" still excludes c's "$Work", so keyword matching ignores case.
  flags.NotFlag = {"$work"};
  EXPECT_EQ(Search(flags), (std::vector<uint32_t>{ua}));

  imap::SearchCriteria notSeen;
  notSeen.Not = {imap::SearchCriteria{}};
  notSeen.Not[0].Flag = {"\\Seen"};
  EXPECT_EQ(Search(notSeen), (std::vector<uint32_t>{ub}));

  imap::SearchCriteria seq;
  // Sequence number 0 reads as "*", the last message, which is c.
  seq.SeqNum = {imap::SeqSet{0}};
  EXPECT_EQ(Search(seq), (std::vector<uint32_t>{uc}));

  imap::SearchOptions opts;
  // With only MIN, MAX and COUNT asked for, the answer carries no ALL set.
  opts.ReturnMin = opts.ReturnMax = opts.ReturnCount = true;
  auto r = client->UIDSearch(ctx, {}, opts)->Wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Min, ua);
  EXPECT_EQ(r->Max, uc);
  EXPECT_EQ(r->Count, 3u);
  EXPECT_FALSE(r->All);

  imap::SearchCriteria modseq;
  modseq.ModSeq = imap::SearchCriteriaModSeq{5, "", ""};
  // Mod-sequences are not served, so a MODSEQ criterion makes the search fail.
  EXPECT_FALSE(client->UIDSearch(ctx, modseq, std::nullopt)->Wait());

  auto calls = server->Calls("UIDSearch");
  ASSERT_GE(calls.size(), 3u);
  // Calls are recorded in order: byID, body, then either, and each call keeps the UIDs its search
  // matched.
  EXPECT_EQ(calls[0].args, "HEADER Message-ID \"<b@x>\"");
  EXPECT_EQ(calls[2].args, "OR (BODY \"QUARTERLY\") (TEXT \"quarterly\")");
  EXPECT_EQ(calls[2].uids, (std::vector<imap::UID>{ua, ub}));
}

// Header, envelope, structure and partial fetches all peek, so \Seen stays unset. Only the
// non-peek BODY[2] sets it.
TEST_F(MemServerTest, PeekLeavesSeenAndABodyFetchSetsIt) {
  MessageSpec spec;
  spec.html = "<p>hi</p>";
  const imap::UID uid = Add("INBOX", spec);
  Select("INBOX");

  imap::FetchOptions headers;
  headers.UID = headers.Flags = headers.Envelope = headers.RFC822Size = true;
  headers.BodyStructure = imap::FetchItemBodyStructure{true};
  imap::FetchItemBodySection refs;
  refs.Specifier = "HEADER";
  refs.HeaderFields = {"REFERENCES", "LIST-UNSUBSCRIBE"};
  refs.Peek = true;
  headers.BodySection = {refs};
  auto r = client->Fetch(ctx, imap::UIDSet{uid}, headers)->Collect();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0].Flags.empty());
  EXPECT_EQ((*r)[0].Envelope->Subject, "Hello");
  EXPECT_EQ((*r)[0].BodyStructure->MediaType(), "multipart/alternative");
  // Neither requested header exists in the message, so the section holds only the blank line that
  // ends the header.
  EXPECT_EQ(*(*r)[0].FindBodySection(refs), "\r\n");

  imap::FetchOptions excerpt;
  imap::FetchItemBodySection part;
  part.Part = {1};
  part.Partial = imap::SectionPartial{0, 15360};
  part.Peek = true;
  excerpt.BodySection = {part};
  ASSERT_TRUE(client->Fetch(ctx, imap::UIDSet{uid}, excerpt)->Collect());
  EXPECT_TRUE(server->Flags("INBOX", uid).empty());

  imap::FetchOptions display;
  part.Partial.reset();
  part.Peek = false;
  part.Part = {2};
  display.BodySection = {part};
  r = client->Fetch(ctx, imap::UIDSet{uid}, display)->Collect();
  ASSERT_TRUE(r);
  EXPECT_EQ(*(*r)[0].FindBodySection(part), "<p>hi</p>");
  // FLAGS was not requested, yet the answer reports the \Seen that the non-peek fetch just set.
  EXPECT_EQ((*r)[0].Flags, std::vector<imap::Flag>{"\\Seen"});
  EXPECT_EQ(server->Flags("INBOX", uid), std::vector<imap::Flag>{"\\Seen"});

  auto calls = server->Calls("Fetch");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args,
            "1 (UID FLAGS ENVELOPE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (REFERENCES LIST-UNSUBSCRIBE)])");
  EXPECT_EQ(calls[1].args, "1 (BODY.PEEK[1]<0.15360>)");
  EXPECT_EQ(calls[2].args, "1 (BODY[2])");
}

// UIDs 3, 4 and 6 are marked \Deleted, then expunged. Removing seq 3 (UID 3) moves UID 4 to seq 3,
// and then UID 6 sits at seq 4, so the expunge reports 3, 3, 4.
TEST_F(MemServerTest, StoreAndExpungeReportSequenceNumbers) {
  for (int i = 0; i < 6; ++i) Add("INBOX");
  Select("INBOX");
  imap::UIDSet del{3, 4, 6};
  auto stored = client->Store(ctx, del, imap::StoreFlags{imap::StoreFlagsOp::Add, false, {"\\Deleted"}}, std::nullopt)
                    ->Collect();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[0].Flags, std::vector<imap::Flag>{"\\Deleted"});
  auto silent = client->Store(ctx, imap::UIDSet{1}, imap::StoreFlags{imap::StoreFlagsOp::Add, true, {"\\Flagged"}},
                              std::nullopt)
                    ->Collect();
  // A silent store returns no FETCH answers, though the flag is still set.
  EXPECT_TRUE(silent->empty());
  // Removing "\flagged" clears "\Flagged", so flag names in STORE also ignore case.
  ASSERT_TRUE(
      client->Store(ctx, imap::UIDSet{1}, imap::StoreFlags{imap::StoreFlagsOp::Del, true, {"\\flagged"}}, std::nullopt)
          ->Collect());
  EXPECT_TRUE(server->Flags("INBOX", 1).empty());

  auto expunged = client->Expunge(ctx)->Collect();
  ASSERT_TRUE(expunged);
  EXPECT_EQ(*expunged, (std::vector<uint32_t>{3, 3, 4}));
  EXPECT_EQ(server->UIDs("INBOX"), (std::vector<imap::UID>{1, 2, 5}));
  // The recorded Store arguments compress the UID set into ranges.
  EXPECT_EQ(server->Calls("Store")[0].args, "3:4,6 +FLAGS (\\Deleted)");
  EXPECT_EQ(server->Calls("Expunge")[0].uids, (std::vector<imap::UID>{3, 4, 6}));
}

// UID 1 is named but not \Deleted and survives; UID 3 is \Deleted but not named and survives too.
TEST_F(MemServerTest, UIDExpungeRemovesOnlyTheNamedDeletedMessages) {
  for (int i = 0; i < 4; ++i) Add("INBOX");
  server->SetFlags("INBOX", 2, {"\\Deleted"});
  server->SetFlags("INBOX", 3, {"\\Deleted"});
  Select("INBOX");
  // 1 is named but not marked; 3 is marked but not named.
  auto expunged = client->UIDExpunge(ctx, imap::UIDSet{1, 2})->Collect();
  ASSERT_TRUE(expunged);
  EXPECT_EQ(*expunged, (std::vector<uint32_t>{2}));
  EXPECT_EQ(server->UIDs("INBOX"), (std::vector<imap::UID>{1, 3, 4}));

  // SetCaps replaces the default capabilities, so without UIDPLUS the UID EXPUNGE fails and
  // changes nothing.
  server->SetCaps(imap::CapSet{"IMAP4rev1"});
  EXPECT_FALSE(client->UIDExpunge(ctx, imap::UIDSet{3})->Collect());
  EXPECT_EQ(server->UIDs("INBOX"), (std::vector<imap::UID>{1, 3, 4}));
}

// COPYUID carries the destination's UIDVALIDITY (77), and the destination UIDs start at its
// UIDNEXT, whatever the source UIDs are.
TEST_F(MemServerTest, CopyMoveAppend) {
  server->AddMailbox("Archive", {"\\Archive"}, 77);
  for (int i = 0; i < 3; ++i) Add("INBOX");
  Select("INBOX");

  auto copied = client->Copy(ctx, imap::UIDSet{1, 2}, "Archive")->Wait();
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->UIDValidity, 77u);
  EXPECT_EQ(copied->SourceUIDs.String(), "1:2");
  EXPECT_EQ(copied->DestUIDs.String(), "1:2");

  auto moved = client->Move(ctx, imap::UIDSet{3}, "Archive")->Wait();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->DestUIDs->String(), "3");
  EXPECT_EQ(server->UIDs("INBOX"), (std::vector<imap::UID>{1, 2}));
  EXPECT_EQ(server->UIDs("Archive"), (std::vector<imap::UID>{1, 2, 3}));

  // A move to a missing mailbox fails with TRYCREATE as an imap::Error and leaves the source
  // messages in place.
  auto missing = client->Move(ctx, imap::UIDSet{1}, "Nowhere")->Wait();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "imap: NO [TRYCREATE] Mailbox doesn't exist: Nowhere");
  ASSERT_NE(missing.error().As<imap::Error>(), nullptr);
  EXPECT_EQ(server->UIDs("INBOX"), (std::vector<imap::UID>{1, 2}));

  const std::string raw = BuildMessage({});
  auto append = client->Append(ctx, "Archive", int64_t(raw.size()), std::nullopt);
  // The literal may arrive in pieces; a byte beyond the declared size is refused.
  ASSERT_TRUE(append->Write(raw.substr(0, 10)));
  ASSERT_TRUE(append->Write(raw.substr(10)));
  EXPECT_FALSE(append->Write("x"));
  ASSERT_TRUE(append->Close());
  auto appended = append->Wait();
  ASSERT_TRUE(appended);
  // Archive's UIDNEXT had reached 4 after the copy and the move.
  EXPECT_EQ(appended->UID, 4u);
  EXPECT_EQ(appended->UIDValidity, 77u);

  // Declared 100 bytes, wrote 3: Close fails with 97 remaining, and nothing is stored.
  auto shortAppend = client->Append(ctx, "Archive", 100, std::nullopt);
  ASSERT_TRUE(shortAppend->Write("abc"));
  auto closed = shortAppend->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "wrote too few bytes in literal (97 remaining)");
  EXPECT_EQ(server->UIDs("Archive").size(), 4u);

  // Without UIDPLUS the copy still succeeds but carries no COPYUID, so UIDValidity stays 0.
  server->SetCaps(imap::CapSet{"IMAP4rev1"});
  auto plain = client->Copy(ctx, imap::UIDSet{1}, "Archive")->Wait();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->UIDValidity, 0u);
}

TEST_F(MemServerTest, StatesAndServerErrors) {
  EXPECT_EQ(client->State(), imap::ConnState::Authenticated);
  // Commands that need a selected mailbox fail with BAD while only authenticated.
  EXPECT_EQ(client->UIDSearch(ctx, {}, std::nullopt)->Wait().error().Message(), "imap: BAD No mailbox selected.");
  EXPECT_FALSE(client->Unselect(ctx)->Wait());

  Select("INBOX");
  EXPECT_EQ(client->State(), imap::ConnState::Selected);
  // A failed SELECT drops back to Authenticated and leaves no mailbox selected, as in IMAP.
  auto missing = client->Select(ctx, "Nope", std::nullopt)->Wait();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().As<imap::Error>()->Code, "NONEXISTENT");
  EXPECT_EQ(client->State(), imap::ConnState::Authenticated);
  EXPECT_EQ(client->Selected(), "");

  EXPECT_TRUE(client->Create(ctx, "Projects", std::nullopt)->Wait());
  // Creating an existing mailbox fails with the ALREADYEXISTS response code.
  EXPECT_EQ(client->Create(ctx, "Projects", std::nullopt)->Wait().error().As<imap::Error>()->Code, "ALREADYEXISTS");

  server->SetCredentials("me", "secret");
  auto fresh = server->NewClient(false);
  EXPECT_EQ(fresh->State(), imap::ConnState::NotAuthenticated);
  EXPECT_FALSE(fresh->Select(ctx, "INBOX", std::nullopt)->Wait());
  EXPECT_FALSE(fresh->Login(ctx, "me", "wrong")->Wait());
  EXPECT_TRUE(fresh->Login(ctx, "me", "secret")->Wait());
  EXPECT_EQ(fresh->State(), imap::ConnState::Authenticated);
  // The recorded Login arguments hold only the username.
  EXPECT_EQ(server->Calls("Login")[0].args, "me");  // never the password

  // After Close the state is Logout, and later commands fail with the Closed tag instead of
  // reaching the server.
  ASSERT_TRUE(client->Close());
  EXPECT_EQ(client->State(), imap::ConnState::Logout);
  EXPECT_TRUE(client->Noop(ctx)->Wait().error().Has(util::Tag::Closed));
}

// The namespace is "INBOX." with '.' as delimiter. "%" at the top lists only INBOX, and
// \HasChildren is derived from its stored children.
TEST_F(MemServerTest, ListAndNamespace) {
  server->SetNamespace("INBOX.", '.');
  server->AddMailbox("INBOX.Sent", {"\\Sent"});
  server->AddMailbox("INBOX.Work");
  server->AddMailbox("INBOX.Work.2024");
  auto top = client->List(ctx, "", "%", std::nullopt)->Collect();
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].Mailbox, "INBOX");
  EXPECT_EQ((*top)[0].Attrs, std::vector<imap::MailboxAttr>{"\\HasChildren"});
  EXPECT_EQ((*top)[0].Delim, U'.');

  // "%" below "INBOX." lists Sent and Work but not Work.2024, and appends \HasNoChildren after
  // Sent's own attribute.
  auto level = client->List(ctx, "INBOX.", "%", std::nullopt)->Collect();
  ASSERT_EQ(level->size(), 2u);
  EXPECT_EQ((*level)[0].Mailbox, "INBOX.Sent");
  EXPECT_EQ((*level)[0].Attrs, (std::vector<imap::MailboxAttr>{"\\Sent", "\\HasNoChildren"}));
  // "*" lists INBOX, Sent, Work and Work.2024; the SPECIAL-USE selection keeps only Sent.
  EXPECT_EQ(client->List(ctx, "", "*", std::nullopt)->Collect()->size(), 4u);
  imap::ListOptions special;
  special.SelectSpecialUse = true;
  EXPECT_EQ(client->List(ctx, "", "*", special)->Collect()->size(), 1u);

  auto ns = client->Namespace(ctx)->Wait();
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->Personal[0].Prefix, "INBOX.");
  EXPECT_EQ(ns->Personal[0].Delim, U'.');
}

TEST_F(MemServerTest, InjectedErrorsChangeNothing) {
  for (int i = 0; i < 3; ++i) Add("INBOX");
  Select("INBOX");
  // The fetch of a set holding UID 2 fails; others pass.
  server->Inject(Fault{.op = "Fetch",
                       .match = [](const Call& c) { return std::find(c.uids.begin(), c.uids.end(), 2u) != c.uids.end(); },
                       .err = util::Error("broken message")});
  EXPECT_FALSE(client->Fetch(ctx, Range(1, 3), {})->Collect());
  EXPECT_TRUE(client->Fetch(ctx, imap::UIDSet{1, 3}, {})->Collect());
  EXPECT_FALSE(client->Fetch(ctx, imap::UIDSet{2}, {})->Collect());

  // With times = 1 only the first Store fails, and that failure leaves the flags unchanged; the
  // second goes through.
  server->Inject(Fault{.op = "Store", .err = util::Error("NO store"), .times = 1});
  imap::StoreFlags del{imap::StoreFlagsOp::Add, true, {"\\Deleted"}};
  EXPECT_FALSE(client->Store(ctx, imap::UIDSet{1}, del, std::nullopt)->Collect());
  EXPECT_TRUE(server->Flags("INBOX", 1).empty());
  EXPECT_TRUE(client->Store(ctx, imap::UIDSet{1}, del, std::nullopt)->Collect());
  EXPECT_EQ(server->Flags("INBOX", 1), std::vector<imap::Flag>{"\\Deleted"});

  // ClearFaults also removes the Fetch fault, so UID 2 can be fetched again.
  server->ClearFaults();
  EXPECT_TRUE(client->Fetch(ctx, imap::UIDSet{2}, {})->Collect());
}

// The drop moves this client to Logout and fails it with the Network tag. The dropped state is
// kept per client, so a new client of the same server still works.
TEST_F(MemServerTest, DroppedConnectionFailsEveryLaterCommand) {
  Select("INBOX");
  server->Inject(Fault{.op = "Noop", .drop = true, .times = 1});
  auto lost = client->Noop(ctx)->Wait();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Has(util::Tag::Network));
  EXPECT_EQ(client->State(), imap::ConnState::Logout);
  EXPECT_FALSE(client->Select(ctx, "INBOX", std::nullopt)->Wait());
  // Another connection is unaffected.
  auto other = server->NewClient();
  EXPECT_TRUE(other->Noop(ctx)->Wait());
}

TEST_F(MemServerTest, HooksHoldAnAnswerAndDelaysHonourTheContext) {
  Select("INBOX");
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // The hook runs inside Wait on the waiter thread, so that thread blocks until release.
  server->Inject(Fault{.op = "UIDSearch", .hook = [&](const Call&) {
                         entered.set_value();
                         released.wait();
                       },
                       .times = 1});
  auto cmd = client->UIDSearch(ctx, {}, std::nullopt);
  std::atomic<bool> done = false;
  std::thread waiter([&] {
    EXPECT_TRUE(cmd->Wait());
    done = true;
  });
  // Waiting for entered ensures the hook is running before done is checked; otherwise the check
  // could pass before Wait even starts.
  entered.get_future().wait();
  EXPECT_FALSE(done);
  release.set_value();
  waiter.join();
  EXPECT_TRUE(done);

  // This fault has no times limit, so it applies to every later Noop in this test.
  server->Inject(Fault{.op = "Noop", .delay = 10min});
  auto [cctx, cancel] = ctx.WithCancel();
  auto noop = client->Noop(cctx);
  cancel();
  // Cancelling cuts only the pause short; the Noop itself still succeeds.
  EXPECT_TRUE(noop->Wait());  // the cancelled context cuts the pause short
}

// Four clients each store and fetch on all 50 messages, 50 times each, with the server's lock
// serialising them, so 4 × 50 = 200 Store calls are recorded.
TEST_F(MemServerTest, ConcurrentClients) {
  for (int i = 0; i < 50; ++i) Add("INBOX");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto c = server->NewClient();
      ASSERT_TRUE(c->Select(ctx, "INBOX", std::nullopt)->Wait());
      for (int k = 0; k < 50; ++k) {
        // Odd rounds remove and even rounds add; odd threads use \Seen and even threads \Flagged.
        imap::StoreFlags sf{k % 2 ? imap::StoreFlagsOp::Del : imap::StoreFlagsOp::Add, true,
                            {t % 2 ? "\\Seen" : "\\Flagged"}};
        ASSERT_TRUE(c->Store(ctx, Range(1, 0), sf, std::nullopt)->Collect());
        imap::FetchOptions flags;
        flags.Flags = true;
        ASSERT_TRUE(c->Fetch(ctx, Range(1, 0), flags)->Collect());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server->Count("Store"), 200u);
}

}  // namespace
}  // namespace imapinterface::testing
