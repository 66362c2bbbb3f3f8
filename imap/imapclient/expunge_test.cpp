/*
 * Scripted-server tests of EXPUNGE. Numbers claimed by a pending EXPUNGE stream to the caller and
 * shrink the selected mailbox's snapshot, while an EXPUNGE arriving under another command goes
 * only to the snapshot or to the unilateral handler.
 */
#include "imap/imapclient/expunge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap/testing/client_testutil.h"
#include "imap/imapclient/select.h"

namespace imapclient {
namespace {

using namespace testutil;
using ::testing::IsEmpty;

TEST(ExpungeTest, StreamsNumbersAndShrinksTheSnapshot) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready
    C: T1 SELECT INBOX
    S: * 10 EXISTS
    S: T1 OK
    C: T2 EXPUNGE
    S: * 3 EXPUNGE
    S: * 3 EXPUNGE
    S: * 5 EXPUNGE
    S: T2 OK
    C: T3 UID EXPUNGE 4:5
    S: * 1 EXPUNGE
    S: T3 NO [EXPUNGEISSUED] later
    C: T4 NOOP
    S: * 2 EXPUNGE
    S: T4 OK
  )"));
  auto c = Dial(s);
  ASSERT_FALSE(c->Select("INBOX")->Wait(util::Ctx()).err);
  auto before = c->Mailbox();
  // Three expunges bring the count from 10 to 7. The pointer taken before still reads 10, so the
  // earlier snapshot is left as it was.
  auto [nums, err] = c->Expunge()->Collect(util::Ctx());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(nums, (std::vector<uint32_t>{3, 3, 5}));
  EXPECT_EQ(c->Mailbox()->NumMessages, 7u);
  EXPECT_EQ(before->NumMessages, 10u);

  imap::UIDSet uids;
  uids.AddRange(4, 5);
  auto cmd = c->UIDExpunge(uids);
  // The one claimed number comes first, then 0 once the command completes. Close reports the NO,
  // yet the expunge still counts: 7 becomes 6.
  EXPECT_EQ(cmd->Next(util::Ctx()), 1u);
  EXPECT_EQ(cmd->Next(util::Ctx()), 0u);
  EXPECT_EQ(Msg(cmd->Close(util::Ctx())), "imap: NO [EXPUNGEISSUED] later");
  EXPECT_EQ(c->Mailbox()->NumMessages, 6u);

  // No EXPUNGE pending and no handler: only the snapshot changes.
  ASSERT_TRUE(c->Noop()->Wait(util::Ctx()));
  EXPECT_EQ(c->Mailbox()->NumMessages, 5u);
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// An EXPUNGE arriving under NOOP with nothing selected reaches the Expunge handler. The following
// EXISTS reaches the Mailbox handler exactly once, with a count of 0.
TEST(ExpungeTest, UnclaimedNumbersGoToTheHandler) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1] ready
    C: T1 NOOP
    S: * 1 EXPUNGE
    S: * 0 EXISTS
    S: T1 OK
  )"));
  Unilateral u;
  auto c = Dial(s, u.Install());
  ASSERT_TRUE(c->Noop()->Wait(util::Ctx()));
  EXPECT_EQ(u.expunge, (std::vector<uint32_t>{1}));
  ASSERT_EQ(u.mailbox.size(), 1u);
  EXPECT_EQ(u.mailbox[0].NumMessages, 0u);
  EXPECT_FALSE(c->Mailbox());  // not selected: no snapshot to change
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

}  // namespace
}  // namespace imapclient
