// IDLE, ID, ENABLE, METADATA, QUOTA and ACL against the private Dovecot of
// scripts/testenv (fixture "dovecot"), which runs the quota, acl and
// metadata plugins. Mailboxes are made for each test under a spare user.
#include <unistd.h>

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap/imapclient/append.h"
#include "imap/testing/client_testutil.h"
#include "imap/imapclient/extensions.h"
#include "imap/imapclient/idle.h"
#include "imap/imapclient/mailbox.h"
#include "imap/imapclient/select.h"

namespace imapclient {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

// Spare users are shared out among the test binaries; this one is ours.
constexpr const char* kUser = "user6";

// SetUp logs in as kUser. TearDown is skipped when that login failed; otherwise it unselects if
// needed, deletes every mailbox that Create made, then logs out. It ignores all of these results,
// so cleanup errors do not add failures.
class ExtensionsDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testpeer::TestEnv::Load("dovecot");
    client_ = Login();
    ASSERT_TRUE(client_);
  }

  void TearDown() override {
    if (!client_) return;
    if (client_->State() == imap::ConnState::Selected) (void)client_->Unselect()->Wait(util::Ctx());
    for (const auto& m : created_) (void)client_->Delete(m)->Wait(util::Ctx());
    (void)client_->Logout()->Wait(util::Ctx());
    (void)client_->Close();
  }

  // Each call opens a separate connection for the same user. Tests pass Options with handlers to
  // get a second connection that watches the first.
  std::shared_ptr<Client> Login(Options o = {}) { return LoginDovecot(env_, kUser, "DOVECOT_IMAP_PORT", std::move(o)); }

  // The process id in the name keeps concurrent runs against the same user from colliding. The
  // name is recorded for TearDown even when CREATE failed, because the check is an EXPECT that
  // does not stop the test.
  std::string Create(const std::string& base) {
    std::string name = base + "-" + std::to_string(getpid());
    EXPECT_EQ(Msg(client_->Create(name)->Wait(util::Ctx())), "ok");
    created_.push_back(name);
    return name;
  }

  testpeer::TestEnv env_;
  std::shared_ptr<Client> client_;
  std::vector<std::string> created_;
};

// A second connection selects the new mailbox and idles, while client_ appends one message. The
// watcher's Mailbox handler must then see a count of 1 pushed by the server.
TEST_F(ExtensionsDovecot, IdleReceivesExistsFromAnotherConnection) {
  std::string box = Create("idle");
  std::promise<uint32_t> exists;
  std::atomic<bool> fired{false};
  Options o;
  o.UnilateralDataHandler.Mailbox = [&](const UnilateralDataMailbox& m) {
    // The handler may run for several updates; the exchange lets only the first positive count set
    // the promise, since a promise cannot be set twice.
    if (m.NumMessages && *m.NumMessages > 0 && !fired.exchange(true)) exists.set_value(*m.NumMessages);
  };
  auto watcher = Login(std::move(o));
  ASSERT_TRUE(watcher);
  auto [sel, err] = watcher->Select(box)->Wait(util::Ctx());
  ASSERT_EQ(Msg(err), "ok");
  EXPECT_EQ(sel.NumMessages, 0u);
  auto idle = watcher->Idle(util::Ctx());
  ASSERT_TRUE(idle) << idle.error().Message();

  std::string msg = "From: a@example.org\r\nSubject: pushed\r\n\r\nhello\r\n";
  auto append = client_->Append(util::Ctx(), box, int64_t(msg.size()));
  ASSERT_TRUE(append->Write(msg));
  ASSERT_TRUE(append->Close());
  ASSERT_EQ(Msg(append->Wait(util::Ctx()).err), "ok");

  auto pushed = exists.get_future();
  // The 20-second bound turns a push that never arrives into a failure instead of a hang.
  ASSERT_EQ(pushed.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pushed.get(), 1u);
  // Close ends the IDLE; Wait then yields the tagged OK, after which the connection takes other
  // commands again.
  EXPECT_EQ(Msg((*idle)->Close()), "ok");
  EXPECT_EQ(Msg((*idle)->Wait(util::Ctx())), "ok");
  // The connection is free again.
  EXPECT_EQ(Msg(watcher->Noop()->Wait(util::Ctx())), "ok");
  (void)watcher->Logout()->Wait(util::Ctx());
  (void)watcher->Close();
}

// ID with data and ID without data both return the server's name. QRESYNC is refused by the client
// itself, with its own message rather than a server reply.
TEST_F(ExtensionsDovecot, IDAndEnable) {
  imap::IDData mine;
  mine.Name = "morvane-test";
  mine.Version = "1";
  auto [id, err] = client_->ID(mine)->Wait(util::Ctx());
  EXPECT_EQ(Msg(err), "ok");
  EXPECT_EQ(id.Name, "Dovecot");

  auto [anon, err2] = client_->ID()->Wait(util::Ctx());
  EXPECT_EQ(Msg(err2), "ok");
  EXPECT_EQ(anon.Name, "Dovecot");

  // Dovecot accepts ENABLE METADATA without listing it as enabled.
  auto [en, err3] = client_->Enable({"METADATA"})->Wait(util::Ctx());
  EXPECT_EQ(Msg(err3), "ok");
  // Nothing beyond what was asked shows up in the enabled set.
  EXPECT_FALSE(en.Caps.Contains("CONDSTORE"));
  auto [none, refused] = client_->Enable({"QRESYNC"})->Wait(util::Ctx());
  EXPECT_EQ(Msg(refused), "imapclient: cannot enable \"QRESYNC\": not supported");
}

TEST_F(ExtensionsDovecot, Metadata) {
  std::string box = Create("meta");
  // The value containing a line break cannot travel as a quoted string, so the round trip also
  // checks that it is sent and read back unchanged.
  MetadataEntries set = {{"/private/comment", "hello\r\nworld"}, {"/shared/comment", "shared note"}};
  ASSERT_EQ(Msg(client_->SetMetadata(box, set)->Wait(util::Ctx())), "ok");

  auto [data, err] = client_->GetMetadata(box, {"/private/comment", "/shared/comment", "/private/none"})->Wait(util::Ctx());
  EXPECT_EQ(Msg(err), "ok");
  EXPECT_EQ(data.Mailbox, box);
  EXPECT_EQ(data.Entries.at("/private/comment"), "hello\r\nworld");
  EXPECT_EQ(data.Entries.at("/shared/comment"), "shared note");
  // An entry the server does not have is accepted either as missing from the map or as a NIL
  // value.
  EXPECT_EQ(data.Entries.count("/private/none") ? data.Entries.at("/private/none") : std::nullopt, std::nullopt);

  // NIL removes an entry; MAXSIZE and DEPTH reach the server.
  ASSERT_EQ(Msg(client_->SetMetadata(box, {{"/shared/comment", std::nullopt}})->Wait(util::Ctx())), "ok");
  GetMetadataOptions o;
  o.MaxSize = 1024;
  o.Depth = GetMetadataDepth::Infinity;
  auto [data2, err2] = client_->GetMetadata(box, {"/shared/comment", "/private/comment"}, o)->Wait(util::Ctx());
  EXPECT_EQ(Msg(err2), "ok");
  EXPECT_EQ(data2.Entries.at("/private/comment"), "hello\r\nworld");
  EXPECT_EQ(data2.Entries.count("/shared/comment") ? data2.Entries.at("/shared/comment") : std::nullopt,
            std::nullopt);

  // A value longer than MAXSIZE is left out (the server reports LONGENTRIES).
  GetMetadataOptions small;
  // The stored value "hello\r\nworld" is 12 bytes: 5, plus 2 for the line break, plus 5. That is
  // over the limit of 5, so the entry is left out while the status is still OK.
  small.MaxSize = 5;
  auto [data3, err4] = client_->GetMetadata(box, {"/private/comment"}, small)->Wait(util::Ctx());
  EXPECT_EQ(Msg(err4), "ok");
  EXPECT_TRUE(data3.Entries.empty());

  // The server's own entries live under the empty mailbox name.
  auto [server, err3] = client_->GetMetadata("", {"/shared/comment"})->Wait(util::Ctx());
  EXPECT_EQ(Msg(err3), "ok");
}

// The user's single quota root is reported by GETQUOTAROOT and again by GETQUOTA with the same
// limit. SETQUOTA then fails with NO, and the following NOOP shows the connection survived it.
TEST_F(ExtensionsDovecot, Quota) {
  auto [roots, err] = client_->GetQuotaRoot("INBOX")->Wait(util::Ctx());
  EXPECT_EQ(Msg(err), "ok");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].Root, "User quota");
  ASSERT_TRUE(roots[0].Resources.count("STORAGE"));
  EXPECT_EQ(roots[0].Resources.at("STORAGE").Limit, 1048576);  // 1G, in kilobytes
  EXPECT_GE(roots[0].Resources.at("STORAGE").Usage, 0);

  auto [quota, err2] = client_->GetQuota("User quota")->Wait(util::Ctx());
  EXPECT_EQ(Msg(err2), "ok");
  ASSERT_TRUE(quota);
  EXPECT_EQ(quota->Resources.at("STORAGE").Limit, 1048576);

  // Only an administrator may change it: the NO, on a live connection.
  auto st = client_->SetQuota("User quota", {{"STORAGE", 100}})->Wait(util::Ctx());
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().As<imap::Error>(), nullptr);
  EXPECT_EQ(st.error().As<imap::Error>()->Type, "NO");
  EXPECT_EQ(Msg(client_->Noop()->Wait(util::Ctx())), "ok");
}

TEST_F(ExtensionsDovecot, ACL) {
  auto [mine, err] = client_->MyRights("INBOX")->Wait(util::Ctx());
  EXPECT_EQ(Msg(err), "ok");
  EXPECT_EQ(mine.Mailbox, "INBOX");
  // Rights are compared with Equal rather than as strings, so the order in which the server lists
  // the letters does not matter.
  EXPECT_TRUE(mine.Rights.Equal(imap::RightSet("lrwstipekxacd"))) << mine.Rights.String();

  std::string box = Create("acl");
  ASSERT_EQ(Msg(client_->SetACL(box, "user1", '+', imap::RightSet("lr"))->Wait(util::Ctx())), "ok");
  auto [acl, err2] = client_->GetACL(box)->Wait(util::Ctx());
  EXPECT_EQ(Msg(err2), "ok");
  EXPECT_EQ(acl.Mailbox, box);
  ASSERT_TRUE(acl.Rights.count("user1"));
  EXPECT_TRUE(acl.Rights.at("user1").Equal(imap::RightSet("lr")));
  // The owner's entry in the ACL must hold the same rights MYRIGHTS reported on INBOX.
  EXPECT_TRUE(acl.Rights.at(kUser).Equal(mine.Rights));

  // The '-' mode removes r from user1, leaving l. Mode 0 sends no prefix and so replaces user2's
  // rights with exactly lrs.
  ASSERT_EQ(Msg(client_->SetACL(box, "user1", '-', imap::RightSet("r"))->Wait(util::Ctx())), "ok");
  ASSERT_EQ(Msg(client_->SetACL(box, "user2", 0, imap::RightSet("lrs"))->Wait(util::Ctx())), "ok");
  auto [acl2, err3] = client_->GetACL(box)->Wait(util::Ctx());
  EXPECT_EQ(Msg(err3), "ok");
  EXPECT_EQ(acl2.Rights.at("user1").String(), "l");
  EXPECT_TRUE(acl2.Rights.at("user2").Equal(imap::RightSet("lrs")));
}

}  // namespace
}  // namespace imapclient
