#include "imap/imapclient/select.h"

#include <gtest/gtest.h>

#include "imap/imapclient/mailbox.h"
#include "imap/imapclient/wire_testutil.h"

namespace imapclient {
namespace {

using testutil::Output;

std::string Select(std::string_view mailbox, const std::optional<imap::SelectOptions>& o) {
  Output out;
  out.enc.Atom(selectCommandName(o));
  writeSelectArgs(out.enc, mailbox, o);
  EXPECT_FALSE(out.enc.Err());
  return out.Written();
}

TEST(SelectTest, WritesCommand) {
  EXPECT_EQ(Select("inbox", std::nullopt), "SELECT INBOX");
  EXPECT_EQ(Select("Sent", imap::SelectOptions{}), "SELECT \"Sent\"");
  EXPECT_EQ(Select("Sent", imap::SelectOptions{.ReadOnly = true}), "EXAMINE \"Sent\"");
  EXPECT_EQ(Select("Sent", imap::SelectOptions{.CondStore = true}), "SELECT \"Sent\" (CONDSTORE)");
  EXPECT_EQ(Select("Entwürfe", imap::SelectOptions{.ReadOnly = true, .CondStore = true}),
            "EXAMINE \"Entw&APw-rfe\" (CONDSTORE)");
}

TEST(MailboxTest, WritesCreate) {
  auto create = [](std::string_view name, const std::optional<imap::CreateOptions>& o) {
    Output out;
    writeCreateArgs(out.enc, name, o);
    EXPECT_FALSE(out.enc.Err()) << out.enc.Err().Message();
    return out.Written();
  };
  EXPECT_EQ(create("Projects", std::nullopt), " \"Projects\"");
  EXPECT_EQ(create("Projects", imap::CreateOptions{}), " \"Projects\"");
  EXPECT_EQ(create("Sent", imap::CreateOptions{{"\\Sent"}}), " \"Sent\" (USE (\\Sent))");
  EXPECT_EQ(create("Both", imap::CreateOptions{{"\\Archive", "\\Junk"}}), " \"Both\" (USE (\\Archive \\Junk))");

  // An attribute that is not one is refused by the encoder, not sent.
  Output bad;
  writeCreateArgs(bad.enc, "X", imap::CreateOptions{{"Sent"}});
  EXPECT_EQ(bad.enc.Err().Message(), "imapwire: invalid mailbox attribute \"Sent\"");
}

}  // namespace
}  // namespace imapclient
