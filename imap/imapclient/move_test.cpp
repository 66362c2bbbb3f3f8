/*
 * Drives Client::Move against scripted servers and checks both of its paths. A server advertising
 * MOVE gets a single MOVE command. One without it gets the fall-back: COPY, then a silent STORE of
 * \Deleted and a UID EXPUNGE. Each script fixes the exact commands the client must send, so the
 * tests show which replies stop the fall-back before any STORE and which originals the later steps
 * name. They also show which detail Wait attaches: MoveCopiedError when the copy is known made,
 * MoveUnconfirmedError when the COPYUID proves nothing, and neither when the copy itself failed.
 */
#include "imap/imapclient/move.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap/testing/client_testutil.h"

namespace imapclient {
namespace {

using namespace testutil;
using ::testing::IsEmpty;

// Builds the UID range a:b; for example Uids(304, 306) goes on the wire as 304:306.
imap::UIDSet Uids(uint32_t a, uint32_t b) {
  imap::UIDSet s;
  s.AddRange(a, b);
  return s;
}

TEST(MoveTest, WithMove) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 MOVE UIDPLUS] ready
    C: T1 UID MOVE 304:306 "Archive"
    S: * OK [COPYUID 38505 304:306 3956:3958] Moved
    S: * 3 EXPUNGE
    S: * 3 EXPUNGE
    S: * 3 EXPUNGE
    S: T1 OK Done
    C: T2 MOVE 2 "Nope"
    S: T2 NO [TRYCREATE] No such mailbox
  )"));
  // MoveCommand takes only the COPYUID code, so the EXPUNGEs that arrive during a MOVE reach the
  // unilateral handler installed here.
  Unilateral u;
  auto c = Dial(s, u.Install());
  auto [data, err] = c->Move(util::Ctx(), Uids(304, 306), "Archive")->Wait(util::Ctx());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(data.UIDValidity, 38505u);
  ASSERT_TRUE(data.SourceUIDs && data.DestUIDs);
  EXPECT_EQ(data.SourceUIDs->String(), "304:306");
  EXPECT_EQ(data.DestUIDs->String(), "3956:3958");
  // The expunged sequence numbers are recorded as the server sent them, repeats included.
  EXPECT_EQ(u.expunge, (std::vector<uint32_t>{3, 3, 3}));

  // A sequence set is sent as plain MOVE, not UID MOVE, and the server's NO comes back unwrapped.
  auto [none, no] = c->Move(util::Ctx(), imap::SeqSet{2}, "Nope")->Wait(util::Ctx());
  EXPECT_EQ(Msg(no), "imap: NO [TRYCREATE] No such mailbox");
  EXPECT_FALSE(none.SourceUIDs);
  // The MOVE failed outright, so no copy is claimed.
  EXPECT_EQ(no.As<MoveCopiedError>(), nullptr);
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(MoveTest, FallBackGivenUpBeforeTheCopyRepliedSendsNothingMore) {
  // The COPY is answered only after the NOOP arrives: Move's wait for it
  // can end only by its context. Nothing that removes the originals may be
  // sent after that, and Wait says the copy was made.
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready
    C: T1 UID COPY 7 "Archive"
    C: T2 NOOP
    S: T1 OK [COPYUID 38505 7 100] Done
    S: T2 OK
  )"));
  auto c = Dial(s);
  std::shared_ptr<MoveCommand> move;
  {
    // The context ends after 50 ms while Move still waits for the COPY's reply, which the script
    // holds back until the NOOP arrives; Move then records stopped_ and returns.
    CancelLater cancel(std::chrono::milliseconds(50));
    move = c->Move(cancel.ctx, imap::UIDSet{7}, "Archive");
  }
  // The NOOP is the only command the script allows after the COPY, and T1's reply precedes T2's,
  // so the COPYUID has arrived before Wait runs.
  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
  // Wait's own wait for the COPY now succeeds, and COPYUID 7 to 100 matches the request, so the
  // stopped_ branch reports the copy with Originals {7}.
  auto [data, err] = move->Wait(util::Ctx());
  ASSERT_TRUE(err);
  EXPECT_NE(err.As<MoveCopiedError>(), nullptr) << err.Message();
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("originals were left in place"));
  EXPECT_EQ(data.DestUIDs->String(), "100");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(MoveTest, FallBackWithUIDPlus) {
  // IMAP4rev2 implies MOVE; plain IMAP4rev1 with UIDPLUS does not.
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready
    C: T1 UID COPY 304:306 "Archive"
    S: T1 OK [COPYUID 38505 304:306 3956:3958] Done
    C: T2 UID STORE 304:306 +FLAGS.SILENT (\Deleted)
    C: T3 UID EXPUNGE 304:306
    S: T2 OK
    S: * 3 EXPUNGE
    S: * 3 EXPUNGE
    S: * 3 EXPUNGE
    S: T3 OK
  )"));
  Unilateral u;
  auto c = Dial(s, u.Install());
  // T2 and T3 are both written before T2's reply: Move sends the STORE and the expunge without
  // waiting, and Wait closes both.
  auto [data, err] = c->Move(util::Ctx(), Uids(304, 306), "Archive")->Wait(util::Ctx());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(data.UIDValidity, 38505u);
  EXPECT_EQ(data.DestUIDs->String(), "3956:3958");
  // The expunged numbers went to the fall-back's own EXPUNGE.
  EXPECT_TRUE(u.expunge.empty());
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(MoveTest, FallBackExpungesOnlyWhatWasCopied) {
  // A set with "*": the STORE and the expunge name the UIDs the server
  // reported as copied, not the set, which could take in later arrivals.
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready
    C: T1 UID COPY 300:* "Archive"
    S: T1 OK [COPYUID 38505 300:302,305 10:13] Done
    C: T2 UID STORE 300:302,305 +FLAGS.SILENT (\Deleted)
    C: T3 UID EXPUNGE 300:302,305
    S: T2 OK
    S: T3 OK
  )"));
  auto c = Dial(s);
  imap::UIDSet open;
  // An end of 0 makes the range open, written 300:*; such a set is Dynamic, so it cannot itself
  // name the originals.
  open.AddRange(300, 0);
  // COPYUID reports four sources and four destinations, all within 300:*, so copiedOriginals
  // returns 300:302,305 and both later steps name only those.
  auto [data, err] = c->Move(util::Ctx(), open, "Archive")->Wait(util::Ctx());
  EXPECT_FALSE(err) << err.Message();
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(MoveTest, FallBackRemovesOnlyOriginalsAskedForAndReportedCopied) {
  // COPYUID pairs source and destination UIDs one to one and names only
  // what was asked for; a reply that does not is no proof of any copy: no
  // STORE, no expunge, and Wait says so. A reply naming fewer than asked
  // (the others expunged meanwhile) removes just those it names.
  struct Case {
    std::string name;
    imap::UIDSet asked;
    // reply is the COPY's tagged line, after holds the script lines expected when the copy is
    // confirmed, and want is Msg of Wait's error.
    std::string reply, after, want;
    // True when copiedOriginals must reject the reply, so Wait returns MoveUnconfirmedError and
    // empty data.
    bool unconfirmed;
  } cases[] = {
      {"wider than asked", imap::UIDSet{101}, "T1 OK [COPYUID 38505 101:105 1:5] Done", "",
       "imapclient: the server's COPYUID (source 101:105, destination 1:5) does not match the copy asked for: it "
       "names UIDs that were not asked for (101); it confirms no copy, and the originals were left in place",
       true},
      {"other UIDs", imap::UIDSet{101}, "T1 OK [COPYUID 38505 102 7] Done", "",
       "imapclient: the server's COPYUID (source 102, destination 7) does not match the copy asked for: it names "
       "UIDs that were not asked for (101); it confirms no copy, and the originals were left in place",
       true},
      {"one destination for two", Uids(101, 102), "T1 OK [COPYUID 38505 101:102 1] Done", "",
       "imapclient: the server's COPYUID (source 101:102, destination 1) does not match the copy asked for: its "
       "source and destination sets hold 2 and 1 UIDs; it confirms no copy, and the originals were left in place",
       true},
      {"two destinations for one", imap::UIDSet{101}, "T1 OK [COPYUID 38505 101 1:2] Done", "",
       "imapclient: the server's COPYUID (source 101, destination 1:2) does not match the copy asked for: its source "
       "and destination sets hold 1 and 2 UIDs; it confirms no copy, and the originals were left in place",
       true},
      {"fewer than asked", Uids(101, 103), "T1 OK [COPYUID 38505 101,103 7:8] Done",
       "C: T2 UID STORE 101,103 +FLAGS.SILENT (\\Deleted)\nC: T3 UID EXPUNGE 101,103\nS: T2 OK\nS: T3 OK\n", "ok",
       false},
  };
  for (const auto& tc : cases) {
    // The script's last exchange is a NOOP tagged T2 when nothing may follow the COPY, or T4 after
    // the STORE (T2) and UID EXPUNGE (T3), so any other command sent by the fall-back would not
    // match it.
    Server s(Script::Parse("S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\nC: T1 UID COPY " + tc.asked.String() +
                           " \"Archive\"\nS: " + tc.reply + "\n" + tc.after + "C: T" +
                           (tc.after.empty() ? "2" : "4") + " NOOP\nS: T" + (tc.after.empty() ? "2" : "4") +
                           " OK\n"));
    auto c = Dial(s);
    // In "wider than asked", both sets hold five UIDs, so the counts pass, but 101 joined with
    // 101:105 is not {101}. In "fewer than asked", 101,103 lies within 101:103 and pairs with 7:8,
    // so just those two are flagged and expunged.
    auto [data, err] = c->Move(util::Ctx(), tc.asked, "Archive")->Wait(util::Ctx());
    EXPECT_EQ(Msg(err), tc.want) << tc.name;
    EXPECT_EQ(err.As<MoveUnconfirmedError>() != nullptr, tc.unconfirmed) << tc.name;
    EXPECT_EQ(err.As<MoveCopiedError>(), nullptr) << tc.name;
    // A reply that proves nothing is not handed on as the move's data.
    EXPECT_EQ(data.SourceUIDs.has_value(), !tc.unconfirmed) << tc.name;
    EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok") << tc.name;
    (void)c->Close();
    EXPECT_THAT(s.Finish(), IsEmpty()) << tc.name;
  }
}

TEST(MoveTest, FallBackNamesTheOriginalsItCopiedWhenItStops) {
  // Copied but not removed: the error names the originals asked for and
  // reported copied, for a caller that completes the move. A reply that
  // matches nothing, even one that came after Move stopped waiting, names
  // none and says no copy is confirmed.
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready
    C: T1 UID COPY 7:9 "Archive"
    S: T1 OK [COPYUID 1 7,9 70:71] Done
    C: T2 UID STORE 7,9 +FLAGS.SILENT (\Deleted)
    C: T3 UID EXPUNGE 7,9
    S: T2 NO [CANNOT] read-only
    S: T3 OK
    C: T4 UID COPY 10 "Archive"
    C: T5 NOOP
    S: T4 OK [COPYUID 1 10:12 80:82] Done
    S: T5 OK
  )"));
  auto c = Dial(s);
  // COPYUID names 7 and 9 of 7:9 with two destinations, so they are the originals; the STORE's NO
  // then yields MoveCopiedError naming 7,9, and T3's OK is still read because Wait closes both
  // steps.
  auto [data, err] = c->Move(util::Ctx(), Uids(7, 9), "Archive")->Wait(util::Ctx());
  const auto* copied = err.As<MoveCopiedError>();
  ASSERT_NE(copied, nullptr) << Msg(err);
  ASSERT_TRUE(copied->Originals);
  EXPECT_EQ(copied->Originals->String(), "7,9");

  std::shared_ptr<MoveCommand> move;
  {
    CancelLater cancel(std::chrono::milliseconds(50));
    // As above, the COPY is answered only after the NOOP, here with 10:12 for the single UID 10.
    move = c->Move(cancel.ctx, imap::UIDSet{10}, "Archive");
  }
  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
  // Wait checks the COPYUID before stopped_, so a reply naming UIDs not asked for gives
  // MoveUnconfirmedError, not a copied error.
  auto [none, unconfirmed] = move->Wait(util::Ctx());
  EXPECT_NE(unconfirmed.As<MoveUnconfirmedError>(), nullptr) << Msg(unconfirmed);
  EXPECT_EQ(unconfirmed.As<MoveCopiedError>(), nullptr);
  EXPECT_FALSE(none.SourceUIDs);
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(MoveTest, FallBackBySequenceNumbersNeverExpungesReportedUIDs) {
  // The UIDs COPYUID reports cannot be matched with sequence numbers: the
  // originals asked for are flagged, none is expunged.
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready
    C: T1 COPY 2:3 "Archive"
    S: T1 OK [COPYUID 1 101:102 7:8] Done
    C: T2 STORE 2:3 +FLAGS.SILENT (\Deleted)
    S: T2 OK
    C: T3 COPY 4 "Archive"
    S: T3 OK [COPYUID 1 101:102 7:8] Done
    C: T4 NOOP
    S: T4 OK
  )"));
  auto c = Dial(s);
  imap::SeqSet two;
  two.AddRange(2, 3);
  // By sequence numbers, plain COPY and STORE are sent. Two sources for two asked pass, but no
  // UIDs come back, so the STORE names 2:3, and with UIDPLUS present notExpunged_ says the UIDs
  // are unknown.
  auto [data, err] = c->Move(util::Ctx(), two, "Archive")->Wait(util::Ctx());
  EXPECT_EQ(Msg(err),
            "imapclient: messages copied and the originals flagged \\Deleted, but not expunged: the copied UIDs are "
            "unknown");
  ASSERT_NE(err.As<MoveCopiedError>(), nullptr);
  EXPECT_FALSE(err.As<MoveCopiedError>()->Originals);
  // More reported than asked for.
  auto [none, unconfirmed] = c->Move(util::Ctx(), imap::SeqSet{4}, "Archive")->Wait(util::Ctx());
  EXPECT_THAT(Msg(unconfirmed), ::testing::HasSubstr("it names 2 messages for the 1 asked for"));
  EXPECT_NE(unconfirmed.As<MoveUnconfirmedError>(), nullptr);
  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(MoveTest, FallBackWithoutUIDPlusNeverExpungesBlindly) {
  // A plain EXPUNGE would also remove messages another client flagged
  // \Deleted: the originals are flagged and left, and Wait says so.
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1] ready
    C: T1 UID COPY 7,9 "Archive"
    S: T1 OK Done
    C: T2 UID STORE 7,9 +FLAGS.SILENT (\Deleted)
    S: T2 OK
    C: T3 NOOP
    S: T3 OK
  )"));
  auto c = Dial(s);
  // With no COPYUID, copiedOriginals returns the set asked for, 7,9, a UID set without "*"; it is
  // flagged, and the lack of UIDPLUS leaves the expunge unsent.
  auto [data, err] = c->Move(util::Ctx(), imap::UIDSet{7, 9}, "Archive")->Wait(util::Ctx());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "imapclient: messages copied and the originals flagged \\Deleted, but not expunged: the server lacks "
            "UIDPLUS");
  EXPECT_NE(err.As<MoveCopiedError>(), nullptr);
  EXPECT_FALSE(data.SourceUIDs);  // no COPYUID without UIDPLUS
  ASSERT_TRUE(c->Noop()->Wait(util::Ctx()));
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(MoveTest, FallBackSendsNothingMoreWhenTheCopyFails) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready
    C: T1 UID COPY 7 "Nope"
    S: T1 NO [TRYCREATE] No such mailbox
    C: T2 NOOP
    S: T2 OK
  )"));
  auto c = Dial(s);
  // Move's own wait sees the NO and sets stopped_, but Wait checks the COPY's outcome first and
  // returns that error as it is.
  auto [data, err] = c->Move(util::Ctx(), imap::UIDSet{7}, "Nope")->Wait(util::Ctx());
  EXPECT_EQ(Msg(err), "imap: NO [TRYCREATE] No such mailbox");
  EXPECT_EQ(err.As<MoveCopiedError>(), nullptr);
  ASSERT_TRUE(c->Noop()->Wait(util::Ctx()));
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(MoveTest, FallBackReportsTheCopyWhenALaterStepFails) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready
    C: T1 UID COPY 7 "Archive"
    S: T1 OK [COPYUID 1 7 70] Done
    C: T2 UID STORE 7 +FLAGS.SILENT (\Deleted)
    C: T3 UID EXPUNGE 7
    S: T2 NO [CANNOT] read-only
    S: T3 OK
    C: T4 UID COPY 8 "Archive"
    S: T4 OK [COPYUID 1 8 80] Done
    C: T5 UID STORE 8 +FLAGS.SILENT (\Deleted)
    C: T6 UID EXPUNGE 8
    S: T5 OK
    S: T6 BAD no
  )"));
  auto c = Dial(s);
  auto [data, err] = c->Move(util::Ctx(), imap::UIDSet{7}, "Archive")->Wait(util::Ctx());
  // The STORE's NO is wrapped, not replaced, so the imap::Error stays reachable through As.
  EXPECT_EQ(Msg(err), "imapclient: messages copied, but the originals were not flagged \\Deleted: imap: NO [CANNOT] read-only");
  EXPECT_NE(err.As<MoveCopiedError>(), nullptr);
  ASSERT_NE(err.As<imap::Error>(), nullptr);
  EXPECT_EQ(data.DestUIDs->String(), "70");

  // Here the STORE succeeds and the UID EXPUNGE gets BAD, so the "not expunged" wording applies.
  auto [data2, err2] = c->Move(util::Ctx(), imap::UIDSet{8}, "Archive")->Wait(util::Ctx());
  EXPECT_EQ(Msg(err2), "imapclient: messages copied and the originals flagged \\Deleted, but not expunged: imap: BAD no");
  EXPECT_NE(err2.As<MoveCopiedError>(), nullptr);
  EXPECT_EQ(data2.DestUIDs->String(), "80");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(MoveTest, ConnectionLostMidFallBackSaysOnlyWhatIsKnown) {
  struct Case {
    std::string name, after_copy, want;
    bool copied;
  } cases[] = {
      // The COPY itself unanswered: nothing is known, not even the copy.
      {"copy", "", "imapclient: outcome unknown: the command was sent, no reply came: unexpected EOF", false},
      {"store", "S: T1 OK [COPYUID 1 7 70] Done\nC: T2 UID STORE 7 +FLAGS.SILENT (\\Deleted)\nC: T3 UID EXPUNGE 7\n",
       "imapclient: messages copied; whether the originals were flagged \\Deleted and expunged is unknown: "
       "imapclient: outcome unknown: the command was sent, no reply came: unexpected EOF",
       true},
      {"expunge",
       "S: T1 OK [COPYUID 1 7 70] Done\nC: T2 UID STORE 7 +FLAGS.SILENT (\\Deleted)\nC: T3 UID EXPUNGE 7\nS: T2 OK\n",
       "imapclient: messages copied and the originals flagged \\Deleted; whether they were expunged is unknown: "
       "imapclient: outcome unknown: the command was sent, no reply came: unexpected EOF",
       true},
  };
  for (const auto& tc : cases) {
    // Each script closes the connection after tc.after_copy, so the last commands sent get no
    // reply.
    Server s(Script::Parse("S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\nC: T1 UID COPY 7 \"Archive\"\n" +
                           tc.after_copy + "!close\n"));
    auto c = Dial(s);
    auto [data, err] = c->Move(util::Ctx(), imap::UIDSet{7}, "Archive")->Wait(util::Ctx());
    EXPECT_EQ(Msg(err), tc.want) << tc.name;
    // Whichever step was cut off, the OutcomeUnknown tag survives the wrapping and picks the
    // "unknown" wording.
    EXPECT_TRUE(err.Has(util::Tag::OutcomeUnknown)) << tc.name;
    // Only the cases whose COPY was answered claim a copy.
    EXPECT_EQ(err.As<MoveCopiedError>() != nullptr, tc.copied) << tc.name;
    (void)c->Close();
    s.Finish();
  }
}

}  // namespace
}  // namespace imapclient
