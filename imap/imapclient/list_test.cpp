#include "imap/imapclient/list.h"

#include <gtest/gtest.h>

#include <thread>

#include <gmock/gmock.h>

#include "imap/imapclient/client_testutil.h"
#include "imap/imapclient/mailbox_name.h"
#include "imap/imapclient/select.h"
#include "imap/imapclient/status.h"

namespace imapclient {
namespace {

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string ListArgs(std::string_view ref, std::string_view pattern, const std::optional<imap::ListOptions>& o,
                     bool utf8 = false) {
  Output out;
  out.enc.QuotedUTF8 = utf8;
  writeListArgs(out.enc, ref, pattern, o);
  EXPECT_FALSE(out.enc.Err()) << out.enc.Err().Message();
  return out.Written();
}

TEST(ListTest, WritesArguments) {
  EXPECT_EQ(ListArgs("", "*", std::nullopt), " \"\" \"*\"");
  EXPECT_EQ(ListArgs("", "*", imap::ListOptions{}), " \"\" \"*\"");

  imap::ListOptions sub;
  sub.SelectSubscribed = true;
  sub.ReturnChildren = true;
  EXPECT_EQ(ListArgs("", "%", sub), " (SUBSCRIBED) \"\" \"%\" RETURN (CHILDREN)");

  imap::ListOptions all;
  all.SelectSubscribed = all.SelectRemote = all.SelectRecursiveMatch = all.SelectSpecialUse = true;
  all.ReturnSubscribed = all.ReturnChildren = all.ReturnSpecialUse = true;
  all.ReturnStatus = imap::StatusOptions{};
  all.ReturnStatus->NumMessages = all.ReturnStatus->NumUnseen = true;
  all.ReturnStatus->NumRecent = true;  // not written: IMAP4rev2 has no RECENT
  EXPECT_EQ(ListArgs("", "*", all),
            " (SUBSCRIBED REMOTE RECURSIVEMATCH SPECIAL-USE) \"\" \"*\""
            " RETURN (SUBSCRIBED CHILDREN STATUS (MESSAGES UNSEEN) SPECIAL-USE)");

  // Names go through the mailbox writer: INBOX canonical, others in
  // modified UTF-7 unless the server takes UTF-8.
  EXPECT_EQ(ListArgs("inbox", "Entwürfe/*", std::nullopt), " INBOX \"Entw&APw-rfe/*\"");
  EXPECT_EQ(ListArgs("", "Entwürfe/*", std::nullopt, true), " \"\" \"Entwürfe/*\"");
}

util::Result<imap::ListData> List(const std::string& text) {
  Input in(text + "\r\n");
  auto r = readList(in.dec);
  if (r) {
    EXPECT_TRUE(in.dec.ExpectCRLF()) << text << ": " << in.dec.Err().Message();
  }
  return r;
}

imap::ListData Entry(std::vector<imap::MailboxAttr> attrs, char32_t delim, std::string name,
                     std::optional<bool> child_subscribed = std::nullopt, std::string old_name = "") {
  imap::ListData d;
  d.Attrs = std::move(attrs);
  d.Delim = delim;
  d.Mailbox = std::move(name);
  if (child_subscribed) d.ChildInfo = imap::ListDataChildInfo{*child_subscribed};
  d.OldName = std::move(old_name);
  return d;
}

TEST(ListTest, ReadsEntries) {
  struct Case {
    std::string in;
    imap::ListData want;
  } cases[] = {
      {R"((\HasNoChildren) "/" INBOX)", Entry({"\\HasNoChildren"}, U'/', "INBOX")},
      {R"((\hasnochildren \Sent) "." "Sent Items")", Entry({"\\HasNoChildren", "\\Sent"}, U'.', "Sent Items")},
      {R"(() NIL inbox)", Entry({}, 0, "INBOX")},
      {R"(() "\\" Work)", Entry({}, U'\\', "Work")},
      // A delimiter of more than one byte (here two in UTF-8) is one rune.
      {"() \"\xc2\xa7\" a", Entry({}, U'\u00a7', "a")},
      {R"(() "/" "Entw&APw-rfe/Alt")", Entry({}, U'/', "Entwürfe/Alt")},
      {"() \"/\" {5}\r\nLe\"o]", Entry({}, U'/', "Le\"o]")},
      {R"(() "/" Foo ("CHILDINFO" ("SUBSCRIBED")))", Entry({}, U'/', "Foo", true)},
      {R"(() "/" Foo (childinfo ("X-OTHER")))", Entry({}, U'/', "Foo", false)},
      {R"((\Subscribed) "/" New ("OLDNAME" ("Old&AOQ-")))", Entry({"\\Subscribed"}, U'/', "New", std::nullopt, "Oldä")},
      // Unknown extended items are skipped whole, nested lists included.
      {R"(() "/" Foo ("X-VENDOR" (1 (2 "three") {1}
x) "CHILDINFO" ("SUBSCRIBED")))",
       Entry({}, U'/', "Foo", true)},
      // A trailing blank before the line end is tolerated.
      {R"(() "/" Foo )", Entry({}, U'/', "Foo")},
  };
  for (auto& c : cases) {
    auto got = List(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ListTest, RefusesMalformedEntries) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"(() "//" Foo)", "in LIST: mailbox delimiter must be a single rune"},
      {R"(() "" Foo)", "in LIST: mailbox delimiter must be a single rune"},
      {"() \"\xff\" Foo", "in LIST: mailbox delimiter must be a single rune"},
      {"() \"\xc3\" Foo", "in LIST: mailbox delimiter must be a single rune"},
      {R"(() / Foo)", "in LIST: imapwire: expected NIL, got \" \""},
      {R"(() nil Foo)", "in LIST: imapwire: expected NIL, got \" \""},
      {R"(\Noselect "/" Foo)", "in LIST: in mbx-list-flags: imapwire: expected (, got \"\\\\\""},
      {R"(() "/" Foo (CHILDINFO "SUBSCRIBED"))",
       "in LIST: in mbox-list-extended: in childinfo-extended-item: imapwire: expected (, got \"\\\"\""},
      {R"(() "/" Foo (OLDNAME Old))",
       "in LIST: in mbox-list-extended: in oldname-extended-item: imapwire: expected '(', got \"O\""},
      {R"(() "/" Foo (X-VENDOR ))", "in LIST: in mbox-list-extended: in tagged-ext-val: imapwire: expected value"},
  };
  for (auto& c : cases) {
    auto got = List(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want) << c.in << ": " << got.error().Message();
  }
}

TEST(ListTest, PairsEntriesWithTheirStatus) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 LIST-STATUS] ready
    C: T1 LIST "" "*" RETURN (STATUS (MESSAGES UNSEEN))
    S: * LIST (\HasNoChildren) "/" INBOX
    S: * STATUS INBOX (MESSAGES 17 UNSEEN 16)
    S: * LIST (\Noselect \HasChildren) "/" Lists
    S: * LIST (\HasNoChildren) "/" "Lists/Entw&APw-rfe"
    S: * STATUS "Lists/Entw&APw-rfe" (MESSAGES 2 UNSEEN 0)
    S: * STATUS "Other" (MESSAGES 9)
    S: * LIST () "/" Last
    S: T1 OK done
  )"));
  auto c = Dial(s);
  imap::ListOptions o;
  o.ReturnStatus = imap::StatusOptions{};
  o.ReturnStatus->NumMessages = o.ReturnStatus->NumUnseen = true;
  auto cmd = c->List("", "*", o);

  auto inbox = cmd->Next(util::Ctx());
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->Mailbox, "INBOX");
  ASSERT_TRUE(inbox->Status);
  EXPECT_EQ(inbox->Status->NumMessages, 17u);
  EXPECT_EQ(inbox->Status->NumUnseen, 16u);
  // An entry without STATUS data is handed out when the next entry comes.
  auto lists = cmd->Next(util::Ctx());
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->Mailbox, "Lists");
  EXPECT_FALSE(lists->Status);
  auto drafts = cmd->Next(util::Ctx());
  ASSERT_TRUE(drafts);
  EXPECT_EQ(drafts->Mailbox, "Lists/Entwürfe");
  ASSERT_TRUE(drafts->Status);
  EXPECT_EQ(drafts->Status->NumUnseen, 0u);
  // STATUS data for a mailbox no entry holds is dropped; the last entry is
  // handed out when the command completes.
  auto last = cmd->Next(util::Ctx());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Mailbox, "Last");
  EXPECT_FALSE(last->Status);
  EXPECT_FALSE(cmd->Next(util::Ctx()));
  EXPECT_EQ(Msg(cmd->Close(util::Ctx())), "ok");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(ListTest, NamesGoBackAsTheServerSpeltThem) {
  // A raw UTF-8 name and one that is not modified UTF-7 among ordinary
  // ones: the listing keeps them all, and each is selected with the bytes
  // the server sent (not re-encoded, which would name another mailbox).
  Server s(Script::Parse(
      "S: * OK [CAPABILITY IMAP4rev1 LITERAL+] ready\n"
      "C: T1 LIST \"\" \"*\"\n"
      "S: * LIST () \"/\" \"Entw\xc3\xbcrfe\"\n"
      "S: * LIST () \"/\" \"Bad&Jjo!\"\n"
      "S: * LIST () \"/\" \"Sent&AOQ-\"\n"
      "S: T1 OK done\n"
      "C: T2 SELECT {9+}\n"
      "C: Entw\xc3\xbcrfe\n"
      "S: T2 OK [READ-WRITE] done\n"
      "C: T3 SELECT \"Bad&Jjo!\"\n"
      "S: T3 OK [READ-WRITE] done\n"
      "C: T4 STATUS \"Bad&Jjo!\" (MESSAGES)\n"
      "S: * STATUS \"Bad&Jjo!\" (MESSAGES 3)\n"
      "S: T4 OK done\n"
      "C: T5 SELECT \"Sent&AOQ-\"\n"
      "S: T5 OK [READ-WRITE] done\n"));
  auto c = Dial(s);
  auto [entries, err] = c->List("", "*")->Collect(util::Ctx());
  EXPECT_EQ(Msg(err), "ok");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Mailbox, "Entw\xc3\xbcrfe");
  EXPECT_EQ(entries[1].Mailbox, "Bad&Jjo!");
  EXPECT_EQ(entries[2].Mailbox, "Sent\xc3\xa4");
  EXPECT_EQ(Msg(c->Select(entries[0].Mailbox)->Wait(util::Ctx()).err), "ok");
  EXPECT_EQ(Msg(c->Select(entries[1].Mailbox)->Wait(util::Ctx()).err), "ok");
  imap::StatusOptions so;
  so.NumMessages = true;
  auto [st, st_err] = c->Status(entries[1].Mailbox, so)->Wait(util::Ctx());
  EXPECT_EQ(Msg(st_err), "ok");
  EXPECT_EQ(st.NumMessages, 3u);
  EXPECT_EQ(Msg(c->Select(entries[2].Mailbox)->Wait(util::Ctx()).err), "ok");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(ListTest, NamesThatReadAlikeStayDistinctFolders) {
  // "&Jjo" is not modified UTF-7 and is kept as it is; "&-Jjo" reads as the
  // same text. Raw "Caf\xc3\xa9" reads as "Caf&AOk-" does. Each pair must
  // give two names, each selecting its own mailbox, also on another
  // connection of the account that never listed them.
  Server s(Script::Parse(
      "S: * OK [CAPABILITY IMAP4rev1 LITERAL+] ready\n"
      "C: T1 LIST \"\" \"*\"\n"
      "S: * LIST () \"/\" \"&Jjo\"\n"
      "S: * LIST () \"/\" \"&-Jjo\"\n"
      "S: * LIST () \"/\" \"Caf&AOk-\"\n"
      "S: * LIST () \"/\" \"Caf\xc3\xa9\"\n"
      "S: T1 OK done\n"
      "C: T2 SELECT \"&Jjo\"\n"
      "S: T2 OK done\n"
      "C: T3 SELECT \"&-Jjo\"\n"
      "S: T3 OK done\n"
      "C: T4 SELECT \"Caf&AOk-\"\n"
      "S: T4 OK done\n"
      "C: T5 SELECT {5+}\n"
      "C: Caf\xc3\xa9\n"
      "S: T5 OK done\n"));
  Options o;
  o.MailboxNames = std::make_shared<MailboxNames>();
  auto c = Dial(s, o);
  auto [entries, err] = c->List("", "*")->Collect(util::Ctx());
  EXPECT_EQ(Msg(err), "ok");
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.Mailbox);
  EXPECT_EQ(names, (std::vector<std::string>{"&Jjo", "&Jjo (2)", "Caf\xc3\xa9", "Caf\xc3\xa9 (2)"}));
  for (const auto& n : names) EXPECT_EQ(Msg(c->Select(n)->Wait(util::Ctx()).err), "ok") << n;
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());

  Server other(Script::Parse(
      "S: * OK [CAPABILITY IMAP4rev1 LITERAL+] ready\n"
      "C: T1 SELECT \"&-Jjo\"\n"
      "S: T1 OK done\n"
      "C: T2 SELECT {5+}\n"
      "C: Caf\xc3\xa9\n"
      "S: T2 OK done\n"));
  auto c2 = Dial(other, o);
  EXPECT_EQ(Msg(c2->Select("&Jjo (2)")->Wait(util::Ctx()).err), "ok");
  EXPECT_EQ(Msg(c2->Select("Caf\xc3\xa9 (2)")->Wait(util::Ctx()).err), "ok");
  (void)c2->Close();
  EXPECT_THAT(other.Finish(), IsEmpty());
}

TEST(ListTest, StreamsMoreEntriesThanTheQueueHolds) {
  // 100 entries: the reader waits while the queue of 64 is full, and goes
  // on as the caller takes them.
  Script script;
  script.S("* OK [CAPABILITY IMAP4rev1] ready").C("T1 LIST (SUBSCRIBED) \"\" \"%\" RETURN (CHILDREN)");
  for (int i = 0; i < 100; ++i) script.S("* LIST (\\Subscribed) \".\" box" + std::to_string(i));
  script.S("T1 OK").C("T2 LIST \"\" \"\"").S("* LIST (\\Noselect) NIL \"\"").S("T2 NO nope");
  Server s(script);
  auto c = Dial(s);
  imap::ListOptions o;
  o.SelectSubscribed = o.ReturnChildren = true;
  auto cmd = c->List("", "%", o);
  auto [entries, err] = cmd->Collect(util::Ctx());
  EXPECT_FALSE(err) << err.Message();
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries[99].Mailbox, "box99");
  EXPECT_EQ(entries[99].Delim, U'.');

  // A NO still hands out the entries that came before it; NIL delimiter.
  auto [root, no] = c->List("", "")->Collect(util::Ctx());
  EXPECT_EQ(Msg(no), "imap: NO nope");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].Delim, 0);
  EXPECT_EQ(root[0].Mailbox, "");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(ListTest, BadDelimiterEndsTheConnection) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1] ready
    C: T1 LIST "" "*"
    S: * LIST () "/" INBOX
    S: * LIST () "::" Foo
    !eof
  )"));
  auto c = Dial(s);
  auto cmd = c->List("", "*");
  auto [entries, err] = cmd->Collect(util::Ctx());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(Msg(err), HasSubstr("in LIST: mailbox delimiter must be a single rune"));
  EXPECT_EQ(c->State(), imap::ConnState::Logout);
  (void)c->Close();
  s.Finish();
}

TEST(ListTest, CloseUnblocksAReaderWaitingOnAnUndrainedList) {
  Script script;
  script.S("* OK [CAPABILITY IMAP4rev1] ready").C("T1 LIST \"\" \"*\"");
  for (int i = 0; i < 80; ++i) script.S("* LIST () \"/\" box" + std::to_string(i));
  Server s(script);
  auto c = Dial(s);
  auto cmd = c->List("", "*");
  ASSERT_TRUE(cmd->Next(util::Ctx()));  // the reader is running; it will stall at 64
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (void)c->Close();
  EXPECT_FALSE(cmd->Close(util::Ctx()));
  s.Finish();
}

}  // namespace
}  // namespace imapclient
