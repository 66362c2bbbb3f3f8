/*
 * Checks the client side of SELECT and EXAMINE against a scripted server. It covers the exact
 * command line built by selectCommandName and writeSelectArgs, and how untagged data that arrives
 * while a selection is pending is gathered into the command's result and the connection's mailbox
 * snapshot. Later EXISTS and FLAGS lines replace that snapshot and reach the unilateral handler.
 * It also covers how NO and BAD replies change the connection state, and how an unparenthesised or
 * oversized flag list ends the connection. Each scripted test runs its commands in script order
 * and then expects Finish to report nothing.
 */
#include "imap/imapclient/select.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "imap/testing/client_testutil.h"

namespace imapclient {
namespace {

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Writes only the untagged command: the name chosen from the options (SELECT or EXAMINE), then the
// arguments into an Output buffer. The encoder must not have recorded an error before the written
// text is returned.
std::string Select(std::string_view mailbox, const std::optional<imap::SelectOptions>& o) {
  Output out;
  out.enc.Atom(selectCommandName(o));
  writeSelectArgs(out.enc, mailbox, o);
  EXPECT_FALSE(out.enc.Err());
  return out.Written();
}

TEST(SelectTest, WritesCommand) {
  // Without options the name "inbox" goes out as the atom INBOX, while "Sent" is quoted. ReadOnly
  // switches the verb to EXAMINE, and CondStore appends the parenthesised CONDSTORE parameter.
  EXPECT_EQ(Select("inbox", std::nullopt), "SELECT INBOX");
  EXPECT_EQ(Select("Sent", imap::SelectOptions{}), "SELECT \"Sent\"");
  EXPECT_EQ(Select("Sent", imap::SelectOptions{.ReadOnly = true}), "EXAMINE \"Sent\"");
  EXPECT_EQ(Select("Sent", imap::SelectOptions{.CondStore = true}), "SELECT \"Sent\" (CONDSTORE)");
  // A non-ASCII name is written in IMAP's modified UTF-7 form and quoted, with both options
  // applied.
  EXPECT_EQ(Select("Entwürfe", imap::SelectOptions{.ReadOnly = true, .CondStore = true}),
            "EXAMINE \"Entw&APw-rfe\" (CONDSTORE)");
}

TEST(SelectTest, GathersTheMailboxAndMakesTheSnapshot) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1] ready
    C: T1 SELECT INBOX
    S: * 172 EXISTS
    S: * 1 RECENT
    S: * OK [UNSEEN 12] Message 12 is first unseen
    S: * OK [UIDVALIDITY 3857529045] UIDs valid
    S: * OK [UIDNEXT 4392] Predicted next UID
    S: * FLAGS (\Answered \Flagged \Deleted \Seen \Draft)
    S: * OK [PERMANENTFLAGS (\Deleted \Seen \*)] Limited
    S: * OK [HIGHESTMODSEQ 715194045007] Highest
    S: T1 OK [READ-WRITE] SELECT completed
    C: T2 NOOP
    S: * 173 EXISTS
    S: * FLAGS (\Seen $Junk)
    S: T2 OK
    C: T3 UNSELECT
    S: T3 OK
  )"));
  // u records the mailbox updates given to the handler that u.Install() returns, which Dial
  // installs on the client.
  Unilateral u;
  auto c = Dial(s, u.Install());
  // No snapshot exists before the first selection.
  EXPECT_FALSE(c->Mailbox());
  auto [data, err] = c->Select("inbox")->Wait(util::Ctx());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(data.NumMessages, 172u);
  EXPECT_EQ(data.UIDValidity, 3857529045u);
  EXPECT_EQ(data.UIDNext, 4392u);
  EXPECT_EQ(data.HighestModSeq, 715194045007u);
  EXPECT_EQ(data.Flags, (std::vector<imap::Flag>{"\\Answered", "\\Flagged", "\\Deleted", "\\Seen", "\\Draft"}));
  EXPECT_EQ(data.PermanentFlags, (std::vector<imap::Flag>{"\\Deleted", "\\Seen", "\\*"}));
  // The script sends RECENT 1 and UNSEEN 12, yet the result carries zero for both; the test pins
  // exactly that.
  EXPECT_EQ(data.FirstUnseenSeqNum, 0u);
  EXPECT_EQ(data.NumRecent, 0u);
  // No LIST line came during this selection, so List stays empty.
  EXPECT_FALSE(data.List);
  // Data that came while the SELECT was pending went to it alone.
  EXPECT_TRUE(u.mailbox.empty());

  // The tagged OK moves the connection to Selected and publishes a snapshot built from the
  // gathered data.
  EXPECT_EQ(c->State(), imap::ConnState::Selected);
  auto before = c->Mailbox();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Name, "inbox");  // as given to Select
  EXPECT_EQ(before->NumMessages, 172u);
  EXPECT_EQ(before->Flags, data.Flags);
  EXPECT_EQ(before->PermanentFlags, data.PermanentFlags);

  // After the selection, EXISTS and FLAGS change a new snapshot and reach
  // the unilateral handler; the snapshot handed out before stays as it was.
  ASSERT_TRUE(c->Noop()->Wait(util::Ctx()));
  // Mailbox() now returns a different snapshot, built from the NOOP's untagged lines: 172 becomes
  // 173 and the flag list is replaced whole.
  auto after = c->Mailbox();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->NumMessages, 173u);
  EXPECT_EQ(after->Flags, (std::vector<imap::Flag>{"\\Seen", "$Junk"}));
  // The earlier shared snapshot is a separate object and still holds 172 and the old flags.
  EXPECT_EQ(before->NumMessages, 172u);
  EXPECT_EQ(before->Flags, data.Flags);
  {
    // u.mailbox is read under u.mu, the lock that guards it against the installed handler.
    std::lock_guard lock(u.mu);
    // One update per untagged line. EXISTS gives an entry with only NumMessages set; FLAGS gives
    // one with only Flags set, so unset fields are empty.
    ASSERT_EQ(u.mailbox.size(), 2u);
    EXPECT_EQ(u.mailbox[0].NumMessages, 173u);
    EXPECT_FALSE(u.mailbox[0].Flags);
    EXPECT_FALSE(u.mailbox[0].PermanentFlags);
    EXPECT_FALSE(u.mailbox[1].NumMessages);
    EXPECT_EQ(u.mailbox[1].Flags, after->Flags);
  }

  // UNSELECT returns the connection to Authenticated and drops the snapshot.
  ASSERT_TRUE(c->Unselect()->Wait(util::Ctx()));
  EXPECT_EQ(c->State(), imap::ConnState::Authenticated);
  EXPECT_FALSE(c->Mailbox());
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// Only the LIST entry naming the examined mailbox becomes data.List; the entry for Other is not
// taken. Both the entry and the snapshot carry the name decoded back from modified UTF-7.
TEST(SelectTest, ExamineWithCondStoreAndItsListEntry) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1] ready
    C: T1 EXAMINE "Entw&APw-rfe" (CONDSTORE)
    S: * LIST (\HasNoChildren \Drafts) "/" "Entw&APw-rfe"
    S: * LIST () "/" Other
    S: * 2 EXISTS
    S: T1 OK [READ-ONLY] EXAMINE completed
    C: T2 SELECT INBOX
    S: * LIST (\HasChildren) "/" INBOX
    S: * 0 EXISTS
    S: T2 OK
  )"));
  auto c = Dial(s);
  auto [data, err] = c->Select("Entwürfe", imap::SelectOptions{.ReadOnly = true, .CondStore = true})->Wait(util::Ctx());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(data.List);
  EXPECT_EQ(data.List->Mailbox, "Entwürfe");
  EXPECT_EQ(data.List->Attrs, (std::vector<imap::MailboxAttr>{"\\HasNoChildren", "\\Drafts"}));
  EXPECT_EQ(data.NumMessages, 2u);
  // The snapshot keeps the name as the caller gave it.
  EXPECT_EQ(c->Mailbox()->Name, "Entwürfe");

  // The server names INBOX in upper case whatever case it was selected in.
  // (The name is written as the atom INBOX, and the server may answer a
  // mailbox named in lower case with its canonical name.)
  auto sel = c->Select("inbox")->Wait(util::Ctx());
  ASSERT_FALSE(sel.err) << sel.err.Message();
  ASSERT_TRUE(sel.value.List);
  // Here List->Mailbox is the server's spelling, not the "inbox" passed in.
  EXPECT_EQ(sel.value.List->Mailbox, "INBOX");
  EXPECT_EQ(sel.value.List->Attrs, (std::vector<imap::MailboxAttr>{"\\HasChildren"}));
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// A refused selection still returns what came before the tagged reply, together with an
// imap::Error carrying the response code.
TEST(SelectTest, FailedSelectionKeepsWhatArrived) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1] ready
    C: T1 SELECT INBOX
    S: * 3 EXISTS
    S: T1 OK
    C: T2 SELECT "Nope"
    S: * FLAGS (\Seen)
    S: T2 NO [NONEXISTENT] Mailbox doesn't exist: Nope
    C: T3 SELECT INBOX
    S: T3 OK
    C: T4 EXAMINE "Nope"
    S: T4 BAD not now
  )"));
  auto c = Dial(s);
  ASSERT_FALSE(c->Select("INBOX")->Wait(util::Ctx()).err);
  auto [data, err] = c->Select("Nope")->Wait(util::Ctx());
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<imap::Error>(), nullptr);
  EXPECT_EQ(err.As<imap::Error>()->Code, "NONEXISTENT");
  EXPECT_EQ(data.Flags, (std::vector<imap::Flag>{"\\Seen"}));
  // NumMessages is zero because no EXISTS arrived during T2; the 3 from T1 is not carried over.
  EXPECT_EQ(data.NumMessages, 0u);
  // The server refused: no mailbox is selected any more (RFC 3501 6.3.1).
  EXPECT_EQ(c->State(), imap::ConnState::Authenticated);
  EXPECT_FALSE(c->Mailbox());

  // A BAD may not have been read as a selection: the state stays.
  ASSERT_FALSE(c->Select("INBOX")->Wait(util::Ctx()).err);
  // T3 reselects INBOX, so the BAD to T4 leaves the connection in Selected.
  ASSERT_TRUE(c->Select("Nope", imap::SelectOptions{.ReadOnly = true})->Wait(util::Ctx()).err);
  EXPECT_EQ(c->State(), imap::ConnState::Selected);
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// A FLAGS line without its parenthesis is a decode error. It ends the connection, so the next NOOP
// fails too.
TEST(SelectTest, MalformedFlagsEndTheConnection) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1] ready
    C: T1 SELECT INBOX
    S: * FLAGS \Seen
    !eof
  )"));
  auto c = Dial(s);
  auto [data, err] = c->Select("INBOX")->Wait(util::Ctx());
  // The decoder's message shows the unexpected backslash it found instead of "(".
  EXPECT_THAT(Msg(err), HasSubstr("imapwire: expected (, got \"\\\\\""));
  EXPECT_FALSE(c->Noop()->Wait(util::Ctx()));
  (void)c->Close();
  s.Finish();
}

// No server defines ten thousand flags; a list past that (a hostile FLAGS
// line of tens of MB once grew the client by ten times its size) fails the
// command and ends the connection, whichever reply carries it.
TEST(SelectTest, FlagListsAreBounded) {
  // Builds a parenthesised list of n copies of \a with single blanks between them, e.g. flags(2)
  // is "(\a \a)".
  auto flags = [](size_t n) {
    std::string l = "(";
    for (size_t i = 0; i < n; ++i) l += i ? " \\a" : "\\a";
    return l + ")";
  };
  // Each case puts one flag too many into a different reply: the FLAGS line, or the PERMANENTFLAGS
  // code of an OK.
  struct Case {
    std::string name, line;
  } cases[] = {
      {"FLAGS", "* FLAGS " + flags(10001)},
      {"PERMANENTFLAGS", "* OK [PERMANENTFLAGS " + flags(10001) + "] Limited"},
  };
  for (const auto& tc : cases) {
    // T1 carries exactly 10000 flags, so the bound is inclusive. T2 carries the 10001-flag line
    // from the case under test.
    Server s(Script()
                 .S("* OK [CAPABILITY IMAP4rev1] ready")
                 .C("T1 SELECT INBOX")
                 .S("* FLAGS " + flags(10000))
                 .S("T1 OK done")
                 .C("T2 SELECT INBOX")
                 .S(tc.line)
                 .S("T2 OK done"));
    auto c = Dial(s);
    auto [data, err] = c->Select("INBOX")->Wait(util::Ctx());
    // The first selection succeeds and keeps all 10000 flags.
    EXPECT_EQ(Msg(err), "ok") << tc.name;
    EXPECT_EQ(data.Flags.size(), 10000u) << tc.name;
    auto [_, err2] = c->Select("INBOX")->Wait(util::Ctx());
    // The second fails with the decoder's limit message, and the connection goes to Logout rather
    // than staying Selected.
    EXPECT_THAT(Msg(err2), HasSubstr("in response-data: more than 10000 flags")) << tc.name;
    EXPECT_EQ(c->State(), imap::ConnState::Logout) << tc.name;
    (void)c->Close();
    s.Finish();
  }
}

}  // namespace
}  // namespace imapclient
