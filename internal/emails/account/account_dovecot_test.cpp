// The account over real connections to the private Dovecot of scripts/testenv
// (fixture "dovecot"), on both instances: "full", and "trimmed", which lacks
// MOVE, UIDPLUS, UNSELECT, NAMESPACE and SPECIAL-USE. Login through the
// pools, discovery, a large folder paged to its oldest message, sync after
// another client's changes, and the operations on the server. Every test
// works in mailboxes of its own under a spare user.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap/imapclient/append.h"
#include "imap/testing/dovecot_login.h"
#include "imap/imapclient/mailbox.h"
#include "imap/imapclient/search.h"
#include "imap/imapclient/select.h"
#include "imap/imapclient/store.h"
#include "internal/emails/account/account.h"
#include "internal/emails/testing_test.h"
#include "imap/imapclient/expunge.h"
#include "imap/imapclient/fetch.h"

namespace emails {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Every test creates mailboxes of its own under this user, and TearDown deletes them again.
constexpr const char* kUser = "user5";

// The port fields are names of environment entries, resolved through env.Port; trimmed switches
// the expectations for the server lacking the extensions.
struct Instance {
  const char* name;
  const char* plainPort;
  const char* tlsPort;
  bool trimmed;
};
// Lets gtest name the parameter by its instance name in messages.
void PrintTo(const Instance& i, std::ostream* os) { *os << i.name; }

// A minimal message with CRLF line ends; the id is given without angle brackets and wrapped here,
// and the body repeats the subject so each message differs.
std::string Message(const std::string& id, const std::string& subject) {
  return "From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: " + subject +
         "\r\nDate: Mon, 4 Mar 2024 10:15:00 +0100\r\nMessage-ID: <" + id + ">\r\n\r\nBody of " + subject + ".\r\n";
}

class AccountDovecot : public ::testing::TestWithParam<Instance> {
 protected:
  // Every test gets a fresh cache database in its own temporary directory and a second,
  // independent client logged in on the plain port, which seeds and inspects mailboxes apart from
  // the account.
  void SetUp() override {
    env = testpeer::TestEnv::Load("dovecot");
    auto c = caches::OpenCaches(dir.File("caches.db"), util::Logger(), caches::Options{});
    ASSERT_TRUE(c) << c.error().Message();
    cache = *c;
    raw = imapclient::testutil::LoginDovecot(env, kUser, GetParam().plainPort);
    ASSERT_TRUE(raw);
  }

  // Account connections close first; the other client then leaves the Selected state, deletes each
  // created mailbox and logs out. Errors are ignored so that one failed step does not stop the
  // rest.
  void TearDown() override {
    for (auto& a : accounts) a->CloseConnections(ctx);
    // raw can be null when the login in SetUp failed.
    if (!raw) return;
    if (raw->State() == imap::ConnState::Selected) (void)raw->Unselect()->Wait(util::Ctx());
    for (const auto& m : created) (void)raw->Delete(m)->Wait(util::Ctx());
    (void)raw->Logout()->Wait(util::Ctx());
    (void)raw->Close();
  }

  // TLS connections use the name localhost, plain ones the loopback address, which is what the
  // refused-login error below ends with. STARTTLS goes to the plain port; only implicit TLS uses
  // the TLS port.
  types::ConnectionSettings Conn(bool ssl = false, bool startTLS = false) {
    types::ConnectionSettings s;
    s.Username = kUser;
    s.Host = ssl || startTLS ? "localhost" : "127.0.0.1";
    s.Port = env.Port(ssl ? GetParam().tlsPort : GetParam().plainPort);
    s.Password = env.Get("DOVECOT_PASSWORD");
    s.SSL = ssl;
    s.StartTLS = startTLS;
    return s;
  }

  // Trusts the test CA; a dial with default options (IMAPDialOptions{}) fails the TLS handshake,
  // as the login matrix checks.
  IMAPDialOptions Trusting() {
    IMAPDialOptions o;
    o.Client.TLSConfig = net::TLSConfig{.RootCAs = env.File("DOVECOT_CA")};
    return o;
  }

  // Account names combine the process ID and a counter so they differ across processes and calls.
  // The fixture owns every account so TearDown can close its connections.
  Account& NewAcct(types::ConnectionSettings conn, IMAPDialOptions dial) {
    static std::atomic<int> n{0};
    types::AccountSettings s;
    s.Name = fmt::format("acct-{}-{}", getpid(), ++n);
    s.IMAPSettings = std::move(conn);
    s.Folders.Inbox = "INBOX";
    AccountOptions o;
    o.IMAPDial = NewIMAPDialer(std::move(dial));
    // Empty switches in place of those read from the environment, so the environment cannot change
    // how the pools behave in these tests.
    o.Switches = {};
    accounts.push_back(NewAccount(s, cache, o));
    return *accounts.back();
  }
  Account& Acct() { return NewAcct(Conn(), Trusting()); }

  // The created name carries the process ID and a counter, so runs in parallel do not collide;
  // EXPECT rather than ASSERT, as the function returns a value.
  std::string Mailbox(const std::string& base) {
    static std::atomic<int> n{0};
    std::string name = fmt::format("t{}-{}-{}", getpid(), ++n, base);
    EXPECT_EQ(imapclient::testutil::Msg(raw->Create(name)->Wait(util::Ctx())), "ok");
    created.push_back(name);
    return name;
  }

  // Appends the messages through the other client; their IDs are prefix-N.
  void Seed(const std::string& mailbox, int n, const std::string& prefix, int first = 0) {
    // All appends are issued first and waited on afterwards, so the messages go out one after the
    // other without waiting for each reply.
    std::vector<std::shared_ptr<imapclient::AppendCommand>> cmds;
    for (int i = first; i < first + n; i++) {
      std::string m = Message(fmt::format("{}-{}@example.org", prefix, i), fmt::format("{} {}", prefix, i));
      auto cmd = raw->Append(util::Ctx(), mailbox, int64_t(m.size()));
      ASSERT_TRUE(cmd->Write(m));
      ASSERT_TRUE(cmd->Close());
      cmds.push_back(cmd);
    }
    // Each command's error, if any, is printed with the failing assertion.
    for (auto& c : cmds) ASSERT_FALSE(c->Wait(util::Ctx()).err) << c->Wait(util::Ctx()).err.Message();
  }

  // The UIDs of the mailbox and their Message-IDs, read by the other client.
  std::map<imap::UID, std::string> Inventory(const std::string& mailbox) {
    // Read through the other client, so the check does not depend on the account's own cache.
    return imapclient::testutil::MessageIDsIn(*raw, mailbox);
  }
  // Sorted, so comparisons ignore UID order.
  std::vector<std::string> IDs(const std::string& mailbox) {
    std::vector<std::string> out;
    for (const auto& [_, id] : Inventory(mailbox)) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Selected read-only so the check itself changes no flag, then unselected so the client is ready
  // for the next select or for TearDown. A result without UIDs becomes an empty list.
  std::vector<imap::UID> Search(const std::string& mailbox, const imap::SearchCriteria& c) {
    (void)raw->Select(mailbox, imap::SelectOptions{.ReadOnly = true})->Wait(util::Ctx());
    auto r = raw->UIDSearch(c)->Wait(util::Ctx());
    EXPECT_FALSE(r.err) << r.err.Message();
    (void)raw->Unselect()->Wait(util::Ctx());
    auto all = r.value.AllUIDs();
    return all ? *all : std::vector<imap::UID>{};
  }

  testpeer::TestEnv env;
  testing::TempDir dir;
  // Captures the log lines of every account made with ctx; tests count messages in it.
  testing::LogCapture log;
  util::Ctx ctx = log.Ctx();
  std::shared_ptr<caches::Caches> cache;
  std::shared_ptr<imapclient::Client> raw;
  std::vector<std::string> created;
  std::vector<std::unique_ptr<Account>> accounts;
};

// ---------------------------------------------------------------------------
// Login

TEST_P(AccountDovecot, LoginMatrixThroughThePool) {
  // Each case makes a new account, so each one dials and logs in anew.
  struct Case {
    const char* name;
    types::ConnectionSettings conn;
  };
  // Implicit TLS, STARTTLS and plain text to loopback, each listing the top level through a
  // priority connection.
  for (const Case& c : {Case{"implicit TLS", Conn(true)}, Case{"STARTTLS", Conn(false, true)},
                        Case{"plain to loopback", Conn()}}) {
    SCOPED_TRACE(c.name);
    auto names = NewAcct(c.conn, Trusting()).FetchFolderNames(ctx);
    ASSERT_TRUE(names) << names.error().Message();
    EXPECT_THAT(*names, ::testing::Contains("INBOX"));
  }
  // At least three, since each of the three accounts connects and authenticates once; others may
  // add more.
  EXPECT_GE(log.Count({"Connected"}), 3);
  EXPECT_GE(log.Count({"Authenticated"}), 3);

  // A certificate from an unknown CA fails the dial.
  auto untrusted = NewAcct(Conn(true), IMAPDialOptions{}).FetchFolderNames(ctx);
  // The account here is dialled with default options, which do not trust the test CA.
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().Message(), HasSubstr("failed imap dial: "));

  // The refused login names the method and ends with user, host and port; the plain connection's
  // host is the loopback address.
  auto wrong = Conn();
  wrong.Password = "not-the-password";
  auto st = NewAcct(wrong, Trusting()).FetchFolderNames(ctx);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("failed imap password login: "));
  EXPECT_THAT(st.error().Message(), ::testing::EndsWith(fmt::format(" {}@127.0.0.1:{}", kUser, wrong.Port)));

  // No password, and an OAuth provider without a refresh token: no sign-in method is left, and the
  // error says exactly that.
  auto none = Conn();
  none.Password.clear();
  none.OAuthProvider = "gmail";  // no refresh token: not enough for OAuth
  auto st2 = NewAcct(none, Trusting()).FetchFolderNames(ctx);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Message(), "no authentication methods configured");
}

TEST_P(AccountDovecot, ARefusedPasswordIsTriedOnceAndNamed) {
  // After the password changed on the server, every checkout of every group
  // would otherwise LOGIN again, each refused (and slowed by the server).
  std::atomic<int> dials{0};
  // The real dialler, wrapped below in a counter; the account wraps the counter in turn in its
  // refusal latch.
  IMAPDialFunc dial = NewIMAPDialer(Trusting());
  types::AccountSettings s;
  s.Name = "Work";
  s.IMAPSettings = Conn();
  s.IMAPSettings.Password = "not-the-password";
  AccountOptions o;
  // Captures the counter and the dialler by reference; both live in the test body.
  o.IMAPDial = [&](const util::Ctx& c, const types::ConnectionSettings& conf) {
    dials++;
    return dial(c, conf);
  };
  o.Switches = {};
  accounts.push_back(NewAccount(s, cache, o));
  Account& a = *accounts.back();

  // Never runs: no connection is ever handed out.
  auto noop = [](imapinterface::IMAPClient&) { return util::Status(); };
  // Four kinds of checkout: priority (through FetchFolderNames), regular, background and
  // per-folder priority. Each must fail with the same latched error, naming the account and where
  // to enter the password, as InForm is false.
  std::vector<util::Status> got;
  auto names = a.FetchFolderNames(ctx);
  got.push_back(names ? util::Status() : util::Status(util::Fail(names.error())));
  got.push_back(a.IMAPPool().WithConnection(ctx, noop));
  got.push_back(a.IMAPPool().WithBackgroundConnection(ctx, noop));
  got.push_back(a.IMAPPool().WithFolderPriorityConnection(ctx, "INBOX", noop));
  for (const auto& st : got) {
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(),
                ::testing::StartsWith("the server refused the password for account \"Work\"; enter the new one "
                                      "under Settings, Accounts, Edit: failed imap password login: "));
  }
  // One dial in all four checkouts: the three after the first were stopped by the latch.
  EXPECT_EQ(dials.load(), 1);

  // A failure that is no refusal is dialled again: the server may be back.
  dials = 0;
  // A port the server does not serve: the failure carries no refusal tag, so it is not latched.
  // The new account under the same name has a record of its own, so two calls make two dials.
  auto down = Conn();
  down.Port = 1;
  s.IMAPSettings = down;
  accounts.push_back(NewAccount(s, cache, o));
  EXPECT_FALSE(accounts.back()->FetchFolderNames(ctx));
  EXPECT_FALSE(accounts.back()->FetchFolderNames(ctx));
  EXPECT_EQ(dials.load(), 2);
}

TEST_P(AccountDovecot, OAuthLoginSeamAndItsOneRetry) {
  // Dovecot's passwd-file checks a bearer token as the password, but the
  // seam here logs in with LOGIN: what is tested is the dialler's retry.
  std::atomic<int> calls{0};
  // How many OAuth logins fail before one is let through; read by reference, so the second part
  // can change it.
  int failFirst = 1;
  IMAPDialOptions o = Trusting();
  o.OAuthLogin = [&](const util::Ctx& c, imapinterface::IMAPClient& client, const types::ConnectionSettings& s) {
    // With failFirst 1 the first call fails and the second logs in, making 2 calls; with failFirst
    // 2 both fail and the dialler gives up after its one retry, again 2 calls.
    if (calls++ < failFirst) return util::Status(util::Fail(util::Error("imap: NO [AUTHENTICATIONFAILED] token")));
    return client.Login(c, s.Username, env.Get("DOVECOT_PASSWORD"))->Wait();
  };
  auto oauth = Conn();
  oauth.Password.clear();
  oauth.OAuthProvider = "gmail";
  oauth.OAuthRefreshToken = "refresh";
  ASSERT_TRUE(NewAcct(oauth, o).FetchFolderNames(ctx));
  EXPECT_EQ(calls.load(), 2);
  // The first failure is logged once, and the client is made again for the retry.
  EXPECT_EQ(log.Count({"OAuth login failed, recreating client"}), 1);

  calls = 0;
  failFirst = 2;
  auto st = NewAcct(oauth, o).FetchFolderNames(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed imap oauth login (twice): imap: NO [AUTHENTICATIONFAILED] token");
  EXPECT_EQ(calls.load(), 2);

  // A password wins: LOGIN only, the OAuth login is never asked.
  calls = 0;
  // Both a password and an OAuth setup: the password is used and the OAuth login is never called,
  // so calls stays 0.
  auto both = oauth;
  both.Password = env.Get("DOVECOT_PASSWORD");
  ASSERT_TRUE(NewAcct(both, o).FetchFolderNames(ctx));
  EXPECT_EQ(calls.load(), 0);

  // Without an OAuth login in the options the error says so.
  auto st3 = NewAcct(oauth, Trusting()).FetchFolderNames(ctx);
  // Dialling an OAuth account without an OAuth login function fails with an error that says so.
  ASSERT_FALSE(st3);
  EXPECT_THAT(st3.error().Message(), HasSubstr("OAuth sign-in is not available"));
}

TEST_P(AccountDovecot, DebugCopyOnStandardOutputHidesThePassword) {
  // DebugIO copies the protocol text to standard output, which the test captures.
  IMAPDialOptions o = Trusting();
  o.DebugIO = true;
  ::testing::internal::CaptureStdout();
  // Over STARTTLS: the copy still shows the commands sent after the switch to TLS, with the
  // password replaced and never present in the text.
  auto c = DialIMAP(ctx, Conn(false, true), o);
  ASSERT_TRUE(c) << c.error().Message();
  (void)(*c)->Noop(ctx)->Wait();
  (void)(*c)->Close();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("LOGIN"));
  EXPECT_THAT(out, HasSubstr("<redacted>"));
  EXPECT_THAT(out, HasSubstr("NOOP"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr(env.Get("DOVECOT_PASSWORD"))));
}

TEST_P(AccountDovecot, KickedConnectionIsDialledAgain) {
  // The Message-ID search opens a connection, which stays in the pool for the second search.
  Account& a = Acct();
  // The Message-ID search runs on the one background connection.
  auto first = a.GetFolder("INBOX").SearchMessageIDs(ctx, {"nothing@example.org"});
  ASSERT_FALSE(first.Err) << first.Err.Message();
  // The server's admin tool needs the configuration of the instance under test.
  const std::string conf = env.Get("DOVECOT_DIR") + "/" + GetParam().name + "/dovecot.conf";
  // Drops every session of the user, the other client's included.
  ASSERT_EQ(std::system(fmt::format("/usr/bin/doveadm -c {} kick {} >/dev/null 2>&1", conf, kUser).c_str()), 0);
  // The other client went too.
  raw = imapclient::testutil::LoginDovecot(env, kUser, GetParam().plainPort);
  auto again = a.GetFolder("INBOX").SearchMessageIDs(ctx, {"nothing@example.org"});
  ASSERT_FALSE(again.Err) << again.Err.Message();
  // The dead connection is found either by a failing NOOP or by a wrong state, never both; two
  // Authenticated lines in all mean exactly one new login.
  EXPECT_EQ(log.Count({"NOOP failed, re-creating client"}) + log.Count({"Connection is in wrong state"}), 1);
  EXPECT_EQ(log.Count({"\"Authenticated\""}), 2);
}

// The Message-ID look-up asks in batches: one UID SEARCH of OR-ed HEADER
// keys per batch, each command line within the usual server limit, and it
// keeps only exact matches (HEADER matches substrings: xbatch-3 holds
// batch-3).
TEST_P(AccountDovecot, MessageIDLookupSearchesInBatches) {
  // Thirty messages whose IDs are asked for, and one whose ID holds batch-3 inside it.
  const std::string box = Mailbox("ids");
  Seed(box, 30, "batch");
  Seed(box, 1, "xbatch", 3);
  std::vector<std::string> ids;
  for (int i = 0; i < 30; i++) ids.push_back(fmt::format("batch-{}@example.org", i));
  // Each absent ID is 61 to 63 characters long ("absent-" 7, index 1 to 3 digits, "-" 1, 40 x,
  // "@example.org" 12), so 300 IDs in HEADER keys make commands far beyond one line.
  for (int i = 0; i < 270; i++) ids.push_back(fmt::format("absent-{}-{}@example.org", i, std::string(40, 'x')));
  // Asked twice but counted once: Missing below has 270 entries, not 271.
  ids.push_back(ids.front());  // asked twice, searched once

  // DebugIO on, so every command line can be measured in the captured output.
  IMAPDialOptions o = Trusting();
  o.DebugIO = true;
  Account& a = NewAcct(Conn(), o);
  ::testing::internal::CaptureStdout();
  MessageIDSearch r = a.GetFolder(box).SearchMessageIDs(ctx, ids);
  const std::string wire = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.Err) << r.Err.Message();

  // Exactly 30 found, each with its own subject: the substring match on the xbatch message did not
  // replace or add to batch-3.
  ASSERT_EQ(r.Found.size(), 30u);
  for (int i = 0; i < 30; i++) {
    const std::string id = fmt::format("batch-{}@example.org", i);
    ASSERT_TRUE(r.Found.contains(id)) << id;
    EXPECT_EQ(r.Found.at(id).Subject, fmt::format("batch {}", i));
  }
  EXPECT_EQ(r.Missing.size(), 270u);
  EXPECT_THAT(r.Missing, ::testing::Not(::testing::Contains("xbatch-3@example.org")));

  // About 25 kB of keys: a few commands, none past 8192 octets.
  size_t searches = 0;
  // Splits the captured text at newlines and checks the length of each UID SEARCH line.
  for (size_t at = 0, end; at < wire.size(); at = end + 1) {
    end = wire.find('\n', at);
    if (end == std::string::npos) end = wire.size();
    std::string_view line(wire.data() + at, end - at);
    if (line.find("UID SEARCH") == std::string_view::npos) continue;
    ++searches;
    EXPECT_LE(line.size(), 8192u);
  }
  // At least two commands shows the keys were batched; at most six bounds how many batches the
  // look-up makes.
  EXPECT_GE(searches, 2u);
  EXPECT_LE(searches, 6u);
}

// ---------------------------------------------------------------------------
// Discovery

TEST_P(AccountDovecot, DiscoveryFindsTheSpecialFolders) {
  // No roles are set before discovery but the inbox; the walk must find every special folder the
  // server offers, by attribute or by name.
  Account& a = Acct();
  ASSERT_TRUE(a.FetchAndUpdateSettings(ctx));
  const auto& f = a.AccountSettings.Folders;
  EXPECT_EQ(f.Inbox, "INBOX");
  EXPECT_EQ(f.Sent, "Sent");
  EXPECT_EQ(f.Drafts, "Drafts");
  EXPECT_EQ(f.Trash, "Trash");
  EXPECT_EQ(f.Archive, "Archive");
  EXPECT_EQ(f.Junk, "Junk");
  EXPECT_EQ(a.AccountSettings.Settings.FolderSeparator, "/");
  // True because the test host is not the excluded one.
  EXPECT_TRUE(a.AccountSettings.Settings.SaveSentCopies);
}

// ---------------------------------------------------------------------------
// The folder engine over real connections

TEST_P(AccountDovecot, LargeFolderPagedToTheOldestMessage) {
  // Only on the full instance, as the reason below says.
  if (GetParam().trimmed) GTEST_SKIP() << "paging is the same on both; the full instance suffices";
  const std::string box = Mailbox("large");
  // 2500 messages in pages of 250 need at least 10 pages; the loop stops after 100 so that endless
  // paging cannot hang the test, and ends early when a page returns no list.
  Seed(box, 2500, "large");
  Account& a = Acct();
  Folder& f = a.GetFolder(box);
  std::vector<imap::UID> seen;
  for (int page = 0; page < 100; page++) {
    auto r = f.PaginateEmails(ctx, false, 250);
    ASSERT_TRUE(r) << r.error().Message();
    if (!r->Emails) break;
    for (const auto& e : *r->Emails) seen.push_back(e.UID);
  }
  std::set<imap::UID> unique(seen.begin(), seen.end());
  // As many UIDs as messages and no repeats: no page overlapped another, and together they equal
  // the server's UIDs.
  EXPECT_EQ(seen.size(), 2500u);
  EXPECT_EQ(unique.size(), 2500u);
  auto all = Inventory(box);
  std::set<imap::UID> server;
  for (const auto& [u, _] : all) server.insert(u);
  EXPECT_EQ(unique, server);
  // At least two widenings reached the oldest message.
  EXPECT_GE(log.Count({"Fetched more UIDs"}), 2);
  // Header and excerpt fetches peeked.
  imap::SearchCriteria seenFlag;
  // No message gained \Seen: reading headers and excerpts must leave the messages unread.
  seenFlag.Flag = {std::string(imap::FlagSeen)};
  EXPECT_THAT(Search(box, seenFlag), IsEmpty());
}

TEST_P(AccountDovecot, SyncSeesAnotherClientsChanges) {
  const std::string box = Mailbox("sync");
  Seed(box, 5, "sync");
  Account& a = Acct();
  Folder& f = a.GetFolder(box);
  // The first page sets the baseline the sync compares against: all 5 messages.
  auto first = f.PaginateEmails(ctx, false, 25);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->Emails);
  ASSERT_EQ(first->Emails->size(), 5u);

  auto inv = Inventory(box);
  std::vector<imap::UID> uids;
  // The inventory map is ordered by UID, so uids is ascending.
  for (const auto& [u, _] : inv) uids.push_back(u);
  // The other client adds sync-5, marks the first message read and expunges the second, so the
  // sync has one change of each kind to report.
  Seed(box, 1, "sync", 5);
  ASSERT_FALSE(raw->Select(box)->Wait(util::Ctx()).err);
  ASSERT_FALSE(raw->Store(imap::UIDSet{uids[0]}, imap::StoreFlags{imap::StoreFlagsOp::Add, true, {"\\Seen"}})
                   ->Collect(util::Ctx())
                   .err);
  ASSERT_FALSE(raw->Store(imap::UIDSet{uids[1]}, imap::StoreFlags{imap::StoreFlagsOp::Add, true, {"\\Deleted"}})
                   ->Collect(util::Ctx())
                   .err);
  ASSERT_FALSE(raw->Expunge()->Collect(util::Ctx()).err);
  (void)raw->Unselect()->Wait(util::Ctx());

  // Reports only the new message, the expunged UID and the UID now read.
  auto s = f.SyncEmails(ctx);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(s->Emails);
  ASSERT_EQ(s->Emails->size(), 1u);
  EXPECT_EQ(s->Emails->front().MessageID, "sync-5@example.org");
  ASSERT_TRUE(s->DeletedUIDs);
  EXPECT_THAT(*s->DeletedUIDs, ElementsAre(uids[1]));
  ASSERT_TRUE(s->ReadUIDs);
  EXPECT_THAT(*s->ReadUIDs, ElementsAre(uids[0]));

  // A new UIDVALIDITY (the mailbox made anew): the folder starts over.
  ASSERT_EQ(imapclient::testutil::Msg(raw->Delete(box)->Wait(util::Ctx())), "ok");
  ASSERT_EQ(imapclient::testutil::Msg(raw->Create(box)->Wait(util::Ctx())), "ok");
  Seed(box, 2, "renewed");
  auto after = f.SyncEmails(ctx);
  ASSERT_TRUE(after) << after.error().Message();
  auto page = f.PaginateEmails(ctx, true, 25);
  ASSERT_TRUE(page) << page.error().Message();
  // Either the sync or the following page may deliver the new messages, so their union is
  // compared.
  std::vector<std::string> ids;
  if (after->Emails) {
    for (const auto& e : *after->Emails) ids.push_back(e.MessageID);
  }
  if (page->Emails) {
    for (const auto& e : *page->Emails) ids.push_back(e.MessageID);
  }
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique, (std::set<std::string>{"renewed-0@example.org", "renewed-1@example.org"}));
}

// ---------------------------------------------------------------------------
// Operations on the server

TEST_P(AccountDovecot, MoveCopyDeleteFlagAppendRoundTrips) {
  const std::string src = Mailbox("src");
  const std::string dst = Mailbox("dst");
  Seed(src, 6, "ops");
  auto inv = Inventory(src);
  std::vector<imap::UID> u;
  // The inventory map is ordered by UID, so u is ascending and u[0] is ops-0.
  for (const auto& [uid, _] : inv) u.push_back(uid);
  Account& a = Acct();
  Folder& f = a.GetFolder(src);

  // Copy two.
  ASSERT_TRUE(f.CopyEmails(ctx, dst, {u[0], u[1]}));
  // The copy leaves the source unchanged and puts both messages in the destination.
  EXPECT_THAT(IDs(dst), ElementsAre("ops-0@example.org", "ops-1@example.org"));

  // Move two: natively, or on the trimmed server by COPY, \Deleted and a
  // plain EXPUNGE, as no other message is marked.
  auto moved = f.MoveEmails(ctx, dst, {u[2], u[3]});
  // Four in the destination after the move, and four left in the source.
  EXPECT_THAT(IDs(dst), ElementsAre("ops-0@example.org", "ops-1@example.org", "ops-2@example.org",
                                    "ops-3@example.org"));
  imap::SearchCriteria deleted;
  deleted.Flag = {std::string(imap::FlagDeleted)};
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(Inventory(src).size(), 4u);
  // No \Deleted flag left in the source: the COPY fallback on the trimmed server must not leave
  // its marks behind.
  EXPECT_THAT(Search(src, deleted), ElementsAre());

  // Another client marks u[5] \Deleted; deleting u[4] leaves it in place
  // (on the trimmed server u[4] stays too, and the error names u[5]).
  ASSERT_FALSE(raw->Select(src)->Wait(util::Ctx()).err);
  // Another client marks u[5] \Deleted before the account deletes u[4].
  ASSERT_FALSE(raw->Store(imap::UIDSet{u[5]}, imap::StoreFlags{imap::StoreFlagsOp::Add, true, {"\\Deleted"}})
                   ->Collect(util::Ctx())
                   .err);
  (void)raw->Unselect()->Wait(util::Ctx());
  // On the full server only u[4] goes; on the trimmed one a plain EXPUNGE would also take u[5], so
  // the delete is refused with an error naming it, and both messages stay.
  auto del = f.DeleteEmails(ctx, {u[4]});
  auto left = Inventory(src);
  // u[5] survives on both instances.
  EXPECT_TRUE(left.contains(u[5]));
  if (GetParam().trimmed) {
    ASSERT_FALSE(del);
    EXPECT_THAT(del.error().Message(), HasSubstr(fmt::format("{}, which another client marked", u[5])));
    EXPECT_TRUE(left.contains(u[4]));
  } else {
    ASSERT_TRUE(del) << del.error().Message();
    EXPECT_FALSE(left.contains(u[4]));
  }

  // Flag and unflag.
  imap::SearchCriteria flagged;
  flagged.Flag = {std::string(imap::FlagFlagged)};
  // Search returns UIDs in ascending order, so ElementsAre holds the expected order.
  ASSERT_TRUE(f.FlagEmails(ctx, {u[0], u[1]}));
  EXPECT_THAT(Search(src, flagged), ElementsAre(u[0], u[1]));
  ASSERT_TRUE(f.UnflagEmails(ctx, {u[0]}));
  EXPECT_THAT(Search(src, flagged), ElementsAre(u[1]));

  // Append: stored once, unseen.
  ASSERT_TRUE(a.GetFolder(dst).AppendEmail(ctx, Message("appended@example.org", "appended")));
  // Appended exactly once, and without \Seen.
  auto ids = IDs(dst);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "appended@example.org"), 1);
  imap::SearchCriteria seen;
  seen.Flag = {std::string(imap::FlagSeen)};
  EXPECT_THAT(Search(dst, seen), IsEmpty());

  // And found again by Message-ID through the account's look-up.
  a.AccountSettings.Folders.Archive = dst;
  // Archive now points at dst, where both IDs sit; sent and trash are not set on this account, so
  // those roles are skipped and the missing IDs are not stamped.
  auto found = a.FindMessageIDs(ctx, {"appended@example.org", "ops-0@example.org"});
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->size(), 2u);
}

// Twelve single-message moves into dst run while another thread syncs dst three times; the 200
// seeded messages make each sync long enough to overlap the moves.
TEST_P(AccountDovecot, MovesIntoASyncingFolderFinish) {
  const std::string src = Mailbox("csrc");
  const std::string dst = Mailbox("cdst");
  Seed(src, 12, "conc");
  Seed(dst, 200, "bulk");
  auto inv = Inventory(src);
  Account& a = Acct();
  // A 120-second context for all threads; its error afterwards means one of them ran out of time.
  auto [limited, cancel] = ctx.WithTimeout(std::chrono::seconds(120));
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  // Each thread takes its own copy of the limited context.
  threads.emplace_back([&, c = limited] {
    for (int i = 0; i < 3; i++) {
      if (a.GetFolder(dst).SyncEmails(c)) done++;
    }
  });
  for (const auto& [uid, _] : inv) {
    threads.emplace_back([&, c = limited, uid] {
      (void)a.GetFolder(src).MoveEmails(c, dst, {uid});
      done++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(limited.Err()) << "timed out";
  auto ids = IDs(dst);
  // 200 seeded plus 12 moved, each exactly once: no move was lost or doubled.
  EXPECT_EQ(ids.size(), 212u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 212u);
}

// ---------------------------------------------------------------------------
// Text in the charsets mail carries, with the body structures Dovecot
// reports (a part that declares no charset is said to be US-ASCII): the
// excerpt, the body shown (the page's copy of the part has no charset) and
// the text a reply or forward quotes.

TEST_P(AccountDovecot, TextIsReadInItsCharset) {
  // Only on the full instance, as the reason below says.
  if (GetParam().trimmed) GTEST_SKIP() << "fetching is the same on both; the full instance suffices";
  struct Case {
    const char* name;
    std::string mime;  // the message's MIME header fields and body
    std::string body;  // in the prepared display part
    std::string excerpt;
    std::string quote;  // in the prepared part a reply quotes
  };
  // Each case's expected display text and quoted text must occur in the fetched part; the excerpt
  // must match exactly. The bytes stand as written.
  const Case cases[] = {
      {"windows-1252, quoted-printable",
       "Content-Type: text/plain; charset=windows-1252\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n"
         "Le caf=E9 est =E0 c=F4t=E9 de la gare, pr=E8s de l=92h=F4tel",
       "Le caf\xc3\xa9 est \xc3\xa0 c\xc3\xb4t\xc3\xa9 de la gare, pr\xc3\xa8s de l\xe2\x80\x99h\xc3\xb4tel", "Le caf\xc3\xa9 est \xc3\xa0 c\xc3\xb4t\xc3\xa9 de la gare, pr\xc3\xa8s de l\xe2\x80\x99h\xc3\xb4tel", "Le caf\xc3\xa9 est \xc3\xa0 c\xc3\xb4t\xc3\xa9 de la gare, pr\xc3\xa8s de l\xe2\x80\x99h\xc3\xb4tel"},
      {"ISO-8859-1 read as windows-1252, 8bit",
       "Content-Type: text/plain; charset=ISO-8859-1\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "\r\n"
         "H\xe4lsningar fr\xe5n G\xf6teborg, 5 \x80 \x96 tack",
       "H\xc3\xa4lsningar fr\xc3\xa5n G\xc3\xb6teborg, 5 \xe2\x82\xac \xe2\x80\x93 tack", "H\xc3\xa4lsningar fr\xc3\xa5n G\xc3\xb6teborg, 5 \xe2\x80\x93 tack", "H\xc3\xa4lsningar fr\xc3\xa5n G\xc3\xb6teborg, 5 \xe2\x82\xac \xe2\x80\x93 tack"},
      {"ISO-8859-2, base64",
       "Content-Type: text/plain; charset=iso-8859-2\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n"
         "WmG/87PmIGfqtmyxIGphvPE=\r\n"
         "",
       "Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 g\xc4\x99\xc5\x9bl\xc4\x85 ja\xc5\xba\xc5\x84", "Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 g\xc4\x99\xc5\x9bl\xc4\x85 ja\xc5\xba\xc5\x84", "Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 g\xc4\x99\xc5\x9bl\xc4\x85 ja\xc5\xba\xc5\x84"},
      {"ISO-8859-15, quoted-printable",
       "Content-Type: text/plain; charset=\"ISO-8859-15\"\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n"
         "=BCuvre =E0 10 =A4 pr=E8s",
       "\xc5\x92uvre \xc3\xa0 10 \xe2\x82\xac pr\xc3\xa8s", "\xc5\x92uvre \xc3\xa0 10 pr\xc3\xa8s", "\xc5\x92uvre \xc3\xa0 10 \xe2\x82\xac pr\xc3\xa8s"},
      {"windows-1250, quoted-printable",
       "Content-Type: text/plain; charset=windows-1250\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n"
         "P=F8=EDli=9A =9Elu=9Dou=E8k=FD k=F9=F2 =FAp=ECl =EF=E1belsk=E9 =F3dy",
       "P\xc5\x99\xc3\xadli\xc5\xa1 \xc5\xbelu\xc5\xa5ou\xc4\x8dk\xc3\xbd k\xc5\xaf\xc5\x88 \xc3\xbap\xc4\x9bl \xc4\x8f\xc3\xa1" "belsk\xc3\xa9 \xc3\xb3" "dy", "P\xc5\x99\xc3\xadli\xc5\xa1 \xc5\xbelu\xc5\xa5ou\xc4\x8dk\xc3\xbd k\xc5\xaf\xc5\x88 \xc3\xbap\xc4\x9bl \xc4\x8f\xc3\xa1" "belsk\xc3\xa9 \xc3\xb3" "dy", "P\xc5\x99\xc3\xadli\xc5\xa1 \xc5\xbelu\xc5\xa5ou\xc4\x8dk\xc3\xbd k\xc5\xaf\xc5\x88 \xc3\xbap\xc4\x9bl \xc4\x8f\xc3\xa1" "belsk\xc3\xa9 \xc3\xb3" "dy"},
      {"windows-1251, base64",
       "Content-Type: text/plain; charset=windows-1251\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n"
         "z/Do4uXyLCDs6PAhIMrg6iDk5evgPw==\r\n"
         "",
       "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xbc\xd0\xb8\xd1\x80! \xd0\x9a\xd0\xb0\xd0\xba \xd0\xb4\xd0\xb5\xd0\xbb\xd0\xb0?", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xbc\xd0\xb8\xd1\x80! \xd0\x9a\xd0\xb0\xd0\xba \xd0\xb4\xd0\xb5\xd0\xbb\xd0\xb0?", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xbc\xd0\xb8\xd1\x80! \xd0\x9a\xd0\xb0\xd0\xba \xd0\xb4\xd0\xb5\xd0\xbb\xd0\xb0?"},
      {"KOI8-R, 8bit",
       "Content-Type: text/plain; charset=KOI8-R\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "\r\n"
         "\xf3\xdf\xc5\xdb\xd8 \xd6\xc5 \xc5\xdd\xa3 \xdc\xd4\xc9\xc8 \xcd\xd1\xc7\xcb\xc9\xc8 \xc6\xd2\xc1\xce\xc3\xd5\xda\xd3\xcb\xc9\xc8 \xc2\xd5\xcc\xcf\xcb",
       "\xd0\xa1\xd1\x8a\xd0\xb5\xd1\x88\xd1\x8c \xd0\xb6\xd0\xb5 \xd0\xb5\xd1\x89\xd1\x91 \xd1\x8d\xd1\x82\xd0\xb8\xd1\x85 \xd0\xbc\xd1\x8f\xd0\xb3\xd0\xba\xd0\xb8\xd1\x85 \xd1\x84\xd1\x80\xd0\xb0\xd0\xbd\xd1\x86\xd1\x83\xd0\xb7\xd1\x81\xd0\xba\xd0\xb8\xd1\x85 \xd0\xb1\xd1\x83\xd0\xbb\xd0\xbe\xd0\xba", "\xd0\xa1\xd1\x8a\xd0\xb5\xd1\x88\xd1\x8c \xd0\xb6\xd0\xb5 \xd0\xb5\xd1\x89\xd1\x91 \xd1\x8d\xd1\x82\xd0\xb8\xd1\x85 \xd0\xbc\xd1\x8f\xd0\xb3\xd0\xba\xd0\xb8\xd1\x85 \xd1\x84\xd1\x80\xd0\xb0\xd0\xbd\xd1\x86\xd1\x83\xd0\xb7\xd1\x81\xd0\xba\xd0\xb8\xd1\x85 \xd0\xb1\xd1\x83\xd0\xbb\xd0\xbe\xd0\xba", "\xd0\xa1\xd1\x8a\xd0\xb5\xd1\x88\xd1\x8c \xd0\xb6\xd0\xb5 \xd0\xb5\xd1\x89\xd1\x91 \xd1\x8d\xd1\x82\xd0\xb8\xd1\x85 \xd0\xbc\xd1\x8f\xd0\xb3\xd0\xba\xd0\xb8\xd1\x85 \xd1\x84\xd1\x80\xd0\xb0\xd0\xbd\xd1\x86\xd1\x83\xd0\xb7\xd1\x81\xd0\xba\xd0\xb8\xd1\x85 \xd0\xb1\xd1\x83\xd0\xbb\xd0\xbe\xd0\xba"},
      {"Shift_JIS with a Windows row, base64",
       "Content-Type: text/plain; charset=Shift_JIS\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n"
         "k/qWe4zqgsyDZYNMg1iDZ4FBh0CU1ILFgrc=\r\n"
         "",
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88\xe3\x80\x81\xe2\x91\xa0\xe7\x95\xaa\xe3\x81\xa7\xe3\x81\x99", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88\xe3\x80\x81\xe2\x91\xa0\xe7\x95\xaa\xe3\x81\xa7\xe3\x81\x99", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88\xe3\x80\x81\xe2\x91\xa0\xe7\x95\xaa\xe3\x81\xa7\xe3\x81\x99"},
      {"x-sjis, 8bit",
       "Content-Type: text/plain; charset=x-sjis\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "\r\n"
         "\x93\xfa\x96{\x8c\xea\x82\xcc\x83" "e\x83L\x83X\x83g",
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88"},
      {"ISO-2022-JP, 7bit",
       "Content-Type: text/plain; charset=ISO-2022-JP\r\n"
         "Content-Transfer-Encoding: 7bit\r\n"
         "\r\n"
         "\x1b$B$3$s$K$A$O!\"@$3&\x1b(B",
       "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf\xe3\x80\x81\xe4\xb8\x96\xe7\x95\x8c", "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf\xe3\x80\x81\xe4\xb8\x96\xe7\x95\x8c", "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf\xe3\x80\x81\xe4\xb8\x96\xe7\x95\x8c"},
      {"EUC-JP HTML fragment, base64",
       "Content-Type: text/html; charset=euc-jp\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n"
         "PHA+xey1/sXUpM7Ft7WkPC9wPg==\r\n"
         "",
       "<p>\xe6\x9d\xb1\xe4\xba\xac\xe9\x83\xbd\xe3\x81\xae\xe5\xa4\xa9\xe6\xb0\x97</p>", "\xe6\x9d\xb1\xe4\xba\xac\xe9\x83\xbd\xe3\x81\xae\xe5\xa4\xa9\xe6\xb0\x97", "\xe6\x9d\xb1\xe4\xba\xac\xe9\x83\xbd\xe3\x81\xae\xe5\xa4\xa9\xe6\xb0\x97"},
      {"GB2312, base64",
       "Content-Type: text/plain; charset=gb2312\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n"
         "1tDOxNPKvP6y4srU\r\n"
         "",
       "\xe4\xb8\xad\xe6\x96\x87\xe9\x82\xae\xe4\xbb\xb6\xe6\xb5\x8b\xe8\xaf\x95", "\xe4\xb8\xad\xe6\x96\x87\xe9\x82\xae\xe4\xbb\xb6\xe6\xb5\x8b\xe8\xaf\x95", "\xe4\xb8\xad\xe6\x96\x87\xe9\x82\xae\xe4\xbb\xb6\xe6\xb5\x8b\xe8\xaf\x95"},
      {"GBK, quoted-printable",
       "Content-Type: text/plain; charset=GBK\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n"
         "=D6=D0=CE=C4=E0]=BC=FE=A3=AC=E9F",
       "\xe4\xb8\xad\xe6\x96\x87\xe9\x83\xb5\xe4\xbb\xb6\xef\xbc\x8c\xe9\x95\x95", "\xe4\xb8\xad\xe6\x96\x87\xe9\x83\xb5\xe4\xbb\xb6\xef\xbc\x8c\xe9\x95\x95", "\xe4\xb8\xad\xe6\x96\x87\xe9\x83\xb5\xe4\xbb\xb6\xef\xbc\x8c\xe9\x95\x95"},
      {"GB18030 with a four-byte letter, base64",
       "Content-Type: text/plain; charset=GB18030\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n"
         "1tDOxNPKvP4ggTCHMiCy4srU\r\n"
         "",
       "\xe4\xb8\xad\xe6\x96\x87\xe9\x82\xae\xe4\xbb\xb6 \xc3\x84 \xe6\xb5\x8b\xe8\xaf\x95", "\xe4\xb8\xad\xe6\x96\x87\xe9\x82\xae\xe4\xbb\xb6 \xc3\x84 \xe6\xb5\x8b\xe8\xaf\x95", "\xe4\xb8\xad\xe6\x96\x87\xe9\x82\xae\xe4\xbb\xb6 \xc3\x84 \xe6\xb5\x8b\xe8\xaf\x95"},
      {"Big5, base64",
       "Content-Type: text/plain; charset=big5\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n"
         "wWPF6aSkpOW2bKXz\r\n"
         "",
       "\xe7\xb9\x81\xe9\xab\x94\xe4\xb8\xad\xe6\x96\x87\xe9\x83\xb5\xe4\xbb\xb6", "\xe7\xb9\x81\xe9\xab\x94\xe4\xb8\xad\xe6\x96\x87\xe9\x83\xb5\xe4\xbb\xb6", "\xe7\xb9\x81\xe9\xab\x94\xe4\xb8\xad\xe6\x96\x87\xe9\x83\xb5\xe4\xbb\xb6"},
      {"EUC-KR, base64",
       "Content-Type: text/plain; charset=euc-kr\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n"
         "x9Gxub7uILjewM/A1LTPtNk=\r\n"
         "",
       "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xeb\xa9\x94\xec\x9d\xbc\xec\x9e\x85\xeb\x8b\x88\xeb\x8b\xa4", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xeb\xa9\x94\xec\x9d\xbc\xec\x9e\x85\xeb\x8b\x88\xeb\x8b\xa4", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xeb\xa9\x94\xec\x9d\xbc\xec\x9e\x85\xeb\x8b\x88\xeb\x8b\xa4"},
      {"ks_c_5601-1987 with a CP949 syllable, base64",
       "Content-Type: text/plain; charset=ks_c_5601-1987\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n"
         "x9Gxub7uIIxjueawosfP\r\n"
         "",
       "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xeb\x98\xa0\xeb\xb0\xa9\xea\xb0\x81\xed\x95\x98", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xeb\x98\xa0\xeb\xb0\xa9\xea\xb0\x81\xed\x95\x98", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xeb\x98\xa0\xeb\xb0\xa9\xea\xb0\x81\xed\x95\x98"},
      {"utf8 label, 8bit",
       "Content-Type: text/plain; charset=utf8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "\r\n"
         "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln",
       "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln"},
      {"latin1 label, quoted-printable",
       "Content-Type: text/plain; charset=latin1\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n"
         "Gr=FC=DFe aus K=F6ln",
       "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln"},
      {"no charset, valid UTF-8",
       "Content-Type: text/plain\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "\r\n"
         "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln",
       "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln"},
      {"no charset, not UTF-8: windows-1252",
       "Content-Type: text/plain\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n"
         "Gr=FC=DFe aus K=F6ln",
       "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln"},
      {"unknown charset, not UTF-8: windows-1252",
       "Content-Type: text/plain; charset=x-made-up\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "\r\n"
         "Gr\xfc\xdf" "e aus K\xf6ln",
       "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln"},
      {"unknown charset, valid UTF-8",
       "Content-Type: text/plain; charset=x-made-up\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n"
         "R3LDvMOfZSBhdXMgS8O2bG4=\r\n"
         "",
       "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln"},
      {"invalid bytes in UTF-8 become U+FFFD",
       "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "\r\n"
         "Gr\xfc\xdf" "e aus K\xc3\xb6ln",
       "Gr\xef\xbf\xbd\xef\xbf\xbd" "e aus K\xc3\xb6ln", "Gre aus K\xc3\xb6ln", "Gr\xef\xbf\xbd\xef\xbf\xbd" "e aus K\xc3\xb6ln"},
      {"a byte windows-1252 leaves unmapped becomes U+FFFD",
       "Content-Type: text/plain; charset=windows-1252\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "\r\n"
         "caf\xe9 \x81 ok",
       "caf\xc3\xa9 \xef\xbf\xbd ok", "caf\xc3\xa9 ok", "caf\xc3\xa9 \xef\xbf\xbd ok"},
      {"HTML document declaring its charset in http-equiv only",
       "Content-Type: text/html\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n"
         "<html><head><meta http-equiv=3D\"Content-Type\" content=3D\"text/html; charset=\r\n"
         "=3Dwindows-1251\"></head><body><p>=CF=F0=E8=E2=E5=F2 =E8=E7 =CC=EE=F1=EA=E2=\r\n"
         "=FB</p></body></html>",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></head><body><p>\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xb8\xd0\xb7 \xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd1\x8b", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xb8\xd0\xb7 \xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd1\x8b", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xb8\xd0\xb7 \xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd1\x8b"},
      {"HTML document declaring <meta charset>, base64",
       "Content-Type: text/html\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n"
         "PCFET0NUWVBFIGh0bWw+PGh0bWw+PGhlYWQ+PCEtLSA8bWV0YSBjaGFyc2V0PSJrb2k4LXIiPiAt\r\n"
         "LT48bWV0YSBjaGFyc2V0PSdzaGlmdF9qaXMnPjwvaGVhZD48Ym9keT6T+pZ7jOqCzIOBgVuDizwv\r\n"
         "Ym9keT48L2h0bWw+\r\n"
         "",
       "<meta charset='utf-8'></head><body>\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\xa1\xe3\x83\xbc\xe3\x83\xab", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\xa1\xe3\x83\xbc\xe3\x83\xab", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\xa1\xe3\x83\xbc\xe3\x83\xab"},
      {"alternative: text in ISO-8859-1, HTML in windows-1252 by meta",
       "Content-Type: multipart/alternative; boundary=\"b\"\r\n"
         "\r\n"
         "--b\r\n"
         "Content-Type: text/plain; charset=iso-8859-1\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n"
         "=C7a va tr=E8s bien (text)\r\n"
         "--b\r\n"
         "Content-Type: text/html\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "\r\n"
         "<meta charset=\"windows-1252\"><p>\xc7" "a va tr\xe8s bien (html)</p>\r\n"
         "--b--\r\n"
         "",
       "<p>\xc3\x87" "a va tr\xc3\xa8s bien (text)</p>", "\xc3\x87" "a va tr\xc3\xa8s bien (text)", "<p>\xc3\x87" "a va tr\xc3\xa8s bien (html)</p>"},
  };
  // One mailbox holds every case; each message is found again by its numbered subject.
  const std::string box = Mailbox("charsets");
  for (size_t i = 0; i < std::size(cases); i++) {
    // The shared header fields, with the case's index in the subject and the Message-ID, come
    // before the case's own MIME fields and body.
    const std::string m = fmt::format(
                              "From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: charset case {}\r\n"
                              "Date: Mon, 4 Mar 2024 10:15:00 +0100\r\nMessage-ID: <charset-{}@example.org>\r\n"
                              "MIME-Version: 1.0\r\n",
                              i, i) +
                          cases[i].mime;
    // Appended one at a time, each waited on before the next is written.
    auto cmd = raw->Append(util::Ctx(), box, int64_t(m.size()));
    ASSERT_TRUE(cmd->Write(m));
    ASSERT_TRUE(cmd->Close());
    ASSERT_FALSE(cmd->Wait(util::Ctx()).err) << cmd->Wait(util::Ctx()).err.Message();
  }
  Account& a = Acct();
  Folder& f = a.GetFolder(box);
  // One page of 100 holds all 28 cases.
  auto page = f.PaginateEmails(ctx, false, 100);
  ASSERT_TRUE(page && page->Emails) << (page ? "no emails" : page.error().Message());
  std::map<std::string, types::Email> bySubject;
  for (const auto& e : *page->Emails) bySubject[e.Subject] = e;
  // Subjects are unique per case, so the map holds one entry per case.
  ASSERT_EQ(bySubject.size(), std::size(cases));

  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const types::Email& e = bySubject[fmt::format("charset case {}", i)];
    EXPECT_EQ(e.Excerpt, c.excerpt);
    ASSERT_TRUE(e.PartDisplay);
    // The charset the account detected appears in any failure message.
    SCOPED_TRACE("charset " + e.PartDisplay->Charset.value_or("(not known)"));
    // The part is copied with its charset cleared, as the page's copy carries none, so the fetch
    // must find the charset again itself.
    types::BodyPart shown = *e.PartDisplay;
    shown.Charset.reset();
    auto body = f.FetchEmailContentParts(ctx, FetchPartsMap{{e.UID, shown}});
    ASSERT_TRUE(body && body->contains(e.UID)) << (body ? "no part" : body.error().Message());
    EXPECT_THAT(body->at(e.UID)->Data, HasSubstr(c.body));
    // The second member of the pair is the prepared part that a reply or forward quotes.
    auto quoted = f.FetchEmailAndContent(ctx, e.UID);
    ASSERT_TRUE(quoted) << quoted.error().Message();
    EXPECT_THAT(quoted->second->Data, HasSubstr(c.quote));
  }
  // The made-up charset is logged once, for both its messages and every use.
  EXPECT_EQ(log.Count({"Unknown charset, reading the text as UTF-8 or windows-1252"}), 1);
}

// Runs every test on both instances, each suffixed with the instance's name.
INSTANTIATE_TEST_SUITE_P(Instances, AccountDovecot,
                         ::testing::Values(Instance{"full", "DOVECOT_IMAP_PORT", "DOVECOT_IMAPS_PORT", false},
                                           Instance{"trimmed", "DOVECOT_TRIMMED_IMAP_PORT",
                                                    "DOVECOT_TRIMMED_IMAPS_PORT", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emails
