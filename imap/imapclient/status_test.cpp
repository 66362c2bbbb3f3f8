/*
 * Tests the STATUS item writer, the STATUS reply reader and StatusCommand against a scripted
 * server. The writing test checks the item order, and that an empty option set gives "()". The
 * reading tests cover a full reply, items in any case, skipped RECENT and unknown items, and
 * malformed replies with their error prefixes. The command test checks that each reply goes to the
 * command whose mailbox name matches after decoding. It also checks that asking for NumRecent
 * panics before anything is written.
 */
#include "imap/imapclient/status.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "imap/testing/client_testutil.h"
#include "core/panic.h"

namespace imapclient {
namespace {

using namespace testutil;
using ::testing::IsEmpty;

// An all-default StatusOptions still writes the mailbox, here uppercased to INBOX, followed by an
// empty list.
TEST(StatusTest, WritesItems) {
  Output none;
  writeStatusArgs(none.enc, "inbox", imap::StatusOptions{});
  EXPECT_EQ(none.Written(), " INBOX ()");

  // Ten flags are set but nine items are written, because the header states that NumRecent is
  // never written.
  imap::StatusOptions all{true, true, true, true, true, true, true, true, true, true};
  Output out;
  writeStatusArgs(out.enc, "Archive/2024", all);
  EXPECT_FALSE(out.enc.Err());
  EXPECT_EQ(out.Written(),
            " \"Archive/2024\" (MESSAGES UIDNEXT UIDVALIDITY UNSEEN DELETED SIZE APPENDLIMIT DELETED-STORAGE "
            "HIGHESTMODSEQ)");
}

// Appends the CRLF the decoder needs at the end of a reply. On success it also checks that
// readStatus stopped exactly before that CRLF.
util::Result<imap::StatusData> Status(const std::string& text) {
  Input in(text + "\r\n");
  auto r = readStatus(in.dec);
  if (r) {
    EXPECT_TRUE(in.dec.ExpectCRLF()) << text << ": " << in.dec.Err().Message();
  }
  return r;
}

TEST(StatusTest, ReadsReplies) {
  // SIZE 8589934592 does not fit in 32 bits and HIGHESTMODSEQ is 2^64-1, so this line checks that
  // both are read as 64-bit values.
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
  // APPENDLIMIT NIL is stored as UINT32_MAX, the "no limit" value, rather than being left unset.
  EXPECT_EQ(odd->AppendLimit, UINT32_MAX);
  EXPECT_FALSE(odd->NumUnseen.has_value());

  // An empty item list still gives a record. "inbox" comes back as "INBOX" and every other field
  // stays unset, so the record equals a default one with only the name filled in.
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
  // 4294967296 is one past UINT32_MAX, so the number reader refuses it. Only a prefix of each
  // message is compared, which lets the decoder's trailing detail vary.
  for (auto& c : cases) {
    auto got = Status(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want) << c.in << ": " << got.error().Message();
  }
}

// The server answers T2 before T1 and adds a reply for a mailbox nobody asked about. Each command
// still gets only the data matching its own mailbox, and the extra reply disturbs neither.
TEST(StatusTest, CommandTakesTheDataOfItsMailbox) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1] ready
    C: T1 STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY UNSEEN)
    C: T2 STATUS "Entw&APw-rfe" (MESSAGES)
    C: T3 STATUS "Gone" ()
    S: * STATUS "Entw&APw-rfe" (MESSAGES 4)
    S: * STATUS INBOX (MESSAGES 231 UIDNEXT 44292 UIDVALIDITY 7 UNSEEN 0)
    S: * STATUS Unasked (MESSAGES 1)
    S: T1 OK
    S: T2 OK
    S: T3 NO [NONEXISTENT] Mailbox doesn't exist
  )"));
  auto c = Dial(s);
  imap::StatusOptions four;
  four.NumMessages = four.UIDNext = four.UIDValidity = four.NumUnseen = true;
  // Asked in lower case, answered for INBOX: still this command's data.
  auto inbox = c->Status("inbox", four);
  // The script's T2 line shows this name written in its encoded form.
  auto drafts = c->Status("Entwürfe", imap::StatusOptions{.NumMessages = true});
  auto gone = c->Status("Gone");

  auto [in, in_err] = inbox->Wait(util::Ctx());
  ASSERT_FALSE(in_err) << in_err.Message();
  EXPECT_EQ(in.Mailbox, "INBOX");
  EXPECT_EQ(in.NumMessages, 231u);
  EXPECT_EQ(in.UIDNext, 44292u);
  EXPECT_EQ(in.UIDValidity, 7u);
  EXPECT_EQ(in.NumUnseen, 0u);
  auto [dr, dr_err] = drafts->Wait(util::Ctx());
  ASSERT_FALSE(dr_err);
  EXPECT_EQ(dr.Mailbox, "Entwürfe");
  EXPECT_EQ(dr.NumMessages, 4u);
  // The tagged NO becomes the error. The data stays empty because no STATUS line arrived for
  // "Gone".
  auto [g, g_err] = gone->Wait(util::Ctx());
  EXPECT_EQ(Msg(g_err), "imap: NO [NONEXISTENT] Mailbox doesn't exist");
  EXPECT_TRUE(g.Mailbox.empty());
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(StatusTest, NumRecentIsAProgrammingError) {
  // Capabilities in the greeting: otherwise the client asks for them in the
  // background, which the script would count as a written line.
  Server s(Script::Parse("S: * OK [CAPABILITY IMAP4rev1] ready"));
  auto c = Dial(s);
  try {
    c->Status("INBOX", imap::StatusOptions{.NumRecent = true});
    FAIL() << "no panic";
  } catch (const util::Panic& p) {
    EXPECT_EQ(p.Message(), "StatusOptions.NumRecent is not supported in imapclient");
  }
  (void)c->Close();
  // Finish reports nothing left over because the panic came before any command line was written.
  EXPECT_THAT(s.Finish(), IsEmpty());  // nothing was written
}

}  // namespace
}  // namespace imapclient
