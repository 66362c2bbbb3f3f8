// The e-mail service over the in-memory IMAP server: every method's main
// path and error shape, the log fields of a sample of methods line by line,
// part downloads through the save dialog, attachments through the open-files
// dialog, and one-click unsubscribe against an HTTPS server on 127.0.0.1.
#include "internal/services/emails_service.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/platform/files.h"
#include "internal/services/dispatcher.h"
#include "internal/services/mailfixture_test.h"
#include "internal/types/errors.h"
#include "testing/peer/certs.h"

namespace services::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Fixture for the e-mail service tests. It uses the in-memory server, the service under test, the
// context, the captured logs, the fake shell dialogs and the temp dir, all inherited from
// MailFixture.
class EmailsServiceTest : public MailFixture {
 protected:
  // The base SetUp runs first. Then one account named "acct" is saved, and every test below
  // addresses it by that name.
  void SetUp() override {
    MailFixture::SetUp();
    Save({Account("acct")});
  }
  // Reads the UIDs the in-memory server holds for a folder. It lets tests check where copies,
  // moves and deletes left messages.
  std::vector<imap::UID> UIDs(const std::string& box) { return server->UIDs(box); }
};

// Every method that names an account, with an unknown one.
TEST_F(EmailsServiceTest, UnknownAccountIsTheSameErrorEverywhereAndLogsNothing) {
  // Logs are cleared here so that the final emptiness check sees only what these calls wrote.
  const std::string n = "nobody";
  logs.Clear();
  // Each pair keeps the method name, so a failed expectation names the call. The other arguments
  // matter little, because each call is expected to fail on the account name alone.
  std::vector<std::pair<std::string, util::Error>> errs = {
      {"GetAccountFolderNames", emails->GetAccountFolderNames(ctx, n).error()},
      {"FindAccountMessageIDs", emails->FindAccountMessageIDs(ctx, n, {"a@x"}).error()},
      {"SearchAccountReferences", emails->SearchAccountReferences(ctx, n, {}).error()},
      {"SearchAccountFolderEmails", emails->SearchAccountFolderEmails(ctx, n, "INBOX", "q").error()},
      {"SyncAccountFolderEmails", emails->SyncAccountFolderEmails(ctx, n, "INBOX").error()},
      {"GetAccountFolderEmails", emails->GetAccountFolderEmails(ctx, n, "INBOX", {}).error()},
      {"GetAccountFolderEmailAndContent", emails->GetAccountFolderEmailAndContent(ctx, n, "INBOX", 1).error()},
      {"GetAccountFolderEmailsContentParts", emails->GetAccountFolderEmailsContentParts(ctx, n, "INBOX", {}).error()},
      {"DownloadAccountFolderEmailPartData",
       emails->DownloadAccountFolderEmailPartData(ctx, n, "INBOX", 1, {}).error()},
      {"DeleteAccountFolderEmails", emails->DeleteAccountFolderEmails(ctx, n, "INBOX", {1}).error()},
      {"MoveAccountFolderEmails", emails->MoveAccountFolderEmails(ctx, n, "INBOX", "Archive", {1}).error()},
      {"CopyAccountFolderEmails", emails->CopyAccountFolderEmails(ctx, n, "INBOX", "Archive", {1}).error()},
      {"FlagAccountFolderEmails", emails->FlagAccountFolderEmails(ctx, n, "INBOX", {1}).error()},
      {"UnflagAccountFolderEmails", emails->UnflagAccountFolderEmails(ctx, n, "INBOX", {1}).error()},
      {"OneClickAccountFolderEmailUnsubscribe",
       emails->OneClickAccountFolderEmailUnsubscribe(ctx, n, "INBOX", 1).error()},
      {"SendEmail", emails->SendEmail(ctx, n, ::emails::SendOptions{}).error()},
      {"CloseAccountConnections", emails->CloseAccountConnections(ctx, n).error()},
  };
  // The error is checked three ways: the exact text, identity with ErrAccountNotFound via Is, and
  // the absence of an ErrorRecord, so the caller gets plain text.
  for (const auto& [method, err] : errs) {
    EXPECT_EQ(err.Message(), "no account found: nobody") << method;
    EXPECT_TRUE(err.Is(ErrAccountNotFound())) << method;
    EXPECT_FALSE(err.As<types::ErrorRecord>()) << method << ": plain text, no record";
  }
  // Not one log line is expected, and the download call must not have opened a save dialog.
  EXPECT_THAT(logs.Lines(), IsEmpty());
  EXPECT_TRUE(shell.SaveDialogs().empty()) << "no dialog before the account is found";
}

TEST_F(EmailsServiceTest, AccountWideLookUps) {
  server->AddMessage("INBOX", Msg("m1@x", "first"));
  // The Archive message cites m1@x in its References header, which gives SearchAccountReferences
  // something to find.
  server->AddMessage("Archive", Msg("m2@x", "second", "References: <m1@x>\r\n"));

  auto names = emails->GetAccountFolderNames(ctx, "acct");
  ASSERT_TRUE(names) << names.error().Message();
  // The server may list further folders. Only these four must appear.
  EXPECT_THAT(*names, ::testing::IsSupersetOf({"INBOX", "Archive", "Sent", "Trash"}));

  // m2@x lives in Archive, not INBOX, and is still found, so the lookup spans folders.
  auto found = emails->FindAccountMessageIDs(ctx, "acct", {"m2@x"});
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Subject, "second");

  // Searching by reference m1@x yields the message that cites it, m2@x, not m1@x itself.
  auto refs = emails->SearchAccountReferences(ctx, "acct", {{.Reference = "m1@x"}});
  ASSERT_TRUE(refs) << refs.error().Message();
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].MessageID, "m2@x");

  // The folder search for "first" matches only the first message in INBOX.
  auto search = emails->SearchAccountFolderEmails(ctx, "acct", "INBOX", "first");
  ASSERT_TRUE(search) << search.error().Message();
  ASSERT_EQ(search->size(), 1u);
  EXPECT_EQ((*search)[0].Subject, "first");
}

// A lower layer's failure reaches the page as an account error for the
// account-wide methods (search too, without the folder) and as a folder
// error naming the source folder for the folder methods.
TEST_F(EmailsServiceTest, ErrorsAreShapedByKind) {
  server->AddMessage("INBOX", Msg("m1@x"));
  // No .times is given here, and every call below is expected to meet this error.
  server->Inject({.err = util::Error("server is tired")});

  auto names = emails->GetAccountFolderNames(ctx, "acct");
  ASSERT_FALSE(names);
  // GetAccountFolderNames is an account-wide method. Its error is an AccountError carrying the
  // account name, with no FolderError.
  auto acc = names.error().As<types::AccountError>();
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->AccountName, "acct");
  EXPECT_FALSE(names.error().As<types::FolderError>());

  // Search takes a folder argument, yet its error is still an AccountError without a FolderError.
  auto search = emails->SearchAccountFolderEmails(ctx, "acct", "INBOX", "x");
  ASSERT_FALSE(search);
  EXPECT_TRUE(search.error().As<types::AccountError>());
  EXPECT_FALSE(search.error().As<types::FolderError>()) << "search names no folder";

  ::emails::SendOptions bad;
  // The subject holds CR LF followed by a header line. Sending it is expected to fail, and the
  // failure is shaped as an AccountError.
  bad.Subject = "bad\r\nBcc: x@example.com";
  auto send = emails->SendEmail(ctx, "acct", bad);
  ASSERT_FALSE(send);
  ASSERT_TRUE(send.error().As<types::AccountError>());

  // Move is a folder method. Its FolderError names the source folder INBOX, not the destination
  // Archive, together with the account.
  auto move = emails->MoveAccountFolderEmails(ctx, "acct", "INBOX", "Archive", {1});
  ASSERT_FALSE(move);
  auto fe = move.error().As<types::FolderError>();
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->FolderName, "INBOX");
  EXPECT_EQ(fe->AccountName, "acct");

  // Three more folder methods run on Archive. Each error must name Archive, which shows the folder
  // name is taken from the call.
  for (const auto& err :
       {emails->SyncAccountFolderEmails(ctx, "acct", "Archive").error(),
        emails->GetAccountFolderEmails(ctx, "acct", "Archive", {}).error(),
        emails->FlagAccountFolderEmails(ctx, "acct", "Archive", {1}).error()}) {
    auto f = err.As<types::FolderError>();
    ASSERT_TRUE(f) << err.Message();
    EXPECT_EQ(f->FolderName, "Archive");
  }
}

TEST_F(EmailsServiceTest, FolderMethods) {
  // Three INBOX messages are added. u1 carries a body, so its content can be checked after it is
  // fetched.
  const auto u1 = server->AddMessage("INBOX", Msg("m1@x", "one", "", "first body"));
  const auto u2 = server->AddMessage("INBOX", Msg("m2@x", "two"));
  const auto u3 = server->AddMessage("INBOX", Msg("m3@x", "three"));

  // Reset with BatchSize 0 is expected to return all three messages. A missing Emails list counts
  // as 0, so the check fails instead of dereferencing.
  auto page = emails->GetAccountFolderEmails(ctx, "acct", "INBOX", {.Reset = true, .BatchSize = 0});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->Emails ? page->Emails->size() : 0u, 3u);
  auto sync = emails->SyncAccountFolderEmails(ctx, "acct", "INBOX");
  ASSERT_TRUE(sync) << sync.error().Message();

  // The result pairs the email header (first) with its optional display content (second).
  auto both = emails->GetAccountFolderEmailAndContent(ctx, "acct", "INBOX", u1);
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(both->first.Subject, "one");
  ASSERT_TRUE(both->second);
  EXPECT_THAT(both->second->Data, HasSubstr("first body"));

  // The PartDisplay from the header is passed back to GetAccountFolderEmailsContentParts. The
  // result is a map keyed by UID that holds the same body.
  ASSERT_TRUE(both->first.PartDisplay);
  auto parts = emails->GetAccountFolderEmailsContentParts(ctx, "acct", "INBOX", {{u1, *both->first.PartDisplay}});
  ASSERT_TRUE(parts) << parts.error().Message();
  ASSERT_EQ(parts->count(u1), 1u);
  EXPECT_THAT(parts->at(u1)->Data, HasSubstr("first body"));

  // Flagging and then unflagging is checked against the server's \Flagged flag after each step.
  ASSERT_TRUE(emails->FlagAccountFolderEmails(ctx, "acct", "INBOX", {u1}));
  EXPECT_THAT(server->Flags("INBOX", u1), ::testing::Contains(imap::Flag("\\Flagged")));
  ASSERT_TRUE(emails->UnflagAccountFolderEmails(ctx, "acct", "INBOX", {u1}));
  EXPECT_THAT(server->Flags("INBOX", u1), ::testing::Not(::testing::Contains(imap::Flag("\\Flagged"))));

  // Copy leaves u1 in INBOX and puts one message in Archive. Move brings Archive to two and takes
  // u2 out of INBOX. Delete removes u3. INBOX ends with u1 alone.
  ASSERT_TRUE(emails->CopyAccountFolderEmails(ctx, "acct", "INBOX", "Archive", {u1}));
  EXPECT_EQ(UIDs("Archive").size(), 1u);
  ASSERT_TRUE(emails->MoveAccountFolderEmails(ctx, "acct", "INBOX", "Archive", {u2}));
  EXPECT_EQ(UIDs("Archive").size(), 2u);
  ASSERT_TRUE(emails->DeleteAccountFolderEmails(ctx, "acct", "INBOX", {u3}));
  EXPECT_THAT(UIDs("INBOX"), ElementsAre(u1));

  // A configured account that was never used: made, nothing dialled, closed.
  Save({Account("acct"), Account("idle", "idle@example.com")});
  // Closing a configured account that was never used succeeds, and its address never appears among
  // the dialled ones.
  ASSERT_TRUE(emails->CloseAccountConnections(ctx, "idle"));
  EXPECT_THAT(dialled, ::testing::Not(::testing::Contains("idle@example.com")));
  emails->ClearOAuthAccessTokens();
}

// The method logger's fields come first on every line below the method,
// in their order.
TEST_F(EmailsServiceTest, MethodLoggerFieldsInOrder) {
  server->AddMessage("INBOX", Msg("m1@x"));
  // Only one failure is injected. The first call that reaches the server consumes it, and later
  // calls run normally.
  server->Inject({.err = util::Error("server is tired"), .times = 1});
  // Each case pairs a call with the exact run of log fields expected on every one of its emails
  // lines.
  struct Case {
    std::function<void()> call;
    std::string fields;
  };
  // The cases check these fields. Move logs uids as a count: {1, 2} gives 2. FindAccountMessageIDs
  // logs its method as FindMessageIDs. UID 4000000000 is logged unchanged even though it exceeds
  // 2147483647.
  std::vector<Case> cases = {
      {[&] { (void)emails->GetAccountFolderEmails(ctx, "acct", "INBOX", {.Reset = true, .BatchSize = 0}); },
       R"("component":"emails","account":"acct","folder":"INBOX","method":"GetAccountFolderEmails","batch_size":0,"reset":true)"},
      {[&] { (void)emails->MoveAccountFolderEmails(ctx, "acct", "INBOX", "Archive", {1, 2}); },
       R"("component":"emails","account":"acct","old_folder":"INBOX","new_folder":"Archive","uids":2,"method":"MoveAccountFolderEmails")"},
      {[&] { (void)emails->FindAccountMessageIDs(ctx, "acct", {"nowhere@x"}); },
       R"("component":"emails","account":"acct","method":"FindMessageIDs")"},
      {[&] { (void)emails->GetAccountFolderEmailAndContent(ctx, "acct", "INBOX", 4000000000u); },
       R"("component":"emails","account":"acct","folder":"INBOX","method":"GetAccountFolderEmailAndContent","uid":4000000000)"},
  };
  for (const auto& c : cases) {
    // Each call starts with fresh connections, so something below logs.
    Save({Account("acct")});
    // The logs are cleared per case, so lines from earlier cases cannot match.
    logs.Clear();
    c.call();
    auto lines = logs.Lines();
    int ours = 0;
    for (const auto& line : lines) {
      // Lines without the emails component come from other layers and are skipped.
      if (line.find(R"("component":"emails")") == std::string::npos) continue;
      ++ours;
      // HasSubstr on the whole run requires the fields to appear adjacent and in this order.
      EXPECT_THAT(line, HasSubstr(c.fields));
    }
    // At least one line must match, so a call that logs nothing fails the case.
    EXPECT_GT(ours, 0) << c.fields;
  }
}

TEST_F(EmailsServiceTest, DownloadWritesTheDecodedPartWhole) {
  // The message is multipart with boundary b. Part 1 is text, part 2 is base64 named r.bin, and
  // part 3's base64 contains characters outside the base64 alphabet.
  const std::string mime =
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n";
  const std::string body =
      "--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
      "--b\r\nContent-Type: application/octet-stream; name=\"r.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "aGVsbG8gd29ybGQ=\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "aGVs!!!bG8=\r\n--b--";
  const auto uid = server->AddMessage("INBOX", Msg("att@x", "att", mime, body));
  // This descriptor targets part 2. Its Description carries parent-path steps, a leading dot and a
  // U+202E right-to-left override, which the suggested file name must lose.
  types::BodyPart part{.PartID = std::vector<int>{2}, .PartStr = "2", .Type = "application/octet-stream",
                       .Encoding = "base64", .Description = "../../.hidden\u202Efdp.exe"};

  // Cancelled: nothing fetched.
  shell.AnswerSaveDialog(std::string());
  // The call log is cleared so the Fetch count reflects only this download.
  server->ClearCalls();
  auto cancelled = emails->DownloadAccountFolderEmailPartData(ctx, "acct", "INBOX", uid, part);
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  // An empty dialog answer means cancelled. The method succeeds with "" and fetches nothing, so
  // the dialog is shown before any fetch.
  EXPECT_EQ(*cancelled, "");
  EXPECT_EQ(server->Count("Fetch"), 0u);
  ASSERT_EQ(shell.SaveDialogs().size(), 1u);
  // "../../.hidden" plus the override yields "hiddenfdp.exe". The directories, the dot and U+202E
  // are removed.
  EXPECT_EQ(shell.SaveDialogs()[0].Filename, "hiddenfdp.exe");
  EXPECT_EQ(shell.SaveDialogs()[0].Directory, dir.File("Downloads"));
  EXPECT_TRUE(shell.SaveDialogs()[0].CanCreateDirectories);

  const std::string target = dir.File("saved.bin");
  // The path answered in the dialog is also what the method returns.
  shell.AnswerSaveDialog(target);
  auto saved = emails->DownloadAccountFolderEmailPartData(ctx, "acct", "INBOX", uid, part);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(*saved, target);
  // The file holds the decoded bytes, and its permission bits are 0644.
  EXPECT_EQ(*platform::ReadFile(target), "hello world");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A part that does not decode whole is no saved file.
  const std::string broken = dir.File("broken.bin");
  shell.AnswerSaveDialog(broken);
  // The same descriptor is pointed at part 3, whose body does not decode.
  types::BodyPart bad = part;
  bad.PartID = std::vector<int>{3};
  bad.PartStr = "3";
  auto failed = emails->DownloadAccountFolderEmailPartData(ctx, "acct", "INBOX", uid, bad);
  ASSERT_FALSE(failed);
  // The decode failure is reported, and no file exists at the chosen path.
  EXPECT_THAT(failed.error().Message(), HasSubstr("failed to decode part"));
  EXPECT_FALSE(fs::exists(broken));

  // The file cannot be written: a folder error.
  shell.AnswerSaveDialog(dir.File("no/such/dir/x.bin"));
  // The parent directories do not exist, so the write fails and comes back as a FolderError.
  auto unwritable = emails->DownloadAccountFolderEmailPartData(ctx, "acct", "INBOX", uid, part);
  ASSERT_FALSE(unwritable);
  ASSERT_TRUE(unwritable.error().As<types::FolderError>());

  // The message is gone.
  shell.AnswerSaveDialog(target);
  // uid + 100 has no message, and the error text is exactly "part not found".
  auto missing = emails->DownloadAccountFolderEmailPartData(ctx, "acct", "INBOX", uid + 100, part);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "part not found");
}

TEST_F(EmailsServiceTest, CreateSendAttachments) {
  // With no answer queued for the open dialog, the result is an empty list and still a success.
  auto empty = emails->CreateSendAttachments(ctx);
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());
  // The dialog allows several files, files only, and creating directories.
  ASSERT_EQ(shell.OpenDialogs().size(), 1u);
  EXPECT_TRUE(shell.OpenDialogs()[0].AllowsMultipleSelection);
  EXPECT_TRUE(shell.OpenDialogs()[0].CanChooseFiles);
  EXPECT_FALSE(shell.OpenDialogs()[0].CanChooseDirectories);
  EXPECT_TRUE(shell.OpenDialogs()[0].CanCreateDirectories);

  // The three files cover a double extension, no extension and an upper-case extension.
  const std::string tgz = dir.File("backup.tar.gz"), plain = dir.File("README"), pdf = dir.File("Scan.PDF");
  for (const auto& p : {tgz, plain, pdf}) std::ofstream(p) << "x";
  shell.AnswerOpenDialog(std::vector<std::string>{tgz, plain, pdf});
  auto got = emails->CreateSendAttachments(ctx);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  // The content type comes from the name. backup.tar.gz gives application/gzip, README gives "",
  // and Scan.PDF gives application/pdf, so case is ignored.
  EXPECT_EQ((*got)[0].Path, tgz);
  EXPECT_EQ((*got)[0].Filename, "backup.tar.gz");
  EXPECT_EQ((*got)[0].ContentType, "application/gzip");
  EXPECT_EQ((*got)[1].Filename, "README");
  EXPECT_EQ((*got)[1].ContentType, "");
  EXPECT_EQ((*got)[2].ContentType, "application/pdf");

  // The accounts send the chosen files, and only those.
  ::emails::SendOptions send;
  send.To = {{"", "b@example.com"}};
  send.From = {"", "u@example.com"};
  // Only README, which the dialog returned, is attached, and the send succeeds.
  send.Attachments = {(*got)[1]};
  auto sent = emails->SendEmail(ctx, "acct", send);
  EXPECT_TRUE(sent) << sent.error().Message();
  const std::string other = dir.File("other.txt");
  std::ofstream(other) << "x";
  // other.txt exists but never came from the dialog, so the send is refused.
  send.Attachments = {{other, "other.txt", ""}};
  auto refused = emails->SendEmail(ctx, "acct", send);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("the file was not chosen in this program"));

  const std::string fifo = dir.File("pipe");
  // A FIFO provides a path that exists but is not a regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, want;
  };
  // Each case pairs a good file with a bad path. The whole call fails with a message prefix per
  // kind. StartsWith is used because the stat error's tail varies.
  for (const auto& c : std::vector<Case>{
           {dir.path().string(), "file is directory: " + dir.path().string()},
           {fifo, "not a regular file: " + fifo},
           {dir.File("gone.txt"), "failed to stat file: " + dir.File("gone.txt") + ": "},
       }) {
    shell.AnswerOpenDialog(std::vector<std::string>{tgz, c.path});
    auto r = emails->CreateSendAttachments(ctx);
    ASSERT_FALSE(r) << c.path;
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.want));
  }
}

// One-click unsubscribe against an HTTPS server of the test's own CA.
class UnsubscribeTest : public EmailsServiceTest {
 protected:
  // The certificate files are written before the base SetUp, so they exist by the time anything
  // reads them.
  void SetUp() override {
    // A localhost key pair is issued by the test's own CA.
    auto kp = ca.IssueLocalhost();
    ASSERT_TRUE(platform::WriteFileAtomic(certs.File("ca.pem"), ca.CertPEM(), 0600));
    ASSERT_TRUE(platform::WriteFileAtomic(certs.File("cert.pem"), kp.cert_pem, 0600));
    ASSERT_TRUE(platform::WriteFileAtomic(certs.File("key.pem"), kp.key_pem, 0600));
    EmailsServiceTest::SetUp();
    https = std::make_unique<httplib::SSLServer>(certs.File("cert.pem").c_str(), certs.File("key.pem").c_str());
    // Handlers run on the server thread, so they record under mu. /ok stores the body and
    // Content-Type and answers 204.
    https->Post("/ok", [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard l(mu);
      bodies.push_back(r.body);
      types.push_back(r.get_header_value("Content-Type"));
      w.status = 204;
    });
    // /gone stores only the body and answers 404.
    https->Post("/gone", [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard l(mu);
      bodies.push_back(r.body);
      w.status = 404;
    });
    // The server binds to a free loopback port and listens on its own thread. The loop waits for
    // is_running so no request races the start.
    port = https->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { https->listen_after_bind(); });
    while (!https->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop must come before join, otherwise listen_after_bind does not return.
  void TearDown() override {
    https->stop();
    if (thread.joinable()) thread.join();
  }
  // This is the default unsubscribe client with CAFile set to the test CA, so the localhost
  // certificate verifies.
  util::HTTPClient UnsubscribeHTTP() override {
    auto c = EmailsServiceOptions{}.UnsubscribeHTTP;
    c.CAFile = certs.File("ca.pem");
    return c;
  }
  // The host is localhost because the certificate was issued for that name, while the server is
  // bound on 127.0.0.1.
  std::string URL(const std::string& path) { return "https://localhost:" + std::to_string(port) + path; }
  imap::UID Add(const std::string& headers) { return server->AddMessage("INBOX", Msg("u@x", "news", headers)); }
  // Both headers are set: the URL in angle brackets and the List-Unsubscribe-Post value.
  static std::string OneClick(const std::string& url) {
    return "List-Unsubscribe: <" + url + ">\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n";
  }

  testpeer::TestCA ca;
  testsupport::TempDir certs;
  std::unique_ptr<httplib::SSLServer> https;
  std::thread thread;
  int port = 0;
  // mu guards bodies and types, which the server thread writes and the test thread reads.
  std::mutex mu;
  std::vector<std::string> bodies, types;
};

TEST_F(UnsubscribeTest, PostsTheFormAndReportsTheAnswer) {
  auto ok = emails->OneClickAccountFolderEmailUnsubscribe(ctx, "acct", "INBOX", Add(OneClick(URL("/ok"))));
  ASSERT_TRUE(ok) << ok.error().Message();
  {
    std::lock_guard l(mu);
    // One POST is expected, with body List-Unsubscribe=One-Click sent as a URL-encoded form.
    EXPECT_THAT(bodies, ElementsAre("List-Unsubscribe=One-Click"));
    EXPECT_THAT(types, ElementsAre("application/x-www-form-urlencoded"));
  }
  // Exactly one log line carries both the message text and the URL field.
  EXPECT_EQ(logs.Count({R"("message":"Senting unsubscribe POST")", R"("list_unsubscribe_url":")"}), 1);

  // The 404 from /gone becomes an error that gives the status.
  auto gone = emails->OneClickAccountFolderEmailUnsubscribe(ctx, "acct", "INBOX", Add(OneClick(URL("/gone"))));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "invalid status from unsubscribe POST: 404");
}

TEST_F(UnsubscribeTest, RefusesMessagesWithoutOneClick) {
  // Three header sets are tried: none, List-Unsubscribe without the Post header, and one-click
  // with an http URL. Each is refused with the same message.
  for (const std::string& headers : {std::string(), "List-Unsubscribe: <" + URL("/ok") + ">\r\n",
                                     OneClick("http://127.0.0.1:" + std::to_string(port) + "/ok")}) {
    auto r = emails->OneClickAccountFolderEmailUnsubscribe(ctx, "acct", "INBOX", Add(headers));
    ASSERT_FALSE(r) << headers;
    EXPECT_EQ(r.error().Message(), "email does not support one click unsubscribe") << headers;
  }
  std::lock_guard l(mu);
  // No body reached the server, so the refusals happen before any request is made.
  EXPECT_THAT(bodies, IsEmpty());
}

// A peer that accepts and drops the connection at once.
TEST_F(UnsubscribeTest, ResetConnectionIsAnError) {
  // A raw loopback socket is bound with port 0, and getsockname then reads back the port the
  // kernel chose.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // The peer accepts one connection and closes it with zero linger, so the client sees a reset
  // instead of an answer.
  std::thread peer([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) {
      linger lg{1, 0};  // RST, not FIN
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ::close(c);
    }
  });
  // ntohs converts the port from network order for the URL.
  const std::string url = "https://localhost:" + std::to_string(ntohs(a.sin_port)) + "/ok";
  auto r = emails->OneClickAccountFolderEmailUnsubscribe(ctx, "acct", "INBOX", Add(OneClick(url)));
  // The join waits for the peer to finish with the service's connection before the listening
  // socket is closed.
  peer.join();
  ::close(fd);
  ASSERT_FALSE(r);
  // Only the prefix is fixed, because the transport error text after it varies.
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("failed to make unsubscribe POST: "));
}

}  // namespace
}  // namespace services::testing

namespace services::testing {
namespace {

// Both services bind every method the page lists for them, and a call
// through the bridge reaches the service with its arguments decoded.
TEST_F(EmailsServiceTest, RegisteredOnTheBridge) {
  // A dispatcher is created with fresh SecretHandles, and both services are registered on it.
  Dispatcher d(std::make_shared<SecretHandles>());
  RegisterAccountsService(d, *accounts);
  RegisterEmailsService(d, *emails);
  int ours = 0;
  // Bound methods are counted by their two name prefixes. Together they must number 23.
  for (const BridgeMethod* m : d.Bound()) {
    ours += m->Name.starts_with("AccountsService.") || m->Name.starts_with("EmailsService.");
  }
  EXPECT_EQ(ours, 23);

  const auto uid = server->AddMessage("INBOX", Msg("m1@x", "one"));
  // The arguments go as JSON array text: account, folder, uid. The result is a two-element array
  // whose first element carries "subject".
  auto both = d.CallText(ctx, FindBridgeMethod("EmailsService.GetAccountFolderEmailAndContent")->ID,
                         R"(["acct", "INBOX", )" + std::to_string(uid) + "]");
  ASSERT_TRUE(both) << both.error().Message;
  ASSERT_TRUE(both->is_array());
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0]["subject"], "one");

  // The unknown-account message passes through the bridge unchanged.
  auto missing = d.CallText(ctx, FindBridgeMethod("EmailsService.SyncAccountFolderEmails")->ID, R"(["x", "INBOX"])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message, "no account found: x");

  // A SendEmail with only a subject fails, and the error's Cause carries accountName "acct".
  auto failed = d.CallText(ctx, FindBridgeMethod("EmailsService.SendEmail")->ID, R"(["acct", {"subject": "s"}])");
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().Cause);
  EXPECT_EQ((*failed.error().Cause)["accountName"], "acct");
}

}  // namespace
}  // namespace services::testing
