#include "imap/imapclient/list.h"

#include <gtest/gtest.h>

#include "imap/imapclient/wire_testutil.h"

namespace imapclient {
namespace {

using testutil::Input;
using testutil::Output;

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
      {R"(() "/" "a&Jjo")", "in LIST: utf7: invalid UTF-7"},
  };
  for (auto& c : cases) {
    auto got = List(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want) << c.in << ": " << got.error().Message();
  }
}

}  // namespace
}  // namespace imapclient
