// The folder against the in-memory IMAP server and a real cache database:
// fetching (cache first, placeholders, body parts for display) and the
// engine (initialisation, paging, widening, synchronisation).
#include "internal/emails/sync/folder.h"

#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/emails/imapinterface/testing/memserver.h"
#include "internal/emails/testing_test.h"

namespace emails {
namespace {

using imapinterface::IMAPClient;
using imapinterface::testing::BuildMessage;
using imapinterface::testing::Fault;
using imapinterface::testing::MemServer;
using imapinterface::testing::MessageSpec;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Tests the Folder's paging, fetching, display preparation and synchronisation by driving it
// through a connection pool whose dialer wraps each in-memory server client in Forwarding, with
// the caches opened on a database file in a per-test temporary directory. FolderTest wires these
// together in SetUp; tests then seed the server, call Page, Sync or the Folder's fetch methods,
// and check the results against the server's recorded calls, the cache contents and counts of
// captured log lines. Faults come from three places: the server's Inject rules, the Forwarding
// flags that must be set before a client is dialled, and DBFault triggers that make chosen SQLite
// statements fail for as long as the DBFault object lives. Small, UIDsOf and NetworkError are
// shared helpers for building a numbered message, reading UIDs in response order and making an
// error tagged as a network error.
std::string Small(int n) {
  return fmt::format(
      "From: Sender {} <s{}@example.com>\r\nTo: me@example.com\r\nSubject: message {}\r\n"
      "Date: Mon, 4 Mar 2024 10:15:00 +0100\r\nMessage-ID: <m{}@example.com>\r\n\r\nBody of message {}.\r\n",
      n, n, n, n, n);
}

// Keeps the order of the response, so tests that do not depend on the order compare the result
// with unordered matchers.
uids UIDsOf(const std::vector<types::Email>& emails) {
  uids out;
  for (const auto& e : emails) out.push_back(e.UID);
  return out;
}

// The Network tag matters: with it, a failed fetch fails the whole page and keeps the cursor (see
// LostConnectionFailsThePageAndKeepsTheCursor); an untagged fetch error instead leads to the UID
// by UID retry and a placeholder.
util::Error NetworkError() { return util::Error("connection reset by peer").Tagged(util::Tag::Network); }

// Makes the cache database fail a statement, through a trigger added on a
// second connection: the store's own code runs unchanged.
class DBFault {
 public:
  // A second connection to the same file, so the store sees the trigger through its own
  // connection. The busy timeout, in milliseconds, lets this connection wait while the store holds
  // a lock. The trigger text is spliced between the name and BEGIN: for example "BEFORE INSERT ON
  // folder_emails WHEN NEW.uid = 2" makes only the insert of UID 2 fail. The fixed name allows one
  // DBFault per database at a time.
  DBFault(const std::string& path, const std::string& trigger) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
    Exec("CREATE TRIGGER injected_fault " + trigger + " BEGIN SELECT RAISE(FAIL, 'injected fault'); END");
  }
  // The trigger is dropped before the connection closes, so the fault lasts exactly as long as the
  // object's scope; statements after it succeed again.
  ~DBFault() {
    Exec("DROP TRIGGER IF EXISTS injected_fault");
    sqlite3_close(db_);
  }
  // Failures are recorded with EXPECT, not ASSERT, so a bad trigger does not stop the constructor
  // or destructor midway; the message SQLite allocated is released with sqlite3_free.
  void Exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Forwards to a client of the in-memory server, for the answers it cannot
// give: a SELECT without UIDNEXT, a FETCH reply for a UID not asked for.
class Forwarding : public IMAPClient {
 public:
  // Takes ownership of the server's client; every method that is not overridden with a wrapper
  // passes straight through to it.
  explicit Forwarding(std::unique_ptr<IMAPClient> inner) : in_(std::move(inner)) {}
  // Read once per Select call and copied into that command, so changing it later does not affect a
  // command already made.
  bool dropUIDNext = false;
  // Zero leaves FETCH replies untouched; any other value adds one extra record carrying this UID.
  imap::UID extraUID = 0;

  std::unique_ptr<imapinterface::AppendCommand> Append(const util::Ctx& c, const std::string& m, int64_t n,
                                                       const std::optional<imap::AppendOptions>& o) override {
    return in_->Append(c, m, n, o);
  }
  util::Status Authenticate(const util::Ctx& c, sasl::Client& m) override { return in_->Authenticate(c, m); }
  imap::CapSet Caps(const util::Ctx& c) override { return in_->Caps(c); }
  util::Status Close() override { return in_->Close(); }
  std::unique_ptr<imapinterface::CopyCommand> Copy(const util::Ctx& c, const imap::NumSet& s,
                                                   const std::string& d) override {
    return in_->Copy(c, s, d);
  }
  std::unique_ptr<imapinterface::Command> Create(const util::Ctx& c, const std::string& m,
                                                 const std::optional<imap::CreateOptions>& o) override {
    return in_->Create(c, m, o);
  }
  std::unique_ptr<imapinterface::ExpungeCommand> Expunge(const util::Ctx& c) override { return in_->Expunge(c); }
  std::unique_ptr<imapinterface::FetchCommand> Fetch(const util::Ctx& c, const imap::NumSet& s,
                                                     const imap::FetchOptions& o) override {
    // Wraps the real fetch command and changes only Collect, so the Folder sees a reply for a UID
    // it never asked for.
    struct Extra : imapinterface::FetchCommand {
      std::unique_ptr<imapinterface::FetchCommand> in;
      imap::UID uid;
      util::Result<std::vector<imapclient::FetchMessageBuffer>> Collect() override {
        auto r = in->Collect();
        // The extra record is a copy of the first one with only its UID changed; a failed or empty
        // reply is returned as it is.
        if (r && uid != 0 && !r->empty()) {
          imapclient::FetchMessageBuffer m = r->front();
          m.UID = uid;
          r->push_back(std::move(m));
        }
        return r;
      }
    };
    auto e = std::make_unique<Extra>();
    e->in = in_->Fetch(c, s, o);
    e->uid = extraUID;
    return e;
  }
  std::unique_ptr<imapinterface::ListCommand> List(const util::Ctx& c, const std::string& r, const std::string& p,
                                                   const std::optional<imap::ListOptions>& o) override {
    return in_->List(c, r, p, o);
  }
  std::unique_ptr<imapinterface::Command> Login(const util::Ctx& c, const std::string& u,
                                                const std::string& p) override {
    return in_->Login(c, u, p);
  }
  std::unique_ptr<imapinterface::MoveCommand> Move(const util::Ctx& c, const imap::NumSet& s,
                                                   const std::string& d) override {
    return in_->Move(c, s, d);
  }
  std::unique_ptr<imapinterface::NamespaceCommand> Namespace(const util::Ctx& c) override { return in_->Namespace(c); }
  std::unique_ptr<imapinterface::StatusCommand> Status(const util::Ctx& c, const std::string& m,
                                                       const imap::StatusOptions& o) override {
    return in_->Status(c, m, o);
  }
  std::unique_ptr<imapinterface::Command> Noop(const util::Ctx& c) override { return in_->Noop(c); }
  std::unique_ptr<imapinterface::SelectCommand> Select(const util::Ctx& c, const std::string& m,
                                                       const std::optional<imap::SelectOptions>& o) override {
    // Clears UIDNext in the select result, which MissingUIDNextSearchesFromTheBottom shows makes
    // the Folder search from UID 1.
    struct NoUIDNext : imapinterface::SelectCommand {
      std::unique_ptr<imapinterface::SelectCommand> in;
      bool drop;
      util::Result<imap::SelectData> Wait() override {
        auto r = in->Wait();
        if (r && drop) r->UIDNext = 0;
        return r;
      }
    };
    auto n = std::make_unique<NoUIDNext>();
    n->in = in_->Select(c, m, o);
    n->drop = dropUIDNext;
    return n;
  }
  imap::ConnState State() override { return in_->State(); }
  std::unique_ptr<imapinterface::FetchCommand> Store(const util::Ctx& c, const imap::NumSet& s,
                                                     const imap::StoreFlags& f, const std::optional<imap::StoreOptions>& o) override {
    return in_->Store(c, s, f, o);
  }
  std::unique_ptr<imapinterface::ExpungeCommand> UIDExpunge(const util::Ctx& c, const imap::UIDSet& u) override {
    return in_->UIDExpunge(c, u);
  }
  std::unique_ptr<imapinterface::SearchCommand> UIDSearch(const util::Ctx& c, const imap::SearchCriteria& cr,
                                                          const std::optional<imap::SearchOptions>& o) override {
    return in_->UIDSearch(c, cr, o);
  }
  std::unique_ptr<imapinterface::Command> Unselect(const util::Ctx& c) override { return in_->Unselect(c); }

 private:
  std::unique_ptr<IMAPClient> in_;
};

// Each test gets a fresh in-memory server with an empty INBOX, a new cache database and a pool
// whose connections all lead to that server.
class FolderTest : public ::testing::Test {
 public:
  void SetUp() override {
    server = MemServer::New();
    server->AddMailbox("INBOX", {}, 7);
    auto c = caches::OpenCaches(dir.File("caches.db"), util::Logger(), caches::Options{});
    ASSERT_TRUE(c) << c.error().Message();
    cache = *c;
    // The dialer captures this and reads dropUIDNext and extraUID each time it makes a client, so
    // a test sets those fields before the connection they should affect is dialled.
    pool = NewIMAPConnectionPool(
        2, 2, 1, {},
        [this](const util::Ctx&, const types::ConnectionSettings&) -> util::Result<std::shared_ptr<IMAPClient>> {
          auto c = std::make_shared<Forwarding>(server->NewClient());
          c->dropUIDNext = dropUIDNext;
          c->extraUID = extraUID;
          return std::shared_ptr<IMAPClient>(c);
        },
        {});
    // Built last because the Folder holds the pool and the caches; tests call NewFolder again to
    // drop the in-memory state while keeping the same cache database.
    folder = NewFolder();
  }

  std::unique_ptr<Folder> NewFolder() {
    return std::make_unique<Folder>(nullptr, pool.get(), cache, "INBOX", "inbox", "acct", "");
  }

  imap::UID Add(const MessageSpec& spec, std::vector<imap::Flag> flags = {}) {
    return server->AddMessage("INBOX", BuildMessage(spec), std::move(flags));
  }
  // first only changes the text of the messages through Small; the server assigns the UIDs. For
  // example, AddSmall(1000, 100) builds messages numbered 100 to 1099.
  uids AddSmall(int n, int first = 1) {
    uids out;
    for (int i = 0; i < n; i++) out.push_back(server->AddMessage("INBOX", Small(first + i)));
    return out;
  }

  // On failure the test records a non-fatal error and gets an empty response, whose unset Emails
  // then stops the caller's ASSERT_TRUE(resp.Emails).
  PaginateResp Page(int64_t batch, bool reset = false) {
    auto r = folder->PaginateEmails(ctx, reset, batch);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : PaginateResp{};
  }
  // Same pattern as Page: an error is recorded and an empty SyncResp, with every list unset, is
  // returned.
  SyncResp Sync() {
    auto r = folder->SyncEmails(ctx);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : SyncResp{};
  }

  // Reads the cache directly, not through the Folder; nullopt means either "not cached" or a
  // failed read, and the latter also fails the EXPECT.
  std::optional<types::Email> Cached(imap::UID uid) {
    auto r = cache->FolderEmailCache->Get(ctx, "acct", "INBOX", uid);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  // Asks for one part of one message; when the response lacks that UID an empty BodyPartResp is
  // returned, so callers can read ->Data without a null check.
  std::shared_ptr<BodyPartResp> FetchEmailContentParts(imap::UID uid, const types::BodyPart& part) {
    auto r = folder->FetchEmailContentParts(ctx, FetchPartsMap{{uid, part}});
    EXPECT_TRUE(r) << r.error().Message();
    return r && r->contains(uid) ? r->at(uid) : std::make_shared<BodyPartResp>();
  }

  // Keeps the order in which the server recorded the calls, which ElementsAre checks rely on.
  std::vector<std::string> CallArgs(const std::string& op) {
    std::vector<std::string> out;
    for (const auto& c : server->Calls(op)) out.push_back(c.args);
    return out;
  }

  // For the clients dialled from now on.
  bool dropUIDNext = false;
  imap::UID extraUID = 0;

  // Declared first so that it is destroyed last, after the folder, pool and caches that use the
  // database file inside it.
  testing::TempDir dir;
  testing::LogCapture log;
  // Initialised from log, which is declared just above it; members are initialised in declaration
  // order.
  util::Ctx ctx = log.Ctx();
  std::shared_ptr<MemServer> server;
  std::shared_ptr<caches::Caches> cache;
  std::unique_ptr<IMAPConnectionPool> pool;
  std::unique_ptr<Folder> folder;
};

// ---------------------------------------------------------------------------
// Fetching

TEST_F(FolderTest, ColdPageThenWarmPage) {
  MessageSpec text;
  text.subject = "Plain";
  text.text = "Hello\nworld  again\r\n";
  const imap::UID u1 = Add(text);
  MessageSpec alt;
  alt.subject = "Alternative";
  alt.text = "Short text.\r\n";
  alt.html = "<p>Short <b>html</b>.</p>\r\n";
  const imap::UID u2 = Add(alt);
  const imap::UID u3 = server->AddMessage(
      "INBOX",
      "From: h@example.com\r\nSubject: Only HTML\r\nMIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n"
      "<div>Just <i>HTML</i> &amp; more</div>\r\n");

  // The first page on a cold folder also initialises it, which is why two selects and one search
  // show up below.
  auto resp = Page(10);
  ASSERT_TRUE(resp.Emails);
  EXPECT_EQ(resp.Meta.Count, 3);
  // One SELECT, one header fetch, one partial fetch per distinct part path
  // (1 for the single-part messages, 1 for the text of the alternative).
  EXPECT_THAT(CallArgs("Fetch"),
              ElementsAre(HasSubstr("ENVELOPE"), HasSubstr("BODY.PEEK[1]<0.15360>")));
  // Initialisation and the page each select and unselect.
  EXPECT_EQ(server->Count("Select"), 2u);
  EXPECT_EQ(server->Count("Unselect"), 2u);
  // The single search is the initialisation's; the page itself reads UIDs from the list it built.
  EXPECT_EQ(server->Count("UIDSearch"), 1u);

  std::map<imap::UID, types::Email> byUID;
  for (const auto& e : *resp.Emails) byUID[e.UID] = e;
  ASSERT_EQ(byUID.size(), 3u);
  // The spec sets no sender, so the From checked below comes from BuildMessage's defaults.
  EXPECT_EQ(byUID[u1].Subject, "Plain");
  // (The body's last line break makes a separator too.)
  EXPECT_EQ(byUID[u1].Excerpt, "Hello. world again. ");
  EXPECT_EQ(byUID[u1].FolderAliasName, "inbox");
  EXPECT_EQ(byUID[u1].FolderName, "INBOX");
  ASSERT_TRUE(byUID[u1].From);
  EXPECT_EQ(byUID[u1].From->at(0).Email, "alice@example.com");
  // "Short text.\r\n" gives "Short text.. ": the separator for the line break is added even after
  // a full stop.
  EXPECT_EQ(byUID[u2].Excerpt, "Short text.. ");
  ASSERT_TRUE(byUID[u2].PartText && byUID[u2].PartHTML && byUID[u2].PartDisplay);
  // In the alternative, the text is part 1 and the HTML part 2.
  EXPECT_EQ(byUID[u2].PartText->PartStr, "1");
  EXPECT_EQ(byUID[u2].PartHTML->PartStr, "2");
  EXPECT_THAT(byUID[u3].Excerpt, HasSubstr("Just HTML"));
  // A single-part HTML message has no text part but still gets a display part, and its excerpt is
  // taken from the HTML with the tags removed.
  EXPECT_FALSE(byUID[u3].PartText);
  ASSERT_TRUE(byUID[u3].PartDisplay);
  EXPECT_EQ(byUID[u3].PartDisplay->Type, "text/html");

  // Header and excerpt fetches peek: nothing became \Seen.
  for (imap::UID u : {u1, u2, u3}) EXPECT_THAT(server->Flags("INBOX", u), IsEmpty());
  // Everything went to the caches, contacts included.
  EXPECT_TRUE(Cached(u1));
  auto contacts = cache->ContactsCache->Search(ctx, "alice");
  ASSERT_TRUE(contacts);
  EXPECT_FALSE(contacts->empty());

  // A new folder object starts from the cached list and headers: no IMAP.
  server->ClearCalls();
  // A fresh Folder over the same cache database, so nothing held in memory by the first one can
  // serve the page.
  folder = NewFolder();
  auto warm = Page(10);
  ASSERT_TRUE(warm.Emails);
  EXPECT_THAT(UIDsOf(*warm.Emails), UnorderedElementsAre(u1, u2, u3));
  // Not even a SELECT: the cached UID list and cached headers are enough.
  EXPECT_THAT(server->Calls(), IsEmpty());
  EXPECT_EQ(log.Count({"Loaded cached UIDs"}), 1);
}

// A sent message with an HTML body and a text file attached has no text/plain
// body: the excerpt comes from the HTML, never from the attachment.
TEST_F(FolderTest, ExcerptSkipsAttachedParts) {
  const imap::UID u = server->AddMessage(
      "INBOX",
      "From: a@example.com\r\nSubject: Files\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hello Bob, here are the files.</p>\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8; name=\"notes.txt\"\r\n"
      "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\nattached words\r\n"
      "--b--\r\n");
  // The HTML body comes first and the text/plain attachment second; the excerpt must still skip
  // the attachment.
  auto resp = Page(10);
  ASSERT_TRUE(resp.Emails);
  ASSERT_EQ(resp.Emails->size(), 1u);
  const types::Email& e = resp.Emails->front();
  EXPECT_EQ(e.UID, u);
  EXPECT_THAT(e.Excerpt, HasSubstr("Hello Bob, here are the files."));
  EXPECT_THAT(e.Excerpt, Not(HasSubstr("attached")));
}

// A message whose only text is an attached file gets its excerpt from it.
TEST_F(FolderTest, ExcerptOfAMessageWhoseOnlyTextIsAttached) {
  server->AddMessage("INBOX",
                     "From: a@example.com\r\nSubject: Notes\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                     "--b\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n"
                     "--b\r\nContent-Type: text/plain; charset=windows-1252; name=\"notes.txt\"\r\n"
                     "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\nNotes for the caf\xe9\r\n"
                     "--b--\r\n");
  auto resp = Page(10);
  ASSERT_TRUE(resp.Emails);
  ASSERT_EQ(resp.Emails->size(), 1u);
  // The attachment's windows-1252 charset is honoured: the excerpt holds the same text in UTF-8.
  // The image part contributes nothing.
  EXPECT_EQ(resp.Emails->front().Excerpt, "Notes for the caf\xc3\xa9");
}

TEST_F(FolderTest, BrokenMessageBecomesAPlaceholder) {
  uids all = AddSmall(4);
  const imap::UID bad = all[2];
  // The server fails every fetch that touches the bad message.
  server->Inject({.op = "Fetch",
                  .match = [bad](const auto& c) {
                    return std::find(c.uids.begin(), c.uids.end(), bad) != c.uids.end();
                  },
                  .err = util::Error("imapclient: in envelope: unexpected token")});
  auto resp = Page(10);
  ASSERT_TRUE(resp.Emails);
  ASSERT_EQ(resp.Emails->size(), 4u);
  int placeholders = 0;
  for (const auto& e : *resp.Emails) {
    if (e.UID != bad) {
      EXPECT_EQ(e.Subject.substr(0, 7), "message");
      continue;
    }
    placeholders++;
    // The placeholder carries the error text in its excerpt and the folder alias, but no folder
    // name.
    EXPECT_EQ(e.Subject, "Failed to parse email header");
    EXPECT_THAT(e.Excerpt, HasSubstr("unexpected token"));
    EXPECT_EQ(e.FolderAliasName, "inbox");
    EXPECT_TRUE(e.FolderName.empty());
  }
  EXPECT_EQ(placeholders, 1);
  // One batch failure, so one fallback to UID by UID fetching.
  EXPECT_EQ(log.Count({"Failed to batch fetch email headers, trying UID by UID"}), 1);
  // Never cached, so the next request tries again.
  EXPECT_FALSE(Cached(bad));
  EXPECT_TRUE(Cached(all[0]));
  // The cursor moved past the page, placeholder included.
  EXPECT_FALSE(Page(10).Emails);
}

TEST_F(FolderTest, LostConnectionFailsThePageAndKeepsTheCursor) {
  uids all = AddSmall(5);
  // times = 1: only the first fetch fails, so the retry below succeeds.
  server->Inject({.op = "Fetch", .err = NetworkError(), .times = 1});
  // Called directly because Page would record the expected failure as a test error.
  auto r = folder->PaginateEmails(ctx, false, 3);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("connection reset by peer"));
  EXPECT_EQ(log.Count({"trying UID by UID"}), 0);
  // The same page again, not the one after it.
  auto again = Page(3);
  ASSERT_TRUE(again.Emails);
  // The newest three of the five, which is the page the failed call was meant to return.
  EXPECT_THAT(UIDsOf(*again.Emails), UnorderedElementsAre(all[4], all[3], all[2]));
}

TEST_F(FolderTest, MessageRecordFields) {
  MessageSpec refs;
  // Only the angle-bracketed IDs are kept: the encoded word is dropped and the folded whitespace
  // ignored.
  refs.references = "<a@x>  =?utf-8?q?note?=\r\n\t<b@x>";
  refs.inReplyTo = "<c@x>";
  refs.extraHeaders = {{"List-Unsubscribe", "<mailto:u@x>, <https://x.example/u?id=1>"},
                       {"List-Unsubscribe-Post", "List-Unsubscribe=One-Click"}};
  const imap::UID u1 = Add(refs);
  MessageSpec noPost;
  noPost.inReplyTo = "<b@x>";
  noPost.references = "<b@x>";
  noPost.extraHeaders = {{"List-Unsubscribe", "<https://x.example/u>"}};
  const imap::UID u2 = Add(noPost);
  MessageSpec http;
  http.extraHeaders = {{"List-Unsubscribe", "<http://x.example/u>"},
                       {"List-Unsubscribe-Post", "List-Unsubscribe=One-Click"}};
  const imap::UID u3 = Add(http);

  auto resp = Page(10);
  ASSERT_TRUE(resp.Emails);
  std::map<imap::UID, types::Email> m;
  for (const auto& e : *resp.Emails) m[e.UID] = e;

  ASSERT_TRUE(m[u1].References);
  // c@x comes from In-Reply-To: it is not in References, so it is appended at the end and logged.
  EXPECT_THAT(*m[u1].References, ElementsAre("a@x", "b@x", "c@x"));
  // Of the two List-Unsubscribe entries the mailto one is passed over and the https one kept.
  EXPECT_EQ(m[u1].ListUnsubscribeURL, "https://x.example/u?id=1");
  EXPECT_TRUE(m[u1].ListUnsubscribeOneclick);
  // Counted once for the whole page: u2's In-Reply-To is already in its References and is not
  // logged.
  EXPECT_EQ(log.Count({"Found in-reply-to msgid that is not in references"}), 1);
  // Message-IDs are bare, as References holds them.
  EXPECT_FALSE(m[u1].MessageID.empty());
  EXPECT_EQ(m[u1].MessageID.find('<'), std::string::npos);

  ASSERT_TRUE(m[u2].References);
  EXPECT_THAT(*m[u2].References, ElementsAre("b@x"));
  EXPECT_EQ(m[u2].ListUnsubscribeURL, "https://x.example/u");
  // An https URL without a List-Unsubscribe-Post header is kept, but one-click stays off.
  EXPECT_FALSE(m[u2].ListUnsubscribeOneclick);

  // A plain http URL is dropped even with the Post header, and one-click goes with it.
  EXPECT_EQ(m[u3].ListUnsubscribeURL, "");
  EXPECT_FALSE(m[u3].ListUnsubscribeOneclick);
  // No References and no In-Reply-To header: the list stays unset rather than empty.
  EXPECT_FALSE(m[u3].References);
}

TEST_F(FolderTest, DisplayContentByKind) {
  struct Case {
    const char* name;
    std::string raw;
    const char* type;
    bool trusted;
    const char* contains;
  };
  const std::string head = "From: a@example.com\r\nSubject: x\r\nMIME-Version: 1.0\r\n";
  // Each case adds a new message to the same folder, so UIDs grow case by case.
  const Case cases[] = {
      {"HTML fragment: sanitised, trusted",
       head + "Content-Type: text/html\r\n\r\n<p onclick=\"x()\">Hi <script>alert(1)</script>there</p>\r\n",
       "text/html", true, "<p>Hi there</p>"},
      {"whole HTML document: as it is, untrusted",
       head + "Content-Type: text/html\r\n\r\n<html><body><script>s()</script>Doc</body></html>\r\n", "text/html",
       false, "<script>s()</script>"},
      {"plain text: Markdown, trusted", head + "Content-Type: text/plain\r\n\r\nSome *words* here\r\n",
       "text/plain", true, "<em>words</em>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const imap::UID uid = server->AddMessage("INBOX", c.raw);
    // The second member of the result is the display body; the first is the email record.
    auto r = folder->FetchEmailAndContent(ctx, uid);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->second->Type, c.type);
    EXPECT_EQ(r->second->Trusted, c.trusted);
    EXPECT_THAT(r->second->Data, HasSubstr(c.contains));
    // Only the trusted forms must have lost every script; the untrusted document is returned as it
    // is.
    if (c.trusted) {
      EXPECT_THAT(r->second->Data, ::testing::Not(HasSubstr("script")));
    }
    // A display fetch sets \Seen on the server.
    EXPECT_THAT(server->Flags("INBOX", uid), ElementsAre("\\Seen"));
    // The second time everything comes from the caches.
    server->ClearCalls();
    ASSERT_TRUE(folder->FetchEmailAndContent(ctx, uid));
    EXPECT_THAT(server->Calls(), IsEmpty());
  }

  // HTML of less than three times the text's size: the text is displayed.
  MessageSpec small;
  small.text = std::string(400, 't');
  small.html = std::string(1000, 'h');
  MessageSpec big = small;
  // With 400 bytes of text, three times the text is 1200: 1000 bytes of HTML is less, so the text
  // is displayed; 1200 is not less, so the HTML is.
  big.html = std::string(1200, 'h');
  auto e1 = folder->FetchEmail(ctx, Add(small));
  auto e2 = folder->FetchEmail(ctx, Add(big));
  ASSERT_TRUE(e1 && *e1 && e2 && *e2);
  EXPECT_EQ((*e1)->PartDisplay->Type, "text/plain");
  EXPECT_EQ((*e2)->PartDisplay->Type, "text/html");

  // FetchEmailAndContent prefers HTML whatever the display choice.
  auto both = folder->FetchEmailAndContent(ctx, (*e1)->UID);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->second->Type, "text/html");

  // FetchEmail reports an unknown UID as success with no email, while FetchEmailAndContent reports
  // it as an error.
  auto none = folder->FetchEmail(ctx, 999);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto missing = folder->FetchEmailAndContent(ctx, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no email found with uid: 999");
}

TEST_F(FolderTest, PreparedBodyIsCachedUnderTheRulesVersion) {
  const std::string head = "From: a@example.com\r\nSubject: x\r\nMIME-Version: 1.0\r\n";
  const imap::UID uid = server->AddMessage(
      "INBOX", head + "Content-Type: text/html\r\n\r\n<p onclick=\"x()\">Hi <script>s()</script>there</p>\r\n");
  // The first display fetches the part and converts it, logging the conversion once.
  auto first = folder->FetchEmailAndContent(ctx, uid);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(log.Count({"Converted HTML -> trusted HTML"}), 1);

  // The second display reads the prepared form: no server exchange, no
  // second sanitising, and the same response.
  server->ClearCalls();
  auto second = folder->FetchEmailAndContent(ctx, uid);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_THAT(server->Calls(), IsEmpty());
  EXPECT_EQ(log.Count({"Converted HTML -> trusted HTML"}), 1);
  // The served response is the same serialised, byte for byte, as the first one.
  EXPECT_EQ(types::ToJSONText(*second->second), types::ToJSONText(*first->second));
  EXPECT_EQ(second->second->Bytes, first->second->Bytes);
  EXPECT_TRUE(second->second->Trusted);
  EXPECT_EQ(second->second->Data, "<p>Hi there</p>\n");

  // What is served is what the cache holds for the current rules; a form
  // prepared under other rules is prepared again and replaced.
  const auto path = first->second->PartID.value_or(std::vector<int>{});
  auto& parts = *cache->FolderEmailPartCache;
  // An entry prepared under an older rules version must not be served: the next fetch prepares the
  // body again and replaces the entry.
  ASSERT_TRUE(parts.StorePrepared(ctx, "acct", "INBOX", uid, path, kPreparationRules - 1, true, "<p>stale</p>"));
  auto third = folder->FetchEmailAndContent(ctx, uid);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->second->Data, "<p>Hi there</p>\n");
  EXPECT_EQ(log.Count({"Converted HTML -> trusted HTML"}), 2);
  // FetchEmailContentParts then reads the freshly replaced form; the conversion count stays at
  // two.
  EXPECT_EQ(FetchEmailContentParts(uid, *third->second)->Data, "<p>Hi there</p>\n");
  EXPECT_EQ(log.Count({"Converted HTML -> trusted HTML"}), 2);
}

// The sanitiser's time bound says how busy the machine was when it ran out:
// the source shown then is not kept, and the next opening, with time enough,
// shows the body formatted (from the cached bytes, no server exchange). A
// refusal that the body itself earns is kept.
TEST_F(FolderTest, RefusalForTimeIsNotCachedButOneForTheBodyIs) {
  const std::string head = "From: a@example.com\r\nSubject: x\r\nMIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n";
  std::string paragraphs;
  // A large but flat body: 2000 short paragraphs, which a normal time bound can sanitise.
  for (int i = 0; i < 2000; ++i) paragraphs += fmt::format("<p>paragraph <b>{}</b></p>", i);
  std::string deep;
  // 2000 nested, unclosed divs: refused for the body itself, whatever the time allowed.
  for (int i = 0; i < 2000; ++i) deep += "<div>";
  const imap::UID timely = server->AddMessage("INBOX", head + paragraphs);
  const imap::UID nested = server->AddMessage("INBOX", head + deep);
  const std::string source = "<p>This message is too complex to display formatted";
  HTMLPolicy::ParseLimits no_time;
  no_time.max_time = std::chrono::nanoseconds(0);
  // A second Folder over the same pool and cache whose sanitiser has no time at all, standing for
  // a busy machine.
  Folder busy(nullptr, pool.get(), cache, "INBOX", "inbox", "acct", "", no_time);
  auto& parts = *cache->FolderEmailPartCache;
  // Reads the prepared form stored for the part under the current rules; nullopt means none is
  // cached.
  auto prepared = [&](imap::UID uid, const BodyPartResp& resp) {
    auto r = parts.GetPrepared(ctx, "acct", "INBOX", uid, resp.PartID.value_or(std::vector<int>{}), kPreparationRules);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::nullopt;
  };

  auto late = busy.FetchEmailAndContent(ctx, timely);
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_TRUE(late->second->Data.starts_with(source)) << late->second->Data.substr(0, 100);
  EXPECT_TRUE(late->second->OverTime);
  // The over-time source view is served but not stored.
  EXPECT_FALSE(prepared(timely, *late->second));

  server->ClearCalls();
  // The normal folder reads the body bytes cached by the busy one, so the server sees no call.
  auto again = folder->FetchEmailAndContent(ctx, timely);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_THAT(server->Calls(), IsEmpty());
  EXPECT_TRUE(again->second->Data.starts_with("<p>paragraph <b>0</b></p>")) << again->second->Data.substr(0, 100);
  EXPECT_FALSE(again->second->OverTime);
  auto kept = prepared(timely, *again->second);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->prepared, again->second->Data);

  auto refused = busy.FetchEmailAndContent(ctx, nested);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_TRUE(refused->second->Data.starts_with(source));
  // A refusal earned by the body is not flagged as over time and is cached like any prepared form.
  EXPECT_FALSE(refused->second->OverTime);
  auto kept_refusal = prepared(nested, *refused->second);
  ASSERT_TRUE(kept_refusal);
  EXPECT_EQ(kept_refusal->prepared, refused->second->Data);
}

TEST_F(FolderTest, PartsAreReturnedEvenWhenTheCacheCannotKeepThem) {
  MessageSpec spec;
  spec.text = "Attached.\r\n";
  spec.attachments = {{"a.bin", "application/octet-stream", "attached bytes"}};
  const imap::UID uid = Add(spec);
  auto e = folder->FetchEmail(ctx, uid);
  ASSERT_TRUE(e && *e && (*e)->Parts);
  // The attachment is the last part of the message, after the text.
  const types::BodyPart attachment = (*e)->Parts->back();
  EXPECT_EQ(attachment.Description, "a.bin");

  FetchPartsMap want{{uid, attachment}};
  {
    // Every insert into the part cache fails while this object lives, yet the fetched bytes are
    // still returned.
    DBFault fault(dir.File("caches.db"), "BEFORE INSERT ON folder_email_parts");
    auto r = folder->FetchEmailPartData(ctx, want);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->at(uid).Bytes, "attached bytes");
    EXPECT_EQ(log.Count({"Failed to store email part in cache", "injected fault"}), 1);
  }
  // Stored the next time, then served from the cache.
  ASSERT_TRUE(folder->FetchEmailPartData(ctx, want));
  server->ClearCalls();
  auto r = folder->FetchEmailContentParts(ctx, want);
  ASSERT_TRUE(r);
  EXPECT_THAT(server->Calls(), IsEmpty());
  EXPECT_EQ(r->at(uid)->Description, "a.bin");
  // An attachment served as a content part is not marked trusted.
  EXPECT_FALSE(r->at(uid)->Trusted);

  auto j = FetchPartsRespToJSON(*r);
  EXPECT_EQ(j[std::to_string(uid)]["description"], "a.bin");
  // The JSON keys are UIDs as strings; the part is read back from its partID and type.
  auto back = FetchPartsMapFromJSON(types::JSON::parse(fmt::format(R"({{"{}": {{"partID": [2], "type": "text/plain"}}}})", uid)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(uid).PartID, std::vector<int>{2});
  // A key that is not a UID makes the whole map fail to parse.
  EXPECT_FALSE(FetchPartsMapFromJSON(types::JSON::parse(R"({"x1": {}})")));
}

// A page is cached in one transaction; should that fail (here on one record,
// as when a concurrent fetch cached it first), the page is still returned
// and every other record is cached one by one.
TEST_F(FolderTest, HeadersAreReturnedAndTheRestCachedWhenOneCannotBeStored) {
  uids all = AddSmall(4);
  {
    // Only the insert of all[1] fails, so the page's single transaction fails and the records are
    // then stored one by one.
    DBFault fault(dir.File("caches.db"), fmt::format("BEFORE INSERT ON folder_emails WHEN NEW.uid = {}", all[1]));
    auto resp = Page(10);
    ASSERT_TRUE(resp.Emails);
    EXPECT_THAT(UIDsOf(*resp.Emails), UnorderedElementsAreArray(all));
  }
  EXPECT_EQ(log.Count({"Failed to batch store email headers, storing them one by one", "injected fault"}), 1);
  EXPECT_EQ(log.Count({"Failed to store folder in cache", "injected fault"}), 1);
  // Every record but the failing one ends up cached.
  for (imap::UID u : all) EXPECT_EQ(Cached(u).has_value(), u != all[1]) << u;
  auto contact = cache->ContactsCache->Search(ctx, "s2@example.com");
  ASSERT_TRUE(contact);
  // The contacts of the record that could not be cached are still stored.
  EXPECT_EQ(contact->size(), 1u) << "the failed record's addresses are kept";
}

TEST_F(FolderTest, SwitchedOffCacheKeepsOnlyContacts) {
  caches::Options off;
  off.DebugCachesDisable = true;
  // A separate database file, so the fixture's switched-on cache is untouched.
  auto c = caches::OpenCaches(dir.File("off.db"), util::Logger(), off);
  ASSERT_TRUE(c);
  cache = *c;
  folder = NewFolder();
  uids all = AddSmall(3);
  auto resp = Page(10);
  ASSERT_TRUE(resp.Emails);
  EXPECT_EQ(resp.Emails->size(), 3u);
  // Three senders plus the one recipient address they share.
  EXPECT_EQ(cache->ContactsCache->Search(ctx, "@example.com")->size(), 4u);  // three senders and me
  // The same file reopened with caching on, to show that no header was written to it.
  auto on = caches::OpenCaches(dir.File("off.db"), util::Logger(), caches::Options{});
  ASSERT_TRUE(on);
  for (imap::UID u : all) EXPECT_EQ(*(*on)->FolderEmailCache->Get(ctx, "acct", "INBOX", u), std::nullopt);
}

// ---------------------------------------------------------------------------
// The engine

TEST_F(FolderTest, SmallFolderNeedsNoWidening) {
  uids all = AddSmall(30);
  auto first = Page(0);  // 0: the default batch of 15
  ASSERT_TRUE(first.Emails);
  EXPECT_EQ(first.Emails->size(), 15u);
  EXPECT_EQ(first.Meta.Count, 30);
  // A folder this small is read with a single SEARCH ALL at initialisation.
  EXPECT_THAT(CallArgs("UIDSearch"), ElementsAre("ALL"));
  EXPECT_EQ(log.Count({"Using default batch size"}), 1);

  auto second = Page(-5);  // negative: also the default
  ASSERT_TRUE(second.Emails);
  uids firstUIDs = UIDsOf(*first.Emails), secondUIDs = UIDsOf(*second.Emails);
  // Every UID of the second page is older than every UID of the first, so pages move from newest
  // to oldest.
  EXPECT_LT(*std::max_element(secondUIDs.begin(), secondUIDs.end()),
            *std::min_element(firstUIDs.begin(), firstUIDs.end()));

  server->ClearCalls();
  // All 30 have been paged, so the empty answer is found before any select.
  auto end = Page(15);
  EXPECT_FALSE(end.Emails);
  EXPECT_EQ(end.Meta.Count, 30);
  EXPECT_THAT(server->Calls(), IsEmpty());
  EXPECT_EQ(log.Count({"Ran out of UIDs to paginate (pre select)"}), 1);
  // An exhausted page serialises its emails as null, not as an empty array.
  EXPECT_EQ(types::ToJSON(end)["emails"], nullptr);

  // A reset starts again at the top.
  auto reset = Page(5, true);
  ASSERT_TRUE(reset.Emails);
  EXPECT_THAT(UIDsOf(*reset.Emails), UnorderedElementsAre(all[29], all[28], all[27], all[26], all[25]));
}

TEST_F(FolderTest, LargeFolderWidensAThousandUIDsAtATime) {
  // 1001 messages with UIDNEXT 5000: the newest at 4999, the rest at 1..1000.
  uids low = AddSmall(1000);
  server->SetUIDNext("INBOX", 4999);
  const imap::UID top = server->AddMessage("INBOX", Small(5000));
  ASSERT_EQ(top, 4999u);

  std::vector<imap::UID> seen;
  // The bound of 20 pages stops the loop should the folder never run out.
  for (int i = 0; i < 20 && seen.size() < 1001; i++) {
    auto p = Page(250);
    if (!p.Emails) break;
    uids page = UIDsOf(*p.Emails);
    // Each page is sorted newest first and appended; the whole sequence is then checked to be
    // strictly descending, so pages neither overlap nor come out of order.
    std::sort(page.begin(), page.end(), std::greater<>());
    seen.insert(seen.end(), page.begin(), page.end());
  }
  ASSERT_EQ(seen.size(), 1001u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), std::greater<>()));
  EXPECT_EQ(std::set<imap::UID>(seen.begin(), seen.end()).size(), 1001u);
  EXPECT_EQ(seen.front(), 4999u);
  EXPECT_EQ(seen.back(), 1u);
  // Windows of 1000 counted down from UIDNEXT 5000: "UID 4000:*" first, then 3000:4000 and so on
  // down to 1:1000. Neighbouring windows share an endpoint; the set size check shows that nothing
  // comes out twice.
  EXPECT_THAT(CallArgs("UIDSearch"),
              ElementsAre("UID 4000:*", "UID 3000:4000", "UID 2000:3000", "UID 1000:2000", "UID 1:1000"));
  EXPECT_FALSE(Page(250).Emails);
  EXPECT_EQ(log.Count({"Ran out of UIDs to paginate (pre select)"}), 1);

  // The widened window survives in the cache.
  auto cached = cache->FolderUIDCache->Get(ctx, "acct", "INBOX");
  ASSERT_TRUE(cached && cached->UIDs);
  EXPECT_EQ(cached->UIDs->size(), 1001u);
  // After widening to the bottom the cached list starts at zero and holds all 1001 UIDs.
  EXPECT_EQ(cached->UIDsStartAt, 0u);
}

TEST(PaginateOptions, JSON) {
  auto o = types::ParseJSON<PaginateOptions>(R"({"reset": true, "batchSize": 25})");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_TRUE(o->Reset);
  EXPECT_EQ(o->BatchSize, 25);
  // A default-constructed PaginateOptions serialises with reset off and a batch size of zero,
  // which Page(0) shows selects the default batch.
  EXPECT_EQ(types::ToJSONText(PaginateOptions{}), R"({"reset":false,"batchSize":0})");
}

TEST_F(FolderTest, MissingUIDNextSearchesFromTheBottom) {
  // More than 1000 messages, and a UIDNEXT too small to subtract from.
  AddSmall(1001);
  dropUIDNext = true;
  auto p = Page(10);
  ASSERT_TRUE(p.Emails);
  // Without UIDNEXT there is nothing to count a window down from, so the search covers the whole
  // folder.
  EXPECT_THAT(CallArgs("UIDSearch"), ElementsAre("UID 1:*"));
  EXPECT_EQ(p.Meta.Count, 1001);
}

TEST_F(FolderTest, RepliesForUIDsNotAskedForAreSkipped) {
  uids all = AddSmall(3);
  // Set before the first page, so the clients dialled for it add a reply for UID 77 to every
  // fetch.
  extraUID = 77;
  auto p = Page(10);
  ASSERT_TRUE(p.Emails);
  EXPECT_THAT(UIDsOf(*p.Emails), UnorderedElementsAreArray(all));
  EXPECT_EQ(log.Count({"Got email response for un-requested UID", R"("uid":77)"}), 1);
  // Both the header fetch and the excerpt fetch skip the extra record, and it reaches no cache.
  EXPECT_EQ(log.Count({"Got part response for un-requested UID", R"("uid":77)"}), 1);
  EXPECT_FALSE(Cached(77));
}

TEST_F(FolderTest, EmptyMailbox) {
  server->SetUIDNext("INBOX", 42);
  auto p = Page(10);
  EXPECT_FALSE(p.Emails);
  EXPECT_EQ(p.Meta.Count, 0);
  // An empty mailbox serialises with emails null and a count of zero.
  EXPECT_EQ(types::ToJSONText(p), R"({"emails":null,"meta":{"count":0}})");
  // New mail arrives at UIDNEXT, at the cursor: synchronisation finds it.
  const imap::UID u = server->AddMessage("INBOX", Small(1));
  auto s = Sync();
  ASSERT_TRUE(s.Emails);
  EXPECT_THAT(UIDsOf(*s.Emails), ElementsAre(u));
}

TEST_F(FolderTest, CreatesAMissingFolderOnFirstUse) {
  // A folder the server does not have: EnsureInitialized creates it, then selects it.
  Folder missing(nullptr, pool.get(), cache, "Projects", "Projects", "acct", "");
  ASSERT_TRUE(missing.EnsureInitialized(ctx));
  EXPECT_TRUE(server->Mailbox("Projects"));
  EXPECT_EQ(log.Count({"Creating folder before initialization"}), 1);

  server->Inject({.op = "Create", .err = util::Error("imap: NO [NOPERM] no")});
  Folder denied(nullptr, pool.get(), cache, "Denied", "Denied", "acct", "");
  auto st = denied.EnsureInitialized(ctx);
  ASSERT_FALSE(st);
  // The error reports the failed select and carries the create error with it.
  EXPECT_THAT(st.error().Message(), HasSubstr("failed to select folder: acct/Denied: "));
  EXPECT_THAT(st.error().Message(), HasSubstr("(JIT create failed: imap: NO [NOPERM] no)"));
}

TEST_F(FolderTest, DuplicateInTheCachedListIsACacheMiss) {
  uids all = AddSmall(3);
  // A cached list holding all[1] twice is ignored as a whole, and the folder is read from the
  // server again with one search.
  ASSERT_TRUE(cache->FolderUIDCache->Store(ctx, "acct", "INBOX", 7, 0, uids{all[2], all[1], all[1]}));
  auto p = Page(10);
  ASSERT_TRUE(p.Emails);
  EXPECT_EQ(p.Meta.Count, 3);
  EXPECT_EQ(log.Count({"Cached UID list holds a duplicate, ignoring it"}), 1);
  EXPECT_EQ(server->Count("UIDSearch"), 1u);
}

TEST_F(FolderTest, SyncWithoutChanges) {
  AddSmall(3);
  // Initialised without a page, so no UID has been shown yet.
  ASSERT_TRUE(folder->EnsureInitialized(ctx));
  // Before any page the cursor lies above every UID; the range still
  // matches the newest message, which only has its flags compared.
  auto s = Sync();
  EXPECT_FALSE(s.Emails);
  EXPECT_FALSE(s.DeletedUIDs);
  EXPECT_FALSE(s.ReadUIDs);
  EXPECT_EQ(s.Meta.Count, 3);
  // With nothing to report, every list serialises as null.
  EXPECT_EQ(types::ToJSONText(s),
            R"({"emails":null,"meta":{"count":3},"deletedUids":null,"readUids":null,"unreadUids":null,)"
            R"("flaggedUids":null,"unflaggedUids":null})");
}

// Another client's changes: new and vanished messages, and the marks the
// page shows (read, starred) set and cleared.
TEST_F(FolderTest, SyncReportsNewVanishedAndMarkChanges) {
  uids all = AddSmall(6);
  server->SetFlags("INBOX", all[3], {"\\Seen"});
  // Marks set before the page, so the page and the cache start from them.
  server->SetFlags("INBOX", all[5], {"\\Flagged", "$Work"});
  auto p = Page(10);
  ASSERT_TRUE(p.Emails);

  const imap::UID n1 = server->AddMessage("INBOX", Small(7));
  const imap::UID n2 = server->AddMessage("INBOX", Small(8));
  server->RemoveMessage("INBOX", all[1]);
  // all[2] becomes read and starred, all[3] unread, all[4] starred, and all[5] loses its star but
  // keeps $Work.
  server->SetFlags("INBOX", all[2], {"\\Seen", "\\Flagged"});
  server->SetFlags("INBOX", all[3], {});
  server->SetFlags("INBOX", all[4], {"\\Flagged"});
  server->SetFlags("INBOX", all[5], {"$Work"});

  auto s = Sync();
  ASSERT_TRUE(s.Emails);
  EXPECT_THAT(UIDsOf(*s.Emails), UnorderedElementsAre(n1, n2));
  EXPECT_THAT(s.DeletedUIDs.value_or(uids{}), ElementsAre(all[1]));
  EXPECT_THAT(s.ReadUIDs.value_or(uids{}), ElementsAre(all[2]));
  EXPECT_THAT(s.UnreadUIDs.value_or(uids{}), ElementsAre(all[3]));
  EXPECT_THAT(s.FlaggedUIDs.value_or(uids{}), ElementsAre(all[2], all[4]));
  // $Work alone is not reported: all[5] shows up only for losing \Flagged.
  EXPECT_THAT(s.UnflaggedUIDs.value_or(uids{}), ElementsAre(all[5]));
  // Six, plus two new, minus one removed.
  EXPECT_EQ(s.Meta.Count, 7);
  EXPECT_FALSE(Cached(all[1]));
  // The cache now holds the server's flags, so the next sync has nothing to report.
  const std::map<imap::UID, std::vector<imap::Flag>> cachedFlags{
      {all[2], {"\\Seen", "\\Flagged"}}, {all[3], {}}, {all[4], {"\\Flagged"}}, {all[5], {"$Work"}}};
  for (const auto& [uid, flags] : cachedFlags) {
    auto cached = Cached(uid);
    ASSERT_TRUE(cached) << uid;
    EXPECT_EQ(cached->Flags.value_or(std::vector<imap::Flag>{}), flags) << uid;
  }
  EXPECT_TRUE(Cached(n1));

  // Reported once.
  auto again = Sync();
  EXPECT_FALSE(again.Emails);
  EXPECT_FALSE(again.ReadUIDs);
  EXPECT_FALSE(again.UnreadUIDs);
  EXPECT_FALSE(again.FlaggedUIDs);
  EXPECT_FALSE(again.UnflaggedUIDs);
}

// Opening a message: the body fetch sets \Seen on the server, and the cached
// record carries it at once, so a page read from the cache shows it read and
// the next sync reports nothing.
TEST_F(FolderTest, TheSeenOfABodyFetchReachesTheCache) {
  uids all = AddSmall(2);
  ASSERT_TRUE(Page(10).Emails);
  auto email = Cached(all[1]);
  ASSERT_TRUE(email && email->PartDisplay);
  // Fetching the display part is what sets \Seen on the server.
  FetchEmailContentParts(all[1], *email->PartDisplay);
  EXPECT_THAT(server->Flags("INBOX", all[1]), ElementsAre("\\Seen"));
  EXPECT_THAT(Cached(all[1])->Flags.value_or(std::vector<imap::Flag>{}), ElementsAre("\\Seen"));
  EXPECT_THAT(Cached(all[0])->Flags.value_or(std::vector<imap::Flag>{}), IsEmpty());
  auto s = Sync();
  // The cached record already carries \Seen, so the sync finds no difference to report.
  EXPECT_FALSE(s.ReadUIDs || s.UnreadUIDs || s.FlaggedUIDs || s.UnflaggedUIDs) << types::ToJSONText(s);
}

// The flags of the known UIDs are compared in pieces: a folder whose known
// UIDs are more than one collect may keep still has every change found.
// The server here refuses a FETCH of more than 600 messages, as the
// client refuses a collect past its budget.
TEST_F(FolderTest, SyncComparesTheFlagsOfMoreUIDsThanOneCollectHolds) {
  // 900 known UIDs, all shown by one page, so the sync must compare the flags of all of them.
  uids all = AddSmall(900);
  auto p = Page(900);
  ASSERT_TRUE(p.Emails);
  ASSERT_EQ(p.Emails->size(), 900u);
  // Any fetch of more than 600 UIDs fails, so a single comparison of all 900 would fail.
  server->Inject({.op = "Fetch",
                  .match = [](const imapinterface::testing::Call& c) { return c.uids.size() > 600; },
                  .err = util::Error("imapclient: the FETCH reply holds more than 600 records")});
  server->SetFlags("INBOX", all.front(), {"\\Seen"});
  server->SetFlags("INBOX", all[450], {"\\Seen"});
  server->SetFlags("INBOX", all.back(), {"\\Seen"});
  server->ClearCalls();

  auto s = Sync();
  EXPECT_FALSE(s.Emails);
  EXPECT_THAT(s.ReadUIDs.value_or(uids{}), UnorderedElementsAre(all.front(), all[450], all.back()));
  EXPECT_EQ(s.Meta.Count, 900);
  std::vector<size_t> asked;
  for (const auto& c : server->Calls("Fetch")) asked.push_back(c.uids.size());
  // Two pieces, 500 then 400, each within the limit.
  EXPECT_THAT(asked, ElementsAre(500, 400));
  ASSERT_TRUE(Cached(all[450]));
  EXPECT_THAT(Cached(all[450])->Flags.value_or(std::vector<imap::Flag>{}), ElementsAre("\\Seen"));
}

TEST_F(FolderTest, UIDValidityChangeDropsTheFolder) {
  uids all = AddSmall(4);
  ASSERT_TRUE(Page(2).Emails);
  // The server now reports a new UIDVALIDITY for INBOX.
  server->SetUIDValidity("INBOX", 8, true);
  auto s = Sync();
  EXPECT_FALSE(s.Emails);
  EXPECT_EQ(s.Meta.Count, 0);
  // The deleted UIDs are only the two the page had shown, all[3] and all[2].
  EXPECT_THAT(s.DeletedUIDs.value_or(uids{}), UnorderedElementsAre(all[3], all[2]));
  EXPECT_FALSE(Cached(all[3]));
  auto list = cache->FolderUIDCache->Get(ctx, "acct", "INBOX");
  ASSERT_TRUE(list);
  // The cached UID list is cleared along with the headers of the old validity.
  EXPECT_FALSE(list->UIDs);

  server->ClearCalls();
  auto p = Page(10);
  ASSERT_TRUE(p.Emails);
  EXPECT_EQ(p.Emails->size(), 4u);
  // The next page initialises from scratch with a single search.
  EXPECT_EQ(server->Count("UIDSearch"), 1u);
}

TEST_F(FolderTest, ManyNewUIDsResetTheFolder) {
  AddSmall(2);
  // Initialised without a page, so the cursor lies above every UID.
  ASSERT_TRUE(folder->EnsureInitialized(ctx));
  // Exactly 1000 at or above the cursor: merged as usual.
  AddSmall(1000, 100);
  auto s = Sync();
  ASSERT_TRUE(s.Emails);
  EXPECT_EQ(s.Emails->size(), 1000u);
  // The two earlier messages plus the thousand new ones.
  EXPECT_EQ(s.Meta.Count, 1002);

  // One more: 1001 at or above the (unmoved) cursor, the known ones
  // included. The folder resets; the cached headers stay, the list goes.
  AddSmall(1, 2000);
  s = Sync();
  EXPECT_FALSE(s.Emails);
  EXPECT_EQ(s.Meta.Count, 0);
  EXPECT_EQ(log.Count({"Got too many new UIDs during sync, resetting folder"}), 1);
  auto list = cache->FolderUIDCache->Get(ctx, "acct", "INBOX");
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->UIDs);
  // UID 3 is the first of the thousand synced earlier: its header stays cached across the reset.
  EXPECT_TRUE(Cached(3));
  // The next page initialises from the server, newest first.
  auto p = Page(5);
  ASSERT_TRUE(p.Emails);
  // As in the widening test, the first search covers the thousand UIDs below UIDNEXT, so the count
  // is 1000 of the 1003 messages now held.
  EXPECT_EQ(p.Meta.Count, 1000);
}

TEST_F(FolderTest, TwoPagesAtOnceAreConsecutive) {
  AddSmall(40);
  std::vector<uids> pages(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; i++) {
    // Both threads share the one Folder; an ASSERT inside the lambda only returns from that
    // thread's lambda.
    threads.emplace_back([&, i] {
      auto r = folder->PaginateEmails(ctx, false, 10);
      ASSERT_TRUE(r && r->Emails);
      pages[i] = UIDsOf(*r->Emails);
    });
  }
  for (auto& t : threads) t.join();
  std::set<imap::UID> both(pages[0].begin(), pages[0].end());
  both.insert(pages[1].begin(), pages[1].end());
  EXPECT_EQ(both.size(), 20u);
  // UIDs run from 1 to 40, so the newest twenty are 21 to 40.
  EXPECT_EQ(*both.begin(), 21u);  // the newest twenty, no gap and no overlap
  EXPECT_EQ(*both.rbegin(), 40u);
}

// A failure at any step of a synchronisation leaves the folder as it was:
// the next one reports every change.
TEST(FolderSyncFaults, NextSyncReportsTheFullChangeSet) {
  struct Step {
    const char* name;
    std::function<void(MemServer&)> serverFault;
    // An empty string means no database fault for that step.
    std::string dbTrigger;  // with {} for the UID of the last flag change
  };
  const Step steps[] = {
      {"select", [](MemServer& s) { s.Inject({.op = "Select", .err = NetworkError(), .times = 1}); }, ""},
      {"search", [](MemServer& s) { s.Inject({.op = "UIDSearch", .err = util::Error("imap: NO busy"), .times = 1}); },
       ""},
      {"header fetch",
       [](MemServer& s) {
         s.Inject({.op = "Fetch",
                   .match = [](const auto& c) { return c.args.find("ENVELOPE") != std::string::npos; },
                   .err = NetworkError(),
                   .times = 1});
       },
       ""},
      {"excerpt fetch",
       [](MemServer& s) {
         s.Inject({.op = "Fetch",
                   .match = [](const auto& c) { return c.args.find("0.15360") != std::string::npos; },
                   .err = NetworkError(),
                   .times = 1});
       },
       ""},
      {"flags fetch",
       [](MemServer& s) {
         s.Inject({.op = "Fetch",
                   .match = [](const auto& c) { return c.args.ends_with("(UID FLAGS)"); },
                   .err = util::Error("imap: NO try later"),
                   .times = 1});
       },
       ""},
      {"header delete", nullptr, "BEFORE DELETE ON folder_emails"},
      {"list store", nullptr, "BEFORE INSERT ON folder_uids"},
      {"last flag write", nullptr, "BEFORE INSERT ON folder_emails WHEN NEW.uid = {}"},
  };

  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // A local subclass gives each step a fresh fixture; TestBody is empty because the loop body is
    // the test, and SetUp must be called by hand.
    struct Fixture : FolderTest {
      void TestBody() override {}
    } f;
    f.SetUp();
    uids all = f.AddSmall(6);
    f.server->SetFlags("INBOX", all[4], {"\\Seen"});
    // The page shows all six, so the sync below has flags to compare for each.
    ASSERT_TRUE(f.Page(10).Emails);
    const imap::UID n1 = f.server->AddMessage("INBOX", Small(7));
    const imap::UID n2 = f.server->AddMessage("INBOX", Small(8));
    f.server->RemoveMessage("INBOX", all[1]);
    f.server->SetFlags("INBOX", all[2], {"\\Seen"});
    f.server->SetFlags("INBOX", all[3], {"\\Flagged"});
    f.server->SetFlags("INBOX", all[4], {});

    std::unique_ptr<DBFault> db;
    // Faults are set after the changes, so only the sync that follows meets them.
    if (step.serverFault) step.serverFault(*f.server);
    if (!step.dbTrigger.empty()) {
      // fmt::runtime because the trigger text is not a compile-time format string.
      db = std::make_unique<DBFault>(f.dir.File("caches.db"), fmt::format(fmt::runtime(step.dbTrigger), all[4]));
    }
    auto failed = f.folder->SyncEmails(f.ctx);
    // The sync must fail at the chosen step for the check that follows to mean anything.
    EXPECT_FALSE(failed);
    // The trigger and the server faults are cleared before the second sync, which must then see
    // every change as if the first had not run.
    db.reset();
    f.server->ClearFaults();

    auto s = f.Sync();
    ASSERT_TRUE(s.Emails);
    EXPECT_THAT(UIDsOf(*s.Emails), UnorderedElementsAre(n1, n2));
    EXPECT_THAT(s.DeletedUIDs.value_or(uids{}), ElementsAre(all[1]));
    EXPECT_THAT(s.ReadUIDs.value_or(uids{}), ElementsAre(all[2]));
    EXPECT_THAT(s.UnreadUIDs.value_or(uids{}), ElementsAre(all[4]));
    EXPECT_THAT(s.FlaggedUIDs.value_or(uids{}), ElementsAre(all[3]));
    EXPECT_EQ(s.Meta.Count, 7);
    // A third sync has nothing left, so the second one committed what it reported.
    auto after = f.Sync();
    EXPECT_FALSE(after.Emails);
    EXPECT_FALSE(after.ReadUIDs);
    EXPECT_FALSE(after.UnreadUIDs);
    EXPECT_FALSE(after.FlaggedUIDs);
  }
}

}  // namespace
}  // namespace emails
