#include "imap/imapclient/status.h"

#include <gtest/gtest.h>

#include "imap/imapclient/wire_testutil.h"

namespace imapclient {
namespace {

using testutil::Input;
using testutil::Output;

TEST(StatusTest, WritesItems) {
  Output none;
  writeStatusArgs(none.enc, "inbox", imap::StatusOptions{});
  EXPECT_EQ(none.Written(), " INBOX ()");

  imap::StatusOptions all{true, true, true, true, true, true, true, true, true, true};
  Output out;
  writeStatusArgs(out.enc, "Archive/2024", all);
  EXPECT_FALSE(out.enc.Err());
  EXPECT_EQ(out.Written(),
            " \"Archive/2024\" (MESSAGES UIDNEXT UIDVALIDITY UNSEEN DELETED SIZE APPENDLIMIT DELETED-STORAGE "
            "HIGHESTMODSEQ)");
}

util::Result<imap::StatusData> Status(const std::string& text) {
  Input in(text + "\r\n");
  auto r = readStatus(in.dec);
  if (r) {
    EXPECT_TRUE(in.dec.ExpectCRLF()) << text << ": " << in.dec.Err().Message();
  }
  return r;
}

TEST(StatusTest, ReadsReplies) {
  auto all = Status(
      "Archive (MESSAGES 231 UIDNEXT 44292 UIDVALIDITY 1 UNSEEN 3 DELETED 2 SIZE 8589934592 APPENDLIMIT 1000 "
      "DELETED-STORAGE 17 HIGHESTMODSEQ 18446744073709551615)");
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  imap::StatusData want;
  want.Mailbox = "Archive";
  want.NumMessages = 231;
  want.UIDNext = 44292;
  want.UIDValidity = 1;
  want.NumUnseen = 3;
  want.NumDeleted = 2;
  want.Size = int64_t(8589934592);
  want.AppendLimit = 1000;
  want.DeletedStorage = 17;
  want.HighestModSeq = UINT64_MAX;
  EXPECT_EQ(*all, want);

  // Items in any case; APPENDLIMIT NIL is "no limit"; RECENT and unknown
  // items are skipped; the name is decoded.
  auto odd = Status("\"Entw&APw-rfe\" (messages 2 recent 3 X-FOO (1 2) APPENDLIMIT NIL)");
  ASSERT_TRUE(odd.has_value()) << odd.error().Message();
  EXPECT_EQ(odd->Mailbox, "Entwürfe");
  EXPECT_EQ(odd->NumMessages, 2u);
  EXPECT_FALSE(odd->NumRecent.has_value());
  EXPECT_EQ(odd->AppendLimit, UINT32_MAX);
  EXPECT_FALSE(odd->NumUnseen.has_value());

  auto empty = Status("inbox ()");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Mailbox, "INBOX");
  imap::StatusData inbox;
  inbox.Mailbox = "INBOX";
  EXPECT_EQ(*empty, inbox);
}

TEST(StatusTest, RefusesMalformedReplies) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"INBOX (MESSAGES x)", "in status: in status-att-val: imapwire: expected number, got \"x\""},
      {"INBOX (MESSAGES 4294967296)", "in status: in status-att-val: imapwire: expected number"},
      {"INBOX (APPENDLIMIT none)", "in status: in status-att-val: imapwire: expected NIL"},
      {"INBOX MESSAGES 1", "in status: imapwire: expected (, got \"M\""},
      {"INBOX (MESSAGES)", "in status: in status-att-val: imapwire: expected SP"},
  };
  for (auto& c : cases) {
    auto got = Status(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want) << c.in << ": " << got.error().Message();
  }
}

}  // namespace
}  // namespace imapclient
