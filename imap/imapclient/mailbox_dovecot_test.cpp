// The mailbox and message commands against the private Dovecot of
// scripts/testenv (fixture "dovecot"), on both instances: "full", and
// "trimmed", which advertises neither MOVE nor UIDPLUS. Every test works in
// mailboxes of its own under a spare user, so that other tests sharing the
// server are not disturbed.
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap/imapclient/append.h"
#include "imap/testing/client_testutil.h"
#include "imap/imapclient/copy.h"
#include "imap/imapclient/expunge.h"
#include "imap/imapclient/fetch.h"
#include "imap/imapclient/list.h"
#include "imap/imapclient/mailbox.h"
#include "imap/imapclient/move.h"
#include "imap/imapclient/namespace.h"
#include "imap/imapclient/select.h"
#include "imap/imapclient/status.h"
#include "imap/imapclient/store.h"

namespace imapclient {
namespace {

using namespace testutil;
using ::testing::HasSubstr;

// Every test logs in as this one user. Unique keeps the mailboxes of different tests and
// concurrent runs apart.
constexpr const char* kUser = "user7";

// Builds a minimal message with CRLF line ends. The subject also forms the Message-ID, so distinct
// subjects give distinct IDs. These bytes are what Append sends and what a whole-body FETCH is
// compared against.
std::string Message(const std::string& subject, const std::string& body) {
  return "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\n" + body + "\r\n";
}

// Reads the fields as wall-clock time in a zone offset seconds east of UTC, so the instant is
// local time minus the offset. Example: 09:05:00 with offset 3600 gives the instant 08:05:00 UTC,
// carried with the +01:00 zone.
imap::DateTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, int32_t offset) {
  using namespace std::chrono;
  auto local = sys_days(year_month_day(year(y), month(mo), day(d))) + hours(h) + minutes(mi) + seconds(s);
  return imap::DateTime::At(local - seconds(offset), offset);
}

// The instance under test: its name and the env key of its plain port.
struct Instance {
  // Also the test-name suffix, and what full() compares against.
  const char* name;
  // The env key of the plain IMAP port, passed to LoginDovecot.
  const char* port_key;
};
// Lets gtest print the parameter by name rather than as raw bytes in failure messages.
void PrintTo(const Instance& i, std::ostream* os) { *os << i.name; }

class MailboxDovecot : public ::testing::TestWithParam<Instance> {
 protected:
  // A failed login ends the test before its body runs. If CAPABILITY fails, caps_ falls back to an
  // empty set.
  void SetUp() override {
    env_ = testpeer::TestEnv::Load("dovecot");
    client_ = Login();
    ASSERT_TRUE(client_);
    caps_ = client_->Caps(util::Ctx()).value_or(imap::CapSet());
  }

  // Mailboxes are deleted in reverse creation order, so a child goes before its parent. Results
  // are ignored, so a mailbox the test already deleted or renamed does not fail the clean-up.
  void TearDown() override {
    // Nothing to clean up when login failed, in SetUp or in a test's re-login.
    if (!client_) return;
    // Unselect first: Dovecot refuses to delete the selected mailbox.
    if (client_->State() == imap::ConnState::Selected) (void)client_->UnselectAndExpunge()->Wait(util::Ctx());
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) (void)client_->Delete(*it)->Wait(util::Ctx());
    (void)client_->Logout()->Wait(util::Ctx());
    (void)client_->Close();
  }

  // Each call opens a new connection as kUser on the instance's port. Tests use it for a second
  // client, or to replace a connection the server has closed.
  std::shared_ptr<Client> Login() { return LoginDovecot(env_, kUser, GetParam().port_key); }

  // A name no other test run uses.
  std::string Unique(const std::string& base) {
    // Shared by every test in the process. Together with the process id it keeps names distinct.
    // Example: the third call in process 4242 with base "src" gives "t4242-3-src".
    static std::atomic<int> n{0};
    return fmt::format("t{}-{}-{}", getpid(), ++n, base);
  }

  // Creates a mailbox, deleted again at the end of the test.
  std::string Create(const std::string& base, const std::optional<imap::CreateOptions>& o = std::nullopt) {
    std::string name = Unique(base);
    auto st = client_->Create(name, o)->Wait(util::Ctx());
    EXPECT_TRUE(st) << name << ": " << Msg(st);
    // The name is recorded even when CREATE fails, so TearDown still tries to delete it. EXPECT
    // rather than ASSERT lets the test go on and report later failures.
    created_.push_back(name);
    return name;
  }

  imap::AppendData Append(const std::string& mailbox, const std::string& bytes,
                          const std::optional<imap::AppendOptions>& o = std::nullopt) {
    // The size is announced up front as the literal's length. Write must then send exactly that
    // many bytes before Close ends the command.
    auto cmd = client_->Append(util::Ctx(), mailbox, int64_t(bytes.size()), o);
    EXPECT_TRUE(cmd->Write(bytes));
    EXPECT_TRUE(cmd->Close());
    auto [data, err] = cmd->Wait(util::Ctx());
    EXPECT_FALSE(err) << Msg(err);
    return data;
  }

  imap::SelectData Select(const std::string& mailbox, const std::optional<imap::SelectOptions>& o = std::nullopt) {
    auto [data, err] = client_->Select(mailbox, o)->Wait(util::Ctx());
    EXPECT_FALSE(err) << mailbox << ": " << Msg(err);
    return data;
  }

  // UID and flags of every message of the selected mailbox.
  std::vector<FetchMessageBuffer> Flags(Client& c) {
    imap::FetchOptions o;
    o.UID = o.Flags = true;
    imap::SeqSet all;
    // An upper bound of 0 stands for the last message, so the set covers the whole mailbox
    // whatever its size.
    all.AddRange(1, 0);
    auto [msgs, err] = c.Fetch(all, o)->Collect(util::Ctx());
    EXPECT_FALSE(err) << Msg(err);
    return msgs;
  }

  // Chooses between the two sets of expectations. Only "full" offers MOVE and UIDPLUS, as
  // MailboxCommands asserts.
  bool full() const { return std::string(GetParam().name) == "full"; }

  testpeer::TestEnv env_;
  std::shared_ptr<Client> client_;
  imap::CapSet caps_;
  // Names in creation order. Tests may replace this list after a RENAME, or add to it, so that
  // TearDown deletes what actually exists.
  std::vector<std::string> created_;
};

TEST_P(MailboxDovecot, MailboxCommands) {
  // The instances are expected to differ here: both capabilities exactly on "full", neither on
  // "trimmed".
  EXPECT_EQ(caps_.Has("MOVE"), full());
  EXPECT_EQ(caps_.Has("UIDPLUS"), full());

  auto [ns, ns_err] = client_->Namespace()->Wait(util::Ctx());
  ASSERT_FALSE(ns_err) << Msg(ns_err);
  ASSERT_EQ(ns.Personal.size(), 1u);
  EXPECT_EQ(ns.Personal[0].Prefix, "");
  // The empty prefix and the '/' delimiter are what the child name built below relies on.
  EXPECT_EQ(ns.Personal[0].Delim, U'/');

  // CREATE with a special-use attribute (RFC 6154) is accepted.
  Create("archive", imap::CreateOptions{{"\\Archive"}});

  std::string parent = Create("parent");
  std::string child = parent + "/child";
  // Created directly rather than through the Create helper, because the name must be parent +
  // "/child" and not a Unique name. It is pushed after its parent, so TearDown removes it first.
  ASSERT_TRUE(client_->Create(child)->Wait(util::Ctx()));
  created_.push_back(child);
  // One message flagged \Seen and one not. This gives the 2 messages, 1 unseen and UIDNext 3
  // checked below.
  Append(child, Message("one", "first"), imap::AppendOptions{{"\\Seen"}, {}});
  Append(child, Message("two", "second"));

  // LIST-EXTENDED with the STATUS return option: each entry with its data.
  imap::ListOptions o;
  o.ReturnChildren = true;
  o.ReturnStatus = imap::StatusOptions{};
  o.ReturnStatus->NumMessages = o.ReturnStatus->NumUnseen = o.ReturnStatus->UIDNext = true;
  // The pattern parent* matches both the parent and its child, since * crosses the hierarchy
  // delimiter. So exactly two entries come back, with the parent first.
  auto [entries, list_err] = client_->List("", parent + "*", o)->Collect(util::Ctx());
  ASSERT_FALSE(list_err) << Msg(list_err);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Mailbox, parent);
  EXPECT_THAT(entries[0].Attrs, ::testing::Contains("\\HasChildren"));
  EXPECT_EQ(entries[0].Delim, U'/');
  EXPECT_EQ(entries[1].Mailbox, child);
  ASSERT_TRUE(entries[1].Status);
  // The STATUS data rides on the child's entry, and its mailbox must match the entry's name.
  EXPECT_EQ(entries[1].Status->Mailbox, child);
  EXPECT_EQ(entries[1].Status->NumMessages, 2u);
  EXPECT_EQ(entries[1].Status->NumUnseen, 1u);
  // UIDNext is 3 because the two appends took UIDs 1 and 2 in a fresh mailbox.
  EXPECT_EQ(entries[1].Status->UIDNext, 3u);

  // STATUS asked for "inbox" is answered for INBOX and still arrives.
  imap::StatusOptions so;
  so.NumMessages = so.UIDValidity = true;
  auto [inbox, inbox_err] = client_->Status("inbox", so)->Wait(util::Ctx());
  ASSERT_FALSE(inbox_err) << Msg(inbox_err);
  // The reply names INBOX in upper case. The client must still match it to the command that asked
  // for "inbox".
  EXPECT_EQ(inbox.Mailbox, "INBOX");
  EXPECT_TRUE(inbox.NumMessages.has_value());
  EXPECT_NE(inbox.UIDValidity, 0u);

  // Special-use mailboxes as the server configures them.
  imap::ListOptions su;
  su.ReturnSpecialUse = true;
  auto [special, su_err] = client_->List("", "%", su)->Collect(util::Ctx());
  ASSERT_FALSE(su_err) << Msg(su_err);
  bool sent = false;
  for (const auto& e : special) {
    // Only the top level ("%") is listed. The server's configuration is expected to provide a Sent
    // mailbox with the \Sent attribute.
    if (e.Mailbox == "Sent") sent = std::ranges::find(e.Attrs, "\\Sent") != e.Attrs.end();
  }
  EXPECT_TRUE(sent);

  // SELECT, EXAMINE, UNSELECT and CLOSE.
  auto sel = Select(child);
  EXPECT_EQ(sel.NumMessages, 2u);
  EXPECT_EQ(sel.UIDNext, 3u);
  EXPECT_NE(sel.UIDValidity, 0u);
  EXPECT_THAT(sel.Flags, ::testing::Contains("\\Seen"));
  EXPECT_THAT(sel.PermanentFlags, ::testing::Contains("\\*"));
  // The client's snapshot of the selected mailbox. It is cleared by UNSELECT, as checked next.
  auto mbox = client_->Mailbox();
  ASSERT_TRUE(mbox);
  EXPECT_EQ(mbox->Name, child);
  EXPECT_EQ(mbox->NumMessages, 2u);
  ASSERT_TRUE(client_->Unselect()->Wait(util::Ctx()));
  EXPECT_FALSE(client_->Mailbox());
  // ReadOnly makes this an EXAMINE.
  auto ex = Select(child, imap::SelectOptions{.ReadOnly = true});
  EXPECT_EQ(ex.NumMessages, 2u);
  // CLOSE takes the connection back to the authenticated state.
  ASSERT_TRUE(client_->UnselectAndExpunge()->Wait(util::Ctx()));
  EXPECT_EQ(client_->State(), imap::ConnState::Authenticated);
  // A fresh unique name that was never created, so the server answers NO, and the error carries
  // that type.
  auto [missing, missing_err] = client_->Select(Unique("missing"))->Wait(util::Ctx());
  ASSERT_NE(missing_err.As<imap::Error>(), nullptr) << Msg(missing_err);
  EXPECT_EQ(missing_err.As<imap::Error>()->Type, "NO");

  // RENAME, SUBSCRIBE, UNSUBSCRIBE, DELETE.
  std::string renamed = Unique("renamed");
  ASSERT_TRUE(client_->Rename(parent, renamed)->Wait(util::Ctx()));
  // After the RENAME the old names no longer exist, so the list is replaced. TearDown then deletes
  // the child first and the renamed parent last.
  created_ = {renamed, renamed + "/child"};
  ASSERT_TRUE(client_->Subscribe(renamed)->Wait(util::Ctx()));
  imap::ListOptions subscribed;
  subscribed.SelectSubscribed = true;
  auto [subs, subs_err] = client_->List("", renamed, subscribed)->Collect(util::Ctx());
  ASSERT_FALSE(subs_err);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_THAT(subs[0].Attrs, ::testing::Contains("\\Subscribed"));
  ASSERT_TRUE(client_->Unsubscribe(renamed)->Wait(util::Ctx()));
  // Once unsubscribed, the SelectSubscribed listing of the same name comes back empty.
  auto [none, none_err] = client_->List("", renamed, subscribed)->Collect(util::Ctx());
  EXPECT_TRUE(none.empty());
  ASSERT_TRUE(client_->Delete(renamed + "/child")->Wait(util::Ctx()));
  // A second DELETE of the same name must fail, which shows the first one really removed the
  // mailbox.
  auto gone = client_->Delete(renamed + "/child")->Wait(util::Ctx());
  EXPECT_FALSE(gone);
}

TEST_P(MailboxDovecot, NonASCIINamesRoundTrip) {
  // A non-ASCII name, a name with a hierarchy delimiter and one with a literal '&'. Unique
  // prefixes each, so the second creates a child under a new parent.
  for (std::string base : {"Entwürfe", "日本語/Ärger & Co", "a&b-c"}) {
    std::string name = Create(base);
    auto [entries, err] = client_->List("", name)->Collect(util::Ctx());
    ASSERT_FALSE(err) << Msg(err);
    ASSERT_EQ(entries.size(), 1u) << name;
    // The listed name must come back exactly as it was created, not in its wire spelling.
    EXPECT_EQ(entries[0].Mailbox, name);
    Append(name, Message("x", "y"));
    auto [st, st_err] = client_->Status(name, imap::StatusOptions{.NumMessages = true})->Wait(util::Ctx());
    ASSERT_FALSE(st_err) << Msg(st_err);
    EXPECT_EQ(st.Mailbox, name);
    EXPECT_EQ(st.NumMessages, 1u);
    EXPECT_EQ(Select(name).NumMessages, 1u);
    ASSERT_TRUE(client_->Unselect()->Wait(util::Ctx()));
  }
  // Hierarchy parents made on the way are removed too.
  for (const auto& name : std::vector<std::string>(created_)) {
    if (auto slash = name.find('/'); slash != std::string::npos) created_.insert(created_.begin(), name.substr(0, slash));
  }
}

TEST_P(MailboxDovecot, AppendFetchesBackByteForByte) {
  std::string box = Create("append");
  // A large body, in contrast to the small message appended later without waiting for "+".
  std::string bytes = Message("append", std::string(6000, 'z') + "\r\nlast line");
  // An offset of 3600 seconds is one hour east of UTC, so At turns 09:05 local time into 08:05
  // UTC.
  auto when = At(2024, 3, 7, 9, 5, 0, 3600);
  auto data = Append(box, bytes, imap::AppendOptions{{"\\Seen", "\\Flagged", "$Forwarded"}, when});
  // Only the UIDPLUS instance returns APPENDUID, so UID and UIDVALIDITY are checked only there. A
  // fresh mailbox gives UID 1.
  if (full()) {
    EXPECT_EQ(data.UID, 1u);
    EXPECT_NE(data.UIDValidity, 0u);
  }
  // A small one, sent without waiting for "+" (LITERAL+).
  Append(box, Message("small", "s"));

  Select(box);
  imap::FetchOptions o;
  o.UID = o.Flags = o.InternalDate = o.RFC822Size = true;
  imap::FetchItemBodySection whole;
  // Peek keeps the fetch from setting \Seen. A section with nothing else set asks for the whole
  // message, which is compared byte for byte below.
  whole.Peek = true;
  o.BodySection.push_back(whole);
  // UID 1 is the large message appended first.
  auto [msgs, err] = client_->Fetch(imap::UIDSet{1}, o)->Collect(util::Ctx());
  ASSERT_FALSE(err) << Msg(err);
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_NE(msgs[0].FindBodySection(whole), nullptr);
  EXPECT_EQ(*msgs[0].FindBodySection(whole), bytes);
  EXPECT_EQ(msgs[0].RFC822Size, int64_t(bytes.size()));
  // Maildir keeps the instant; the zone comes back as the server's.
  EXPECT_EQ(msgs[0].InternalDate.Time, when.Time);
  EXPECT_THAT(msgs[0].Flags, ::testing::IsSupersetOf({"\\Seen", "\\Flagged", "$Forwarded"}));

  // A synchronising literal to a mailbox that does not exist: refused, and
  // the connection is closed rather than left expecting message bytes.
  auto refused = client_->Append(util::Ctx(), Unique("missing"), int64_t(bytes.size()));
  // The server refuses before any continuation, so Write and Close report failure and the body is
  // not sent.
  EXPECT_FALSE(refused->Write(bytes));
  EXPECT_FALSE(refused->Close());
  auto [nothing, no] = refused->Wait(util::Ctx());
  ASSERT_NE(no.As<imap::Error>(), nullptr) << Msg(no);
  EXPECT_EQ(no.As<imap::Error>()->Code, "TRYCREATE");
  // The client closed the connection after the refusal, so any further command fails.
  EXPECT_FALSE(client_->Noop()->Wait(util::Ctx()));
  client_ = Login();  // TearDown's clean-up
}

TEST_P(MailboxDovecot, CopyStoreAndExpunge) {
  std::string src = Create("src"), dst = Create("dst");
  for (int i = 1; i <= 5; ++i) Append(src, Message(fmt::format("m{}", i), "body"));
  // CONDSTORE is enabled at SELECT so that STORE replies carry MODSEQ and UNCHANGEDSINCE can be
  // used below.
  Select(src, imap::SelectOptions{.CondStore = true});

  imap::UIDSet two;
  // UIDs 2 and 3. The destination is fresh, so COPYUID maps them to 1:2.
  two.AddRange(2, 3);
  auto [copied, copy_err] = client_->Copy(two, dst)->Wait(util::Ctx());
  ASSERT_FALSE(copy_err) << Msg(copy_err);
  if (full()) {
    EXPECT_EQ(copied.SourceUIDs.String(), "2:3");
    EXPECT_EQ(copied.DestUIDs.String(), "1:2");
    EXPECT_NE(copied.UIDValidity, 0u);
  } else {
    // Dovecot sends COPYUID whatever it advertises.
    EXPECT_TRUE(copied.UIDValidity == 0 || copied.SourceUIDs.String() == "2:3");
  }
  // TRYCREATE tells the caller that the destination mailbox does not exist.
  auto [bad, bad_err] = client_->Copy(two, Unique("missing"))->Wait(util::Ctx());
  ASSERT_NE(bad_err.As<imap::Error>(), nullptr);
  EXPECT_EQ(bad_err.As<imap::Error>()->Code, "TRYCREATE");

  // STORE answered with FETCH data.
  auto [changed, store_err] =
      client_->Store(imap::UIDSet{1, 4}, imap::StoreFlags{imap::StoreFlagsOp::Add, false, {"\\Seen", "$Junk"}})
          ->Collect(util::Ctx());
  ASSERT_FALSE(store_err) << Msg(store_err);
  // A non-silent STORE on UIDs 1 and 4, so the server returns FETCH data for each, and the first
  // reply is for UID 1.
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].UID, 1u);
  EXPECT_THAT(changed[0].Flags, ::testing::IsSupersetOf({"\\Seen", "$Junk"}));
  // Silent removal of $Junk from sequence number 1.
  auto [quiet, quiet_err] =
      client_->Store(imap::SeqSet{1}, imap::StoreFlags{imap::StoreFlagsOp::Del, true, {"$Junk"}})->Collect(util::Ctx());
  EXPECT_FALSE(quiet_err);
  // With CONDSTORE enabled the server still reports the new MODSEQ of a
  // silent store (RFC 7162), but no flags.
  for (const auto& m : quiet) {
    EXPECT_TRUE(m.Flags.empty());
    EXPECT_NE(m.ModSeq, 0u);
  }

  // UNCHANGEDSINCE: a stale mod-sequence leaves the message alone and the
  // MODIFIED code says which.
  imap::FetchOptions mo;
  mo.ModSeq = true;
  auto [cur, cur_err] = client_->Fetch(imap::UIDSet{5}, mo)->Collect(util::Ctx());
  ASSERT_FALSE(cur_err);
  ASSERT_EQ(cur.size(), 1u);
  // The message's current mod-sequence. A STORE with UNCHANGEDSINCE at this value succeeds once
  // and raises it.
  uint64_t modseq = cur[0].ModSeq;
  ASSERT_NE(modseq, 0u);
  imap::StoreFlags flag{imap::StoreFlagsOp::Add, true, {"\\Flagged"}};
  EXPECT_EQ(Msg(client_->Store(imap::UIDSet{5}, flag, imap::StoreOptions{modseq})->Close(util::Ctx())), "ok");
  // The same mod-sequence again, now stale because the \Flagged store raised it. The server
  // refuses the change and names UID 5 in MODIFIED.
  auto stale = client_->Store(imap::UIDSet{5}, imap::StoreFlags{imap::StoreFlagsOp::Add, true, {"\\Answered"}},
                              imap::StoreOptions{modseq})
                   ->Close(util::Ctx());
  ASSERT_FALSE(stale);
  auto* mod = stale.error().As<StoreModifiedError>();
  ASSERT_NE(mod, nullptr) << Msg(stale);
  EXPECT_EQ(mod->Modified.String(), "5");
  // msgs[4] is the fifth message, UID 5: it keeps \Flagged and did not get \Answered.
  auto msgs = Flags(*client_);
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_THAT(msgs[4].Flags, ::testing::Contains("\\Flagged"));
  EXPECT_THAT(msgs[4].Flags, ::testing::Not(::testing::Contains("\\Answered")));

  // EXPUNGE streams the numbers and shrinks the snapshot.
  ASSERT_TRUE(client_->Store(imap::SeqSet{2, 3, 5}, imap::StoreFlags{imap::StoreFlagsOp::Add, true, {"\\Deleted"}})
                  ->Close(util::Ctx()));
  // Sequence numbers 2, 3 and 5 were flagged \Deleted, so three EXPUNGE numbers stream back and
  // the snapshot drops from 5 messages to 2.
  auto [nums, exp_err] = client_->Expunge()->Collect(util::Ctx());
  ASSERT_FALSE(exp_err) << Msg(exp_err);
  EXPECT_EQ(nums.size(), 3u);
  EXPECT_EQ(client_->Mailbox()->NumMessages, 2u);
  // UID EXPUNGE needs UIDPLUS. UIDs 1 and 4 are now sequence numbers 1 and 2. Both are flagged
  // \Deleted, but only UID 4 is named, so a single expunge arrives, for number 2, and UID 1 stays.
  if (full()) {
    ASSERT_TRUE(client_->Store(imap::UIDSet{1, 4}, imap::StoreFlags{imap::StoreFlagsOp::Add, true, {"\\Deleted"}})
                    ->Close(util::Ctx()));
    auto [uid_nums, uid_err] = client_->UIDExpunge(imap::UIDSet{4})->Collect(util::Ctx());
    ASSERT_FALSE(uid_err) << Msg(uid_err);
    EXPECT_EQ(uid_nums, (std::vector<uint32_t>{2}));
    EXPECT_EQ(client_->Mailbox()->NumMessages, 1u);
  }
}

TEST_P(MailboxDovecot, Move) {
  std::string src = Create("src"), dst = Create("dst");
  for (int i = 1; i <= 3; ++i) Append(src, Message(fmt::format("m{}", i), "body"));
  Select(src);
  imap::UIDSet two;
  two.AddRange(1, 2);
  // On the full instance this is MOVE. On the trimmed one the test expects a MoveCopiedError: the
  // messages are copied and flagged \Deleted but left in place.
  auto [data, err] = client_->Move(util::Ctx(), two, dst)->Wait(util::Ctx());
  if (full()) {
    // MOVE itself: the messages leave the source.
    ASSERT_FALSE(err) << Msg(err);
    ASSERT_TRUE(data.SourceUIDs && data.DestUIDs);
    EXPECT_EQ(data.SourceUIDs->String(), "1:2");
    EXPECT_EQ(data.DestUIDs->String(), "1:2");
    // One of the three messages remains in the source.
    EXPECT_EQ(client_->Mailbox()->NumMessages, 1u);
    EXPECT_EQ(Flags(*client_).size(), 1u);
  } else {
    // The fall-back without UIDPLUS: copied and flagged, not expunged.
    ASSERT_NE(err.As<MoveCopiedError>(), nullptr) << Msg(err);
    EXPECT_THAT(err.Message(), HasSubstr("the server lacks UIDPLUS"));
    auto msgs = Flags(*client_);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_THAT(msgs[0].Flags, ::testing::Contains("\\Deleted"));
    EXPECT_THAT(msgs[1].Flags, ::testing::Contains("\\Deleted"));
    EXPECT_THAT(msgs[2].Flags, ::testing::Not(::testing::Contains("\\Deleted")));
  }
  // Either way, the destination holds the two messages.
  auto [st, st_err] = client_->Status(dst, imap::StatusOptions{.NumMessages = true})->Wait(util::Ctx());
  ASSERT_FALSE(st_err);
  EXPECT_EQ(st.NumMessages, 2u);

  // A failed move changes nothing.
  auto [none, no] = client_->Move(util::Ctx(), imap::UIDSet{3}, Unique("missing"))->Wait(util::Ctx());
  ASSERT_NE(no.As<imap::Error>(), nullptr) << Msg(no);
  EXPECT_EQ(no.As<MoveCopiedError>(), nullptr);
  auto msgs = Flags(*client_);
  ASSERT_FALSE(msgs.empty());
  // On the trimmed instance UIDs 1 and 2 are still present, so the last message is checked rather
  // than a fixed index.
  EXPECT_EQ(msgs.back().UID, 3u);
  EXPECT_THAT(msgs.back().Flags, ::testing::Not(::testing::Contains("\\Deleted")));
}

TEST_P(MailboxDovecot, MoveFallBackLeavesOtherDeletedMessagesAlone) {
  if (full()) GTEST_SKIP() << "the full instance has MOVE";
  std::string src = Create("src"), dst = Create("dst");
  for (int i = 1; i <= 3; ++i) Append(src, Message(fmt::format("m{}", i), "body"));

  // Another client marks message 3 for deletion but does not expunge it.
  auto other = Login();
  ASSERT_TRUE(other);
  ASSERT_FALSE(other->Select(src)->Wait(util::Ctx()).err);
  ASSERT_TRUE(other->Store(imap::UIDSet{3}, imap::StoreFlags{imap::StoreFlagsOp::Add, true, {"\\Deleted"}})->Close(util::Ctx()));

  Select(src);
  // Only UID 1 is moved. A plain EXPUNGE would also remove UID 3, which the checks below rule out.
  auto [data, err] = client_->Move(util::Ctx(), imap::UIDSet{1}, dst)->Wait(util::Ctx());
  ASSERT_NE(err.As<MoveCopiedError>(), nullptr) << Msg(err);
  // Nothing was expunged: message 3 is still there for its owner to decide.
  auto msgs = Flags(*client_);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2].UID, 3u);
  // STATUS is asked over the other connection. The destination holds the one copied message.
  auto [st, st_err] = other->Status(dst, imap::StatusOptions{.NumMessages = true})->Wait(util::Ctx());
  EXPECT_EQ(st.NumMessages, 1u);
  (void)other->Logout()->Wait(util::Ctx());
  (void)other->Close();
}

// Runs every test once per instance. The name generator makes the test names end in "full" or
// "trimmed".
INSTANTIATE_TEST_SUITE_P(Instances, MailboxDovecot,
                         ::testing::Values(Instance{"full", "DOVECOT_IMAP_PORT"},
                                           Instance{"trimmed", "DOVECOT_TRIMMED_IMAP_PORT"}),
                         [](const ::testing::TestParamInfo<Instance>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace imapclient
