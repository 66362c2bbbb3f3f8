#include "internal/emails/content/mimeheader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace emails {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(MIMEHeader, FieldsFoldingAndCase) {
  auto h = ParseMIMEHeader(
      "References: <a@x>\r\n"
      "\t<b@x>\r\n"
      "List-Unsubscribe:  <mailto:u@x>, <https://x/u>  \r\n"
      "references: <c@x>\r\n"
      "\r\n"
      "Body: not a field\r\n");
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_THAT(h->Values("REFERENCES"), ElementsAre("<a@x> <b@x>", "<c@x>"));
  EXPECT_THAT(h->Values("list-unsubscribe"), ElementsAre("<mailto:u@x>, <https://x/u>"));
  EXPECT_THAT(h->Values("Body"), ElementsAre());
  EXPECT_EQ(h->Fields().size(), 3u);

  // Bare line feeds, an empty value, and no blank line at the end.
  h = ParseMIMEHeader("A: 1\nB:\nC: 3");
  ASSERT_TRUE(h);
  EXPECT_THAT(h->Values("b"), ElementsAre(""));
  EXPECT_THAT(h->Values("c"), ElementsAre("3"));

  h = ParseMIMEHeader("\r\n");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Fields().empty());
}

TEST(MIMEHeader, Malformed) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {" folded: first\r\n", "line 1: folded line without a field"},
      {"A: 1\r\nno colon here\r\n", "line 2: not a field"},
      {": empty name\r\n", "line 1: not a field"},
      {"Bad Name: x\r\n", "line 1: bad field name: \"Bad Name\""},
  };
  for (const auto& c : cases) {
    auto h = ParseMIMEHeader(c.in);
    ASSERT_FALSE(h) << c.in;
    EXPECT_THAT(h.error().Message(), HasSubstr(c.err));
  }
}

// Envelope IDs come bare, header fields in brackets, sometimes with blanks
// left by folding: all read as one ID, so a copy is found by its Message-ID.
TEST(MIMEHeader, BareMessageID) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"<a.b@example.com>", "a.b@example.com"},
      {"a.b@example.com", "a.b@example.com"},
      {" <a.b@example.com>\t", "a.b@example.com"},
      {"<<a@b>>", "a@b"},
      {"<a@b", "a@b"},
      {"<>", ""},
      {"", ""},
      {"<a b@c>", "a b@c"},  // inner blanks are the ID's own
  };
  for (const auto& c : cases) EXPECT_EQ(BareMessageID(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace emails
