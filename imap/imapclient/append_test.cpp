/*
 * Tests the APPEND pieces: date-time formatting round-tripped through ParseDateTime, the argument
 * text, APPENDUID parsing, and whole exchanges against a scripted server. Message and ExpectLines
 * build a message in CRLF lines and add the matching client lines to a Script. The exchange tests
 * cover the literal kind chosen by size and capabilities, a server refusing a synchronising
 * literal, and a literal cut short. Each exchange ends by checking that the server's script was
 * fully consumed.
 */
#include "imap/imapclient/append.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "imap/testing/client_testutil.h"
#include "imap/internal/readers.h"

namespace imapclient {
namespace {

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A message of n bytes in lines of up to 100 (CRLF included), and the
// script lines the peer expects for it.
std::string Message(size_t n) {
  std::string m;
  while (m.size() < n) {
    // Each line holds at most 100 bytes, which is 98 letters plus CRLF, and the letter changes
    // every 100 bytes. For n=300 this gives lines of 'a', 'b' and 'c'. A tail shorter than 2 bytes
    // is plain 'x' with no CRLF.
    size_t len = std::min<size_t>(100, n - m.size());
    if (len < 2) {
      m.append(len, 'x');
    } else {
      m.append(len - 2, char('a' + m.size() / 100 % 26)).append("\r\n");
    }
  }
  return m;
}

void ExpectLines(Script& s, const std::string& bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    // Each piece ended by CRLF becomes one expected client line, with the CRLF dropped.
    size_t nl = bytes.find("\r\n", pos);
    s.C(bytes.substr(pos, nl - pos));
    pos = nl + 2;
  }
}

imap::DateTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, int32_t offset) {
  using namespace std::chrono;
  auto local = sys_days(year_month_day(year(y), month(mo), day(d))) + hours(h) + minutes(mi) + seconds(s);
  // The instant is the wall-clock time minus the offset, so 09:05 at +3600 is 08:05 UTC.
  return imap::DateTime::At(local - seconds(offset), offset);
}

TEST(AppendTest, FormatsDateTimes) {
  struct Case {
    imap::DateTime t;
    std::string want;
  } cases[] = {
      {At(2024, 3, 7, 9, 5, 0, 3600), " 7-Mar-2024 09:05:00 +0100"},
      {At(1999, 12, 31, 23, 59, 59, 0), "31-Dec-1999 23:59:59 +0000"},
      {At(2023, 1, 1, 0, 0, 1, -(7 * 3600 + 30 * 60)), " 1-Jan-2023 00:00:01 -0730"},
      {At(2020, 2, 29, 12, 0, 0, 5 * 3600 + 45 * 60), "29-Feb-2020 12:00:00 +0545"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(formatDateTime(c.t), c.want);
    // What is written reads back as the same instant and zone.
    auto back = imap::internal::ParseDateTime(c.want);
    // The formatted text must parse back to an equal DateTime, so the zone survives as well as the
    // instant.
    ASSERT_TRUE(back.has_value()) << c.want << ": " << back.error().Message();
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

TEST(AppendTest, WritesArguments) {
  auto args = [](std::string_view mailbox, const std::optional<imap::AppendOptions>& o) {
    Output out;
    writeAppendArgs(out.enc, mailbox, o);
    EXPECT_FALSE(out.enc.Err()) << out.enc.Err().Message();
    return out.Written();
  };
  // With no options, only the mailbox is written, with blanks around it. The name "inbox" in any
  // case is written as the atom INBOX, while other names are quoted.
  EXPECT_EQ(args("Sent", std::nullopt), " \"Sent\" ");
  EXPECT_EQ(args("inbox", imap::AppendOptions{}), " INBOX ");
  EXPECT_EQ(args("Sent", imap::AppendOptions{{"\\Seen"}, At(2024, 3, 7, 9, 5, 0, 3600)}),
            " \"Sent\" (\\Seen) \" 7-Mar-2024 09:05:00 +0100\" ");
  // Flags with a zero time leave out the date-time.
  EXPECT_EQ(args("Drafts", imap::AppendOptions{{"\\Draft", "$Forwarded"}, {}}), " \"Drafts\" (\\Draft $Forwarded) ");
}

TEST(AppendTest, ReadsAppendUID) {
  // The input ends with the code's closing bracket, as it would after the UID.
  Input in("38505 3955]");
  imap::AppendData d;
  ASSERT_TRUE(readRespCodeAppendUID(in.dec, &d).has_value());
  EXPECT_EQ(d.UIDValidity, 38505u);
  EXPECT_EQ(d.UID, 3955u);

  Input bad("38505 x]");
  auto st = readRespCodeAppendUID(bad.dec, &d);
  ASSERT_FALSE(st.has_value());
  // The message carries no "in resp-code-apnd" wrapping; the caller adds that.
  EXPECT_EQ(st.error().Message(), "imapwire: expected number, got \"x\"");
}

TEST(AppendTest, LiteralKindFollowsSizeAndCapabilities) {
  std::string small = Message(300), large = Message(5000);
  Script script;
  // LITERAL+ allows non-synchronising literals, and UIDPLUS is the extension that carries
  // APPENDUID.
  script.S("* OK [CAPABILITY IMAP4rev1 LITERAL+ UIDPLUS] ready");
  // 300 bytes with LITERAL+: announced non-synchronising, sent at once.
  script.C("T1 APPEND \"Sent\" (\\Seen) \" 7-Mar-2024 09:05:00 +0100\" {300+}");
  ExpectLines(script, small);
  // The empty client line is the CRLF that ends the command after the literal.
  script.C("").S("T1 OK [APPENDUID 38505 3955] APPEND completed");
  // 5000 bytes: synchronising even with LITERAL+; waits for "+".
  script.C("T2 APPEND INBOX {5000}").S("+ Ready for literal data");
  ExpectLines(script, large);
  script.C("").S("T2 OK APPEND completed");
  Server s(script);
  auto c = Dial(s);
  ASSERT_TRUE(c->Caps(util::Ctx()));  // the literal kind depends on them

  using namespace std::chrono;
  auto local = sys_days(year_month_day(year(2024), month(3), day(7))) + hours(9) + minutes(5);
  imap::AppendOptions o{{"\\Seen"}, imap::DateTime::At(local - hours(1), 3600)};
  // Writing 120 and then 180 bytes reaches exactly the 300 announced, so one more byte is refused.
  auto cmd = c->Append(util::Ctx(), "Sent", int64_t(small.size()), o);
  ASSERT_TRUE(cmd->Write(small.substr(0, 120)));
  ASSERT_TRUE(cmd->Write(small.substr(120)));
  EXPECT_EQ(Msg(cmd->Write("x")), "wrote too many bytes in literal");
  ASSERT_TRUE(cmd->Close());
  auto [data, err] = cmd->Wait(util::Ctx());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(data.UIDValidity, 38505u);
  EXPECT_EQ(data.UID, 3955u);

  // Without options the arguments are just INBOX. The reply has no APPENDUID, so Wait gives zeroed
  // data.
  auto big = c->Append(util::Ctx(), "inbox", int64_t(large.size()));
  ASSERT_TRUE(big->Write(large));
  ASSERT_TRUE(big->Close());
  EXPECT_TRUE(big->Close());  // a second Close does nothing
  auto [none, big_err] = big->Wait(util::Ctx());
  EXPECT_FALSE(big_err);
  EXPECT_EQ(none.UID, 0u);
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(AppendTest, RefusedSynchronisingLiteral) {
  // The server answers the synchronising announcement with a tagged NO instead of "+", then
  // closes.
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1] ready
    C: T1 APPEND "Nope" {5}
    S: T1 NO [TRYCREATE] Mailbox doesn't exist: Nope
    !eof
  )"));
  auto c = Dial(s);
  ASSERT_TRUE(c->Caps(util::Ctx()));
  auto cmd = c->Append(util::Ctx(), "Nope", 5);
  auto write = cmd->Write("Hello");
  EXPECT_EQ(Msg(write), "imap: NO [TRYCREATE] Mailbox doesn't exist: Nope");
  // Close ends the connection: the server never reads the message bytes
  // or a later command as part of it.
  EXPECT_EQ(Msg(cmd->Close()), "imap: NO [TRYCREATE] Mailbox doesn't exist: Nope");
  auto [data, err] = cmd->Wait(util::Ctx());
  ASSERT_NE(err.As<imap::Error>(), nullptr);
  EXPECT_EQ(err.As<imap::Error>()->Code, "TRYCREATE");
  // The failed literal's Close ended the connection, so a later command fails and the state is
  // Logout.
  EXPECT_FALSE(c->Noop()->Wait(util::Ctx()));
  EXPECT_EQ(c->State(), imap::ConnState::Logout);
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(AppendTest, LiteralCutShortClosesTheConnection) {
  // With LITERAL+, the script expects no client line before the server's EOF. Without it, the
  // 10-byte announcement arrives and the server answers "+".
  for (bool literal_plus : {true, false}) {
    Script script;
    if (literal_plus) {
      script.S("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready").EOF_();
    } else {
      script.S("* OK [CAPABILITY IMAP4rev1] ready").C("T1 APPEND \"Sent\" {10}").S("+ go").EOF_();
    }
    Server s(script);
    auto c = Dial(s);
    ASSERT_TRUE(c->Caps(util::Ctx()));
    auto cmd = c->Append(util::Ctx(), "Sent", 10);
    ASSERT_TRUE(cmd->Write("Hello"));
    // Only 5 of the 10 announced bytes were written, so both Close and Wait report 5 remaining.
    EXPECT_EQ(Msg(cmd->Close()), "wrote too few bytes in literal (5 remaining)");
    EXPECT_EQ(Msg(cmd->Wait(util::Ctx()).err), "wrote too few bytes in literal (5 remaining)");
    // The next command is never sent where the server expects message
    // bytes: the connection is gone.
    EXPECT_FALSE(c->Noop()->Wait(util::Ctx()));
    (void)c->Close();
    EXPECT_THAT(s.Finish(), IsEmpty()) << literal_plus;
  }
}

}  // namespace
}  // namespace imapclient
