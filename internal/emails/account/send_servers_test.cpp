// Sending through a real SMTP server (aiosmtpd, fixture "smtp") with the
// Sent copy in the private Dovecot (fixture "dovecot"): the envelope, the
// copy, a failed submission that leaves no copy, a connection the server
// dropped while idle, and a reply lost after the end of DATA.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "imap/imapclient/append.h"
#include "imap/testing/dovecot_login.h"
#include "imap/imapclient/fetch.h"
#include "imap/imapclient/mailbox.h"
#include "imap/imapclient/select.h"
#include "internal/emails/account/account.h"
#include "internal/emails/oauth/oauth_testutil.h"
#include "internal/emails/connections/smtpdial.h"
#include "internal/emails/testing_test.h"
#include "testing/support/faultproxy.h"

namespace emails {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr const char* kUser = "user8";

struct Received {
  std::string message;
  nlohmann::json envelope;
};

class SendServers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = caches::OpenCaches(dir.File("caches.db"), util::Logger(), caches::Options{});
    ASSERT_TRUE(c) << c.error().Message();
    cache = *c;
    raw = imapclient::testutil::LoginDovecot(imap, kUser, "DOVECOT_IMAP_PORT");
    ASSERT_TRUE(raw);
    static std::atomic<int> n{0};
    sentBox = fmt::format("t{}-{}-Sent", getpid(), ++n);
    token = fmt::format("send-{}-{}", getpid(), n.load());
    ASSERT_EQ(imapclient::testutil::Msg(raw->Create(sentBox)->Wait(util::Ctx())), "ok");
  }

  void TearDown() override {
    for (auto& a : accounts) a->CloseConnections(ctx);
    if (!raw) return;
    if (raw->State() == imap::ConnState::Selected) (void)raw->Unselect()->Wait(util::Ctx());
    (void)raw->Delete(sentBox)->Wait(util::Ctx());
    (void)raw->Logout()->Wait(util::Ctx());
    (void)raw->Close();
  }

  types::ConnectionSettings SMTPConn() {
    types::ConnectionSettings s;
    s.Username = smtp.Get("SMTP_USER");
    s.Password = smtp.Get("SMTP_PASSWORD");
    s.Host = smtp.Get("SMTP_HOST");
    s.Port = smtp.Port("SMTP_PORT");
    s.StartTLS = true;
    return s;
  }

  Account& Acct(types::ConnectionSettings smtpConn, bool saveSent = true, int imapPort = 0) {
    types::AccountSettings s;
    s.Name = "acct-" + token;
    s.IMAPSettings.Username = kUser;
    s.IMAPSettings.Host = "127.0.0.1";
    s.IMAPSettings.Port = imapPort ? imapPort : imap.Port("DOVECOT_IMAP_PORT");
    s.IMAPSettings.Password = imap.Get("DOVECOT_PASSWORD");
    s.SMTPSettings = std::move(smtpConn);
    s.Folders.Inbox = "INBOX";
    s.Folders.Sent = sentBox;
    s.Settings.SaveSentCopies = saveSent;
    AccountOptions o;
    SMTPDialOptions d;
    d.Client.TLS.RootCAs = smtp.File("SMTP_CA");
    d.Client.CommandTimeout = d.Client.DataTimeout = std::chrono::seconds(10);
    o.SMTPDial = [this, dial = NewSMTPDialer(d)](const util::Ctx& c, const types::ConnectionSettings& conf) {
      smtpDials++;
      return dial(c, conf);
    };
    IMAPDialOptions id = DefaultIMAPDialOptions();
    // A reply withheld by a test's proxy is given up on soon.
    id.Client.Timeouts.Reply = std::chrono::seconds(5);
    id.Client.Timeouts.Response = std::chrono::seconds(5);
    o.IMAPDial = NewIMAPDialer(std::move(id));
    o.Switches = {};
    o.Cleanup = cleanup;
    accounts.push_back(NewAccount(s, cache, o));
    return *accounts.back();
  }

  SendOptions Options(const std::string& subject) {
    SendOptions o;
    o.Subject = subject + " " + token;
    o.Text = "Hello";
    o.To = {{"A", "a@example.org"}, {"B", "b@example.org"}};
    o.Cc = {{"", "b@example.org"}, {"C", "c@example.org"}};
    o.From = {"Sender", smtp.Get("SMTP_USER")};
    return o;
  }

  // The messages the SMTP server received for this test (holding text
  // when given), in order.
  std::vector<Received> Got(const std::string& text = "") {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(smtp.Get("SMTP_MAILDIR"))) {
      if (e.path().extension() == ".eml") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<Received> out;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().find(text.empty() ? token : text) == std::string::npos) continue;
      std::ifstream j(fs::path(f).replace_extension(".json"));
      out.push_back({ss.str(), nlohmann::json::parse(j)});
    }
    return out;
  }

  // The Message-IDs in the Sent mailbox, read by the other client.
  std::vector<std::string> SentIDs(std::shared_ptr<imapclient::Client> other = nullptr) {
    std::vector<std::string> out;
    for (auto& [_, id] : imapclient::testutil::MessageIDsIn(other ? *other : *raw, sentBox)) out.push_back(id);
    return out;
  }

  static std::string MessageID(const std::string& message) {
    size_t at = message.find("\r\nMessage-Id: <");
    if (at == std::string::npos) return "";
    at += 15;
    return message.substr(at, message.find('>', at) - at);
  }

  testpeer::TestEnv imap = testpeer::TestEnv::Load("dovecot");
  testpeer::TestEnv smtp = testpeer::TestEnv::Load("smtp");
  testing::TempDir dir;
  testing::LogCapture log;
  util::Ctx ctx = log.Ctx();
  std::shared_ptr<caches::Caches> cache;
  std::shared_ptr<imapclient::Client> raw;
  std::string sentBox, token;
  std::atomic<int> smtpDials{0};
  std::vector<std::shared_ptr<Account>> accounts;
  util::Ctx cleanup;  // the accounts' clean-up context
};

TEST_F(SendServers, SubmitsToDistinctRecipientsAndKeepsTheCopy) {
  Account& a = Acct(SMTPConn());
  auto st = a.SendEmail(ctx, Options("hello"));
  ASSERT_TRUE(st) << st.error().Message();
  auto got = Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].envelope["mail_from"], smtp.Get("SMTP_USER"));
  EXPECT_THAT(got[0].envelope["rcpt_tos"].get<std::vector<std::string>>(),
              UnorderedElementsAre("a@example.org", "b@example.org", "c@example.org"));
  EXPECT_THAT(got[0].message, HasSubstr("Content-Type: text/plain; charset=utf-8"));
  const std::string id = MessageID(got[0].message);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(SentIDs(), std::vector<std::string>{id});
}

TEST_F(SendServers, WithoutSentCopiesNothingIsSaved) {
  auto conn = SMTPConn();
  Account& a = Acct(conn, false);
  ASSERT_TRUE(a.SendEmail(ctx, Options("no copy")));
  EXPECT_EQ(Got().size(), 1u);
  EXPECT_TRUE(SentIDs().empty());
}

TEST_F(SendServers, RefusalsSendNothingAndLeaveNoCopy) {
  Account& ok = Acct(SMTPConn());
  SendOptions noTo = Options("no to");
  noTo.To.clear();
  auto st = ok.SendEmail(ctx, noTo);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no to addresses specified");

  // A bare user name is no sender: refused before the Sent copy is saved.
  for (const std::string from : {"alice", "", "alice@", "@example.org", "a b@example.org"}) {
    SendOptions noAddress = Options("no address");
    noAddress.From.Email = from;
    st = ok.SendEmail(ctx, noAddress);
    ASSERT_FALSE(st) << from;
    EXPECT_THAT(st.error().Message(), HasSubstr("not a mail address")) << from;
    EXPECT_THAT(st.error().Message(), HasSubstr("Settings, Accounts, Edit, Addresses")) << from;
  }

  SendOptions injected = Options("injected");
  injected.Subject += "\r\nBcc: evil@example.org";
  EXPECT_FALSE(ok.SendEmail(ctx, injected));

  // Submission refused after the copy was saved: the copy goes again.
  auto conn = SMTPConn();
  conn.Password = "wrong";
  Account& bad = Acct(conn);
  st = bad.SendEmail(ctx, Options("refused"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("failed smtp login"));

  EXPECT_TRUE(Got().empty());
  EXPECT_TRUE(SentIDs().empty());
}

TEST_F(SendServers, FailedSaveSendsNothing) {
  Account& a = Acct(SMTPConn());
  a.AccountSettings.Folders.Sent = sentBox + "-missing";
  auto st = a.SendEmail(ctx, Options("unsaved"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("failed to save email before sending: "));
  EXPECT_TRUE(Got().empty());
}

// A connection the server dropped while idle is found at MAIL FROM and the
// message goes out on a new one, once.
TEST_F(SendServers, DroppedIdleConnectionIsDialledAgain) {
  testsupport::FaultProxy proxy(smtp.Port("SMTP_PORT"));
  auto conn = SMTPConn();
  conn.Host = "127.0.0.1";  // plain SMTP with a password: loopback only
  conn.Port = proxy.Port();
  conn.StartTLS = false;
  Account& a = Acct(conn);
  ASSERT_TRUE(a.SendEmail(ctx, Options("first")));
  proxy.Add({.direction = testsupport::FaultProxy::Direction::ToServer,
             .pattern = "MAIL FROM",
             .action = testsupport::FaultProxy::Action::Cut,
             .afterForwarding = false});
  auto st = a.SendEmail(ctx, Options("second"));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(proxy.Fired(), 1);
  EXPECT_EQ(Got().size(), 2u);
  EXPECT_EQ(SentIDs().size(), 2u);
}

// The server took the message but its reply was lost: reported as maybe
// sent, not retried, and the copy stays.
TEST_F(SendServers, LostReplyAfterDataIsNotRetried) {
  testsupport::FaultProxy proxy(smtp.Port("SMTP_PORT"));
  proxy.Add({.direction = testsupport::FaultProxy::Direction::ToClient,
             .pattern = "250 OK message accepted",
             .action = testsupport::FaultProxy::Action::Cut,
             .afterForwarding = false});
  auto conn = SMTPConn();
  conn.Host = "127.0.0.1";
  conn.Port = proxy.Port();
  conn.StartTLS = false;
  Account& a = Acct(conn);
  auto st = a.SendEmail(ctx, Options("lost"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("may have been sent"));
  EXPECT_EQ(Got().size(), 1u);
  EXPECT_EQ(SentIDs().size(), 1u);
}

// The program quits while a send waits for the reply to its RCPT, or for
// the reply to its Sent copy's APPEND (the server stored the copy): the
// call's context is cancelled, nothing left, and the Sent copy goes, on the
// account's clean-up context. Once that too is done (the quit stopped
// waiting), the copy stays and a retry sends the same message with it.
TEST_F(SendServers, SendCancelledBeforeSubmissionRemovesItsCopyWithinTheCleanUp) {
  using D = testsupport::FaultProxy::Direction;
  using A = testsupport::FaultProxy::Action;
  for (const bool atAppend : {false, true}) {
    for (const bool cleanupDone : {false, true}) {
      SCOPED_TRACE(fmt::format("held at {}, {}", atAppend ? "APPEND" : "RCPT",
                               cleanupDone ? "clean-up done" : "clean-up running"));
      imapclient::testutil::ExpungeAll(*raw, sentBox);
      testsupport::FaultProxy proxy(atAppend ? imap.Port("DOVECOT_IMAP_PORT") : smtp.Port("SMTP_PORT"));
      auto conn = SMTPConn();
      if (atAppend) {
        proxy.Add({D::ToClient, "Append completed", A::Hold, false});
      } else {
        proxy.Add({D::ToServer, "RCPT TO", A::Hold, false});
        conn.Host = "127.0.0.1";
        conn.Port = proxy.Port();
        conn.StartTLS = false;
      }
      auto [live, endCleanup] = util::Ctx::Background().WithCancel();
      cleanup = live;
      if (cleanupDone) endCleanup();
      Account& a = Acct(conn, true, atAppend ? proxy.Port() : 0);
      auto [call, quit] = ctx.WithCancel();
      std::thread quitter([&, quit = quit] {
        for (int i = 0; i < 3000 && proxy.Fired() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        quit();
      });
      const SendOptions o =
          Options(fmt::format("{} {}", atAppend ? "append" : "rcpt", cleanupDone ? "kept" : "removed"));
      auto st = a.SendEmail(call, o);
      quitter.join();
      ASSERT_EQ(proxy.Fired(), 1);
      ASSERT_FALSE(st);
      // Cut short by the cancelled context.
      EXPECT_THAT(st.error().Message(),
                  HasSubstr(atAppend ? "failed to save email before sending: " : "failed to send email: "));
      EXPECT_THAT(st.error().Message(), ::testing::Not(HasSubstr("may have been sent")));
      EXPECT_TRUE(Got(o.Subject).empty());
      EXPECT_EQ(SentIDs().size(), cleanupDone ? 1u : 0u);
      proxy.ReleaseStalled();
      if (!cleanupDone) continue;
      st = a.SendEmail(ctx, o);
      ASSERT_TRUE(st) << st.error().Message();
      auto got = Got(o.Subject);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(SentIDs(), std::vector<std::string>{MessageID(got[0].message)});
    }
  }
}

// The reply to the Sent copy's APPEND was lost and so was the check for the
// copy: nothing was sent. Sending the same request again sends the same
// message and keeps the copy already there, never a second.
TEST_F(SendServers, RetryAfterALostSaveReusesTheCopy) {
  using D = testsupport::FaultProxy::Direction;
  using A = testsupport::FaultProxy::Action;
  testsupport::FaultProxy proxy(imap.Port("DOVECOT_IMAP_PORT"));
  Account& a = Acct(SMTPConn(), true, proxy.Port());
  proxy.Add({D::ToClient, "Append completed", A::Reset, false});
  proxy.Add({D::ToServer, "UID SEARCH", A::Cut, false});
  const SendOptions o = Options("retried");
  auto st = a.SendEmail(ctx, o);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("failed to save email before sending"));
  EXPECT_TRUE(Got().empty());
  ASSERT_EQ(SentIDs().size(), 1u);

  st = a.SendEmail(ctx, o);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(proxy.Fired(), 2);
  auto got = Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(SentIDs(), ::testing::ElementsAre(MessageID(got[0].message)));
}
// Every point at which a send can be cut, each followed by the user's one
// retry (the same request again), on both servers: the mail is delivered
// once (twice, the same message, only when the server took it and its
// reply was lost) and Sent holds one copy of it, not marked \Deleted.
TEST_F(SendServers, EveryCutThenOneRetrySendsOneMessageWithOneCopy) {
  using testsupport::FaultProxy;
  using D = FaultProxy::Direction;
  using A = FaultProxy::Action;
  struct Case {
    std::string name;
    std::vector<FaultProxy::Rule> smtp, imap;
    int deliveries = 1;       // the server took the first attempt and its reply was lost: 2
    bool otherMark = false;   // another client's message marked \Deleted in Sent
  };
  const FaultProxy::Rule rcptCut{D::ToServer, "RCPT TO", A::Cut, true};
  const std::vector<Case> cases{
      {"RCPT TO cut", {rcptCut}, {}},
      {"DATA cut", {{D::ToServer, "DATA\r\n", A::Cut, true}}, {}},
      {"message cut inside", {{D::ToServer, "Subject: ", A::Cut, false, 1, true}}, {}},
      {"end of the message cut", {{D::ToServer, "\r\n.\r\n", A::Cut, false}}, {}},
      {"reply to the message lost", {{D::ToClient, "250 OK message accepted", A::Cut, false}}, {}, 2},
      {"reply to the message cut inside", {{D::ToClient, "250 OK message accepted", A::Cut, false, 1, true}}, {}, 2},
      {"removal of the copy cut", {rcptCut}, {{D::ToServer, "+FLAGS.SILENT (\\Deleted)", A::Cut, true, 2}}},
      {"removal of the copy refused", {rcptCut}, {}, 1, true},
      {"STATUS before the copy cut", {}, {{D::ToServer, "STATUS", A::Cut, true}}},
      {"APPEND cut", {}, {{D::ToServer, "APPEND", A::Cut, true}}},
      {"APPEND reply lost", {}, {{D::ToClient, "Append completed", A::Reset, false}}},
      {"APPEND reply and its check lost",
       {},
       {{D::ToClient, "Append completed", A::Reset, false}, {D::ToServer, "UID SEARCH", A::Cut, false}}},
  };
  for (const char* instance : {"DOVECOT_IMAP_PORT", "DOVECOT_TRIMMED_IMAP_PORT"}) {
    auto other = imapclient::testutil::LoginDovecot(imap, kUser, instance);
    ASSERT_TRUE(other);
    for (size_t i = 0; i < cases.size(); i++) {
      const Case& c = cases[i];
      SCOPED_TRACE(fmt::format("{} {}", instance, c.name));
      // Its own name on each server: the header cache is keyed by account
      // and folder name.
      const std::string box = fmt::format("{}-{}-{}", sentBox, instance[8], i);
      ASSERT_EQ(imapclient::testutil::Msg(other->Create(box)->Wait(util::Ctx())), "ok");
      if (c.otherMark) {
        const std::string m = "From: x@example.org\r\nMessage-ID: <other@example.org>\r\n\r\nx\r\n";
        imap::AppendOptions o;
        o.Flags = {std::string(imap::FlagDeleted)};
        auto cmd = other->Append(util::Ctx(), box, int64_t(m.size()), o);
        ASSERT_TRUE(cmd->Write(m));
        ASSERT_TRUE(cmd->Close());
        ASSERT_FALSE(cmd->Wait(util::Ctx()).err);
      }
      FaultProxy smtpProxy(smtp.Port("SMTP_PORT"));
      FaultProxy imapProxy(imap.Port(instance));
      auto conn = SMTPConn();
      conn.Host = "127.0.0.1";  // plain SMTP with a password: loopback only
      conn.Port = smtpProxy.Port();
      conn.StartTLS = false;
      Account& a = Acct(conn, true, imapProxy.Port());
      a.AccountSettings.Folders.Sent = box;
      for (const auto& r : c.smtp) smtpProxy.Add(r);
      for (const auto& r : c.imap) imapProxy.Add(r);
      const std::string subject = fmt::format("cut {} {}", i, instance);
      const SendOptions o = Options(subject);

      auto st = a.SendEmail(ctx, o);
      int want = 0;
      for (const auto& r : c.smtp) want += r.times;
      for (const auto& r : c.imap) want += r.times;
      EXPECT_EQ(smtpProxy.Fired() + imapProxy.Fired(), want);
      if (!st) {
        Account* retry = &a;
        if (c.deliveries == 2) {
          EXPECT_THAT(st.error().Message(), HasSubstr("it may have been sent"));
          // A settings save while the compose window asks: the retry goes
          // through the object that replaced this one.
          std::shared_ptr<Account> before = accounts.back();
          Account& after = Acct(conn, true, imapProxy.Port());
          after.AccountSettings.Folders.Sent = box;
          after.TakeOverFolders(HandOverFolders(before));
          retry = &after;
        }
        st = retry->SendEmail(ctx, o);
        retry->CloseConnections(ctx);
      }
      ASSERT_TRUE(st) << st.error().Message();

      auto got = Got(o.Subject);
      ASSERT_EQ(got.size(), size_t(c.deliveries));
      for (const auto& g : got) EXPECT_EQ(g.message, got[0].message);
      // Sent: the one copy of the message sent, unmarked.
      auto sel = other->Select(box, imap::SelectOptions{.ReadOnly = true})->Wait(util::Ctx());
      ASSERT_FALSE(sel.err) << sel.err.Message();
      std::vector<imapclient::FetchMessageBuffer> msgs;
      if (sel.value.NumMessages > 0) {
        imap::FetchOptions fo;
        fo.UID = true;
        fo.Envelope = true;
        fo.Flags = true;
        imap::UIDSet all;
        all.AddRange(1, 0);
        auto fetched = other->Fetch(all, fo)->Collect(util::Ctx());
        ASSERT_FALSE(fetched.err) << fetched.err.Message();
        msgs = std::move(fetched.value);
      }
      std::vector<std::string> copies;
      for (const auto& m : msgs) {
        const std::string id = m.Envelope ? m.Envelope->MessageID : "";
        if (id == "other@example.org") continue;
        const bool deleted = std::find(m.Flags.begin(), m.Flags.end(), imap::FlagDeleted) != m.Flags.end();
        copies.push_back(id + (deleted ? " \\Deleted" : ""));
      }
      EXPECT_THAT(copies, ::testing::ElementsAre(MessageID(got[0].message)));
      (void)other->Unselect()->Wait(util::Ctx());
      a.CloseConnections(ctx);
      (void)other->Delete(box)->Wait(util::Ctx());
    }
    (void)other->Logout()->Wait(util::Ctx());
    (void)other->Close();
  }
}

// A refused password (535) is tried once: later sends fail at once and say
// where to enter the new one.
TEST_F(SendServers, RefusedPasswordIsTriedOnceAndNamed) {
  auto conn = SMTPConn();
  conn.Password = "wrong";
  Account& bad = Acct(conn, false);
  for (int i = 0; i < 3; i++) {
    auto st = i == 0 ? bad.TestSMTPConnection(ctx) : bad.SendEmail(ctx, Options(fmt::format("refused {}", i)));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(),
                ::testing::StartsWith(fmt::format("the server refused the password for account \"acct-{}\"; enter "
                                                  "the new one under Settings, Accounts, Edit: failed smtp login: ",
                                                  token)));
  }
  EXPECT_EQ(smtpDials.load(), 1);
  EXPECT_TRUE(Got().empty());
}

// Without UIDPLUS the copy of a refused message is removed all the same,
// not left marked \Deleted for another client's expunge.
TEST_F(SendServers, RefusedSendLeavesNoCopyWithoutUIDPLUS) {
  auto trimmed = imapclient::testutil::LoginDovecot(imap, kUser, "DOVECOT_TRIMMED_IMAP_PORT");
  ASSERT_TRUE(trimmed);
  ASSERT_EQ(imapclient::testutil::Msg(trimmed->Create(sentBox)->Wait(util::Ctx())), "ok");
  auto conn = SMTPConn();
  conn.Password = "wrong";
  Account& bad = Acct(conn, true, imap.Port("DOVECOT_TRIMMED_IMAP_PORT"));
  auto st = bad.SendEmail(ctx, Options("refused"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("failed smtp login"));
  EXPECT_TRUE(Got().empty());
  // Every message counted, \Deleted or not.
  EXPECT_TRUE(SentIDs(trimmed).empty());
  bad.CloseConnections(ctx);
  (void)trimmed->Delete(sentBox)->Wait(util::Ctx());
  (void)trimmed->Logout()->Wait(util::Ctx());
  (void)trimmed->Close();
}

// "Use SSL?" ticked for a port that expects STARTTLS, and "Use TLS?" (or
// neither) for one that expects SSL from the first byte, against both real
// servers: the error names the box to change. The right box dials.
TEST(SecurityMismatch, TheBoxToChangeIsNamed) {
  testpeer::TestEnv imap = testpeer::TestEnv::Load("dovecot");
  testpeer::TestEnv smtp = testpeer::TestEnv::Load("smtp");
  util::Ctx ctx;
  IMAPDialOptions io;
  io.Client.TLSConfig = net::TLSConfig{.RootCAs = imap.File("DOVECOT_CA")};
  SMTPDialOptions so;
  so.Client.TLS.RootCAs = smtp.File("SMTP_CA");
  // aiosmtpd's TLS port waits for a handshake: the greeting's wait ends it.
  so.Client.CommandTimeout = std::chrono::seconds(2);

  auto settings = [](const testpeer::TestEnv& env, std::string user, std::string password, const char* port,
                     bool ssl, bool startTLS) {
    types::ConnectionSettings c;
    c.Username = std::move(user);
    c.Password = std::move(password);
    c.Host = "localhost";
    c.Port = env.Port(port);
    c.SSL = ssl;
    c.StartTLS = startTLS;
    return c;
  };
  const std::string plainPort =
      "this port expects STARTTLS, not SSL from the first byte; untick \"Use SSL?\" and tick \"Use TLS?\" for the ";
  const std::string tlsPort = "sent no greeting, as a port that expects SSL from the first byte does; tick \"Use SSL?\"";

  auto imapConn = [&](const char* port, bool ssl, bool startTLS) {
    return settings(imap, "user8", imap.Get("DOVECOT_PASSWORD"), port, ssl, startTLS);
  };
  auto failed = [](const auto& r) { return r ? std::string("dialled") : r.error().Message(); };
  {
    auto c = DialIMAP(ctx, imapConn("DOVECOT_IMAP_PORT", true, false), io);
    EXPECT_THAT(failed(c), HasSubstr(plainPort + "incoming server"));
    EXPECT_THAT(failed(c), HasSubstr("answered in plain text (\"* OK"));
    c = DialIMAP(ctx, imapConn("DOVECOT_IMAP_PORT", true, true), io);
    EXPECT_THAT(failed(c), HasSubstr(plainPort + "incoming server"));
    c = DialIMAP(ctx, imapConn("DOVECOT_IMAPS_PORT", false, true), io);
    EXPECT_THAT(failed(c), HasSubstr(tlsPort + " in place of \"Use TLS?\" for the incoming server"));
    for (auto [port, ssl, startTLS] : {std::tuple("DOVECOT_IMAPS_PORT", true, false), std::tuple("DOVECOT_IMAP_PORT", false, true)}) {
      c = DialIMAP(ctx, imapConn(port, ssl, startTLS), io);
      ASSERT_TRUE(c) << c.error().Message();
      (void)(*c)->Close();
    }
  }
  {
    auto smtpConn = [&](const char* port, bool ssl, bool startTLS) {
      return settings(smtp, smtp.Get("SMTP_USER"), smtp.Get("SMTP_PASSWORD"), port, ssl, startTLS);
    };
    auto c = DialSMTP(ctx, smtpConn("SMTP_PORT", true, false), so);
    EXPECT_THAT(failed(c), HasSubstr(plainPort + "outgoing server"));
    EXPECT_THAT(failed(c), HasSubstr("answered in plain text (\"220 "));
    c = DialSMTP(ctx, smtpConn("SMTPS_PORT", false, true), so);
    EXPECT_THAT(failed(c), HasSubstr(tlsPort + " in place of \"Use TLS?\" for the outgoing server"));
    for (auto [port, ssl, startTLS] : {std::tuple("SMTPS_PORT", true, false), std::tuple("SMTP_PORT", false, true)}) {
      c = DialSMTP(ctx, smtpConn(port, ssl, startTLS), so);
      ASSERT_TRUE(c) << c.error().Message();
      (void)(*c)->Close();
    }
  }
}

// OAuth: the provider's mechanism (OAUTHBEARER for gmail, XOAUTH2 for
// outlook) with the access token the (mock) provider hands out; a refused
// token is dropped from the cache, so the next dial refreshes it.
TEST(SMTPOAuthDial, ProviderMechanismsAndRefusedToken) {
  auto smtp = testpeer::TestEnv::Load("smtp");
  oauth::testutil::MockProvider provider;
  oauth::OAuth o(oauth::Options{.Services = oauth::testutil::MockServices(provider)});
  SMTPDialOptions d;
  d.Client.TLS.RootCAs = smtp.File("SMTP_CA");
  d.OAuth = &o;
  util::Ctx ctx;
  for (std::string name : {"gmail", "outlook"}) {
    SCOPED_TRACE(name);
    types::ConnectionSettings conf{.Username = smtp.Get("SMTP_USER"), .Host = smtp.Get("SMTP_HOST"),
                                   .Port = smtp.Port("SMTPS_PORT"), .OAuthProvider = name,
                                   .OAuthRefreshToken = "refresh-" + name};
    conf.SSL = true;
    provider.QueueRefresh({200, {{"access_token", "stale"}}});
    auto c = DialSMTP(ctx, conf, d);
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().Message(), HasSubstr("failed smtp login: smtp: AUTH "));
    provider.QueueRefresh({200, {{"access_token", smtp.Get("SMTP_PASSWORD")}}});
    c = DialSMTP(ctx, conf, d);
    ASSERT_TRUE(c) << c.error().Message();
    (void)(*c)->Close();
  }
  // No password and no refresh token: the token is still asked for.
  types::ConnectionSettings none{.Username = "u", .Host = "127.0.0.1", .Port = smtp.Port("SMTP_PORT"),
                                 .OAuthProvider = "gmail"};
  provider.QueueRefresh({400, {{"error", "invalid_grant"}}});
  auto c = DialSMTP(ctx, none, d);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), HasSubstr("failed to get oauth access token: "));
  none.OAuthProvider.clear();
  c = DialSMTP(ctx, none, d);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrNoAuthMethods()));

  // Without a token source an OAuth account asks for no token and says so.
  const size_t refreshes = provider.Calls("refresh_token").size();
  SMTPDialOptions without = d;
  without.OAuth = nullptr;
  none.OAuthProvider = "gmail";
  none.OAuthRefreshToken = "refresh-gmail";
  c = DialSMTP(ctx, none, without);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "failed smtp oauth login: OAuth sign-in is not available");
  EXPECT_EQ(provider.Calls("refresh_token").size(), refreshes);
}

}  // namespace
}  // namespace emails
