/*
 * Tests COPY: the command line written for UID and sequence sets, parsing of COPYUID data with its
 * rejected inputs, and an exchange with a scripted server covering success, a NO reply and a
 * malformed code.
 */
#include "imap/imapclient/copy.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "imap/testing/client_testutil.h"
#include "imap/imapclient/setcmd.h"
#include "core/panic.h"

namespace imapclient {
namespace {

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(CopyTest, WritesCommand) {
  auto line = [](const imap::NumSet& set, std::string_view name, std::string_view dest) {
    Output out;
    out.enc.Text(uidCommandName(set, name));
    writeSetAndMailbox(out.enc, set, dest);
    EXPECT_FALSE(out.enc.Err());
    return out.Written();
  };
  imap::UIDSet uids;
  uids.AddRange(304, 306);
  uids.AddNum(310);
  EXPECT_EQ(line(uids, "COPY", "Archive"), "UID COPY 304:306,310 \"Archive\"");
  // A sequence set writes no "UID" prefix, and 1,2,3 collapses to the range 1:3; "inbox" goes out
  // as INBOX unquoted, while other names are quoted.
  EXPECT_EQ(line(imap::SeqSet{1, 2, 3}, "COPY", "inbox"), "COPY 1:3 INBOX");
  EXPECT_EQ(line(uids, "MOVE", "Trash"), "UID MOVE 304:306,310 \"Trash\"");
}

TEST(CopyTest, ReadsCopyUID) {
  // The trailing "]" ends the data as it would inside a response code.
  Input in("38505 304:306 3956:3958]");
  imap::CopyData d;
  ASSERT_TRUE(readRespCodeCopyUID(in.dec, &d).has_value());
  EXPECT_EQ(d.UIDValidity, 38505u);
  EXPECT_EQ(d.SourceUIDs.String(), "304:306");
  EXPECT_EQ(d.DestUIDs.String(), "3956:3958");

  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"38505 304:306 3956:*]", "imapclient: server returned dynamic number set in COPYUID response"},
      {"38505 * 3956]", "imapclient: server returned dynamic number set in COPYUID response"},
      {"38505 $ 3956]", "imapclient: server returned dynamic number set in COPYUID response"},
      {"38505 304:306]", "imapwire: expected SP, got \"]\""},
      {"x 1 2]", "imapwire: expected number, got \"x\""},
  };
  // Each bad input must fail with exactly the expected text and leave the output at its default,
  // zero UIDValidity.
  for (auto& c : cases) {
    Input bad(c.in);
    imap::CopyData untouched;
    auto st = readRespCodeCopyUID(bad.dec, &untouched);
    ASSERT_FALSE(st.has_value()) << c.in;
    EXPECT_EQ(st.error().Message(), c.want) << c.in;
    EXPECT_EQ(untouched.UIDValidity, 0u);
  }
}

TEST(CopyTest, Command) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready
    C: T1 UID COPY 304:306 "Archive"
    S: T1 OK [COPYUID 38505 304:306 3956:3958] Done
    C: T2 COPY 1:2 "Nope"
    S: T2 NO [TRYCREATE] No such mailbox
    C: T3 UID COPY 1 "Archive"
    S: T3 OK [COPYUID 38505 1 3956:*] Done
    !eof
  )"));
  // Dial also records a test failure if the connection cannot be made.
  auto c = Dial(s);
  imap::UIDSet uids;
  uids.AddRange(304, 306);
  auto [data, err] = c->Copy(uids, "Archive")->Wait(util::Ctx());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(data.UIDValidity, 38505u);
  EXPECT_EQ(data.SourceUIDs.String(), "304:306");
  EXPECT_EQ(data.DestUIDs.String(), "3956:3958");

  // A NO reply carries no COPYUID, so the returned data stays at its default, as the zero
  // UIDValidity check confirms.
  auto [none, no] = c->Copy(imap::SeqSet{1, 2}, "Nope")->Wait(util::Ctx());
  EXPECT_EQ(Msg(no), "imap: NO [TRYCREATE] No such mailbox");
  EXPECT_EQ(none.UIDValidity, 0u);

  // A destination set with "*" names no message: the reply is malformed
  // and ends the connection.
  auto [dyn, dyn_err] = c->Copy(imap::UIDSet{1}, "Archive")->Wait(util::Ctx());
  // The parser's unwrapped error reaches the caller with the "in resp-code-copy:" prefix added by
  // the response-code reader.
  EXPECT_THAT(Msg(dyn_err),
              HasSubstr("in resp-code-copy: imapclient: server returned dynamic number set in COPYUID response"));
  (void)c->Close();
  // An empty report from Finish means the server saw every scripted exchange as expected.
  EXPECT_THAT(s.Finish(), IsEmpty());
}

}  // namespace
}  // namespace imapclient
