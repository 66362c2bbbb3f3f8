#include "imap/imapclient/store.h"

#include <gtest/gtest.h>

#include "imap/imapclient/setcmd.h"
#include "imap/imapclient/wire_testutil.h"
#include "internal/util/panic.h"

namespace imapclient {
namespace {

using testutil::Input;
using testutil::Output;

TEST(StoreTest, WritesCommand) {
  imap::UIDSet uids{7, 9};
  struct Case {
    imap::NumSet set;
    imap::StoreFlags flags;
    std::optional<imap::StoreOptions> options;
    std::string want;
  } cases[] = {
      {uids, {imap::StoreFlagsOp::Set, false, {"\\Seen"}}, std::nullopt, "UID STORE 7,9 FLAGS (\\Seen)"},
      {uids, {imap::StoreFlagsOp::Add, true, {"\\Deleted"}}, std::nullopt, "UID STORE 7,9 +FLAGS.SILENT (\\Deleted)"},
      {imap::SeqSet{1}, {imap::StoreFlagsOp::Del, true, {"\\Flagged"}}, imap::StoreOptions{},
       "STORE 1 -FLAGS.SILENT (\\Flagged)"},
      {imap::SeqSet{1}, {imap::StoreFlagsOp::Set, false, {}}, std::nullopt, "STORE 1 FLAGS ()"},
      {uids, {imap::StoreFlagsOp::Add, false, {"\\Seen", "$Junk"}}, imap::StoreOptions{12345},
       "UID STORE 7,9 (UNCHANGEDSINCE 12345) +FLAGS (\\Seen $Junk)"},
  };
  for (auto& c : cases) {
    Output out;
    out.enc.Text(uidCommandName(c.set, "STORE"));
    writeStoreArgs(out.enc, c.set, c.flags, c.options);
    EXPECT_FALSE(out.enc.Err());
    EXPECT_EQ(out.Written(), c.want);
  }
}

TEST(StoreTest, UnknownOpPanics) {
  imap::StoreFlags flags{imap::StoreFlagsOp(3), false, {"\\Seen"}};
  try {
    checkStoreFlagsOp(flags);
    FAIL() << "no panic";
  } catch (const util::Panic& p) {
    EXPECT_EQ(p.Message(), "imapclient: unknown store flags op: 3");
  }
}

TEST(StoreTest, ReadsModified) {
  Input uid("7,9:11]");
  auto set = readRespCodeModified(uid.dec, imapwire::NumKind::UID);
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  ASSERT_NE(set->AsUIDSet(), nullptr);
  EXPECT_EQ(set->String(), "7,9:11");

  Input seq("3]");
  set = readRespCodeModified(seq.dec, imapwire::NumKind::Seq);
  ASSERT_TRUE(set.has_value());
  EXPECT_NE(set->AsSeqSet(), nullptr);

  Input bad("]");
  EXPECT_FALSE(readRespCodeModified(bad.dec, imapwire::NumKind::UID).has_value());
}

}  // namespace
}  // namespace imapclient
