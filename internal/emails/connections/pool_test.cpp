/*
 * Tests the IMAP and SMTP pools against an in-memory IMAP server. Each test builds a pool whose
 * dialler counts its calls, records the settings it was given and can be told to fail. It then
 * checks out through the With operations and asserts on dial counts, the server's call log and the
 * captured log lines. Holder keeps a checkout open on its own thread until released, which lets a
 * test watch queues empty and checkouts wait. Fixture counters such as dials are shared with the
 * dialler, so a test that reuses them resets them itself.
 */
#include "internal/emails/connections/pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/emails/imapinterface/fake/fakeclient.h"
#include "internal/emails/imapinterface/fake/fakestore.h"
#include "internal/emails/imapinterface/fake/threadsets.h"
#include "internal/emails/imapinterface/testing/memserver.h"
#include "internal/emails/smtpinterface/fakeclient.h"
#include "internal/emails/testing_test.h"
#include "core/panic.h"

namespace emails {
namespace {

using namespace std::chrono_literals;
using imapinterface::IMAPClient;
using imapinterface::testing::MemServer;

class PoolTest : public ::testing::Test {
 protected:
  // Trace level lets the log counts below see the pool's lines whatever level they use; TearDown
  // sets the global level back to debug for later tests.
  void SetUp() override {
    util::SetGlobalLevel(util::Level::Trace);
    // Each test gets a fresh server with exactly two mailboxes, so selecting any other name, such
    // as "Nope" below, fails.
    server = MemServer::New();
    server->AddMailbox("INBOX");
    server->AddMailbox("Archive");
  }
  void TearDown() override { util::SetGlobalLevel(util::Level::Debug); }

  // Counts every call, failed ones too, and takes confMu for lastConf because dials can run on
  // several threads at once, as with DialEarly or holders. Each success is a new client of the
  // same server, so the server's call counts add up over all clients.
  IMAPDialFunc Dialer() {
    return [this](const util::Ctx&, const types::ConnectionSettings& conf)
               -> util::Result<std::shared_ptr<IMAPClient>> {
      dials++;
      {
        std::lock_guard lock(confMu);
        lastConf = conf;
      }
      if (failDial) return util::Fail(util::Error("failed imap dial: refused"));
      return std::shared_ptr<IMAPClient>(server->NewClient());
    };
  }

  // With the defaults, Connections() holds regular wrappers at 0 and 1, priority ones at 2 and 3
  // and the background one at 4. An empty PoolSwitches ignores the environment: neither offline
  // nor fake.
  std::unique_ptr<IMAPConnectionPool> Pool(size_t r = 2, size_t p = 2, size_t b = 1, PoolSwitches sw = {}) {
    types::ConnectionSettings conf;
    conf.Host = "imap.example.com";
    conf.Username = "me";
    return NewIMAPConnectionPool(r, p, b, conf, Dialer(), sw);
  }

  // A context that gives up, so that a lost connection fails the test
  // instead of hanging it.
  util::Ctx Bounded(std::chrono::milliseconds d = 5s) {
    // Each cancel function is stored for the fixture's lifetime rather than dropped with this
    // frame.
    auto [c, cancel] = log.Ctx().WithTimeout(d);
    cancels.push_back(cancel);
    return c;
  }

  std::shared_ptr<MemServer> server;
  // Atomic because dialler threads and holder threads update them while the test thread reads
  // them.
  std::atomic<int> dials{0};
  std::atomic<bool> failDial{false};
  std::mutex confMu;
  types::ConnectionSettings lastConf;
  testing::LogCapture log;
  // Has no deadline, so a checkout made with it waits as long as it must; tests use it only where
  // a wrapper is free or a release is coming.
  util::Ctx ctx = log.Ctx();
  std::vector<util::CancelFunc> cancels;
};

// Holds a checkout of one group until released.
class Holder {
 public:
  // The callback signals acquisition, then blocks until Release, keeping the wrapper checked out
  // in between. The destructor releases and joins, so a test that ends with holders still open
  // returns every wrapper before the pool is destroyed.
  template <typename Fn>
  explicit Holder(Fn checkout) : acquiredF_(acquired_.get_future().share()), releaseF_(release_.get_future()) {
    th_ = std::thread([this, checkout] {
      (void)checkout([this](IMAPClient&) -> util::Status {
        acquired_.set_value();
        releaseF_.wait();
        return {};
      });
    });
  }
  bool WaitAcquired(std::chrono::milliseconds d = 5s) {
    return acquiredF_.wait_for(d) == std::future_status::ready;
  }
  // Safe to call twice: the promise is set once, and the join waits for the checkout to return its
  // wrapper.
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
    if (th_.joinable()) th_.join();
  }
  ~Holder() { Release(); }

 private:
  // Declared before the futures so that the initializer list takes futures from promises already
  // built. Reordering these members would break the constructor.
  std::promise<void> acquired_, release_;
  std::shared_future<void> acquiredF_;
  std::future<void> releaseF_;
  bool released_ = false;
  std::thread th_;
};

TEST_F(PoolTest, OfflineFailsEveryCheckoutWithoutDialling) {
  auto pool = Pool(2, 2, 1, PoolSwitches{.Offline = true});
  bool ran = false;
  auto cb = [&](IMAPClient&) -> util::Status {
    ran = true;
    return {};
  };
  // All six calls run before any assertion, in list order.
  std::vector<util::Status> results = {
      pool->WithConnection(ctx, cb),
      pool->WithPriorityConnection(ctx, cb),
      pool->WithBackgroundConnection(ctx, cb),
      pool->WithFolderConnection(ctx, "INBOX", cb),
      pool->WithFolderPriorityConnection(ctx, "INBOX", cb),
      pool->WithFolderBackgroundConnection(ctx, "INBOX", cb),
  };
  for (const auto& st : results) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "connection unavailable");
    EXPECT_TRUE(st.error().Is(ErrConnectionUnavailable()));
  }

  // This dialler adds to the same dials counter, so the final check covers both pools. The flag
  // ran is also shared, so EXPECT_FALSE(ran) covers every IMAP and SMTP callback.
  auto smtp = NewSMTPConnectionPool(
      2, 0, 0, {},
      [&](const util::Ctx&, const types::ConnectionSettings&) -> util::Result<std::shared_ptr<smtpinterface::SMTPClient>> {
        dials++;
        return std::shared_ptr<smtpinterface::SMTPClient>(smtpinterface::NewFakeSMTPClient());
      },
      PoolSwitches{.Offline = true});
  auto st = smtp->WithConnection(ctx, [&](smtpinterface::SMTPClient&) -> util::Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "connection unavailable");
  EXPECT_FALSE(ran);
  EXPECT_EQ(dials, 0);
}

TEST_F(PoolTest, DialsOnFirstUseAndKeepsTheClient) {
  auto pool = Pool(1, 0, 0);
  EXPECT_EQ(dials, 0);  // nothing dialled when the pool is made
  IMAPClient* first = nullptr;
  // Three checkouts of the single wrapper must all see one client object.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(pool->WithConnection(ctx, [&](IMAPClient& c) -> util::Status {
      if (!first) first = &c;
      EXPECT_EQ(&c, first);
      return {};
    }));
  }
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(lastConf.Host, "imap.example.com");
  EXPECT_EQ(server->Count("Noop"), 2u);  // checked at every checkout but the first

  // A failed dial leaves the wrapper empty; the next checkout dials again.
  auto pool2 = Pool(1, 0, 0);
  failDial = true;
  // A bounded context, so a wrapper that failed to come back fails the test instead of hanging it.
  auto st = pool2->WithConnection(Bounded(), [](IMAPClient&) -> util::Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed imap dial: refused");
  failDial = false;
  EXPECT_TRUE(pool2->WithConnection(Bounded(), [](IMAPClient&) -> util::Status { return {}; }));
}

// The two logins of a start run side by side, one in each of the regular
// and priority queues, and the first checkouts use them without dialling.
TEST_F(PoolTest, DialEarlyLogsInARegularAndAPriorityConnectionSideBySide) {
  // Each dial counts itself in and waits up to 5 s for a second dial to be in too. Dials run one
  // after another would make the first wait the whole 5 s.
  std::mutex mu;
  std::condition_variable cv;
  int inDial = 0;
  bool together = false;
  IMAPDialFunc dial = Dialer();
  types::ConnectionSettings conf;
  auto pool = NewIMAPConnectionPool(
      2, 2, 1, conf,
      [&](const util::Ctx& c, const types::ConnectionSettings& s) {
        {
          std::unique_lock lock(mu);
          ++inDial;
          cv.notify_all();
          if (cv.wait_for(lock, 5s, [&] { return inDial >= 2; })) together = true;
        }
        return dial(c, s);
      },
      {});
  pool->DialEarly(Bounded());
  EXPECT_TRUE(together);
  ASSERT_EQ(dials, 2);
  const auto& w = pool->Connections();
  // Exactly one wrapper per queue is dialled. With both idle wrappers empty, checkout takes the
  // front one of its queue.
  EXPECT_EQ(w[0]->Connected() + w[1]->Connected(), 1);
  EXPECT_EQ(w[2]->Connected() + w[3]->Connected(), 1);
  EXPECT_FALSE(w[4]->Connected());

  auto none = [](IMAPClient&) -> util::Status { return {}; };
  // A priority checkout may take either queue at random. Whichever it takes, it prefers that
  // queue's connected wrapper, so none of these six checkouts dials.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(pool->WithConnection(Bounded(), none));
    ASSERT_TRUE(pool->WithPriorityConnection(Bounded(), none));
  }
  EXPECT_EQ(dials, 2);
  // Dialled already: a second early dial only checks them.
  pool->DialEarly(Bounded());
  EXPECT_EQ(dials, 2);
}

TEST_F(PoolTest, DialEarlyNeitherWaitsNorLeavesAFailureBehind) {
  auto none = [](IMAPClient&) -> util::Status { return {}; };
  {
    // The regular connection is in use: only the priority one is dialled,
    // and nothing waits for the holder.
    auto pool = Pool(1, 1, 0);
    // The one regular wrapper is held, so DialEarly skips the regular queue. The holder's dial
    // plus the priority dial make 2, and Connections()[1] is the priority wrapper.
    Holder busy([&](auto cb) { return pool->WithConnection(Bounded(), cb); });
    ASSERT_TRUE(busy.WaitAcquired());
    pool->DialEarly(Bounded());
    EXPECT_EQ(dials, 2);
    EXPECT_TRUE(pool->Connections()[1]->Connected());
  }
  {
    dials = 0;
    failDial = true;
    // Both early dials fail, leaving every wrapper empty. The next regular checkout dials once
    // more: 2 + 1 = 3.
    auto pool = Pool(2, 2, 1);
    pool->DialEarly(Bounded());
    EXPECT_EQ(dials, 2);
    for (const auto& w : pool->Connections()) EXPECT_FALSE(w->Connected());
    EXPECT_EQ(log.Count({R"("level":"error")"}), 0);
    EXPECT_EQ(log.Count({"Early dial failed", R"("level":"debug")"}), 2);
    failDial = false;
    EXPECT_TRUE(pool->WithConnection(Bounded(), none));
    EXPECT_EQ(dials, 3);
  }
  {
    dials = 0;
    // Offline checkouts of the own queue return at once, so DialEarly calls no dialler.
    auto pool = Pool(2, 2, 1, {.Offline = true});
    pool->DialEarly(Bounded());
    EXPECT_EQ(dials, 0);
  }
}

TEST_F(PoolTest, ConnectionGoesBackWhenTheCallbackFailsOrPanics) {
  auto pool = Pool(1, 1, 1);
  auto fail = [](IMAPClient&) -> util::Status { return util::Fail(util::Error("callback failed")); };
  // RaisePanic throws util::Panic through the pool. The checkout's return guard runs during
  // unwinding, so the wrapper still goes back.
  auto panic = [](IMAPClient&) -> util::Status { util::RaisePanic("broken invariant"); };
  for (int i = 0; i < 3; i++) {
    auto st = pool->WithConnection(Bounded(), fail);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "callback failed");
    EXPECT_THROW((void)pool->WithConnection(Bounded(), panic), util::Panic);
    EXPECT_THROW((void)pool->WithFolderPriorityConnection(Bounded(), "INBOX", panic), util::Panic);
    EXPECT_FALSE(pool->WithFolderBackgroundConnection(Bounded(), "INBOX", fail));
  }
  // Every wrapper is idle again: three holders at once get one each.
  // (The regular one first: a priority checkout may take a regular wrapper.)
  Holder r([&](auto cb) { return pool->WithConnection(Bounded(), cb); });
  EXPECT_TRUE(r.WaitAcquired());
  Holder p([&](auto cb) { return pool->WithPriorityConnection(Bounded(), cb); });
  EXPECT_TRUE(p.WaitAcquired());
  Holder b([&](auto cb) { return pool->WithBackgroundConnection(Bounded(), cb); });
  // Only the background holder proves that the background wrapper came back.
  EXPECT_TRUE(b.WaitAcquired());
}

TEST_F(PoolTest, PriorityCheckoutTakesFromEitherQueue) {
  auto pool = Pool(2, 2, 1);
  // r1 and r2 take both regular wrappers. p1 and p2 then come from the priority queue, r3 has
  // nothing to take, and p3 must wait.
  Holder r1([&](auto cb) { return pool->WithConnection(ctx, cb); });
  Holder r2([&](auto cb) { return pool->WithConnection(ctx, cb); });
  ASSERT_TRUE(r1.WaitAcquired());
  ASSERT_TRUE(r2.WaitAcquired());

  // Both regular connections held: a priority checkout still proceeds.
  Holder p1([&](auto cb) { return pool->WithPriorityConnection(ctx, cb); });
  ASSERT_TRUE(p1.WaitAcquired());
  // A regular one waits.
  Holder r3([&](auto cb) { return pool->WithConnection(ctx, cb); });
  EXPECT_FALSE(r3.WaitAcquired(100ms));
  Holder p2([&](auto cb) { return pool->WithPriorityConnection(ctx, cb); });
  ASSERT_TRUE(p2.WaitAcquired());

  // All four held: the next priority checkout waits for the first to come
  // back; r3 waits on the same regular queue.
  std::atomic<bool> p3done{false};
  // On a plain thread so the test can see that it has not finished. An ASSERT failing inside it
  // returns only from this lambda.
  std::thread p3([&] {
    ASSERT_TRUE(pool->WithPriorityConnection(ctx, [&](IMAPClient&) -> util::Status { return {}; }));
    p3done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(p3done);
  r1.Release();  // wakes r3 or p3; whichever it is, the other follows after r3's release
  // If p3 got r1's wrapper, r3 has not acquired yet. Its release is already set, so when p3
  // returns the wrapper r3's callback ends at once and the join finishes.
  r3.Release();
  p3.join();
  EXPECT_TRUE(p3done);
  p1.Release();
  p2.Release();
  r2.Release();

  // A connection that a priority checkout took from the regular queue goes
  // back to the regular queue.
  EXPECT_EQ(log.Count({"Acquired connection from pool", R"("pool":"regular")"}),
            log.Count({"Returned connection to pool", R"("pool":"regular")"}));
  EXPECT_EQ(log.Count({"Acquired connection from pool", R"("pool":"priority")"}),
            log.Count({"Returned connection to pool", R"("pool":"priority")"}));
  EXPECT_EQ(log.Count({"Acquired connection from pool", R"("pool":"background")"}), 0);
}

TEST_F(PoolTest, PriorityCheckoutUsesBothQueuesWhenBothAreIdle) {
  auto pool = Pool(2, 2, 1);
  // Both queues stay idle between these sequential checkouts, so each one is a coin toss between
  // them.
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(pool->WithPriorityConnection(ctx, [](IMAPClient&) -> util::Status { return {}; }));
  }
  // An unbiased choice: both queues serve a fair share.
  int regular = log.Count({"Acquired connection from pool", R"("pool":"regular")"});
  int priority = log.Count({"Acquired connection from pool", R"("pool":"priority")"});
  EXPECT_EQ(regular + priority, 200);
  // Loose bounds: a fair choice gives about 100 of 200 each. The pool's generator is seeded anew
  // each run, so the split varies.
  EXPECT_GT(regular, 40);
  EXPECT_GT(priority, 40);
}

TEST_F(PoolTest, BackgroundCheckoutWaitsWhileRegularConnectionsAreIdle) {
  auto pool = Pool(2, 2, 1);
  // The pool has one background wrapper. b2 must wait even though regular and priority wrappers
  // are idle, since a background checkout never borrows.
  Holder b1([&](auto cb) { return pool->WithBackgroundConnection(ctx, cb); });
  ASSERT_TRUE(b1.WaitAcquired());
  Holder b2([&](auto cb) { return pool->WithBackgroundConnection(ctx, cb); });
  EXPECT_FALSE(b2.WaitAcquired(150ms));
  // Regular and priority work goes on meanwhile.
  EXPECT_TRUE(pool->WithConnection(Bounded(), [](IMAPClient&) -> util::Status { return {}; }));
  EXPECT_TRUE(pool->WithPriorityConnection(Bounded(), [](IMAPClient&) -> util::Status { return {}; }));
  b1.Release();
  EXPECT_TRUE(b2.WaitAcquired());
}

TEST_F(PoolTest, CheckoutGivesUpWhenTheContextIsDone) {
  auto pool = Pool(1, 0, 0);
  Holder r([&](auto cb) { return pool->WithConnection(ctx, cb); });
  ASSERT_TRUE(r.WaitAcquired());
  // The only wrapper is held. The checkout waits 50 ms and then returns the context's error,
  // tagged as a timeout.
  auto st = pool->WithConnection(Bounded(50ms), [](IMAPClient&) -> util::Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Has(util::Tag::Timeout));
}

TEST_F(PoolTest, FolderSelectionAroundTheCallback) {
  auto pool = Pool(1, 0, 0);
  // A failing callback still gets UNSELECT before the connection goes back.
  std::string selected;
  auto st = pool->WithFolderConnection(ctx, "INBOX", [&](IMAPClient& c) -> util::Status {
    // Valid because the dialler hands out the memory server's clients.
    selected = static_cast<imapinterface::testing::MemClient&>(c).Selected();
    return util::Fail(util::Error("callback failed"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "callback failed");
  EXPECT_EQ(selected, "INBOX");
  std::vector<std::string> ops;
  for (const auto& c : server->Calls()) ops.push_back(c.op);
  // No Noop before Select: the first checkout uses a freshly dialled client, which is not checked.
  EXPECT_THAT(ops, ::testing::ElementsAre("Select", "Unselect"));
  EXPECT_EQ(log.Count({"Selected folder", R"("folder":"INBOX")"}), 1);
  EXPECT_EQ(log.Count({"Unselected folder", R"("folder":"INBOX")"}), 1);

  // A failed SELECT is returned unchanged: no callback, no UNSELECT.
  server->ClearCalls();
  bool ran = false;
  st = pool->WithFolderConnection(ctx, "Nope", [&](IMAPClient&) -> util::Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(ran);
  // The error comes from the server's refusal of the unknown name, not from the pool.
  EXPECT_NE(st.error().As<imap::Error>(), nullptr) << st.error().Message();
  EXPECT_EQ(server->Count("Unselect"), 0u);
  EXPECT_EQ(dials, 1);  // the connection is still good
}

TEST_F(PoolTest, FolderIsLeftWithoutUnselectWhereTheServerLacksIt) {
  struct Case {
    imap::CapSet caps;
    std::vector<std::string> ops;  // after each callback
  };
  const std::vector<Case> cases = {
      {{"IMAP4rev1", "UNSELECT"}, {"Select", "Unselect"}},
      {{"IMAP4rev2"}, {"Select", "Unselect"}},
      // EXAMINE of a name no mailbox has: never CLOSE, which would expunge.
      {{"IMAP4rev1", "MOVE", "UIDPLUS"}, {"Select", "Examine"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(i);
    // SetUp runs again so that each case has a fresh server with its own capabilities and message.
    SetUp();
    dials = 0;
    server->SetCaps(tc.caps);
    // A message flagged \Deleted. It must survive both rounds, showing that leaving the folder
    // never expunged.
    imap::UID deleted = server->AddMessage("INBOX", "Subject: x\r\n\r\nx\r\n", {"\\Deleted"});
    auto pool = Pool(1, 0, 0);
    for (int round = 0; round < 2; ++round) {
      server->ClearCalls();
      ASSERT_TRUE(pool->WithFolderConnection(ctx, "INBOX", [](IMAPClient&) -> util::Status { return {}; }));
      std::vector<std::string> ops;
      // Noops are dropped because the second round's checkout checks the kept client.
      for (const auto& c : server->Calls()) {
        if (c.op != "Noop") ops.push_back(c.op);
      }
      EXPECT_EQ(ops, tc.ops);
      if (ops.back() == "Examine") {
        EXPECT_EQ(server->Calls("Examine")[0].args, imapinterface::kNoSuchMailbox);
      }
    }
    EXPECT_EQ(dials, 1);  // the connection came back usable
    EXPECT_EQ(server->UIDs("INBOX"), (std::vector<imap::UID>{deleted}));
  }
}

TEST_F(PoolTest, ClientLeftSelectedIsDialledAgain) {
  auto pool = Pool(1, 0, 0);
  // The callback selects a mailbox itself and never leaves it, so the client goes back in the
  // selected state.
  ASSERT_TRUE(pool->WithConnection(ctx, [](IMAPClient& c) -> util::Status {
    auto r = c.Select(util::Ctx(), "INBOX", std::nullopt)->Wait();
    return r ? util::Status{} : util::Fail(r.error());
  }));
  EXPECT_EQ(dials, 1);
  ASSERT_TRUE(pool->WithConnection(ctx, [](IMAPClient& c) -> util::Status {
    EXPECT_EQ(c.State(), imap::ConnState::Authenticated);
    return {};
  }));
  // The check at the next checkout finds the client selected and dials a new one instead of using
  // it.
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(log.Count({"Connection is in wrong state", R"("state":"selected")"}), 1);
}

TEST_F(PoolTest, FailedNoopDialsAgain) {
  auto pool = Pool(1, 0, 0);
  ASSERT_TRUE(pool->WithConnection(ctx, [](IMAPClient&) -> util::Status { return {}; }));
  // Only the next NOOP fails. It hits the second checkout's check, which closes the client (one
  // Close) and dials again.
  server->Inject({.op = "Noop", .err = util::Error("connection reset").Tagged(util::Tag::Network), .times = 1});
  ASSERT_TRUE(pool->WithConnection(ctx, [](IMAPClient&) -> util::Status { return {}; }));
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(log.Count({"NOOP failed, re-creating client", "connection reset"}), 1);
  EXPECT_EQ(server->Count("Close"), 1u);
}

// A command that went unanswered (its reply lost, or the call cancelled
// while it waited) leaves the client in doubt: it is closed, never checked
// with a NOOP that could wait behind the missing reply, and the next
// checkout dials afresh. Any other failure keeps the client.
TEST_F(PoolTest, ClientWithAnUnansweredCommandIsDialledAgain) {
  const auto unanswered = util::Error("imapclient: outcome unknown: no reply came").Tagged(util::Tag::OutcomeUnknown);
  struct Case {
    std::string name;
    bool folder;
    util::Error err;
    int dials;  // in all, after the failed checkout and the next
  };
  // The last field is the total over the failing checkout and the next one. Only an
  // outcome-unknown error, bare or wrapped, drops the client; the refusal keeps it.
  const std::vector<Case> cases{
      {"unanswered", false, unanswered, 2},
      {"unanswered, folder selected", true, unanswered, 2},
      {"unanswered, wrapped", false, util::Error::Wrap(unanswered, "APPEND command failed"), 2},
      {"refused", false, util::Error("imap: NO [CANNOT] refused"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dials = 0;
    server->ClearCalls();
    auto pool = Pool(1, 0, 0);
    auto fail = [&](IMAPClient&) -> util::Status { return util::Fail(c.err); };
    auto st = c.folder ? pool->WithFolderConnection(Bounded(), "INBOX", fail) : pool->WithConnection(Bounded(), fail);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.err);
    ASSERT_TRUE(pool->WithConnection(Bounded(), [](IMAPClient&) -> util::Status { return {}; }));
    EXPECT_EQ(dials, c.dials);
    // A kept client is checked with one NOOP at the next checkout. A dropped one is closed, and
    // the replacement is new and goes unchecked.
    EXPECT_EQ(server->Count("Noop"), c.dials == 1 ? 1u : 0u);
    EXPECT_EQ(server->Count("Close"), c.dials == 1 ? 0u : 1u);
  }
}

TEST_F(PoolTest, FakeModeHandsOutTheSameFakeClient) {
  // These set global fake settings, which then apply to every later fake client in this process.
  imapinterface::SetFakeLatency(std::chrono::milliseconds(0));
  imapinterface::SetFakeStore(
      imapinterface::fakeIMAPStore::Build(imapinterface::DefaultThreadSet(), 7, std::chrono::system_clock::now()));
  auto pool = Pool(1, 0, 0, PoolSwitches{.Fake = true});
  IMAPClient* first = nullptr;
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(pool->WithConnection(ctx, [&](IMAPClient& c) -> util::Status {
      EXPECT_NE(dynamic_cast<imapinterface::FakeIMAPClient*>(&c), nullptr);
      if (!first) first = &c;
      EXPECT_EQ(&c, first);
      return {};
    }));
  }
  // Fake mode never calls the dialler, and the notice is logged once for three checkouts.
  EXPECT_EQ(dials, 0);
  EXPECT_EQ(log.Count({"Using fake IMAP client for debugging"}), 1);

  // A null dialler is enough, since fake mode here never dials.
  auto smtp = NewSMTPConnectionPool(2, 0, 0, {}, nullptr, PoolSwitches{.Fake = true});
  ASSERT_TRUE(smtp->WithConnection(ctx, [](smtpinterface::SMTPClient& c) -> util::Status {
    EXPECT_NE(dynamic_cast<smtpinterface::FakeSMTPClient*>(&c), nullptr);
    return {};
  }));
  EXPECT_EQ(log.Count({"Using fake SMTP client for debugging"}), 1);
}

// An SMTP client that counts its uses and can be told to fail.
class CountingSMTP : public smtpinterface::SMTPClient {
 public:
  util::Status Close() override {
    closed++;
    return {};
  }
  util::Status Noop(const util::Ctx&) override { return {}; }
  util::Status SendMail(const util::Ctx&, const std::string&, const std::vector<std::string>&,
                        std::istream&) override {
    return {};
  }
  // The number of Close calls; every other operation succeeds.
  int closed = 0;
};

TEST_F(PoolTest, SMTPClientIsKeptUntilAUseFails) {
  std::vector<std::shared_ptr<CountingSMTP>> made;
  auto smtp = NewSMTPConnectionPool(
      1, 0, 0, {},
      [&](const util::Ctx&, const types::ConnectionSettings&) -> util::Result<std::shared_ptr<smtpinterface::SMTPClient>> {
        made.push_back(std::make_shared<CountingSMTP>());
        return made.back();
      },
      {});
  auto ok = [](smtpinterface::SMTPClient&) -> util::Status { return {}; };
  ASSERT_TRUE(smtp->WithConnection(ctx, ok));
  ASSERT_TRUE(smtp->WithConnection(ctx, ok));
  // Two uses share one client: SMTP clients are neither checked nor dialled again.
  EXPECT_EQ(made.size(), 1u);  // not checked, not dialled again

  auto st = smtp->WithConnection(
      ctx, [](smtpinterface::SMTPClient&) -> util::Status { return util::Fail(util::Error("451 try later")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "451 try later");
  // The failed use closed and dropped the client, so the next checkout makes a second one.
  EXPECT_EQ(made[0]->closed, 1);
  ASSERT_TRUE(smtp->WithConnection(ctx, ok));
  EXPECT_EQ(made.size(), 2u);
}

TEST_F(PoolTest, CloseConnectionsClosesEveryClient) {
  auto pool = Pool(2, 2, 1);
  // Dials only the first regular wrapper and the background one. The other three stay empty.
  ASSERT_TRUE(pool->WithConnection(ctx, [](IMAPClient&) -> util::Status { return {}; }));
  ASSERT_TRUE(pool->WithBackgroundConnection(ctx, [](IMAPClient&) -> util::Status { return {}; }));
  pool->CloseConnections(ctx);
  EXPECT_EQ(server->Count("Close"), 2u);  // wrappers without a client have nothing to close
  EXPECT_EQ(log.Count({"Failed to close connection"}), 0);
  EXPECT_EQ(pool->Connections().size(), 5u);
}

// A retired pool closes its idle clients at once and a client in use only
// when its holder returns it; a later checkout dials anew and is closed on
// return too.
TEST_F(PoolTest, RetireClosesIdleClientsNowAndBusyOnesOnReturn) {
  auto pool = Pool(2, 2, 1);
  auto nothing = [](IMAPClient&) -> util::Status { return {}; };
  // The background wrapper now holds an idle client; busy holds a regular one. That is two dials.
  ASSERT_TRUE(pool->WithBackgroundConnection(ctx, nothing));
  Holder busy([&](auto cb) { return pool->WithConnection(Bounded(), cb); });
  ASSERT_TRUE(busy.WaitAcquired());
  ASSERT_EQ(dials.load(), 2);

  pool->Retire(ctx);
  EXPECT_EQ(server->Count("Close"), 1u) << "only the idle client";
  busy.Release();
  EXPECT_EQ(server->Count("Close"), 2u);

  // Even after retirement a checkout dials anew, and its client is closed on return: three dials,
  // three closes.
  ASSERT_TRUE(pool->WithConnection(ctx, nothing));
  EXPECT_EQ(dials.load(), 3);
  EXPECT_EQ(server->Count("Close"), 3u);
  EXPECT_EQ(log.Count({"Failed to close connection"}), 0);
}

// Many threads check out and return from every group at once; no wrapper is
// ever held twice, and nothing is lost.
TEST_F(PoolTest, ConcurrentCheckouts) {
  // Lowered from trace for this test's 3,200 checkouts.
  util::SetGlobalLevel(util::Level::Info);
  auto pool = Pool(2, 2, 1);
  // Keyed by client. Map nodes never move, so each slot is found under mu and then used lock-free.
  std::map<IMAPClient*, std::atomic<int>> inUse;
  std::mutex mu;
  std::atomic<int> maxTogether{0}, together{0}, runs{0}, overlap{0};
  auto body = [&](IMAPClient& c) -> util::Status {
    std::atomic<int>* slot;
    {
      std::lock_guard lock(mu);
      slot = &inUse[&c];
    }
    // Counts any entry into a client that another callback is still using.
    if (slot->fetch_add(1) != 0) overlap++;
    int t = ++together;
    int m = maxTogether.load();
    // Raises maxTogether to t unless another thread already stored a higher value.
    while (t > m && !maxTogether.compare_exchange_weak(m, t)) {
    }
    std::this_thread::yield();
    --together;
    slot->fetch_sub(1);
    runs++;
    // Every seventh run fails, so return after a failure is exercised. An error of this kind keeps
    // the IMAP client.
    return (runs % 7 == 0) ? util::Fail(util::Error("some failure")) : util::Status{};
  };

  constexpr int kThreads = 16, kRounds = 200;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; i++) {
        auto [c, cancel] = ctx.WithTimeout(20s);
        // Each thread rotates over all four kinds of checkout.
        switch ((t + i) % 4) {
          case 0:
            (void)pool->WithConnection(c, body);
            break;
          case 1:
            (void)pool->WithPriorityConnection(c, body);
            break;
          case 2:
            (void)pool->WithBackgroundConnection(c, body);
            break;
          case 3:
            (void)pool->WithFolderConnection(c, "INBOX", body);
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(runs, kThreads * kRounds);
  EXPECT_EQ(overlap, 0);
  // Five wrappers: at most five callbacks at once and at most one dial each.
  EXPECT_LE(maxTogether, 5);
  EXPECT_LE(dials, 5);
}

}  // namespace
}  // namespace emails
