/*
 * Tests the NAMESPACE reader on raw replies and the NAMESPACE command against a scripted server,
 * checking the parsed descriptors and the nested wording of parse errors.
 */
#include "imap/imapclient/namespace.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "imap/testing/client_testutil.h"

namespace imapclient {
namespace {

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Parses text followed by CRLF and, on success, checks that the decoder stopped right at the CRLF,
// so the reader consumed the whole reply and no more.
util::Result<imap::NamespaceData> Namespace(const std::string& text) {
  Input in(text + "\r\n");
  auto r = readNamespaceResponse(in.dec);
  if (r) {
    EXPECT_TRUE(in.dec.ExpectCRLF()) << text << ": " << in.dec.Err().Message();
  }
  return r;
}

TEST(NamespaceTest, ReadsReplies) {
  auto personal = Namespace(R"((("" "/")) NIL NIL)");
  ASSERT_TRUE(personal.has_value()) << personal.error().Message();
  EXPECT_EQ(personal->Personal, (std::vector<imap::NamespaceDescriptor>{{"", U'/'}}));
  EXPECT_TRUE(personal->Other.empty());
  EXPECT_TRUE(personal->Shared.empty());

  // Several descriptors, a NIL delimiter, extensions skipped, prefixes
  // kept as sent.
  auto all = Namespace(
      R"((("" "/")("#mh/" "/" "X-PARAM" ("FLAG1" "FLAG2"))) (("~" "/")) (("#shared/" "/")("#public&AOQ-" NIL)))");
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(all->Personal, (std::vector<imap::NamespaceDescriptor>{{"", U'/'}, {"#mh/", U'/'}}));
  EXPECT_EQ(all->Other, (std::vector<imap::NamespaceDescriptor>{{"~", U'/'}}));
  // A NIL delimiter is read as 0, and each prefix is kept byte for byte as sent.
  EXPECT_EQ(all->Shared, (std::vector<imap::NamespaceDescriptor>{{"#shared/", U'/'}, {"#public&AOQ-", 0}}));
}

TEST(NamespaceTest, RefusesMalformedReplies) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"((("" "//")) NIL NIL)", "in namespace-response: in namespace-descr: mailbox delimiter must be a single rune"},
      {R"((("" "/") NIL NIL)", "in namespace-response: in namespace-descr: imapwire: expected '('"},
      {R"((("" "/")) NIL)", "in namespace-response: imapwire: expected SP"},
      {R"(((Foo "/")) NIL NIL)", "in namespace-response: in namespace-descr: imapwire: expected string"},
  };
  // In the second case the first list is not closed after its descriptor, so the SP leads to
  // another element, NIL, where '(' is expected.
  for (auto& c : cases) {
    auto got = Namespace(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    // Only the start of the message is compared, so whatever follows the expected wording does not
    // matter.
    EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want) << c.in << ": " << got.error().Message();
  }
}

TEST(NamespaceTest, Command) {
  Server s(Script::Parse(R"(
    S: * OK [CAPABILITY IMAP4rev1 NAMESPACE] ready
    C: T1 NAMESPACE
    S: * NAMESPACE (("" "/")) NIL NIL
    S: T1 OK
    C: T2 NAMESPACE
    S: * NAMESPACE (("" "/")) NIL ((""))
    !eof
  )"));
  auto c = Dial(s);
  auto [ns, err] = c->Namespace()->Wait(util::Ctx());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ns.Personal, (std::vector<imap::NamespaceDescriptor>{{"", U'/'}}));
  EXPECT_TRUE(ns.Other.empty());
  EXPECT_TRUE(ns.Shared.empty());

  // The second reply's descriptor ("") has no SP after its prefix; that parse error reaches this
  // command's Wait.
  auto [bad, bad_err] = c->Namespace()->Wait(util::Ctx());
  EXPECT_THAT(Msg(bad_err), HasSubstr("in namespace-response: in namespace-descr: imapwire: expected SP"));
  (void)c->Close();
  EXPECT_THAT(s.Finish(), IsEmpty());
}

}  // namespace
}  // namespace imapclient
