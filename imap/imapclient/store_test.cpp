/*
 * Tests STORE line writing for each op, .SILENT and the UNCHANGEDSINCE modifier, and the panic for
 * an unknown op. It also tests reading the MODIFIED set as UIDs or sequence numbers. Two scripted
 * sessions follow. One streams FETCH replies and ends with a NO. The other checks that MODIFIED
 * becomes a StoreModifiedError only when UNCHANGEDSINCE was sent.
 */
#include "imap/imapclient/store.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "imap/testing/client_testutil.h"
#include "imap/imapclient/setcmd.h"
#include "core/panic.h"

namespace imapclient {
namespace {

using namespace testutil;
using ::testing::IsEmpty;

TEST(StoreTest, WritesCommand) {
  imap::UIDSet uids{7, 9};
  // The third case passes StoreOptions{}, whose zero UnchangedSince writes no modifier. The fourth
  // shows that an empty flag list is still written as "()".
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
    // The command name comes from uidCommandName, so the expected text shows both STORE and UID
    // STORE.
    out.enc.Text(uidCommandName(c.set, "STORE"));
    writeStoreArgs(out.enc, c.set, c.flags, c.options);
    EXPECT_FALSE(out.enc.Err());
    EXPECT_EQ(out.Written(), c.want);
  }
}

TEST(StoreTest, UnknownOpPanics) {
  // 3 is outside Set, Add and Del, so the check must panic.
  imap::StoreFlags flags{imap::StoreFlagsOp(3), false, {"\\Seen"}};
  try {
    checkStoreFlagsOp(flags);
    FAIL() << "no panic";
  } catch (const util::Panic& p) {
    EXPECT_EQ(p.Message(), "imapclient: unknown store flags op: 3");
  }
}

TEST(StoreTest, ReadsModified) {
  // The "]" marks the end of the response code. The reader stops at it and leaves it unread.
  Input uid("7,9:11]");
  auto set = readRespCodeModified(uid.dec, imapwire::NumKind::UID);
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  ASSERT_NE(set->AsUIDSet(), nullptr);
  EXPECT_EQ(set->String(), "7,9:11");

  Input seq("3]");
  set = readRespCodeModified(seq.dec, imapwire::NumKind::Seq);
  ASSERT_TRUE(set.has_value());
  EXPECT_NE(set->AsSeqSet(), nullptr);

  // An empty set before "]" is refused.
  Input bad("]");
  EXPECT_FALSE(readRespCodeModified(bad.dec, imapwire::NumKind::UID).has_value());
}

// Messages keep their arrival order. Each takes its UID and sequence number from its FETCH line,
// whatever order the items appear in.
TEST(StoreTest, StreamsTheChangedFlags) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1] ready
    C: T1 UID STORE 7,9 +FLAGS (\Seen)
    S: * 2 FETCH (UID 7 FLAGS (\Seen))
    S: * 4 FETCH (FLAGS (\Seen \Flagged) UID 9)
    S: T1 OK Store completed
    C: T2 STORE 1:2 -FLAGS.SILENT (\Flagged)
    S: T2 NO [CANNOT] read-only
  )"));
  auto c = Dial(s);
  auto [msgs, err] = c->Store(imap::UIDSet{7, 9}, imap::StoreFlags{imap::StoreFlagsOp::Add, false, {"\\Seen"}})->Collect(util::Ctx());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].UID, 7u);
  EXPECT_EQ(msgs[0].SeqNum, 2u);
  EXPECT_EQ(msgs[1].Flags, (std::vector<imap::Flag>{"\\Seen", "\\Flagged"}));

  // Close returns the tagged NO as the error.
  auto no = c->Store(imap::SeqSet{1, 2}, imap::StoreFlags{imap::StoreFlagsOp::Del, true, {"\\Flagged"}})->Close(util::Ctx());
  EXPECT_EQ(Msg(no), "imap: NO [CANNOT] read-only");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// In T1, message 7 was stored and its FETCH carries the new MODSEQ, while 9 and 12 were reported
// modified. T2 keeps a sequence-number set. T3 has no code, so it succeeds. T4 sent no modifier,
// so its MODIFIED code is ignored.
TEST(StoreTest, UnchangedSinceReportsModifiedMessages) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 CONDSTORE] ready
    C: T1 UID STORE 7,9,12 (UNCHANGEDSINCE 12345) +FLAGS (\Seen)
    S: * 2 FETCH (UID 7 MODSEQ (12346) FLAGS (\Seen))
    S: T1 OK [MODIFIED 9,12] Conditional STORE failed
    C: T2 STORE 3 (UNCHANGEDSINCE 5) FLAGS.SILENT ()
    S: T2 OK [MODIFIED 3] Conditional STORE failed
    C: T3 STORE 3 (UNCHANGEDSINCE 5) FLAGS.SILENT ()
    S: T3 OK done
    C: T4 STORE 3 FLAGS.SILENT ()
    S: T4 OK [MODIFIED 3] not asked, not read
  )"));
  auto c = Dial(s);
  imap::UIDSet uids{7, 9, 12};
  auto [msgs, err] =
      c->Store(uids, imap::StoreFlags{imap::StoreFlagsOp::Add, false, {"\\Seen"}}, imap::StoreOptions{12345})
          ->Collect(util::Ctx());
  // Collect still returns the one FETCH that arrived before the completion carrying MODIFIED.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].ModSeq, 12346u);
  EXPECT_EQ(Msg(err), "imapclient: STORE UNCHANGEDSINCE: not stored, modified since: 9,12");
  auto* mod = err.As<StoreModifiedError>();
  ASSERT_NE(mod, nullptr);
  ASSERT_NE(mod->Modified.AsUIDSet(), nullptr);
  EXPECT_EQ(mod->Modified.String(), "9,12");

  // Set with an empty list and Silent writes "FLAGS.SILENT ()", as the script's T2 to T4 lines
  // show.
  imap::StoreFlags clear{imap::StoreFlagsOp::Set, true, {}};
  auto seq = c->Store(imap::SeqSet{3}, clear, imap::StoreOptions{5})->Close(util::Ctx());
  ASSERT_NE(seq.error().As<StoreModifiedError>(), nullptr);
  EXPECT_NE(seq.error().As<StoreModifiedError>()->Modified.AsSeqSet(), nullptr);
  // The same command without a MODIFIED code yields no error, so a previous command's MODIFIED
  // does not carry over.
  EXPECT_EQ(Msg(c->Store(imap::SeqSet{3}, clear, imap::StoreOptions{5})->Close(util::Ctx())), "ok");
  EXPECT_EQ(Msg(c->Store(imap::SeqSet{3}, clear)->Close(util::Ctx())), "ok");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

}  // namespace
}  // namespace imapclient
