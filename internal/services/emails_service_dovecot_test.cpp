// The e-mail service against the private Dovecot of scripts/testenv
// (fixture "dovecot"): an account configured in the settings, reached
// through the real dialling, folder listing, paging, a move and a
// settings save between calls. Works in mailboxes of its own under a spare user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "imap/imapclient/append.h"
#include "imap/testing/dovecot_login.h"
#include "imap/imapclient/expunge.h"
#include "imap/imapclient/mailbox.h"
#include "imap/imapclient/select.h"
#include "imap/imapclient/store.h"
#include "internal/caches/sqlite.h"
#include "internal/emails/connections/dial.h"
#include "internal/platform/files.h"
#include "internal/services/mailfixture_test.h"
#include "internal/types/errors.h"
#include "testing/peer/testenv.h"
#include "testing/support/faultproxy.h"

namespace services::testing {
namespace {

using ::testing::Contains;

constexpr const char* kUser = "user8";

class EmailsServiceDovecot : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    env = testpeer::TestEnv::Load("dovecot");
    raw = imapclient::testutil::LoginDovecot(env, kUser);
    ASSERT_TRUE(raw);
    // The real dialling, on the plain port of 127.0.0.1.
    AccountsServiceOptions o;
    o.Account.IMAPDial = emails::NewIMAPDialer();
    o.Account.Switches = {};
    o.OAuth = &oauth;
    real = std::make_unique<AccountsService>(logs.Logger(), *settings, cache, std::move(o));
    settings->AddPutSettingsCallback(
        [this](const util::Ctx& c, const types::Settings& saved) { return real->ResetAccountsCache(c, saved); });
    svc = std::make_unique<EmailsService>(logs.Logger(), *real, shell);

    SaveDove(env.Port("DOVECOT_IMAP_PORT"));
  }
  // The one account, "dove", on Dovecot's plain port or a proxy in front of it.
  void SaveDove(int port) {
    types::AccountSettings a = Account("dove", kUser);
    a.IMAPSettings = {.Username = kUser, .Host = "127.0.0.1", .Port = port, .Password = env.Get("DOVECOT_PASSWORD")};
    Save({a});
  }
  void TearDown() override {
    if (real) (void)real->ResetAccountsCache(ctx, types::Settings{});
    if (!raw) return;
    for (const auto& m : created) (void)raw->Delete(m)->Wait(util::Ctx());
    (void)raw->Logout()->Wait(util::Ctx());
    (void)raw->Close();
  }

  std::string Mailbox(const std::string& base) {
    static std::atomic<int> n{0};
    std::string name = fmt::format("svc{}-{}-{}", getpid(), ++n, base);
    EXPECT_EQ(imapclient::testutil::Msg(raw->Create(name)->Wait(util::Ctx())), "ok");
    created.push_back(name);
    return name;
  }
  void Seed(const std::string& mailbox, int n) {
    for (int i = 0; i < n; i++) {
      std::string m = Msg(fmt::format("svc-{}-{}@example.org", mailbox, i), fmt::format("subject {}", i));
      auto cmd = raw->Append(util::Ctx(), mailbox, int64_t(m.size()));
      ASSERT_TRUE(cmd->Write(m));
      ASSERT_TRUE(cmd->Close());
      ASSERT_FALSE(cmd->Wait(util::Ctx()).err);
    }
  }

  void Append(const std::string& mailbox, const std::string& m) {
    auto cmd = raw->Append(util::Ctx(), mailbox, int64_t(m.size()));
    ASSERT_TRUE(cmd->Write(m));
    ASSERT_TRUE(cmd->Close());
    ASSERT_FALSE(cmd->Wait(util::Ctx()).err);
  }

  // The Message-IDs of the mailbox's messages, with a count each.
  std::map<std::string, int> IDsIn(const std::string& mailbox) {
    std::map<std::string, int> out;
    for (const auto& [_, id] : imapclient::testutil::MessageIDsIn(*raw, mailbox)) out[id]++;
    return out;
  }

  testpeer::TestEnv env;
  std::shared_ptr<imapclient::Client> raw;
  std::vector<std::string> created;
  std::unique_ptr<AccountsService> real;
  std::unique_ptr<EmailsService> svc;
};

TEST_F(EmailsServiceDovecot, ListPageMoveAndASave) {
  const std::string src = Mailbox("src"), dst = Mailbox("dst");
  Seed(src, 3);

  auto names = svc->GetAccountFolderNames(ctx, "dove");
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_THAT(*names, Contains(src));

  auto page = svc->GetAccountFolderEmails(ctx, "dove", src, {.Reset = true, .BatchSize = 10});
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_TRUE(page->Emails);
  ASSERT_EQ(page->Emails->size(), 3u);

  const imap::UID uid = (*page->Emails)[0].UID;
  ASSERT_TRUE(svc->MoveAccountFolderEmails(ctx, "dove", src, dst, {uid}));
  // The operations leave the folders' lists to the next synchronisation.
  for (const auto& box : {src, dst}) {
    auto sync = svc->SyncAccountFolderEmails(ctx, "dove", box);
    ASSERT_TRUE(sync) << sync.error().Message();
  }
  auto moved = svc->GetAccountFolderEmails(ctx, "dove", dst, {.Reset = true, .BatchSize = 10});
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->Emails ? moved->Emails->size() : 0u, 1u) << types::ToJSONText(*moved);

  // A save that changes the account drops it with its connections; the
  // next call dials anew.
  auto before = real->GetOrCreateAccount(ctx, "dove");
  auto st = settings->GetSettings(ctx);
  ASSERT_TRUE(st);
  (*st->Accounts)[0].SMTPSettings.Port += 1;
  Save(*st->Accounts);
  auto after = real->GetOrCreateAccount(ctx, "dove");
  ASSERT_TRUE(before && after && *after);
  EXPECT_NE(before->get(), after->get());
  auto again = svc->GetAccountFolderEmails(ctx, "dove", src, {.Reset = true, .BatchSize = 10});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Emails ? again->Emails->size() : 0u, 2u);
}

// An edit of the account (one more own address) makes its object anew
// between a page and the next sync: the folders go on from what the page
// holds. A message deleted by another client and one the program moved
// away are reported vanished on the next sync, and leave the cache, so no
// look-up by Message-ID returns the moved one under its old place; the
// next page follows the first.
TEST_F(EmailsServiceDovecot, AnEditedAccountGoesOnFromWhatThePageHolds) {
  const std::string src = Mailbox("src"), dst = Mailbox("dst");
  Seed(src, 6);
  auto first = svc->GetAccountFolderEmails(ctx, "dove", src, {.Reset = true, .BatchSize = 3});
  ASSERT_TRUE(first && first->Emails) << (first ? "no emails" : first.error().Message());
  ASSERT_EQ(first->Emails->size(), 3u);
  const imap::UID gone = (*first->Emails)[0].UID, moved = (*first->Emails)[1].UID;
  const std::string movedID = (*first->Emails)[1].MessageID;
  ASSERT_TRUE(svc->SyncAccountFolderEmails(ctx, "dove", src));
  ASSERT_TRUE(svc->SyncAccountFolderEmails(ctx, "dove", dst));

  auto before = real->GetOrCreateAccount(ctx, "dove");
  auto st = settings->GetSettings(ctx);
  ASSERT_TRUE(st);
  (*st->Accounts)[0].Contacts = std::vector<types::Address>{{.Name = "Dove", .Email = "dove@example.org"}};
  Save(*st->Accounts);
  auto after = real->GetOrCreateAccount(ctx, "dove");
  ASSERT_TRUE(before && after && *after);
  ASSERT_NE(before->get(), after->get());

  ASSERT_FALSE(raw->Select(src)->Wait(util::Ctx()).err);
  ASSERT_FALSE(raw->Store(imap::UIDSet{gone}, imap::StoreFlags{imap::StoreFlagsOp::Add, true, {"\\Deleted"}})
                   ->Collect(util::Ctx())
                   .err);
  ASSERT_FALSE(raw->Expunge()->Collect(util::Ctx()).err);
  (void)raw->Unselect()->Wait(util::Ctx());
  ASSERT_TRUE(svc->MoveAccountFolderEmails(ctx, "dove", src, dst, {moved}));

  auto sync = svc->SyncAccountFolderEmails(ctx, "dove", src);
  ASSERT_TRUE(sync) << sync.error().Message();
  ASSERT_TRUE(sync->DeletedUIDs) << types::ToJSONText(*sync);
  EXPECT_THAT(*sync->DeletedUIDs, ::testing::UnorderedElementsAre(gone, moved));
  EXPECT_EQ(sync->Meta.Count, 4);
  auto target = svc->SyncAccountFolderEmails(ctx, "dove", dst);
  ASSERT_TRUE(target && target->Emails) << (target ? types::ToJSONText(*target) : target.error().Message());
  ASSERT_EQ(target->Emails->size(), 1u);
  EXPECT_EQ(target->Emails->front().MessageID, movedID);

  auto found = svc->FindAccountMessageIDs(ctx, "dove", {movedID});
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().FolderName, dst);
  EXPECT_EQ(found->front().UID, target->Emails->front().UID);
  auto opened = svc->GetAccountFolderEmailAndContent(ctx, "dove", found->front().FolderName, found->front().UID);
  ASSERT_TRUE(opened && opened->second) << (opened ? "no content" : opened.error().Message());
  EXPECT_THAT(opened->second->Data, ::testing::HasSubstr("body"));

  auto next = svc->GetAccountFolderEmails(ctx, "dove", src, {.BatchSize = 3});
  ASSERT_TRUE(next && next->Emails) << (next ? "no emails" : next.error().Message());
  ASSERT_EQ(next->Emails->size(), 3u);
  for (const auto& e : *next->Emails) EXPECT_LT(e.UID, (*first->Emails)[2].UID);
}

// A save while a page request or a move is in flight (its reply held back
// by a proxy): the call completes on its connection whether the save left
// the account alone (adding a column: the object is kept) or changed it
// (another SMTP port: the object is replaced, its connections closed once
// returned).
TEST_F(EmailsServiceDovecot, ASaveCutsNoCallInFlight) {
  using testsupport::FaultProxy;
  struct Case {
    std::string name, op;
    bool changeAccount;
  };
  const std::vector<Case> cases{{"page, account unchanged", "page", false},
                                {"page, account changed", "page", true},
                                {"move, account unchanged", "move", false},
                                {"move, account changed", "move", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = Mailbox("src"), dst = Mailbox("dst");
    Seed(src, 3);
    FaultProxy proxy(env.Port("DOVECOT_IMAP_PORT"));
    SaveDove(proxy.Port());

    imap::UID uid = 0;
    if (c.op == "move") {
      auto page = svc->GetAccountFolderEmails(ctx, "dove", src, {.Reset = true, .BatchSize = 10});
      ASSERT_TRUE(page && page->Emails && !page->Emails->empty());
      uid = (*page->Emails)[0].UID;
      ASSERT_TRUE(svc->SyncAccountFolderEmails(ctx, "dove", dst));
    }
    auto before = real->GetOrCreateAccount(ctx, "dove");
    ASSERT_TRUE(before && *before);
    // The command reaches the server; its reply waits in the proxy.
    proxy.Add({FaultProxy::Direction::ToServer, c.op == "move" ? "UID MOVE" : "UID FETCH",
               FaultProxy::Action::Hold, true});
    auto call = std::async(std::launch::async, [&]() -> util::Status {
      if (c.op == "move") return svc->MoveAccountFolderEmails(ctx, "dove", src, dst, {uid});
      auto page = svc->GetAccountFolderEmails(ctx, "dove", src, {.Reset = true, .BatchSize = 10});
      if (!page) return util::Fail(page.error());
      if (!page->Emails || page->Emails->size() != 3) return util::Failf("short page");
      return {};
    });
    for (int i = 0; i < 600 && proxy.Fired() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(proxy.Fired(), 1);

    auto now = settings->GetSettings(ctx);
    ASSERT_TRUE(now);
    if (!now->ColumnGroups) now->ColumnGroups.emplace();
    (*now->ColumnGroups)[""] = std::vector<types::FolderName>{"INBOX", src};
    if (c.changeAccount) (*now->Accounts)[0].SMTPSettings.Port += 1;
    ASSERT_TRUE(settings->PutSettings(ctx, *now));
    auto after = real->GetOrCreateAccount(ctx, "dove");
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(before->get() == after->get(), !c.changeAccount);

    proxy.Resume();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto st = call.get();
    ASSERT_TRUE(st) << st.error().Message();
    if (c.op == "move") {
      for (const auto& box : {src, dst}) ASSERT_TRUE(svc->SyncAccountFolderEmails(ctx, "dove", box));
      auto moved = svc->GetAccountFolderEmails(ctx, "dove", dst, {.Reset = true, .BatchSize = 10});
      ASSERT_TRUE(moved) << moved.error().Message();
      EXPECT_EQ(moved->Emails ? moved->Emails->size() : 0u, 1u);
    }
    (void)real->ResetAccountsCache(ctx, types::Settings{});
  }
}

// Another instance holds the cache's write lock, so the record of a copy
// whose reply was lost, and whose check was cut too, is kept in memory
// only; then a settings save replaces the account object. The object that
// follows takes the record over: the retry looks in the target first and
// makes no second copy.
TEST_F(EmailsServiceDovecot, ARecordKeptInMemoryOutlivesASave) {
  using testsupport::FaultProxy;
  const std::string src = Mailbox("src"), dst = Mailbox("dst");
  Seed(src, 3);
  FaultProxy proxy(env.Port("DOVECOT_IMAP_PORT"));
  SaveDove(proxy.Port());
  auto page = svc->GetAccountFolderEmails(ctx, "dove", src, {.Reset = true, .BatchSize = 10});
  ASSERT_TRUE(page && page->Emails) << (page ? "no emails" : page.error().Message());
  ASSERT_EQ(page->Emails->size(), 3u);
  const std::vector<imap::UID> list{(*page->Emails)[0].UID, (*page->Emails)[1].UID};
  const std::vector<std::string> chosen{(*page->Emails)[0].MessageID, (*page->Emails)[1].MessageID};
  ASSERT_TRUE(svc->SyncAccountFolderEmails(ctx, "dove", dst));

  auto other = caches::Conn::Open(dir.File("caches.db"), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));
  proxy.Add({FaultProxy::Direction::ToClient, "Copy completed", FaultProxy::Action::Reset, false});
  proxy.Add({FaultProxy::Direction::ToServer, "HEADER", FaultProxy::Action::Cut, false});
  auto st = svc->CopyAccountFolderEmails(ctx, "dove", src, dst, list);
  ASSERT_FALSE(st);
  EXPECT_EQ(proxy.Fired(), 2);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("only this run of the program remembers it"));

  auto before = real->GetOrCreateAccount(ctx, "dove");
  auto now = settings->GetSettings(ctx);
  ASSERT_TRUE(now);
  (*now->Accounts)[0].SMTPSettings.Port += 1;
  ASSERT_TRUE(settings->PutSettings(ctx, *now));
  auto after = real->GetOrCreateAccount(ctx, "dove");
  ASSERT_TRUE(before && after && *after);
  ASSERT_NE(before->get(), after->get());

  st = svc->CopyAccountFolderEmails(ctx, "dove", src, dst, list);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(other->Exec("ROLLBACK"));
  auto inDst = IDsIn(dst);
  for (const auto& id : chosen) EXPECT_EQ(inDst[id], 1) << id;
  EXPECT_EQ(inDst.size(), 2u);
  EXPECT_EQ(IDsIn(src).size(), 3u);
}

// The marks the page shows are the server's. A star, an unstar and an open
// reach the cache once the server confirms them, so the first page after a
// restart (a new account object, read from the cache alone) shows them and
// the next sync has nothing to report; another client's star and unstar are
// reported by the next sync, and stored.
TEST_F(EmailsServiceDovecot, ThePagesMarksAreTheServers) {
  const std::string box = Mailbox("marks");
  Seed(box, 3);
  auto store = [&](imap::UID uid, imap::StoreFlagsOp op) {
    ASSERT_FALSE(raw->Select(box)->Wait(util::Ctx()).err);
    ASSERT_FALSE(raw->Store(imap::UIDSet{uid}, imap::StoreFlags{op, true, {"\\Flagged"}})->Collect(util::Ctx()).err);
    (void)raw->Unselect()->Wait(util::Ctx());
  };
  // By UID, the marks the page shows (\Seen, \Flagged; not \Recent, which
  // depends on the session): the server's, and those of a page read after a
  // restart.
  using Marks = std::map<imap::UID, std::set<imap::Flag>>;
  auto marksOf = [](const std::vector<imap::Flag>& flags) {
    std::set<imap::Flag> out;
    for (const auto& f : flags) {
      if (f == imap::FlagSeen || f == imap::FlagFlagged) out.insert(f);
    }
    return out;
  };
  auto serverMarks = [&] {
    Marks out;
    EXPECT_FALSE(raw->Select(box, imap::SelectOptions{.ReadOnly = true})->Wait(util::Ctx()).err);
    imap::FetchOptions o;
    o.UID = true;
    o.Flags = true;
    imap::UIDSet all;
    all.AddRange(1, 0);
    auto msgs = raw->Fetch(all, o)->Collect(util::Ctx());
    EXPECT_FALSE(msgs.err) << msgs.err.Message();
    for (const auto& m : msgs.value) out[m.UID] = marksOf(m.Flags);
    (void)raw->Unselect()->Wait(util::Ctx());
    return out;
  };
  auto pageAfterRestart = [&] {
    Marks out;
    EXPECT_TRUE(real->ResetAccountsCache(ctx, types::Settings{}));
    auto page = svc->GetAccountFolderEmails(ctx, "dove", box, {.Reset = true, .BatchSize = 10});
    EXPECT_TRUE(page && page->Emails) << (page ? "no emails" : page.error().Message());
    if (page && page->Emails) {
      for (const auto& e : *page->Emails) out[e.UID] = marksOf(e.Flags.value_or(std::vector<imap::Flag>{}));
    }
    return out;
  };
  auto syncReportsNoMarks = [&] {
    auto sync = svc->SyncAccountFolderEmails(ctx, "dove", box);
    ASSERT_TRUE(sync) << sync.error().Message();
    EXPECT_FALSE(sync->ReadUIDs || sync->UnreadUIDs || sync->FlaggedUIDs || sync->UnflaggedUIDs)
        << types::ToJSONText(*sync);
  };

  // Appended in order: the first three UIDs of the new mailbox.
  const imap::UID starred = 1, unstarred = 2, opened = 3;
  store(unstarred, imap::StoreFlagsOp::Add);
  auto first = svc->GetAccountFolderEmails(ctx, "dove", box, {.Reset = true, .BatchSize = 10});
  ASSERT_TRUE(first && first->Emails) << (first ? "no emails" : first.error().Message());
  ASSERT_EQ(first->Emails->size(), 3u);
  std::map<imap::UID, types::Email> byUID;
  for (const auto& e : *first->Emails) byUID[e.UID] = e;
  ASSERT_TRUE(byUID.contains(starred) && byUID.contains(unstarred) && byUID.contains(opened));
  ASSERT_EQ(marksOf(byUID[unstarred].Flags.value_or(std::vector<imap::Flag>{})), std::set<imap::Flag>{"\\Flagged"});

  ASSERT_TRUE(svc->FlagAccountFolderEmails(ctx, "dove", box, {starred}));
  ASSERT_TRUE(svc->UnflagAccountFolderEmails(ctx, "dove", box, {unstarred}));
  ASSERT_TRUE(byUID[opened].PartDisplay);
  auto body = svc->GetAccountFolderEmailsContentParts(ctx, "dove", box, {{opened, *byUID[opened].PartDisplay}});
  ASSERT_TRUE(body) << body.error().Message();
  const Marks afterActions{{starred, {"\\Flagged"}}, {unstarred, {}}, {opened, {"\\Seen"}}};
  EXPECT_EQ(serverMarks(), afterActions);
  EXPECT_EQ(pageAfterRestart(), afterActions);
  syncReportsNoMarks();

  // Another client's star and unstar.
  store(opened, imap::StoreFlagsOp::Add);
  store(starred, imap::StoreFlagsOp::Del);
  auto sync = svc->SyncAccountFolderEmails(ctx, "dove", box);
  ASSERT_TRUE(sync) << sync.error().Message();
  EXPECT_EQ(sync->FlaggedUIDs.value_or(std::vector<imap::UID>{}), std::vector<imap::UID>{opened})
      << types::ToJSONText(*sync);
  EXPECT_EQ(sync->UnflaggedUIDs.value_or(std::vector<imap::UID>{}), std::vector<imap::UID>{starred})
      << types::ToJSONText(*sync);
  EXPECT_FALSE(sync->ReadUIDs || sync->UnreadUIDs) << types::ToJSONText(*sync);
  const Marks afterOthers{{starred, {}}, {unstarred, {}}, {opened, {"\\Seen", "\\Flagged"}}};
  EXPECT_EQ(pageAfterRestart(), afterOthers);
  syncReportsNoMarks();
}

// A warm start: the folder's list and headers are cached, the account object
// is new, and the server accepts connections but holds its greeting. The
// first page comes from the cache without a connection; the sync that
// follows waits on the server, and completes once it answers.
TEST_F(EmailsServiceDovecot, WarmFirstPageNeedsNoServer) {
  using testsupport::FaultProxy;
  const std::string box = Mailbox("warm");
  Seed(box, 3);
  FaultProxy proxy(env.Port("DOVECOT_IMAP_PORT"));
  SaveDove(proxy.Port());
  auto cold = svc->GetAccountFolderEmails(ctx, "dove", box, {.Reset = true, .BatchSize = 10});
  ASSERT_TRUE(cold && cold->Emails) << (cold ? "no emails" : cold.error().Message());
  ASSERT_EQ(cold->Emails->size(), 3u);
  ASSERT_TRUE(real->ResetAccountsCache(ctx, types::Settings{}));

  proxy.Add({FaultProxy::Direction::ToClient, "* OK", FaultProxy::Action::Hold, false});
  auto page = std::async(std::launch::async,
                         [&] { return svc->GetAccountFolderEmails(ctx, "dove", box, {.Reset = true, .BatchSize = 10}); });
  const bool served = page.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!served) proxy.ReleaseStalled();
  ASSERT_TRUE(served);
  auto warm = page.get();
  ASSERT_TRUE(warm && warm->Emails) << (warm ? "no emails" : warm.error().Message());
  EXPECT_EQ(warm->Emails->size(), 3u);
  EXPECT_EQ(warm->Meta.Count, 3);
  EXPECT_EQ(proxy.Fired(), 0);

  auto sync = std::async(std::launch::async, [&] { return svc->SyncAccountFolderEmails(ctx, "dove", box); });
  for (int i = 0; i < 600 && proxy.Fired() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(proxy.Fired(), 1);
  EXPECT_EQ(sync.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  proxy.Resume();
  ASSERT_EQ(sync.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto synced = sync.get();
  ASSERT_TRUE(synced) << synced.error().Message();
  EXPECT_EQ(synced->Meta.Count, 3);
}

// Attached files as mail libraries write them, through Dovecot's body
// structure: a text file attached after a text body is not the body, a
// message whose only text is an attached file shows that file, and every
// file is listed under its name, RFC 2231 forms included, and saved whole.
TEST_F(EmailsServiceDovecot, AttachedFilesAreListedAndNeverTakenForTheBody) {
  const std::string box = Mailbox("files");
  const std::string mixed = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n";
  auto textFile = [](const std::string& contentType, const std::string& disposition, const std::string& words) {
    return "--b\r\nContent-Type: text/plain; charset=utf-8" + contentType + "\r\n" + disposition + "\r\n\r\n" + words +
           "\r\n";
  };
  // The names of the files, as written and as listed.
  struct Named {
    std::string contentType, disposition, listed;
  };
  const std::vector<Named> names = {
      {"; name=\"plain.txt\"", "Content-Disposition: attachment; filename=\"plain.txt\"", "plain.txt"},
      {"", "Content-Disposition: attachment;\r\n filename*=utf-8''notes-%C3%BC.txt", "notes-\xc3\xbc.txt"},
      {"", "Content-Disposition: attachment; filename=\"notes-u.txt\";\r\n filename*=UTF-8''notes-%C3%BC2.txt",
       "notes-\xc3\xbc" "2.txt"},
      {"", "Content-Disposition: attachment;\r\n filename*0*=utf-8''%C3%BCber%20die%20Planung%20des%20n%C3%A4chsten;\r\n"
       " filename*1*=%20Jahres%20und%20mehr.txt",
       "\xc3\xbc" "ber die Planung des n\xc3\xa4" "chsten Jahres und mehr.txt"},
      {"", "Content-Disposition: attachment;\r\n filename*0=\"a-very-long-ascii-file-name-that-\";\r\n"
       " filename*1=\"mailers-split-in-two.txt\"",
       "a-very-long-ascii-file-name-that-mailers-split-in-two.txt"},
      {";\r\n name*=iso-8859-1'de'M%E4rz.txt", "Content-Disposition: inline", "M\xc3\xa4rz.txt"},
      {"; name=\"=?UTF-8?B?UmVjaG51bmcgTcOkcnoudHh0?=\"", "Content-Disposition: attachment",
       "Rechnung M\xc3\xa4rz.txt"},
  };

  Append(box, Msg("files-1@x", "Body and notes", mixed,
                  "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello Bob, the notes are attached.\r\n" +
                      textFile("", names[1].disposition, "attached words") + "--b--"));
  Append(box, Msg("files-2@x", "Only notes", mixed,
                  "--b\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n" +
                      textFile("", names[3].disposition, "Only the notes") + "--b--"));
  std::string many = "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe body of thirty files.\r\n";
  for (int i = 0; i < 30; i++) {
    const Named& n = names[size_t(i) % names.size()];
    many += textFile(n.contentType, n.disposition, fmt::format("file {} of 30", i + 1));
  }
  Append(box, Msg("files-3@x", "Thirty files", mixed, many + "--b--"));

  auto page = svc->GetAccountFolderEmails(ctx, "dove", box, {.Reset = true, .BatchSize = 10});
  ASSERT_TRUE(page && page->Emails) << (page ? "no emails" : page.error().Message());
  ASSERT_EQ(page->Emails->size(), 3u);
  std::map<std::string, types::Email> bySubject;
  for (const auto& e : *page->Emails) bySubject[e.Subject] = e;
  const types::Email& body = bySubject["Body and notes"];
  const types::Email& only = bySubject["Only notes"];
  const types::Email& thirty = bySubject["Thirty files"];

  auto shown = [&](const types::Email& e) -> std::string {
    auto got = svc->GetAccountFolderEmailAndContent(ctx, "dove", box, e.UID);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? got->second->Data : "";
  };
  ASSERT_TRUE(body.PartDisplay && body.Parts);
  EXPECT_EQ(body.PartDisplay->PartStr, "1");
  EXPECT_EQ(body.Excerpt, "Hello Bob, the notes are attached.");
  EXPECT_THAT(shown(body), ::testing::HasSubstr("Hello Bob, the notes are attached."));
  EXPECT_EQ(body.Parts->at(1).Description, names[1].listed);

  ASSERT_TRUE(only.PartDisplay && only.Parts);
  EXPECT_EQ(only.PartDisplay->PartStr, "2");
  EXPECT_EQ(only.Excerpt, "Only the notes");
  EXPECT_THAT(shown(only), ::testing::HasSubstr("Only the notes"));
  EXPECT_EQ(only.Parts->at(1).Description, names[3].listed);

  ASSERT_TRUE(thirty.PartDisplay && thirty.Parts);
  EXPECT_EQ(thirty.PartDisplay->PartStr, "1");
  EXPECT_THAT(shown(thirty), ::testing::HasSubstr("The body of thirty files."));
  ASSERT_EQ(thirty.Parts->size(), 31u);
  for (int i = 0; i < 30; i++) {
    const types::BodyPart& part = thirty.Parts->at(size_t(i) + 1);
    EXPECT_EQ(part.Description, names[size_t(i) % names.size()].listed) << "file " << i + 1;
    const std::string target = dir.File(fmt::format("saved-{}.txt", i + 1));
    shell.AnswerSaveDialog(target);
    auto saved = svc->DownloadAccountFolderEmailPartData(ctx, "dove", box, thirty.UID, part);
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_EQ(*saved, target);
    EXPECT_EQ(platform::ReadFile(target).value_or(""), fmt::format("file {} of 30", i + 1)) << "file " << i + 1;
    EXPECT_EQ(shell.SaveDialogs().back().Filename, names[size_t(i) % names.size()].listed) << "file " << i + 1;
  }
}

}  // namespace
}  // namespace services::testing
