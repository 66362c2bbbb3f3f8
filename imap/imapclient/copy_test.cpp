#include "imap/imapclient/copy.h"

#include <gtest/gtest.h>

#include "imap/imapclient/setcmd.h"
#include "imap/imapclient/wire_testutil.h"
#include "internal/util/panic.h"

namespace imapclient {
namespace {

using testutil::Input;
using testutil::Output;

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
  EXPECT_EQ(line(imap::SeqSet{1, 2, 3}, "COPY", "inbox"), "COPY 1:3 INBOX");
  EXPECT_EQ(line(uids, "MOVE", "Trash"), "UID MOVE 304:306,310 \"Trash\"");
}

TEST(CopyTest, ReadsCopyUID) {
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
  for (auto& c : cases) {
    Input bad(c.in);
    imap::CopyData untouched;
    auto st = readRespCodeCopyUID(bad.dec, &untouched);
    ASSERT_FALSE(st.has_value()) << c.in;
    EXPECT_EQ(st.error().Message(), c.want) << c.in;
    EXPECT_EQ(untouched.UIDValidity, 0u);
  }
}

}  // namespace
}  // namespace imapclient
