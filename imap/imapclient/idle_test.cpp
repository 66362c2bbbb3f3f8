/*
 * Tests the IDLE handle against scripted servers. The cases cover a tagged refusal, cancellation
 * before and after the server's "+", the reply time-out before the "+", and pushes that arrive
 * while other commands wait for the write lock. They also cover the periodic restart, which runs
 * on a manual clock so that minutes pass at once, the end of the connection, and dropping the
 * handle. Each scripted test ends with s.Finish() and expects no mismatch against the script.
 */
#include "imap/imapclient/idle.h"

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap/testing/client_testutil.h"

namespace imapclient {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Time moves only when the test says so; waiters look again every
// millisecond.
class ManualClock : public IdleClock {
 public:
  util::Clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Ignores the deadline and wakes every millisecond. Advance does not notify the condition
  // variable, so only this polling lets the handle's loop see the new time and compare it with its
  // deadline.
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, util::Clock::time_point) override {
    cv.wait_for(lock, 1ms);
  }
  void Advance(util::Clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  std::mutex mu_;
  // A default time_point; the test measures minutes relative to the value read at start.
  util::Clock::time_point now_{};
};

// The tagged NO completes T1 and cancels its continuation request, so Idle returns that reply as
// an imap::Error. T2 then shows that the write lock was released.
TEST(IdleTest, RefusedIdleReturnsTheErrorAndFreesTheConnection) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 IDLE] ready
    C: T1 IDLE
    S: T1 NO [CANNOT] no idling here
    C: T2 NOOP
    S: T2 OK
  )"));
  auto c = Dial(s);
  auto idle = c->Idle(util::Ctx());
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().Message(), "imap: NO [CANNOT] no idling here");
  ASSERT_NE(idle.error().As<imap::Error>(), nullptr);
  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// The cancelled ctx ends only this Wait. DONE is still owed, and the script checks that Close
// sends it and that T1's OK becomes the final outcome.
TEST(IdleTest, CancelledWaitLeavesIdleRunningUntilClose) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 IDLE] ready
    C: T1 IDLE
    S: + idling
    C: DONE
    S: T1 OK IDLE terminated
  )"));
  auto c = Dial(s);
  auto idle = c->Idle(util::Ctx());
  ASSERT_TRUE(idle) << idle.error().Message();
  {
    CancelLater cancel(50ms);
    auto st = (*idle)->Wait(cancel.ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Has(util::Tag::Canceled)) << st.error().Message();
  }
  EXPECT_EQ(Msg((*idle)->Close()), "ok");
  EXPECT_EQ(Msg((*idle)->Wait(util::Ctx())), "ok");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

// With the ctx done before the "+", OnDone closes the connection with the ctx error, which cancels
// the continuation request. The client therefore reports Canceled and ends in Logout.
TEST(IdleTest, CancelledBeforeThePlusEndsTheConnection) {
  // Without the "+" no DONE may be sent: the command cannot be ended.
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 IDLE] ready
    C: T1 IDLE
    !sleep 2000
  )"));
  auto c = Dial(s);
  CancelLater cancel(50ms);
  auto idle = c->Idle(cancel.ctx);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().Has(util::Tag::Canceled)) << idle.error().Message();
  EXPECT_EQ(c->State(), imap::ConnState::Logout);
  (void)c->Close();
  s.Finish();
}

// A connection whose Close lingers after the socket is shut, so that the
// reader sees the end of the stream before the closer fails the commands:
// the order a loaded machine produces now and then.
class DawdlingConn : public net::Conn {
 public:
  explicit DawdlingConn(std::shared_ptr<net::Conn> inner) : inner_(std::move(inner)) {}
  util::Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  util::Status Write(std::string_view data) override { return inner_->Write(data); }
  util::Status Close() override {
    auto st = inner_->Close();
    // Sleeping after the inner close widens the window in which the reader's end-of-stream failure
    // can reach the IDLE command before the closer does.
    std::this_thread::sleep_for(500ms);
    return st;
  }
  void SetReadDeadline(net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  std::shared_ptr<net::Conn> inner_;
};

// The test checks that the Canceled tag survives whichever path fails the command first.
TEST(IdleTest, CancellationIsReportedEvenWhenTheReaderSeesTheCloseFirst) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 IDLE] ready
    C: T1 IDLE
    !sleep 2000
  )"));
  auto conn = net::Dialer{}.Dial(util::Ctx::Background(), s.Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto c = New(util::Ctx::Background(), std::make_shared<DawdlingConn>(*conn));
  CancelLater cancel(50ms);
  auto idle = c->Idle(cancel.ctx);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().Has(util::Tag::Canceled)) << idle.error().Message();
  (void)c->Close();
  s.Finish();
}

// The reply time-out holds until the "+", because longRunning stays false until onContinuation
// runs. The 100ms expiry ends the connection.
TEST(IdleTest, ServerSilentBeforeItsPlusTimesOut) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 IDLE] ready
    C: T1 IDLE
    !sleep 2000
  )"));
  Options o;
  o.Timeouts.Reply = 100ms;
  auto c = Dial(s, o);
  auto idle = c->Idle(util::Ctx());
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().Has(util::Tag::Timeout)) << idle.error().Message();
  EXPECT_EQ(c->State(), imap::ConnState::Logout);
  (void)c->Close();
  s.Finish();
}

// After the "+", longRunning is true, so the 300ms sleep runs six times past the 50ms reply
// time-out without ending IDLE.
TEST(IdleTest, AcceptedIdleOutlastsTheReplyTimeOut) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 IDLE] ready
    C: T1 IDLE
    S: + idling
    C: DONE
    S: T1 OK
  )"));
  Options o;
  o.Timeouts.Reply = 50ms;
  auto c = Dial(s, o);
  auto idle = c->Idle(util::Ctx());
  ASSERT_TRUE(idle) << idle.error().Message();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Msg((*idle)->Close()), "ok");
  EXPECT_EQ(Msg((*idle)->Wait(util::Ctx())), "ok");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(IdleTest, PushesArriveAndOtherCommandsWaitForClose) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 IDLE] ready
    C: T1 IDLE
    S: + idling
    S: * 3 EXISTS
    C: DONE
    S: T1 OK IDLE terminated
    C: T2 NOOP
    S: T2 OK
  )"));
  // Set by the mailbox handler when it sees "* 3 EXISTS", which proves that pushes during IDLE
  // reach UnilateralDataHandler.
  std::promise<uint32_t> exists;
  Options o;
  o.UnilateralDataHandler.Mailbox = [&](const UnilateralDataMailbox& m) {
    if (m.NumMessages) exists.set_value(*m.NumMessages);
  };
  auto c = Dial(s, o);
  auto idle = c->Idle(util::Ctx());
  ASSERT_TRUE(idle) << idle.error().Message();
  auto pushed = exists.get_future();
  ASSERT_EQ(pushed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pushed.get(), 3u);

  std::atomic<bool> noopDone{false};
  // The NOOP has to wait for the write lock, which the IDLE round holds from "IDLE" until DONE.
  std::thread noop([&] {
    EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
    noopDone = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(noopDone);  // still waiting for the write lock

  EXPECT_EQ(Msg((*idle)->Close()), "ok");
  noop.join();
  EXPECT_TRUE(noopDone);
  // stopped_ is already true, so the second Close fails without touching the connection.
  EXPECT_EQ(Msg((*idle)->Close()), "imapclient: IDLE already closed");
  EXPECT_EQ(Msg((*idle)->Wait(util::Ctx())), "ok");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

TEST(IdleTest, RestartsEvery28Minutes) {
  auto clock = std::make_shared<ManualClock>();
  const auto start = clock->Now();
  std::mutex mu;
  std::vector<std::pair<std::string, int>> lines;  // line, minute it arrived
  auto seen = [&](const std::string& want) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.first == want) return true;
    }
    return false;
  };
  // The scripted peer logs each client line with the manual clock's minute. It answers IDLE with
  // "+", DONE with OK under the last IDLE tag, and anything else with OK under its own tag.
  Server s([&](testpeer::Session& ss) {
    ss.WriteLine("* OK [CAPABILITY IMAP4rev1 IDLE] ready");
    std::string idling;
    while (auto line = ss.ReadLine()) {
      {
        std::lock_guard lock(mu);
        lines.emplace_back(*line, int((clock->Now() - start) / 1min));
      }
      std::string tag = line->substr(0, line->find(' '));
      if (line->ends_with(" IDLE")) {
        idling = tag;
        ss.WriteLine("+ idling");
      } else if (*line == "DONE") {
        ss.WriteLine(idling + " OK IDLE terminated");
      } else {
        ss.WriteLine(tag + " OK");
      }
    }
  });
  Options o;
  o.IdleClock = clock;
  auto c = Dial(s, o);
  auto idle = c->Idle(util::Ctx());
  ASSERT_TRUE(idle) << idle.error().Message();

  // Minute by minute, giving the handle every chance to restart too early.
  auto advanceTo = [&](int minute, const std::string& expect) {
    // Advances one minute per step and sleeps 2ms so the handle's 1ms poll sees every minute. A
    // restart before minute 28 would appear in lines at an earlier minute.
    for (int m = int((clock->Now() - start) / 1min); m < minute; ++m) {
      clock->Advance(1min);
      std::this_thread::sleep_for(2ms);
    }
    if (expect.empty()) return;
    // Waits up to about five seconds of real time for the expected line.
    for (int i = 0; i < 5000 && !seen(expect); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(seen(expect)) << expect;
  };
  // The first deadline is 0+28. At 28 the timer fires, DONE is sent and T2 IDLE begins, and the
  // new deadline becomes 28+28=56, which gives T3 at 56.
  advanceTo(28, "T2 IDLE");
  advanceTo(56, "T3 IDLE");
  // No restart is due by 60, so Close sends the only DONE at that minute, and T4 NOOP follows it.
  advanceTo(60, "");
  EXPECT_EQ(Msg((*idle)->Close()), "ok");
  EXPECT_EQ(Msg((*idle)->Wait(util::Ctx())), "ok");
  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
  (void)c->Close();
  s.Finish();
  EXPECT_THAT(lines, ElementsAre(Pair("T1 IDLE", 0), Pair("DONE", 28), Pair("T2 IDLE", 28), Pair("DONE", 56),
                                 Pair("T3 IDLE", 56), Pair("DONE", 60), Pair("T4 NOOP", 60)));
}

// The BYE and close deliver the active round's outcome, and the handle's thread then breaks out of
// its loop. Because that round is not yet closed, its Close returns the outcome, which becomes
// err_; Wait and Close therefore both report it.
TEST(IdleTest, ConnectionEndingEndsIdle) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 IDLE] ready
    C: T1 IDLE
    S: + idling
    S: * BYE shutting down
    !close
  )"));
  auto c = Dial(s);
  auto idle = c->Idle(util::Ctx());
  ASSERT_TRUE(idle) << idle.error().Message();
  // The handle ends by itself; Wait gives the connection's error.
  auto waited = (*idle)->Wait(util::Ctx());
  ASSERT_FALSE(waited);
  const std::string want =
      "imapclient: outcome unknown: the command was sent, no reply came: imapclient: the server closed the "
      "connection: imap: BYE shutting down";
  EXPECT_EQ(waited.error().Message(), want);
  EXPECT_EQ(Msg((*idle)->Close()), want);
  // The write lock is free again: a new command fails at once, it does not hang.
  EXPECT_FALSE(c->Noop()->Wait(util::Ctx()));
  s.Finish();
}

// Leaving the scope runs the destructor, whose Close sends DONE, so T2 NOOP can be written.
TEST(IdleTest, DroppingTheHandleEndsIdle) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 IDLE] ready
    C: T1 IDLE
    S: + idling
    C: DONE
    S: T1 OK
    C: T2 NOOP
    S: T2 OK
  )"));
  auto c = Dial(s);
  {
    auto idle = c->Idle(util::Ctx());
    ASSERT_TRUE(idle) << idle.error().Message();
  }
  EXPECT_EQ(Msg(c->Noop()->Wait(util::Ctx())), "ok");
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

}  // namespace
}  // namespace imapclient
