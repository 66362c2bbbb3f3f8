#include "imap/imapclient/list.h"

#include <set>

#include <gtest/gtest.h>

#include <thread>

#include <gmock/gmock.h>

#include "imap/testing/client_testutil.h"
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
  // The text names the spelling the encoder writes for it ("&-Jjo",
  // "Caf&AOk-"), though the other came first.
  EXPECT_EQ(names, (std::vector<std::string>{"&Jjo (2)", "&Jjo", "Caf\xc3\xa9", "Caf\xc3\xa9 (2)"}));
  for (const auto& n : names) EXPECT_EQ(Msg(c->Select(n)->Wait(util::Ctx()).err), "ok") << n;
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());

  Server other(Script::Parse(
      "S: * OK [CAPABILITY IMAP4rev1 LITERAL+] ready\n"
      "C: T1 SELECT \"&Jjo\"\n"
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

// However many mailboxes, names that read alike stay apart, and which
// mailbox a name selects does not depend on the order of the LIST: after a
// restart (a new table) with the pair listed the other way round, and
// before any LIST, "Caf\xc3\xa9" is still "Caf&AOk-".
TEST(ListTest, NamesStayDistinctAndStablePastTenThousandMailboxes) {
  auto listing = [](bool raw_first) {
    Script script;
    script.S("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready").C("T1 LIST \"\" \"*\"");
    for (int i = 0; i < 9999; ++i) script.S("* LIST () \"/\" box" + std::to_string(i));
    std::string raw = "* LIST () \"/\" \"Caf\xc3\xa9\"", utf7 = "* LIST () \"/\" \"Caf&AOk-\"";
    script.S(raw_first ? raw : utf7).S(raw_first ? utf7 : raw).S("T1 OK done");
    script.C("T2 SELECT \"Caf&AOk-\"").S("T2 OK done");
    script.C("T3 SELECT {5+}").C("Caf\xc3\xa9").S("T3 OK done");
    return script;
  };
  for (bool raw_first : {true, false}) {
    Server s(listing(raw_first));
    Options o;
    o.MailboxNames = std::make_shared<MailboxNames>();
    auto c = Dial(s, o);
    auto [entries, err] = c->List("", "*")->Collect(util::Ctx());
    EXPECT_EQ(Msg(err), "ok");
    ASSERT_EQ(entries.size(), 10001u);
    std::set<std::string> names;
    for (const auto& e : entries) names.insert(e.Mailbox);
    EXPECT_EQ(names.size(), 10001u) << raw_first;
    EXPECT_TRUE(names.contains("Caf\xc3\xa9") && names.contains("Caf\xc3\xa9 (2)")) << raw_first;
    EXPECT_EQ(Msg(c->Select("Caf\xc3\xa9")->Wait(util::Ctx()).err), "ok");
    EXPECT_EQ(Msg(c->Select("Caf\xc3\xa9 (2)")->Wait(util::Ctx()).err), "ok");
    (void)c->Close();
    EXPECT_THAT(s.Finish(), IsEmpty()) << raw_first;
  }
  Server fresh(Script::Parse(
      "S: * OK [CAPABILITY IMAP4rev1 LITERAL+] ready\n"
      "C: T1 SELECT \"Caf&AOk-\"\n"
      "S: T1 OK done\n"));
  auto c = Dial(fresh);
  EXPECT_EQ(Msg(c->Select("Caf\xc3\xa9")->Wait(util::Ctx()).err), "ok");
  (void)c->Close();
  EXPECT_THAT(fresh.Finish(), IsEmpty());
}

// A name is held once, and the table is bounded: past its bound, or past
// the spellings one text may have, a new name fails its reply with an error
// that says so, while the names already known keep working.
TEST(ListTest, NameTableBounds) {
  MailboxNames t;
  ASSERT_TRUE(t.Name("Caf\xc3\xa9", "Caf\xc3\xa9", false));
  EXPECT_EQ(t.Wire("Caf\xc3\xa9"), "Caf\xc3\xa9");
  // The natural twin takes the text; the raw spelling moves on.
  EXPECT_EQ(t.Name("Caf&AOk-", "Caf\xc3\xa9", true).value_or(""), "Caf\xc3\xa9");
  EXPECT_EQ(t.Wire("Caf\xc3\xa9"), std::nullopt);
  EXPECT_EQ(t.Wire("Caf\xc3\xa9 (2)"), "Caf\xc3\xa9");
  EXPECT_EQ(t.Name("Caf\xc3\xa9", "Caf\xc3\xa9", false).value_or(""), "Caf\xc3\xa9 (2)");

  for (size_t i = 0; i < MailboxNames::kMaxSpellings; ++i) {
    ASSERT_TRUE(t.Name("x&AOk-" + std::to_string(i), "x\xc3\xa9", false)) << i;
  }
  auto over = t.Name("x&AOk-more", "x\xc3\xa9", false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "imapclient: more than 100 mailboxes read as \"x\xc3\xa9\"");

  const std::string big(8000, 'n');
  util::Error full;
  for (size_t i = 0; i < MailboxNames::kMaxBytes / big.size() + 1 && !full; ++i) {
    auto n = t.Name(big + std::to_string(i), big + std::to_string(i), true);
    if (!n) full = n.error();
  }
  EXPECT_EQ(Msg(full), "imapclient: the server's mailbox names take more than 16777216 bytes");
  EXPECT_EQ(t.Name("Caf&AOk-", "Caf\xc3\xa9", true).value_or(""), "Caf\xc3\xa9");
}

// A name longer than a response may be fails its LIST reply and ends the
// connection, refused on its announcement; so does an endless attribute list.
TEST(ListTest, OverlongNamesAndAttributeListsEndTheConnection) {
  std::string attrs = "(";
  for (int i = 0; i <= 10000; ++i) attrs += i ? " \\X" : "\\X";
  attrs += ")";
  struct Case {
    std::string name, line, want;
  } cases[] = {
      {"literal", "* LIST () \"/\" {33554432}",
       "imapclient: a response longer than 16777216 bytes besides message literals: in response-data: in LIST: "
       "imapwire: max size exceeded"},
      {"attributes", "* LIST " + attrs + " \"/\" box", "in LIST: in mbx-list-flags: more than 10000 attributes"},
  };
  for (const auto& tc : cases) {
    Server s(Script()
                 .S("* OK [CAPABILITY IMAP4rev1] ready")
                 .C("T1 LIST \"\" \"*\"")
                 .S("* LIST () \"/\" INBOX")
                 .S(tc.line)
                 .Sleep(std::chrono::milliseconds(200)));
    auto c = Dial(s);
    auto [entries, err] = c->List("", "*")->Collect(util::Ctx());
    EXPECT_EQ(entries.size(), 1u) << tc.name;
    EXPECT_THAT(Msg(err), HasSubstr(tc.want)) << tc.name;
    EXPECT_EQ(c->State(), imap::ConnState::Logout) << tc.name;
    (void)c->Close();
    s.Finish();
  }
}

// A name too long to hold costs its entry only: the rest of its line is
// read, the other entries arrive, the outcome names each refused entry by
// its place in the reply, and the connection goes on.
TEST(ListTest, OverlongNamesAreRefusedEntryByEntry) {
  const std::string quoted(9000, 'q'), literal(9000, 'l'), unsolicited(9000, 'u');
  Script script;
  script.S("* OK [CAPABILITY IMAP4rev1] ready").C("T1 LIST \"\" \"*\"");
  script.S("* LIST (\\HasNoChildren) \"/\" INBOX")
      .S("* LIST (\\HasNoChildren) \"/\" \"" + quoted + "\" (\"OLDNAME\" (\"Old\"))")
      .S("* LIST () \"/\" Middle")
      .S("* LIST () NIL {9000}")
      .S(literal + " (\"X-VENDOR\" (1 {3}")
      .S("abc) \"CHILDINFO\" (\"SUBSCRIBED\"))")
      .S("* LIST () \"/\" Last (\"CHILDINFO\" (\"SUBSCRIBED\"))")
      .S("T1 OK done");
  // With no LIST pending, a refused entry is dropped like any other.
  script.C("T2 NOOP").S("* LIST () \"/\" \"" + unsolicited + "\"").S("T2 OK");
  // However many are refused, the outcome names a few.
  script.C("T3 LIST \"\" \"%\"");
  for (int i = 0; i < 10; ++i) script.S("* LIST () \"/\" \"" + quoted + "\"");
  script.S("* LIST () \"/\" Kept").S("T3 OK done");
  Server s(script);
  auto c = Dial(s);

  auto [entries, err] = c->List("", "*")->Collect(util::Ctx());
  EXPECT_EQ(Msg(err),
            "LIST entry 2 refused: imapclient: a mailbox name of 9000 bytes exceeds the limit of 8192 bytes; "
            "LIST entry 4 refused: imapclient: a mailbox name of 9000 bytes exceeds the limit of 8192 bytes");
  ASSERT_NE(err.As<ListEntriesRefused>(), nullptr);
  EXPECT_EQ(err.As<ListEntriesRefused>()->Count, 2u);
  EXPECT_EQ(entries, (std::vector<imap::ListData>{Entry({"\\HasNoChildren"}, U'/', "INBOX"), Entry({}, U'/', "Middle"),
                                                  Entry({}, U'/', "Last", true)}));

  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");

  auto [more, many] = c->List("", "%")->Collect(util::Ctx());
  ASSERT_NE(many.As<ListEntriesRefused>(), nullptr);
  EXPECT_EQ(many.As<ListEntriesRefused>()->Count, 10u);
  EXPECT_THAT(Msg(many), HasSubstr("LIST entry 8 refused: imapclient: a mailbox name of 9000 bytes exceeds the limit "
                                   "of 8192 bytes; 2 more entries refused"));
  EXPECT_THAT(Msg(many), ::testing::Not(HasSubstr("LIST entry 9")));
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].Mailbox, "Kept");
  EXPECT_NE(c->State(), imap::ConnState::Logout);
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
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
