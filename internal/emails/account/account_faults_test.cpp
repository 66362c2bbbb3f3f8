// Broken connections between the account and the real Dovecot: a proxy of
// our own cuts, resets or stalls the connection after a command went out or
// before its reply came back. After each, every folder holds every message
// exactly once where the user asked (Message-IDs and content hashes of the
// folders before and after).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap/imapclient/append.h"
#include "imap/imapclient/copy.h"
#include "imap/imapclient/expunge.h"
#include "imap/testing/dovecot_login.h"
#include "imap/imapclient/fetch.h"
#include "imap/imapclient/mailbox.h"
#include "imap/imapclient/select.h"
#include "imap/imapclient/status.h"
#include "imap/imapclient/store.h"
#include "internal/caches/sqlite.h"
#include "internal/emails/account/account.h"
#include "internal/emails/testing_test.h"
#include "testing/support/faultproxy.h"

namespace emails {
namespace {

using testsupport::FaultProxy;
using ::testing::HasSubstr;

constexpr const char* kUser = "user4";

struct Instance {
  const char* name;
  const char* port;
  bool trimmed;
};
void PrintTo(const Instance& i, std::ostream* os) { *os << i.name; }

std::string Message(const std::string& id) {
  return "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
         ">\r\n\r\nThe body of " + id + ".\r\n";
}

// Message-ID to content hash, with a count per pair.
using Inventory = std::map<std::pair<std::string, size_t>, int>;

// A fault to inject during one account operation ("move", "copy", ...).
struct FaultCase {
  std::string name, op;
  FaultProxy::Rule rule;
};

// The trimmed server moves by COPY, STORE and (never) EXPUNGE: the command
// a move sends, and the server's words when it completes.
std::string MoveCommand(const Instance& i) { return i.trimmed ? "UID COPY" : "UID MOVE"; }
std::string MoveCompleted(const Instance& i) { return i.trimmed ? "Copy completed" : "Move completed"; }

class AccountFaults : public ::testing::TestWithParam<Instance> {
 protected:
  void SetUp() override {
    env = testpeer::TestEnv::Load("dovecot");
    auto c = caches::OpenCaches(dir.File("caches.db"), util::Logger(), caches::Options{});
    ASSERT_TRUE(c) << c.error().Message();
    cache = *c;
    raw = imapclient::testutil::LoginDovecot(env, kUser, GetParam().port);
    ASSERT_TRUE(raw);
  }
  void TearDown() override {
    if (!raw) return;
    if (raw->State() == imap::ConnState::Selected) (void)raw->Unselect()->Wait(util::Ctx());
    for (const auto& m : created) (void)raw->Delete(m)->Wait(util::Ctx());
    (void)raw->Logout()->Wait(util::Ctx());
    (void)raw->Close();
  }

  std::string Mailbox(const std::string& base) {
    static std::atomic<int> n{0};
    std::string name = fmt::format("f{}-{}-{}", getpid(), ++n, base);
    EXPECT_EQ(imapclient::testutil::Msg(raw->Create(name)->Wait(util::Ctx())), "ok");
    created.push_back(name);
    return name;
  }
  void Put(const std::string& mailbox, const std::string& id, std::vector<imap::Flag> flags = {}) {
    PutRaw(mailbox, Message(id), std::move(flags));
  }
  void PutRaw(const std::string& mailbox, const std::string& m, std::vector<imap::Flag> flags = {},
              imap::DateTime at = {}) {
    imap::AppendOptions o;
    o.Flags = std::move(flags);
    o.Time = at;
    auto cmd = raw->Append(util::Ctx(), mailbox, int64_t(m.size()), o);
    ASSERT_TRUE(cmd->Write(m));
    ASSERT_TRUE(cmd->Close());
    ASSERT_FALSE(cmd->Wait(util::Ctx()).err);
  }

  // The messages of the mailbox; on a server that cannot remove single
  // messages, those left marked \Deleted by a move do not count.
  Inventory Take(const std::string& mailbox, bool skipDeleted, std::map<std::string, imap::UID>* uids = nullptr) {
    Inventory out;
    auto sel = raw->Select(mailbox, imap::SelectOptions{.ReadOnly = true})->Wait(util::Ctx());
    EXPECT_FALSE(sel.err) << sel.err.Message();
    imap::FetchOptions o;
    o.UID = true;
    o.Flags = true;
    o.Envelope = true;
    imap::FetchItemBodySection whole;
    whole.Peek = true;
    o.BodySection.push_back(whole);
    imap::UIDSet all;
    all.AddRange(1, 0);
    auto msgs = raw->Fetch(all, o)->Collect(util::Ctx());
    EXPECT_FALSE(msgs.err) << msgs.err.Message();
    for (const auto& m : msgs.value) {
      bool deleted = std::find(m.Flags.begin(), m.Flags.end(), imap::FlagDeleted) != m.Flags.end();
      const std::string id = m.Envelope ? m.Envelope->MessageID : "";
      if (uids) (*uids)[id] = m.UID;
      if (deleted && skipDeleted) continue;
      const std::string* body = m.FindBodySection(whole);
      out[{id, std::hash<std::string>{}(body ? *body : "")}]++;
    }
    (void)raw->Unselect()->Wait(util::Ctx());
    return out;
  }

  // Marks or unmarks one message \Deleted, as another client would.
  void SetDeleted(const std::string& mailbox, imap::UID uid, bool on) {
    auto sel = raw->Select(mailbox, std::nullopt)->Wait(util::Ctx());
    ASSERT_FALSE(sel.err) << sel.err.Message();
    imap::UIDSet set;
    set.AddNum(uid);
    auto st = raw->Store(set, imap::StoreFlags{on ? imap::StoreFlagsOp::Add : imap::StoreFlagsOp::Del, true,
                                               {std::string(imap::FlagDeleted)}})
                  ->Collect(util::Ctx());
    EXPECT_FALSE(st.err) << st.err.Message();
    (void)raw->Unselect()->Wait(util::Ctx());
  }

  // Copies messages as another client (or a move that stopped half-way)
  // would.
  void CopyRaw(const std::string& from, const std::vector<imap::UID>& list, const std::string& to) {
    auto sel = raw->Select(from, std::nullopt)->Wait(util::Ctx());
    ASSERT_FALSE(sel.err) << sel.err.Message();
    imap::UIDSet set;
    for (imap::UID u : list) set.AddNum(u);
    auto c = raw->Copy(set, to)->Wait(util::Ctx());
    EXPECT_FALSE(c.err) << c.err.Message();
    (void)raw->Unselect()->Wait(util::Ctx());
  }
  // Another client deletes the mailbox and creates it again: a new
  // UIDVALIDITY.
  void Recreate(const std::string& mailbox) {
    EXPECT_EQ(imapclient::testutil::Msg(raw->Delete(mailbox)->Wait(util::Ctx())), "ok");
    EXPECT_EQ(imapclient::testutil::Msg(raw->Create(mailbox)->Wait(util::Ctx())), "ok");
  }
  // Transfer records of these messages with their prints, and no target.
  std::vector<caches::FolderTransfer> Records(const std::string& mailbox, const std::vector<std::string>& ids) {
    std::vector<caches::FolderTransfer> out;
    auto sel = raw->Select(mailbox, imap::SelectOptions{.ReadOnly = true})->Wait(util::Ctx());
    EXPECT_FALSE(sel.err) << sel.err.Message();
    imap::FetchOptions o;
    o.UID = true;
    o.Envelope = true;
    o.InternalDate = true;
    o.RFC822Size = true;
    imap::UIDSet all;
    all.AddRange(1, 0);
    auto msgs = raw->Fetch(all, o)->Collect(util::Ctx());
    EXPECT_FALSE(msgs.err) << msgs.err.Message();
    for (const auto& m : msgs.value) {
      if (!m.Envelope || std::find(ids.begin(), ids.end(), m.Envelope->MessageID) == ids.end()) continue;
      caches::FolderTransfer t;
      t.UID = m.UID;
      t.MessageID = m.Envelope->MessageID;
      t.Size = m.RFC822Size;
      t.InternalDate = m.InternalDate.Time.time_since_epoch().count();
      out.push_back(t);
    }
    (void)raw->Unselect()->Wait(util::Ctx());
    return out;
  }
  // The mailbox's UIDVALIDITY and UIDNEXT, as a move takes them before
  // its command.
  imap::StatusData StatusOf(const std::string& mailbox) {
    imap::StatusOptions o;
    o.UIDNext = true;
    o.UIDValidity = true;
    auto r = raw->Status(mailbox, o)->Wait(util::Ctx());
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.value;
  }
  // Records of a half-done move of these messages to target: copied, the
  // target as it was before the copy.
  void RecordCopied(Account& a, const std::string& src, const std::vector<std::string>& ids,
                    const std::string& target, const imap::StatusData& before) {
    std::vector<caches::FolderTransfer> list = Records(src, ids);
    ASSERT_EQ(list.size(), ids.size());
    for (auto& t : list) {
      t.Target = target;
      t.TargetUIDValidity = before.UIDValidity;
      t.TargetUIDNext = before.UIDNext;
      t.Copied = true;
    }
    ASSERT_TRUE(cache->FolderTransferCache->Store(ctx, a.AccountSettings.Name, src, list));
  }
  // A cache store on a file of its own: a lost or never written cache.
  std::shared_ptr<caches::Caches> FreshCache() {
    static std::atomic<int> n{0};
    auto c = caches::OpenCaches(dir.File(fmt::format("fresh-{}.db", ++n)), util::Logger(), caches::Options{});
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }

  // An account object through the proxy; with a name, another object of
  // that account (as after a settings save), over store when given (as
  // after a restart).
  Account& Through(FaultProxy& proxy, const std::string& trash = "", const std::string& name = "",
                   std::shared_ptr<caches::Caches> store = nullptr) {
    static std::atomic<int> n{0};
    types::AccountSettings s;
    s.Name = name.empty() ? fmt::format("faults-{}-{}", getpid(), ++n) : name;
    s.IMAPSettings.Username = kUser;
    s.IMAPSettings.Host = "127.0.0.1";
    s.IMAPSettings.Port = proxy.Port();
    s.IMAPSettings.Password = env.Get("DOVECOT_PASSWORD");
    s.Folders.Trash = trash;
    IMAPDialOptions dial;
    // A stalled peer is given up on soon (but not a merely slow one).
    dial.Client.Timeouts.Reply = std::chrono::seconds(5);
    dial.Client.Timeouts.Response = std::chrono::seconds(5);
    AccountOptions o;
    o.IMAPDial = NewIMAPDialer(std::move(dial));
    o.Switches = {};
    accounts.push_back(NewAccount(s, store ? store : cache, o));
    return *accounts.back();
  }

  testpeer::TestEnv env;
  testing::TempDir dir;
  testing::LogCapture log;
  util::Ctx ctx = log.Ctx();
  std::shared_ptr<caches::Caches> cache;
  std::shared_ptr<imapclient::Client> raw;
  std::vector<std::string> created;
  std::vector<std::unique_ptr<Account>> accounts;
};

TEST_P(AccountFaults, EveryMessageEndsUpExactlyOnceWhereAsked) {
  using D = FaultProxy::Direction;
  using A = FaultProxy::Action;
  const bool trimmed = GetParam().trimmed;
  const std::string moveCmd = MoveCommand(GetParam());
  const std::string moveDone = MoveCompleted(GetParam());
  using Case = FaultCase;
  std::vector<Case> cases{
      {"move cut after sending", "move", {D::ToServer, moveCmd, A::Cut, true}},
      {"move reset before the reply", "move", {D::ToClient, moveDone, A::Reset, false}},
      {"move stalled after sending", "move", {D::ToServer, moveCmd, A::Stall, true}},
      {"copy cut after sending", "copy", {D::ToServer, "UID COPY", A::Cut, true}},
      {"copy reset before the reply", "copy", {D::ToClient, "Copy completed", A::Reset, false}},
      {"append cut after the command", "append", {D::ToServer, "APPEND", A::Cut, true}},
      {"append reset before the reply", "append", {D::ToClient, "Append completed", A::Reset, false}},
  };
  if (!trimmed) {
    cases.push_back({"delete cut after sending", "delete", {D::ToServer, "UID EXPUNGE", A::Cut, true}});
    cases.push_back({"delete reset before the reply", "delete", {D::ToClient, "Expunge completed", A::Reset, false}});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = Mailbox("src");
    const std::string dst = Mailbox("dst");
    for (int i = 0; i < 3; i++) Put(src, fmt::format("{}-{}@example.org", c.op, i));
    // Marked by another client: no operation of ours may remove it.
    Put(src, "marked@example.org", {std::string(imap::FlagDeleted)});
    Put(dst, "resident@example.org");
    std::map<std::string, imap::UID> uid;
    Inventory srcBefore = Take(src, false, &uid);
    Inventory dstBefore = Take(dst, false);
    const std::vector<std::string> chosen{c.op + "-0@example.org", c.op + "-1@example.org"};

    FaultProxy proxy(env.Port(GetParam().port));
    Account& a = Through(proxy);
    Folder& from = a.GetFolder(src);
    // Initialised first: the rule is to break the operation itself.
    ASSERT_TRUE(a.GetFolder(dst).EnsureInitialized(ctx));
    proxy.Add(c.rule);

    Inventory srcWant = srcBefore, dstWant = dstBefore;
    auto moveOver = [&](bool remove) {
      for (auto it = srcBefore.begin(); it != srcBefore.end(); ++it) {
        if (std::find(chosen.begin(), chosen.end(), it->first.first) == chosen.end()) continue;
        dstWant[it->first]++;
        if (remove) srcWant.erase(it->first);
      }
    };
    const int lostBefore = log.Count({"Connection lost during"});
    util::Status st;
    if (c.op == "move") {
      st = from.MoveEmails(ctx, dst, {uid[chosen[0]], uid[chosen[1]]});
      moveOver(true);
    } else if (c.op == "copy") {
      st = from.CopyEmails(ctx, dst, {uid[chosen[0]], uid[chosen[1]]});
      moveOver(false);
    } else if (c.op == "append") {
      const std::string m = Message("appended@example.org");
      st = a.GetFolder(dst).AppendEmail(ctx, m);
      dstWant[{"appended@example.org", std::hash<std::string>{}(m)}]++;
    } else {
      st = from.DeleteEmails(ctx, {uid[chosen[0]], uid[chosen[1]]});
      for (const auto& id : chosen) {
        for (auto it = srcWant.begin(); it != srcWant.end();) {
          it = it->first.first == id ? srcWant.erase(it) : std::next(it);
        }
      }
    }
    EXPECT_EQ(proxy.Fired(), 1);
    // The break was noticed, and the destination checked before anything
    // was sent again.
    EXPECT_EQ(log.Count({"Connection lost during"}), lostBefore + 1);
    if (trimmed && c.op == "move") {
      // The copies are complete; the originals stay marked, and the user is
      // told so.
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), HasSubstr("marked as deleted but were not removed"));
    } else {
      ASSERT_TRUE(st) << st.error().Message();
    }
    // On the trimmed server the marked message stays marked, like the
    // originals of the moves; on the full one only the other client's.
    Inventory srcAfter = Take(src, trimmed);
    if (trimmed) {
      for (auto it = srcWant.begin(); it != srcWant.end();) {
        it = it->first.first == "marked@example.org" ? srcWant.erase(it) : std::next(it);
      }
    }
    EXPECT_EQ(srcAfter, srcWant);
    EXPECT_EQ(Take(dst, false), dstWant);
    proxy.ReleaseStalled();
    a.CloseConnections(ctx);

  }
}

// A twin (another message with the same Message-ID, such as the list copy
// of a mail sent to the user directly) already in the target proves
// nothing: a move or copy cut before the server saw it is sent again, and
// one that arrived is told apart from the twin.
TEST_P(AccountFaults, TwinMessageIDsAreNotTakenForArrivals) {
  using D = FaultProxy::Direction;
  using A = FaultProxy::Action;
  const std::string moveCmd = MoveCommand(GetParam());
  const std::string moveDone = MoveCompleted(GetParam());
  using Case = FaultCase;
  const std::vector<Case> cases{
      {"move cut before the server saw it", "move", {D::ToServer, moveCmd, A::Cut, false}},
      {"move reset before the reply", "move", {D::ToClient, moveDone, A::Reset, false}},
      {"copy cut before the server saw it", "copy", {D::ToServer, "UID COPY", A::Cut, false}},
      {"copy reset before the reply", "copy", {D::ToClient, "Copy completed", A::Reset, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = Mailbox("src");
    const std::string dst = Mailbox("dst");
    const std::vector<std::string> chosen{c.op + "-twin-0@example.org", c.op + "-twin-1@example.org"};
    for (const auto& id : chosen) {
      Put(src, id);
      // The list's copy: the same Message-ID, another size and date.
      PutRaw(dst, "List-Id: <list.example.org>\r\n" + Message(id) + "-- \r\nThe list's footer.\r\n");
    }
    Put(src, c.op + "-kept@example.org");
    std::map<std::string, imap::UID> uid;
    Inventory srcBefore = Take(src, false, &uid);
    Inventory dstBefore = Take(dst, false);

    FaultProxy proxy(env.Port(GetParam().port));
    Account& a = Through(proxy);
    ASSERT_TRUE(a.GetFolder(dst).EnsureInitialized(ctx));
    proxy.Add(c.rule);
    const bool move = c.op == "move";
    Folder& from = a.GetFolder(src);
    auto st = move ? from.MoveEmails(ctx, dst, {uid[chosen[0]], uid[chosen[1]]})
                   : from.CopyEmails(ctx, dst, {uid[chosen[0]], uid[chosen[1]]});
    EXPECT_EQ(proxy.Fired(), 1);
    ASSERT_TRUE(st) << st.error().Message();

    Inventory srcWant = srcBefore, dstWant = dstBefore;
    for (const auto& [key, n] : srcBefore) {
      if (std::find(chosen.begin(), chosen.end(), key.first) == chosen.end()) continue;
      dstWant[key] += n;
      if (move) srcWant.erase(key);
    }
    EXPECT_EQ(Take(src, false), srcWant);
    EXPECT_EQ(Take(dst, false), dstWant);
    a.CloseConnections(ctx);
  }
}

// Without MOVE and UIDPLUS a move, a move to the trash and a delete end
// with nothing left marked \Deleted; with another client's message marked
// in the source the move stops and names it, and the user's retry finishes
// it without a second copy.
TEST_P(AccountFaults, WithoutMoveAndUIDPLUSNothingStaysMarked) {
  if (!GetParam().trimmed) GTEST_SKIP() << "the full server removes single messages";
  for (const std::string op : {"move", "trash", "delete", "retry"}) {
    SCOPED_TRACE(op);
    const std::string src = Mailbox("src");
    const std::string dst = Mailbox(op == "trash" ? "Trash" : "dst");
    for (int i = 0; i < 3; i++) Put(src, fmt::format("{}-{}@example.org", op, i));
    if (op == "retry") Put(src, "marked@example.org", {std::string(imap::FlagDeleted)});
    Put(dst, "resident@example.org");
    std::map<std::string, imap::UID> uid;
    Inventory srcBefore = Take(src, false, &uid);
    Inventory dstBefore = Take(dst, false);
    const std::vector<std::string> chosen{op + "-0@example.org", op + "-1@example.org"};
    const uids list{uid[chosen[0]], uid[chosen[1]]};

    FaultProxy proxy(env.Port(GetParam().port));
    Account& a = Through(proxy, op == "trash" ? dst : "");
    Folder& from = a.GetFolder(src);
    util::Status st;
    if (op == "move") st = from.MoveEmails(ctx, dst, list);
    if (op == "trash") st = from.MoveEmails(ctx, "trash", list);
    if (op == "delete") st = from.DeleteEmails(ctx, list);
    if (op == "retry") {
      st = from.MoveEmails(ctx, dst, list);
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), HasSubstr(fmt::format("{}, which another client marked as deleted",
                                                              uid["marked@example.org"])));
      // The other client takes its mark back; the user moves again.
      SetDeleted(src, uid["marked@example.org"], false);
      st = from.MoveEmails(ctx, dst, list);
    }
    ASSERT_TRUE(st) << st.error().Message();

    Inventory srcWant = srcBefore, dstWant = dstBefore;
    for (const auto& [key, n] : srcBefore) {
      if (std::find(chosen.begin(), chosen.end(), key.first) == chosen.end()) continue;
      if (op != "delete") dstWant[key] += n;
      srcWant.erase(key);
    }
    // Every message counted, the marked ones too: none is left marked.
    EXPECT_EQ(Take(src, false), srcWant);
    EXPECT_EQ(Take(src, true), srcWant);
    EXPECT_EQ(Take(dst, false), dstWant);
    a.CloseConnections(ctx);
  }
}

// Every cut point of a move, a copy and a move to the trash, each followed
// by the user's one retry when the first call failed: from the same
// account object, or from a new one over the reopened cache store (a
// restart; a settings save is a new object over the same store). Each
// message ends up once in the target, never marked \Deleted there, and its
// original is gone (move) or kept unmarked (copy).
TEST_P(AccountFaults, EveryCutThenOneRetryLeavesOneCopy) {
  using D = FaultProxy::Direction;
  using A = FaultProxy::Action;
  const bool trimmed = GetParam().trimmed;
  const std::string moveCmd = MoveCommand(GetParam());
  const std::string moveDone = MoveCompleted(GetParam());
  struct Case {
    std::string name, op;
    std::vector<FaultProxy::Rule> rules;
    std::string says{};  // set: the first call fails, saying this
  };
  const std::string unknown = "is not known";
  const std::string marked = "may show there marked as deleted; moving them again looks for the copies";
  const FaultProxy::Rule checkCut{D::ToServer, "HEADER", A::Cut, false};
  const FaultProxy::Rule storeCut{D::ToServer, "+FLAGS.SILENT (\\Deleted)", A::Cut, true};
  std::vector<Case> cases;
  for (const std::string op : {"move", "copy", "trash"}) {
    const std::string cmd = op == "copy" ? "UID COPY" : moveCmd;
    const std::string done = op == "copy" ? "Copy completed" : moveDone;
    cases.push_back({"command cut", op, {{D::ToServer, cmd, A::Cut, true}}});
    cases.push_back({"reply lost", op, {{D::ToClient, done, A::Reset, false}}});
    cases.push_back({"reply lost and its check cut", op, {{D::ToClient, done, A::Reset, false}, checkCut}, unknown});
  }
  if (trimmed) {
    // The completion of a move without MOVE (a move to the trash is the
    // same code): STORE, UID SEARCH DELETED and EXPUNGE after the copy; cut
    // once it is tried again, cut twice the user's retry finishes it.
    for (int times : {1, 2, 3}) {
      auto rule = storeCut;
      rule.times = times;
      cases.push_back({fmt::format("STORE cut {} times", times), "move", {rule}, times == 3 ? marked : ""});
    }
    cases.push_back({"SEARCH DELETED cut", "move", {{D::ToServer, "DELETED\r\n", A::Cut, true}}});
    cases.push_back({"EXPUNGE cut", "move", {{D::ToServer, "EXPUNGE\r\n", A::Cut, true}}});
    cases.push_back({"EXPUNGE cut twice", "move", {{D::ToServer, "EXPUNGE\r\n", A::Cut, true, 2}}, marked});
  }

  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    const bool restart = i % 2 == 1;
    SCOPED_TRACE(fmt::format("{} {}{}", c.op, c.name, restart ? ", retried after a restart" : ""));
    const bool move = c.op != "copy";
    const std::string src = Mailbox("src");
    const std::string dst = Mailbox(c.op == "trash" ? "Trash" : "dst");
    for (int k = 0; k < 3; k++) Put(src, fmt::format("{}-{}-{}@example.org", c.op, i, k));
    Put(dst, "resident@example.org");
    std::map<std::string, imap::UID> uid;
    Inventory srcBefore = Take(src, false, &uid);
    Inventory dstBefore = Take(dst, false);
    const std::vector<std::string> chosen{fmt::format("{}-{}-0@example.org", c.op, i),
                                          fmt::format("{}-{}-1@example.org", c.op, i)};
    const uids list{uid[chosen[0]], uid[chosen[1]]};

    FaultProxy proxy(env.Port(GetParam().port));
    const std::string trash = c.op == "trash" ? dst : "";
    Account& a = Through(proxy, trash);
    ASSERT_TRUE(a.GetFolder(c.op == "trash" ? "trash" : dst).EnsureInitialized(ctx));
    for (const auto& r : c.rules) proxy.Add(r);
    auto run = [&](Account& acct) {
      Folder& from = acct.GetFolder(src);
      const std::string target = c.op == "trash" ? "trash" : dst;
      return move ? from.MoveEmails(ctx, target, list) : from.CopyEmails(ctx, target, list);
    };
    auto st = run(a);
    int want = 0;
    for (const auto& r : c.rules) want += r.times;
    EXPECT_EQ(proxy.Fired(), want);
    if (!c.says.empty()) {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), HasSubstr(c.says));
    }
    if (!st) {
      // Only what is known: no claim that the messages were left in place.
      EXPECT_THAT(st.error().Message(), ::testing::Not(HasSubstr("were left in")));
      std::shared_ptr<caches::Caches> store;
      if (restart) {
        a.CloseConnections(ctx);
        auto reopened = caches::OpenCaches(dir.File("caches.db"), util::Logger(), caches::Options{});
        ASSERT_TRUE(reopened) << reopened.error().Message();
        store = *reopened;
      }
      Account& again = restart ? Through(proxy, trash, a.AccountSettings.Name, store) : a;
      st = run(again);
      ASSERT_TRUE(st) << st.error().Message();
      again.CloseConnections(ctx);
    }
    a.CloseConnections(ctx);

    Inventory srcWant = srcBefore, dstWant = dstBefore;
    for (const auto& [key, n] : srcBefore) {
      if (std::find(chosen.begin(), chosen.end(), key.first) == chosen.end()) continue;
      dstWant[key] += n;
      if (move) srcWant.erase(key);
    }
    // Every message counted, the marked ones too: none is left marked, and
    // no copy arrived marked.
    EXPECT_EQ(Take(src, false), srcWant);
    EXPECT_EQ(Take(src, true), srcWant);
    EXPECT_EQ(Take(dst, false), dstWant);
    EXPECT_EQ(Take(dst, true), dstWant);
  }
}

// A move that copied but could not remove its originals records them as
// copied. Before the originals are removed (or a copy reported done) on
// the strength of that record, the target is looked at: a copy another
// client removed since, or one that went with a target made anew, is made
// again. Records of an older version carry no UIDVALIDITY: they are
// checked the same way.
TEST_P(AccountFaults, CopiedRecordIsCheckedInTheTarget) {
  const bool trimmed = GetParam().trimmed;
  struct Case {
    std::string name, op;
    std::string gone;  // "expunged", "recreated", or "" (the copy stays)
    bool legacy;       // the record is written as an older version did
  };
  std::vector<Case> cases;
  if (trimmed) {
    // Another client's mark blocks the plain EXPUNGE that finishes a move.
    cases.push_back({"copy expunged, moved again", "move", "expunged", false});
    cases.push_back({"target made anew, moved again", "move", "recreated", false});
    cases.push_back({"copy expunged, copied again", "copy", "expunged", false});
    cases.push_back({"copy kept, moved again", "move", "", false});
  }
  cases.push_back({"older record, copy expunged, moved again", "move", "expunged", true});
  cases.push_back({"older record, copy expunged, copied again", "copy", "expunged", true});
  cases.push_back({"older record, copy kept, moved again", "move", "", true});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = Mailbox("src");
    const std::string dst = Mailbox("dst");
    for (int k = 0; k < 3; k++) Put(src, fmt::format("rec-{}@example.org", k));
    Put(dst, "resident@example.org");
    std::map<std::string, imap::UID> uid;
    Inventory srcBefore = Take(src, false, &uid);
    const std::vector<std::string> chosen{"rec-0@example.org", "rec-1@example.org"};
    const uids list{uid[chosen[0]], uid[chosen[1]]};

    FaultProxy proxy(env.Port(GetParam().port));
    Account& a = Through(proxy);
    Folder& from = a.GetFolder(src);
    if (c.legacy) {
      // The half-done move of an older version: copies made, the removal
      // of the originals cut before they were marked, and a record without
      // the target's UIDVALIDITY.
      CopyRaw(src, list, dst);
      std::vector<caches::FolderTransfer> old;
      for (const auto& t : Records(src, chosen)) {
        old.push_back(t);
        old.back().Target = dst;
        old.back().Copied = true;
      }
      ASSERT_TRUE(cache->FolderTransferCache->Store(ctx, a.AccountSettings.Name, src, old));
    } else {
      Put(src, "marked@example.org", {std::string(imap::FlagDeleted)});
      auto st = from.MoveEmails(ctx, dst, list);
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), HasSubstr("which another client marked as deleted"));
      std::map<std::string, imap::UID> now;
      Take(src, false, &now);
      SetDeleted(src, now["marked@example.org"], false);
    }
    Inventory dstBefore;
    if (c.gone == "expunged") imapclient::testutil::ExpungeAll(*raw, dst);
    if (c.gone == "recreated") Recreate(dst);
    if (!c.gone.empty()) Put(dst, "resident@example.org");
    dstBefore = Take(dst, false);

    const bool move = c.op == "move";
    auto st = move ? from.MoveEmails(ctx, dst, list) : from.CopyEmails(ctx, dst, list);
    ASSERT_TRUE(st) << st.error().Message();

    // Each chosen message once in the target, unmarked; gone from the
    // source after a move.
    Inventory dstWant = dstBefore;
    Inventory srcAfter = Take(src, false);
    for (const auto& [key, n] : srcBefore) {
      if (std::find(chosen.begin(), chosen.end(), key.first) == chosen.end()) continue;
      if (!c.gone.empty()) dstWant[key] += n;
      EXPECT_EQ(srcAfter.count(key), move ? 0u : 1u) << key.first;
    }
    EXPECT_EQ(Take(dst, false), dstWant);
    EXPECT_EQ(Take(dst, true), dstWant);
    a.CloseConnections(ctx);
  }
}

// Another instance holds the cache's write lock: a transfer record the
// database cannot take is kept in memory for this account object, soon,
// and the error says that a restart forgets it. The retry from the same
// object checks first and makes no second copy.
TEST_P(AccountFaults, LockedCacheKeepsTheRecordInMemory) {
  using D = FaultProxy::Direction;
  using A = FaultProxy::Action;
  const std::string moveDone = MoveCompleted(GetParam());
  struct Case {
    std::string name, op;
    std::vector<FaultProxy::Rule> rules;
  };
  const FaultProxy::Rule checkCut{D::ToServer, "HEADER", A::Cut, false};
  const std::vector<Case> cases{
      {"no fault", "move", {}},
      {"reply lost and its check cut", "move", {{D::ToClient, moveDone, A::Reset, false}, checkCut}},
      {"copy reply lost and its check cut", "copy", {{D::ToClient, "Copy completed", A::Reset, false}, checkCut}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool move = c.op == "move";
    const std::string src = Mailbox("src");
    const std::string dst = Mailbox("dst");
    for (int k = 0; k < 3; k++) Put(src, fmt::format("locked-{}@example.org", k));
    Put(dst, "resident@example.org");
    std::map<std::string, imap::UID> uid;
    Inventory srcBefore = Take(src, false, &uid);
    Inventory dstBefore = Take(dst, false);
    const std::vector<std::string> chosen{"locked-0@example.org", "locked-1@example.org"};
    const uids list{uid[chosen[0]], uid[chosen[1]]};

    FaultProxy proxy(env.Port(GetParam().port));
    Account& a = Through(proxy);
    ASSERT_TRUE(a.GetFolder(dst).EnsureInitialized(ctx));
    // A second instance on the same profile, in the middle of a write.
    auto other = caches::Conn::Open(dir.File("caches.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));
    for (const auto& r : c.rules) proxy.Add(r);
    Folder& from = a.GetFolder(src);
    auto run = [&] { return move ? from.MoveEmails(ctx, dst, list) : from.CopyEmails(ctx, dst, list); };

    const auto start = std::chrono::steady_clock::now();
    auto st = run();
    if (c.rules.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      // Not the database's ten-second busy time-out for each record write.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), HasSubstr("checks first"));
      EXPECT_THAT(st.error().Message(),
                  HasSubstr("the record of this transfer could not be saved, so only this run of the program "
                            "remembers it"));
      st = run();
      ASSERT_TRUE(st) << st.error().Message();
    }
    ASSERT_TRUE(other->Exec("ROLLBACK"));
    a.CloseConnections(ctx);

    Inventory srcWant = srcBefore, dstWant = dstBefore;
    for (const auto& [key, n] : srcBefore) {
      if (std::find(chosen.begin(), chosen.end(), key.first) == chosen.end()) continue;
      dstWant[key] += n;
      if (move) srcWant.erase(key);
    }
    EXPECT_EQ(Take(src, false), srcWant);
    EXPECT_EQ(Take(dst, false), dstWant);
    EXPECT_EQ(Take(dst, true), dstWant);
  }
}

// A move that stopped half-way leaves its originals marked \Deleted, and
// with the cache lost (or never written) no record says where their
// copies went. Marked originals are looked for in the target by their
// print first: only those not found are sent, and no copy arrives marked.
TEST_P(AccountFaults, MarkedOriginalsWithoutARecordAreLookedForFirst) {
  using D = FaultProxy::Direction;
  using A = FaultProxy::Action;
  const bool trimmed = GetParam().trimmed;
  struct Case {
    std::string name, op;
    bool throughCut;  // the half-done move is the account's own, cut twice
  };
  std::vector<Case> cases{
      {"moved again", "move", false},
      {"copied", "copy", false},
  };
  if (trimmed) cases.push_back({"EXPUNGE cut twice, cache lost, moved again", "move", true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool move = c.op == "move";
    const std::string src = Mailbox("src");
    const std::string dst = Mailbox("dst");
    for (int k = 0; k < 4; k++) Put(src, fmt::format("half-{}@example.org", k));
    Put(dst, "resident@example.org");
    std::map<std::string, imap::UID> uid;
    Inventory srcBefore = Take(src, false, &uid);
    // 0 and 1 reached the target; 2 is marked but its copy was never made;
    // 3 is not marked.
    const std::vector<std::string> chosen{"half-0@example.org", "half-1@example.org", "half-2@example.org",
                                          "half-3@example.org"};
    const uids list{uid[chosen[0]], uid[chosen[1]], uid[chosen[2]], uid[chosen[3]]};

    FaultProxy proxy(env.Port(GetParam().port));
    if (c.throughCut) {
      Account& first = Through(proxy);
      ASSERT_TRUE(first.GetFolder(dst).EnsureInitialized(ctx));
      proxy.Add({D::ToServer, "EXPUNGE\r\n", A::Cut, true, 2});
      auto st = first.GetFolder(src).MoveEmails(ctx, dst, {list[0], list[1]});
      ASSERT_FALSE(st);
      EXPECT_EQ(proxy.Fired(), 2);
      first.CloseConnections(ctx);
    } else {
      CopyRaw(src, {list[0], list[1]}, dst);
      SetDeleted(src, list[0], true);
      SetDeleted(src, list[1], true);
    }
    SetDeleted(src, list[2], true);
    Inventory dstBefore = Take(dst, false);

    Account& a = Through(proxy, "", "", FreshCache());
    ASSERT_TRUE(a.GetFolder(dst).EnsureInitialized(ctx));
    Folder& from = a.GetFolder(src);
    auto st = move ? from.MoveEmails(ctx, dst, list) : from.CopyEmails(ctx, dst, list);
    ASSERT_TRUE(st) << st.error().Message();
    a.CloseConnections(ctx);

    Inventory dstWant = dstBefore;
    Inventory srcWant = srcBefore;
    for (size_t k = 0; k < chosen.size(); k++) {
      for (const auto& [key, n] : srcBefore) {
        if (key.first != chosen[k]) continue;
        if (k >= 2) dstWant[key] += n;
        if (move) srcWant.erase(key);
      }
    }
    EXPECT_EQ(Take(src, false), srcWant);
    EXPECT_EQ(Take(dst, false), dstWant);
    EXPECT_EQ(Take(dst, true), dstWant) << "no copy arrives marked";
    if (!move) {
      // A copy leaves the originals as they were, marks included.
      Inventory unmarked = Take(src, true);
      for (size_t k = 0; k < 3; k++) {
        for (const auto& [key, n] : unmarked) EXPECT_NE(key.first, chosen[k]);
      }
    }
  }
}

// A message with the print of another (Message-ID, size, INTERNALDATE) but
// other bytes is not its copy: before an original is removed, or its copy
// reported made, on the strength of a message the program did not see
// arrive, the two are compared by content. The look-alike stays where it
// is, and the original is moved or copied as if no copy existed.
TEST_P(AccountFaults, ALookAlikeIsNeverTakenForTheCopy) {
  struct Case {
    std::string name, op;
    // A "copied" record, whose copy another client replaced by the
    // look-alike; else the look-alike is a twin that moved first, and the
    // original is marked \Deleted by another client, with no record.
    bool recorded;
  };
  const std::vector<Case> cases{
      {"copied record, copy replaced, moved again", "move", true},
      {"copied record, copy replaced, copied", "copy", true},
      {"twin moved first, marked original moved", "move", false},
      {"twin moved first, marked original copied", "copy", false},
  };
  // One INTERNALDATE for both, and bodies of one length.
  const auto at =
      imap::DateTime::At(std::chrono::sys_days(std::chrono::year(2024) / 3 / 4) + std::chrono::hours(9), 3600);
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const bool move = c.op == "move";
    const std::string src = Mailbox("src");
    const std::string dst = Mailbox("dst");
    const std::string id = fmt::format("alike-{}@example.org", i);
    const std::string original = Message(id);
    std::string alike = original;
    alike.replace(alike.find("The body"), 8, "The bogy");
    ASSERT_EQ(alike.size(), original.size());
    Put(dst, "resident@example.org");

    FaultProxy proxy(env.Port(GetParam().port));
    Account& a = Through(proxy);
    ASSERT_TRUE(a.GetFolder(dst).EnsureInitialized(ctx));
    if (c.recorded) {
      // The half-done move: the original marked, the copy made and then
      // replaced by another client.
      PutRaw(src, original, {std::string(imap::FlagDeleted)}, at);
      const imap::StatusData before = StatusOf(dst);
      RecordCopied(a, src, {id}, dst, before);
      PutRaw(dst, alike, {}, at);
    } else {
      PutRaw(src, alike, {}, at);
      PutRaw(src, original, {}, at);
      std::map<std::string, imap::UID> uid;
      Take(src, false, &uid);
      // The twin, stored first, moves first.
      ASSERT_TRUE(a.GetFolder(src).MoveEmails(ctx, dst, {uid[id] - 1}));
      SetDeleted(src, uid[id], true);
    }
    std::map<std::string, imap::UID> uid;
    Inventory srcBefore = Take(src, false, &uid);
    ASSERT_EQ(srcBefore.size(), 1u);
    Inventory dstBefore = Take(dst, false);
    ASSERT_EQ(dstBefore.size(), 2u);  // the resident and the look-alike

    Folder& from = a.GetFolder(src);
    auto st = move ? from.MoveEmails(ctx, dst, {uid[id]}) : from.CopyEmails(ctx, dst, {uid[id]});
    ASSERT_TRUE(st) << st.error().Message();
    a.CloseConnections(ctx);

    Inventory dstWant = dstBefore;
    for (const auto& [key, n] : srcBefore) dstWant[key] += n;
    EXPECT_EQ(Take(dst, false), dstWant);
    EXPECT_EQ(Take(dst, true), dstWant) << "no copy arrives marked";
    EXPECT_EQ(Take(src, false), move ? Inventory{} : srcBefore);
  }
}

// A check that cannot settle where a message is (it has no Message-ID, so
// its copy cannot be told from another message) keeps its record: every
// later move is as careful as the first, and none makes a second copy.
TEST_P(AccountFaults, ARecordACheckCannotSettleStays) {
  const bool trimmed = GetParam().trimmed;
  struct Case {
    std::string name;
    bool planted;  // the half-done move and its record made by hand; else the account's own, blocked
  };
  std::vector<Case> cases{{"copied record", true}};
  // Another client's mark blocks the plain EXPUNGE that finishes a move.
  if (trimmed) cases.push_back({"move copied, removal blocked", false});
  const std::string bare = "From: a@example.org\r\nTo: b@example.org\r\nSubject: no id\r\n\r\nNo Message-ID here.\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = Mailbox("src");
    const std::string dst = Mailbox("dst");
    PutRaw(src, bare);
    Put(dst, "resident@example.org");
    std::map<std::string, imap::UID> uid;
    Inventory srcBefore = Take(src, false, &uid);
    const imap::UID original = uid[""];

    FaultProxy proxy(env.Port(GetParam().port));
    Account& a = Through(proxy);
    Folder& from = a.GetFolder(src);
    ASSERT_TRUE(a.GetFolder(dst).EnsureInitialized(ctx));
    if (c.planted) {
      const imap::StatusData before = StatusOf(dst);
      CopyRaw(src, {original}, dst);
      SetDeleted(src, original, true);
      RecordCopied(a, src, {""}, dst, before);
    } else {
      Put(src, "marked@example.org", {std::string(imap::FlagDeleted)});
      auto st = from.MoveEmails(ctx, dst, {original});
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), HasSubstr("which another client marked as deleted"));
    }
    Inventory dstWant = Take(dst, false);
    ASSERT_EQ(dstWant.size(), 2u);  // the resident and the copy

    for (int attempt = 1; attempt <= 3; attempt++) {
      SCOPED_TRACE(fmt::format("attempt {}", attempt));
      auto st = from.MoveEmails(ctx, dst, {original});
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), HasSubstr("is unknown"));
      EXPECT_EQ(Take(dst, false), dstWant);
      std::map<std::string, imap::UID> now;
      Take(src, false, &now);
      EXPECT_EQ(now[""], original) << "the original stays";
    }
    a.CloseConnections(ctx);
  }
}

// A move to X that copied its originals but could not remove them says that
// the copies are in X. Moving or copying those originals to Y then goes on,
// and the user is told that the copy in X stays there: never silently.
TEST_P(AccountFaults, ACopyLeftInOneFolderIsToldOfWhenTheOriginalGoesToAnother) {
  if (!GetParam().trimmed) GTEST_SKIP() << "the full server removes single messages";
  for (const std::string op : {"move", "copy"}) {
    SCOPED_TRACE(op);
    const std::string src = Mailbox("src");
    const std::string x = Mailbox("x");
    const std::string y = Mailbox("y");
    for (int k = 0; k < 2; k++) Put(src, fmt::format("xy-{}-{}@example.org", op, k));
    Put(src, "marked@example.org", {std::string(imap::FlagDeleted)});
    std::map<std::string, imap::UID> uid;
    Inventory srcBefore = Take(src, false, &uid);
    const std::vector<std::string> chosen{fmt::format("xy-{}-0@example.org", op),
                                          fmt::format("xy-{}-1@example.org", op)};
    const uids list{uid[chosen[0]], uid[chosen[1]]};

    FaultProxy proxy(env.Port(GetParam().port));
    Account& a = Through(proxy);
    Folder& from = a.GetFolder(src);
    auto st = from.MoveEmails(ctx, x, list);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(fmt::format("were copied to {}", x)));
    EXPECT_THAT(st.error().Message(), HasSubstr("which another client marked as deleted"));
    // The other client takes its mark back; the user sends the originals on.
    SetDeleted(src, uid["marked@example.org"], false);
    st = op == "move" ? from.MoveEmails(ctx, y, list) : from.CopyEmails(ctx, y, list);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(fmt::format("the copy in {} stays there", x)));
    a.CloseConnections(ctx);

    Inventory want;
    for (const auto& [key, n] : srcBefore) {
      if (std::find(chosen.begin(), chosen.end(), key.first) != chosen.end()) want[key] = n;
    }
    EXPECT_EQ(Take(x, false), want);
    EXPECT_EQ(Take(y, true), want);
    Inventory left = Take(src, false);
    for (const auto& id : chosen) {
      const bool kept = std::any_of(left.begin(), left.end(), [&](const auto& e) { return e.first.first == id; });
      EXPECT_EQ(kept, op == "copy") << id;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Instances, AccountFaults,
                         ::testing::Values(Instance{"full", "DOVECOT_IMAP_PORT", false},
                                           Instance{"trimmed", "DOVECOT_TRIMMED_IMAP_PORT", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emails
