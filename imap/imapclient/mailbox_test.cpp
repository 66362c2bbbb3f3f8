/*
 * Checks how CREATE arguments are encoded and how the mailbox management commands behave against a
 * scripted server. The first test calls writeCreateArgs directly and compares the written bytes.
 * The second dials a scripted server, sends six commands pipelined, and checks each reply against
 * the script's lines; Finish reports any script step that was not met.
 */
#include "imap/imapclient/mailbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap/testing/client_testutil.h"

namespace imapclient {
namespace {

using namespace testutil;
using ::testing::IsEmpty;

TEST(MailboxTest, WritesCreate) {
  auto create = [](std::string_view name, const std::optional<imap::CreateOptions>& o) {
    Output out;
    writeCreateArgs(out.enc, name, o);
    EXPECT_FALSE(out.enc.Err()) << out.enc.Err().Message();
    return out.Written();
  };
  // Absent options and empty options both give only the quoted name, with no USE list.
  EXPECT_EQ(create("Projects", std::nullopt), " \"Projects\"");
  EXPECT_EQ(create("Projects", imap::CreateOptions{}), " \"Projects\"");
  EXPECT_EQ(create("Sent", imap::CreateOptions{{"\\Sent"}}), " \"Sent\" (USE (\\Sent))");
  EXPECT_EQ(create("Both", imap::CreateOptions{{"\\Archive", "\\Junk"}}), " \"Both\" (USE (\\Archive \\Junk))");

  // An attribute that is not one is refused by the encoder, not sent.
  Output bad;
  // Without the backslash the value is not an attribute, so the encoder records an error and sends
  // nothing.
  writeCreateArgs(bad.enc, "X", imap::CreateOptions{{"Sent"}});
  EXPECT_EQ(bad.enc.Err().Message(), "imapwire: invalid mailbox attribute \"Sent\"");
}

TEST(MailboxTest, ManagementCommands) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1] ready
    C: T1 CREATE "Sent" (USE (\Sent))
    S: T1 OK
    C: T2 CREATE "Projekte/Entw&APw-rfe"
    S: T2 NO [ALREADYEXISTS] Mailbox already exists
    C: T3 RENAME "Projekte" "Archiv/Projekte"
    S: T3 OK
    C: T4 SUBSCRIBE "Archiv/Projekte"
    S: T4 OK
    C: T5 UNSUBSCRIBE INBOX
    S: T5 OK
    C: T6 DELETE "A&-B"
    S: T6 OK
  )"));
  auto c = Dial(s);
  // Pipelined: every command is written before any reply is read.
  auto create = c->Create("Sent", imap::CreateOptions{{"\\Sent"}});
  // The non-ASCII name goes out in modified UTF-7, as the script's T2 line shows. The NO reply
  // comes back as an error that carries its response code.
  auto exists = c->Create("Projekte/Entwürfe");
  auto rename = c->Rename("Projekte", "Archiv/Projekte");
  auto sub = c->Subscribe("Archiv/Projekte");
  // A name equal to inbox in any case is sent as the atom INBOX.
  auto unsub = c->Unsubscribe("inbox");
  // A literal '&' in a name is sent as "&-".
  auto del = c->Delete("A&B");
  EXPECT_EQ(Msg(create->Wait(util::Ctx())), "ok");
  EXPECT_EQ(Msg(exists->Wait(util::Ctx())), "imap: NO [ALREADYEXISTS] Mailbox already exists");
  EXPECT_EQ(Msg(rename->Wait(util::Ctx())), "ok");
  EXPECT_EQ(Msg(sub->Wait(util::Ctx())), "ok");
  EXPECT_EQ(Msg(unsub->Wait(util::Ctx())), "ok");
  EXPECT_EQ(Msg(del->Wait(util::Ctx())), "ok");
  (void)c->Close();
  // An empty result means the client wrote exactly the scripted lines, in order.
  EXPECT_THAT(s.Finish(), IsEmpty());
}

}  // namespace
}  // namespace imapclient
