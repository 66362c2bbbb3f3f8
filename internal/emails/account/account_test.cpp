// The account against the in-memory IMAP server and a real cache database:
// folder objects, discovery of the special folders, Message-ID look-ups,
// search, and the operations straight on the server, with lost replies.
#include "internal/emails/account/account.h"

#include <sqlite3.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/panic.h"
#include "imap/imapclient/client.h"
#include "internal/emails/imapinterface/clientwrapper.h"
#include "internal/emails/imapinterface/testing/memserver.h"
#include "internal/emails/testing_test.h"
#include "testing/peer/peer.h"

namespace emails {
namespace {

using imapinterface::IMAPClient;
using imapinterface::testing::Fault;
using imapinterface::testing::MemServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::string Msg(const std::string& id, const std::string& subject = "hello", const std::string& body = "body") {
  return "From: a@example.com\r\nTo: b@example.com\r\nSubject: " + subject +
         "\r\nDate: Mon, 4 Mar 2024 10:15:00 +0100\r\nMessage-ID: <" + id + ">\r\n\r\n" + body + "\r\n";
}

class AccountTest : public ::testing::Test {
 public:
  void SetUp() override {
    server = MemServer::New();
    auto c = caches::OpenCaches(dir.File("caches.db"), util::Logger(), caches::Options{});
    ASSERT_TRUE(c) << c.error().Message();
    cache = *c;
    settings.Name = "acct";
    settings.IMAPSettings.Host = "imap.example.com";
    settings.Folders.Inbox = "INBOX";
    for (auto name : {"INBOX", "Archive", "Sent", "Trash"}) server->AddMailbox(name);
  }

  Account& Acct() {
    if (!account) {
      AccountOptions o;
      o.IMAPDial = [this](const util::Ctx&, const types::ConnectionSettings&)
          -> util::Result<std::shared_ptr<IMAPClient>> { return std::shared_ptr<IMAPClient>(server->NewClient()); };
      o.Switches = {};
      account = NewAccount(settings, cache, o);
    }
    return *account;
  }

  // Every message of the mailbox by Message-ID.
  std::vector<std::string> IDs(const std::string& mailbox) {
    std::vector<std::string> out;
    auto mb = server->Mailbox(mailbox);
    if (!mb) return out;
    for (const auto& m : mb->messages) {
      std::string raw = m.parsed->Raw();
      auto at = raw.find("Message-ID: <");
      out.push_back(at == std::string::npos ? "" : raw.substr(at + 13, raw.find('>', at) - at - 13));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Sets the last look-up time of every recorded ID this long ago.
  void AgeLookups(std::chrono::hours ago) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.File("caches.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    auto at = std::chrono::system_clock::now() - ago;
    std::string sql = fmt::format("UPDATE account_lookups SET lookup_at = {}",
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  testing::TempDir dir;
  testing::LogCapture log;
  util::Ctx ctx = log.Ctx();
  std::shared_ptr<MemServer> server;
  std::shared_ptr<caches::Caches> cache;
  types::AccountSettings settings;
  std::unique_ptr<Account> account;
};

// ---------------------------------------------------------------------------
// Folder objects

TEST_F(AccountTest, GetFolderResolvesRolesAndSharesObjects) {
  Folder& inbox = Acct().GetFolder("inbox");
  EXPECT_EQ(inbox.Name, "INBOX");
  EXPECT_EQ(inbox.AliasName, "inbox");
  EXPECT_EQ(&Acct().GetFolder("INBOX"), &inbox);
  Folder& archive = Acct().GetFolder("archive");
  EXPECT_EQ(archive.Name, "archive");
  EXPECT_THROW(Acct().GetFolder(""), util::Panic);
}

// The default SMTP dial: settings without credentials fail before dialling.
TEST_F(AccountTest, SMTPTestReportsThePoolsError) {
  auto st = Acct().TestSMTPConnection(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoAuthMethods())) << st.error().Message();
}

// A folder whose name is too long to hold is left out of the folder list
// and logged; the others are listed. A LIST that fails otherwise fails it.
TEST_F(AccountTest, FolderListLeavesOutRefusedNamesAndLogsThem) {
  const std::string overlong = "* LIST () \"/\" \"" + std::string(9000, 'x') + "\"";
  struct Case {
    std::string name, outcome;
    std::vector<std::string> want;  // the folder names, or
    std::string err;                // the failure
  } cases[] = {
      {"completed", "T1 OK done", {"INBOX", "Sent"}, ""},
      {"failed", "T1 NO listing failed", {}, "imap: NO listing failed"},
  };
  for (const auto& c : cases) {
    testpeer::Server s(testpeer::Script()
                           .S("* PREAUTH [CAPABILITY IMAP4rev1] ready")
                           .C("T1 LIST \"\" \"%\"")
                           .S("* LIST (\\HasNoChildren) \"/\" INBOX")
                           .S(overlong)
                           .S("* LIST (\\Sent) \"/\" Sent")
                           .S(c.outcome));
    AccountOptions o;
    o.IMAPDial = [&s](const util::Ctx& dctx, const types::ConnectionSettings&)
        -> util::Result<std::shared_ptr<IMAPClient>> {
      auto dialled = imapclient::DialInsecure(dctx, s.Address());
      if (!dialled) return util::Fail(dialled.error());
      return std::shared_ptr<IMAPClient>(std::make_shared<imapinterface::IMAPClientWrapper>(*dialled));
    };
    o.Switches = {};
    log.Clear();
    auto a = NewAccount(settings, cache, o);
    auto names = a->FetchFolderNames(ctx);
    if (c.err.empty()) {
      ASSERT_TRUE(names) << c.name << ": " << names.error().Message();
      EXPECT_EQ(*names, c.want) << c.name;
      EXPECT_EQ(log.Count({"Folders left out of the list", "LIST entry 2 refused: imapclient: a mailbox name of 9000 "
                                                           "bytes exceeds the limit of 8192 bytes"}),
                1)
          << c.name;
    } else {
      ASSERT_FALSE(names) << c.name;
      EXPECT_THAT(names.error().Message(), HasSubstr(c.err)) << c.name;
      EXPECT_THAT(names.error().Message(), ::testing::Not(HasSubstr("refused"))) << c.name;
    }
    a.reset();
    EXPECT_THAT(s.Finish(), IsEmpty()) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Discovery

TEST_F(AccountTest, DiscoveryWalksChildrenBeforeParentAndAttributesWin) {
  server = MemServer::New();
  server->SetNamespace("", '/');
  server->AddMailbox("INBOX");
  server->AddMailbox("Sent");  // a name only: the attribute below wins
  server->AddMailbox("Mail");
  server->AddMailbox("Mail/All", {"\\All"});
  server->AddMailbox("Mail/Outbox", {"\\Sent"});
  server->AddMailbox("Mail/Starred", {"\\Flagged"});
  server->AddMailbox("Trash");
  settings.Folders = {};
  settings.Folders.Trash = "Bin";        // a saved value a name does not replace
  settings.Folders.Junk = "Old Junk";    // nor an absent mailbox
  settings.Settings.FolderSeparator = "";
  ASSERT_TRUE(Acct().FetchAndUpdateSettings(ctx));
  const auto& f = Acct().AccountSettings.Folders;
  EXPECT_EQ(f.Inbox, "INBOX");
  EXPECT_EQ(f.Archive, "Mail/All");
  EXPECT_EQ(f.Sent, "Mail/Outbox");
  EXPECT_EQ(f.Flagged, "Mail/Starred");
  EXPECT_EQ(f.Trash, "Bin");
  EXPECT_EQ(f.Junk, "Old Junk");
  EXPECT_EQ(Acct().AccountSettings.Settings.FolderSeparator, "/");
  EXPECT_TRUE(Acct().AccountSettings.Settings.SaveSentCopies);
  // The level below "Mail" was listed with the server's delimiter, and its
  // entries assigned before "Mail" itself.
  std::vector<std::string> lists;
  for (const auto& c : server->Calls("List")) lists.push_back(c.args);
  EXPECT_THAT(lists, ElementsAre("\"\" \"%\"", "\"Mail/\" \"%\""));
  auto lines = log.Lines();
  auto pos = [&](std::string_view s) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
             return l.find("Check mailbox settings") != std::string::npos && l.find(s) != std::string::npos;
           }) - lines.begin();
  };
  EXPECT_LT(pos("\"Mail/Outbox\""), pos("\"mailbox\":\"Mail\""));
}

TEST_F(AccountTest, DiscoverySpecialUseReplacesSavedValueAndGoogleKeepsNoCopies) {
  server = MemServer::New();
  server->AddMailbox("INBOX");
  server->AddMailbox("Sent Mail", {"\\Sent"});
  settings.Folders.Sent = "Sent";
  settings.IMAPSettings.Host = std::string(kGoogleIMAPHost);
  ASSERT_TRUE(Acct().FetchAndUpdateSettings(ctx));
  EXPECT_EQ(Acct().AccountSettings.Folders.Sent, "Sent Mail");
  EXPECT_FALSE(Acct().AccountSettings.Settings.SaveSentCopies);
}

TEST_F(AccountTest, DiscoveryWithoutNamespaceKeepsSavedPrefixAndSeparator) {
  server->SetCaps(imap::CapSet{"IMAP4rev1", "UIDPLUS"});
  settings.Settings.FolderPrefix = "INBOX.";
  settings.Settings.FolderSeparator = ".";
  ASSERT_TRUE(Acct().FetchAndUpdateSettings(ctx));
  EXPECT_EQ(Acct().AccountSettings.Settings.FolderPrefix, "INBOX.");
  EXPECT_EQ(Acct().AccountSettings.Settings.FolderSeparator, ".");
  EXPECT_EQ(server->Count("Namespace"), 0u);
}

TEST_F(AccountTest, DiscoveryStopsAtTheDepthLimit) {
  std::string name = "d0";
  server->AddMailbox(name);
  for (int i = 1; i < 12; i++) {
    name += fmt::format("/d{}", i);
    server->AddMailbox(name);
  }
  ASSERT_TRUE(Acct().FetchAndUpdateSettings(ctx));
  // The top level and seven below it.
  EXPECT_EQ(server->Count("List"), 8u);
  EXPECT_EQ(log.Count({"Folder tree too deep, not walked further"}), 1);
}

TEST_F(AccountTest, DiscoveryListFailureNamesTheLevel) {
  server->Inject({.op = "List", .err = util::Error("imap: NO listing failed")});
  auto st = Acct().FetchAndUpdateSettings(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to fetch IMAP folders in dir: : imap: NO listing failed");
}

TEST_F(AccountTest, InboxFollowsTheLastListedInboxName) {
  types::FolderSettings f;
  imap::ListData a, b;
  a.Delim = b.Delim = '/';
  a.Mailbox = "INBOX";
  b.Mailbox = "Other/Inbox";
  setFolderForMailbox(ctx, f, "", a);
  setFolderForMailbox(ctx, f, "Other/", b);
  EXPECT_EQ(f.Inbox, "Other/Inbox");
  setFolderForMailbox(ctx, f, "", a);
  EXPECT_EQ(f.Inbox, "INBOX");
}

// ---------------------------------------------------------------------------
// Look-ups

TEST_F(AccountTest, FindMessageIDsSearchesArchiveSentTrashAndThrottles) {
  settings.Folders.Archive = "Archive";
  settings.Folders.Sent = "Sent";
  settings.Folders.Trash = "Trash";
  server->AddMessage("Archive", Msg("a@x"));
  // Holds the wanted ID as a substring: the server's search finds it, the
  // account keeps only the exact one and goes on to sent.
  server->AddMessage("Archive", Msg("long-s@x"));
  server->AddMessage("Sent", Msg("s@x"));

  auto r = Acct().FindMessageIDs(ctx, {"a@x", "s@x", "none@x"});
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> got;
  for (const auto& e : *r) got.push_back(e.MessageID);
  EXPECT_THAT(got, UnorderedElementsAre("a@x", "s@x"));
  EXPECT_EQ(server->Count("Select"), 3u);

  // Now cached, or looked up a moment ago: nothing goes to the server.
  server->ClearCalls();
  ASSERT_TRUE(Acct().FindMessageIDs(ctx, {"a@x", "none@x"}));
  EXPECT_EQ(server->Count("UIDSearch"), 0u);

  AgeLookups(std::chrono::hours(24 * 89));
  ASSERT_TRUE(Acct().FindMessageIDs(ctx, {"none@x"}));
  EXPECT_EQ(server->Count("UIDSearch"), 0u);
  AgeLookups(std::chrono::hours(24 * 91));
  ASSERT_TRUE(Acct().FindMessageIDs(ctx, {"none@x"}));
  EXPECT_EQ(server->Count("UIDSearch"), 3u);
  // And it got a new look-up time.
  server->ClearCalls();
  ASSERT_TRUE(Acct().FindMessageIDs(ctx, {"none@x"}));
  EXPECT_EQ(server->Count("UIDSearch"), 0u);
}

TEST_F(AccountTest, FindMessageIDsStopsWhenAllFoundAndSkipsUnconfiguredRoles) {
  settings.Folders.Archive = "Archive";  // no sent, no trash configured
  server->AddMessage("Archive", Msg("a@x"));
  auto r = Acct().FindMessageIDs(ctx, {"a@x"});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(server->Count("Select"), 1u);

  auto missing = Acct().FindMessageIDs(ctx, {"gone@x"});
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_THAT(*missing, IsEmpty());
  for (const auto& c : server->Calls("Select")) EXPECT_EQ(c.mailbox, "Archive");

  // Not searched in sent or trash, so not held off: once they are known
  // (a settings save makes a new account object), it is searched there.
  settings.Folders.Sent = "Sent";
  settings.Folders.Trash = "Trash";
  account.reset();
  server->ClearCalls();
  ASSERT_TRUE(Acct().FindMessageIDs(ctx, {"gone@x"}));
  EXPECT_EQ(server->Count("UIDSearch"), 3u);
  // Searched everywhere now: held off.
  server->ClearCalls();
  ASSERT_TRUE(Acct().FindMessageIDs(ctx, {"gone@x"}));
  EXPECT_EQ(server->Count("UIDSearch"), 0u);
}

TEST_F(AccountTest, FindMessageIDsFailsWithTheSearchErrorAndRecordsNothing) {
  settings.Folders.Archive = "Archive";
  server->Inject({.op = "UIDSearch", .err = util::Error("imap: NO search failed"), .times = 1});
  auto r = Acct().FindMessageIDs(ctx, {"x@x"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("search failed"));
  // Not recorded: the next call searches again.
  server->ClearCalls();
  ASSERT_TRUE(Acct().FindMessageIDs(ctx, {"x@x"}));
  EXPECT_EQ(server->Count("UIDSearch"), 1u);
}

TEST_F(AccountTest, SearchEmailsKeepsTheFirstLimitUIDs) {
  std::vector<imap::UID> all;
  for (int i = 0; i < 250; i++) all.push_back(server->AddMessage("INBOX", Msg(fmt::format("m{}@x", i), "s", "needle")));
  auto r = Acct().GetFolder("inbox").SearchEmails(ctx, "needle", 100);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 100u);
  std::vector<imap::UID> got;
  for (const auto& e : *r) got.push_back(e.UID);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, std::vector<imap::UID>(all.begin(), all.begin() + 100));
  EXPECT_THAT(server->Calls("UIDSearch").front().args, HasSubstr("OR"));
}

// ---------------------------------------------------------------------------
// Operations on the server

TEST_F(AccountTest, DeleteExpungesOnlyTheChosenMessages) {
  imap::UID mine = server->AddMessage("INBOX", Msg("mine@x"));
  imap::UID marked = server->AddMessage("INBOX", Msg("marked@x"), {std::string(imap::FlagDeleted)});
  ASSERT_TRUE(Acct().GetFolder("INBOX").DeleteEmails(ctx, {mine}));
  EXPECT_THAT(server->UIDs("INBOX"), ElementsAre(marked));
  EXPECT_EQ(server->Count("Expunge"), 0u);
  EXPECT_EQ(log.Count({"Got delete data"}), 1);
}

TEST_F(AccountTest, DeleteWithoutUIDPLUSMarksAndSaysSo) {
  server->SetCaps(imap::CapSet{"IMAP4rev1", "MOVE", "NAMESPACE"});
  imap::UID mine = server->AddMessage("INBOX", Msg("mine@x"));
  imap::UID other = server->AddMessage("INBOX", Msg("marked@x"), {std::string(imap::FlagDeleted)});
  auto st = Acct().GetFolder("INBOX").DeleteEmails(ctx, {mine});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("marked as deleted but were not removed"));
  EXPECT_THAT(server->UIDs("INBOX"), ElementsAre(mine, other));
  EXPECT_THAT(server->Flags("INBOX", mine), ElementsAre(imap::FlagDeleted));
  EXPECT_EQ(server->Count("Expunge"), 0u);
}

// Without UIDPLUS a delete removes by a plain EXPUNGE, which takes every
// marked message along. An original that an earlier move marked after
// copying it is one of them, and its "copied" record is no proof that the
// copy is still there (here another client removed it): the record alone
// never lets it go.
TEST_F(AccountTest, APlainExpungeNeverTakesARecordedOriginalAlong) {
  server->SetCaps(imap::CapSet{"IMAP4rev1", "NAMESPACE"});
  imap::UID copied = server->AddMessage("INBOX", Msg("copied@x"), {std::string(imap::FlagDeleted)});
  imap::UID mine = server->AddMessage("INBOX", Msg("mine@x"));
  caches::FolderTransfer t;
  t.UID = copied;
  t.Target = "Archive";
  t.MessageID = "copied@x";
  t.Size = int64_t(Msg("copied@x").size());
  t.TargetUIDValidity = 1;
  t.TargetUIDNext = 1;
  t.Copied = true;
  ASSERT_TRUE(cache->FolderTransferCache->Store(ctx, "acct", "INBOX", std::vector{t}));
  ASSERT_THAT(server->UIDs("Archive"), IsEmpty());

  auto st = Acct().GetFolder("INBOX").DeleteEmails(ctx, {mine});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("marked as deleted but were not removed"));
  EXPECT_THAT(st.error().Message(), HasSubstr(fmt::format("{}, which an earlier move to Archive marked", copied)));
  EXPECT_THAT(server->UIDs("INBOX"), ElementsAre(copied, mine));
  EXPECT_EQ(server->Count("Expunge"), 0u);
}

TEST_F(AccountTest, FlagUnflagAndEmptyListsSendNothing) {
  imap::UID u = server->AddMessage("INBOX", Msg("f@x"));
  Folder& f = Acct().GetFolder("INBOX");
  ASSERT_TRUE(f.FlagEmails(ctx, {u}));
  EXPECT_THAT(server->Flags("INBOX", u), ElementsAre(imap::FlagFlagged));
  ASSERT_TRUE(f.UnflagEmails(ctx, {u}));
  EXPECT_THAT(server->Flags("INBOX", u), IsEmpty());
  server->ClearCalls();
  for (auto st : {f.FlagEmails(ctx, {}), f.DeleteEmails(ctx, {}), f.MoveEmails(ctx, "Trash", {}),
                  f.CopyEmails(ctx, "Trash", {})}) {
    EXPECT_TRUE(st);
  }
  EXPECT_THAT(server->Calls(), IsEmpty());
}

// A star or an unstar the server took reaches the cached record at once, so
// a page read from the cache shows it and the next sync reports nothing; one
// the server refused leaves the record as it was.
TEST_F(AccountTest, AStarOrUnstarTheServerTookReachesTheCache) {
  const imap::UID a = server->AddMessage("INBOX", Msg("a@x"));
  const imap::UID b = server->AddMessage("INBOX", Msg("b@x"), {std::string(imap::FlagFlagged)});
  Folder& f = Acct().GetFolder("INBOX");
  ASSERT_TRUE(f.PaginateEmails(ctx, true, 10));
  auto cachedFlags = [&](imap::UID uid) {
    auto e = cache->FolderEmailCache->Get(ctx, "acct", "INBOX", uid);
    EXPECT_TRUE(e && *e);
    return e && *e ? (**e).Flags.value_or(std::vector<imap::Flag>{}) : std::vector<imap::Flag>{"(not cached)"};
  };

  ASSERT_TRUE(f.FlagEmails(ctx, {a}));
  ASSERT_TRUE(f.UnflagEmails(ctx, {b}));
  EXPECT_THAT(cachedFlags(a), ElementsAre(imap::FlagFlagged));
  EXPECT_THAT(cachedFlags(b), IsEmpty());
  auto s = f.SyncEmails(ctx);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(s->FlaggedUIDs || s->UnflaggedUIDs) << types::ToJSONText(*s);

  server->Inject({.op = "Store", .err = util::Error("imap: NO [CANNOT] flags are read-only"), .times = 2});
  EXPECT_FALSE(f.UnflagEmails(ctx, {a}));
  EXPECT_FALSE(f.FlagEmails(ctx, {b}));
  EXPECT_THAT(cachedFlags(a), ElementsAre(imap::FlagFlagged));
  EXPECT_THAT(cachedFlags(b), IsEmpty());
}

TEST_F(AccountTest, AppendStoresUnseen) {
  ASSERT_TRUE(Acct().GetFolder("Sent").AppendEmail(ctx, Msg("new@x")));
  EXPECT_THAT(IDs("Sent"), ElementsAre("new@x"));
  EXPECT_THAT(server->Flags("Sent", server->UIDs("Sent").front()), IsEmpty());
  EXPECT_EQ(server->Count("Select"), 0u);
}

// A reply lost after the command took effect, or before: the account looks
// in the destination and ends with every message exactly once where asked.
TEST_F(AccountTest, LostRepliesAreReconciledNotRetriedBlindly) {
  struct Case {
    std::string name, op;
    bool took;  // the command took effect before the connection was lost
  };
  for (const Case& c : {Case{"move done", "Move", true}, Case{"move not done", "Move", false},
                        Case{"copy done", "Copy", true}, Case{"copy not done", "Copy", false},
                        Case{"append done", "Append", true}, Case{"append not done", "Append", false}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    account.reset();
    settings.Name = "acct-" + c.name;
    std::vector<imap::UID> src;
    for (int i = 0; i < 3; i++) src.push_back(server->AddMessage("INBOX", Msg(fmt::format("{}{}@x", c.op, i))));
    Fault f{.op = c.op, .times = 1};
    if (c.took) {
      f.lostReply = true;
    } else {
      f.drop = true;
    }
    server->Inject(f);
    util::Status st;
    if (c.op == "Move") st = Acct().GetFolder("INBOX").MoveEmails(ctx, "Archive", src);
    if (c.op == "Copy") st = Acct().GetFolder("INBOX").CopyEmails(ctx, "Archive", src);
    if (c.op == "Append") st = Acct().GetFolder("Archive").AppendEmail(ctx, Msg("Append0@x"));
    ASSERT_TRUE(st) << st.error().Message();
    const std::vector<std::string> moved{c.op + "0@x", c.op + "1@x", c.op + "2@x"};
    if (c.op == "Append") {
      EXPECT_THAT(IDs("Archive"), ElementsAre("Append0@x"));
    } else {
      EXPECT_EQ(IDs("Archive"), moved);
      EXPECT_EQ(IDs("INBOX"), c.op == "Move" ? std::vector<std::string>{} : moved);
    }
    EXPECT_EQ(server->Count(c.op), c.took ? 1u : 2u);
  }
}

// A server without MOVE on the scripted peer, for the real protocol
// client's fall-back under the account: INBOX holds UIDs 101 to 105, the
// COPY and the STOREs are answered as a case says, every other command of
// a move as any server would. It keeps every command line.
class NoMoveServer {
 public:
  NoMoveServer(std::string copyReply, std::vector<std::string> storeReplies)
      : copyReply_(std::move(copyReply)), storeReplies_(std::move(storeReplies)) {}

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The command lines holding text, without their tags.
  std::vector<std::string> Sent(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l.substr(l.find(' ') + 1));
    }
    return out;
  }
  std::string Address() const { return server_.Address(); }
  std::vector<std::string> Finish() { return server_.Finish(); }

 private:
  void Serve(testpeer::Session& s) {
    s.WriteLine("* PREAUTH [CAPABILITY IMAP4rev1 UIDPLUS UNSELECT] ready");
    std::string selected;
    while (auto line = s.ReadLine()) {
      {
        std::lock_guard lock(mu_);
        lines_.push_back(*line);
      }
      std::istringstream in(*line);
      std::string tag, cmd, arg;
      in >> tag >> cmd;
      if (cmd == "UID") in >> cmd;
      in >> arg;
      auto ok = [&](const std::string& text = "done") { s.WriteLine(tag + " OK " + text); };
      if (cmd == "SELECT" || cmd == "EXAMINE") {
        selected = arg.front() == '"' ? arg.substr(1, arg.size() - 2) : arg;
        const bool inbox = selected == "INBOX";
        s.WriteLine(inbox ? "* 5 EXISTS" : "* 0 EXISTS");
        s.WriteLine("* OK [UIDVALIDITY 7] UIDs valid");
        s.WriteLine(inbox ? "* OK [UIDNEXT 106] next" : "* OK [UIDNEXT 1] next");
        ok("[READ-WRITE] selected");
      } else if (cmd == "STATUS") {
        s.WriteLine("* STATUS " + arg + " (UIDNEXT 1 UIDVALIDITY 7)");
        ok();
      } else if (cmd == "FETCH" && selected == "INBOX") {
        for (imap::UID u : UIDsIn(arg)) {
          s.WriteLine(fmt::format("* {} FETCH (UID {} INTERNALDATE \"04-Mar-2024 10:15:00 +0100\" RFC822.SIZE 120 "
                                  "ENVELOPE (\"Mon, 4 Mar 2024 10:15:00 +0100\" \"hello\" NIL NIL NIL NIL NIL NIL "
                                  "NIL \"<m{}@x>\"))",
                                  u - 100, u, u));
        }
        ok();
      } else if (cmd == "SEARCH") {
        s.WriteLine("* SEARCH");
        ok();
      } else if (cmd == "COPY") {
        s.WriteLine(tag + " " + copyReply_);
      } else if (cmd == "STORE") {
        std::string reply = "OK done";
        {
          std::lock_guard lock(mu_);
          if (!storeReplies_.empty()) {
            reply = storeReplies_.front();
            storeReplies_.erase(storeReplies_.begin());
          }
        }
        s.WriteLine(tag + " " + reply);
      } else if (cmd == "LOGOUT") {
        s.WriteLine("* BYE bye");
        ok();
        return;
      } else {
        ok();
      }
    }
  }

  // The UIDs of INBOX a set names ("101:103", "101,103", "1:*").
  static std::vector<imap::UID> UIDsIn(const std::string& set) {
    std::vector<imap::UID> out;
    std::istringstream in(set);
    std::string part;
    while (std::getline(in, part, ',')) {
      auto colon = part.find(':');
      auto num = [](const std::string& t) -> imap::UID { return t == "*" ? 105 : imap::UID(std::stoul(t)); };
      imap::UID a = num(part.substr(0, colon)), b = colon == std::string::npos ? a : num(part.substr(colon + 1));
      for (imap::UID u = std::max<imap::UID>(std::min(a, b), 101); u <= std::min<imap::UID>(std::max(a, b), 105); u++) {
        out.push_back(u);
      }
    }
    return out;
  }

  std::string copyReply_;
  std::mutex mu_;
  std::vector<std::string> storeReplies_;
  std::vector<std::string> lines_;
  testpeer::Server server_{[this](testpeer::Session& s) { Serve(s); }};
};

// On a server without MOVE the fall-back removes only the originals that
// were both asked for and reported copied. A COPYUID that does not match
// the request (wider, or source and destination sets of other lengths)
// proves no copy: no original is flagged or expunged, and the error says
// so. A reply naming fewer than asked removes just those, also when the
// account completes a move whose STORE was refused.
TEST_F(AccountTest, MoveWithoutMoveRemovesOnlyOriginalsReportedCopied) {
  struct Case {
    std::string name;
    std::vector<imap::UID> asked;
    std::string copyReply;
    std::vector<std::string> storeReplies;
    std::vector<std::string> removed;  // the STORE and EXPUNGE lines sent
    std::string err;                   // empty: the move succeeds
  } cases[] = {
      {"wider than asked", {101}, "OK [COPYUID 7 101:105 1:5] Done", {}, {},
       "the server's reply to the move to Archive does not confirm that messages 101 were copied, so they were left "
       "in INBOX: imapclient: the server's COPYUID (source 101:105, destination 1:5) does not match the copy asked "
       "for"},
      {"one destination for two", {101, 102}, "OK [COPYUID 7 101:102 1] Done", {}, {},
       "does not confirm that messages 101:102 were copied, so they were left in INBOX"},
      {"fewer than asked, the first STORE refused",
       {101, 102, 103},
       "OK [COPYUID 7 101,103 1:2] Done",
       {"NO [CANNOT] busy"},
       {"UID STORE 101,103 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 101,103",
        "UID STORE 101,103 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 101,103"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoMoveServer server(c.copyReply, c.storeReplies);
    AccountOptions o;
    o.IMAPDial = [&server](const util::Ctx& dctx, const types::ConnectionSettings&)
        -> util::Result<std::shared_ptr<IMAPClient>> {
      auto dialled = imapclient::DialInsecure(dctx, server.Address());
      if (!dialled) return util::Fail(dialled.error());
      return std::shared_ptr<IMAPClient>(std::make_shared<imapinterface::IMAPClientWrapper>(*dialled));
    };
    o.Switches = {};
    settings.Name = "acct-" + c.name;
    auto a = NewAccount(settings, cache, o);
    auto st = a->GetFolder("INBOX").MoveEmails(ctx, "Archive", c.asked);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), HasSubstr(c.err));
    }
    std::vector<std::string> removed = server.Sent(" STORE ");
    for (const auto& l : server.Sent("EXPUNGE")) removed.push_back(l);
    std::vector<std::string> want = c.removed;
    std::sort(removed.begin(), removed.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(removed, want);
    a->CloseConnections(ctx);
    a.reset();
    server.Finish();
  }
}

TEST_F(AccountTest, ConcurrentMovesIntoAnUninitialisedFolderDoNotDeadlock) {
  std::vector<imap::UID> src;
  for (int i = 0; i < 8; i++) src.push_back(server->AddMessage("INBOX", Msg(fmt::format("c{}@x", i))));
  // Slow selects make the moves overlap while the target initialises.
  server->Inject({.op = "Select", .delay = std::chrono::milliseconds(20)});
  auto [limited, cancel] = ctx.WithTimeout(std::chrono::seconds(60));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  Acct();
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i, c = limited] {
      if (Acct().GetFolder("INBOX").MoveEmails(c, "Trash", {src[size_t(i)]})) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(server->UIDs("Trash").size(), 8u);
}

}  // namespace
}  // namespace emails
