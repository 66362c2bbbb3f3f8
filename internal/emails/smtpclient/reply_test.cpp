/*
 * Tests the reply parser on valid and malformed single lines, including the exact error text for a
 * bad separator. Also tests the reader on a multi-line EHLO reply, on a code that changes between
 * lines and on a reply that never ends.
 */
#include "internal/emails/smtpclient/reply.h"

#include <gtest/gtest.h>

namespace smtpclient {
namespace {

TEST(ParseReplyLine, Cases) {
  struct Case {
    std::string line;
    int code;  // 0: an error
    bool last;
    std::string text;
  };
  const Case cases[] = {
      {"250 OK", 250, true, "OK"},
      {"250-PIPELINING", 250, false, "PIPELINING"},
      {"334 ", 334, true, ""},
      {"220", 220, true, ""},
      {"25", 0, false, ""},
      {"2x0 OK", 0, false, ""},
      {"150 old", 0, false, ""},
      {"250_OK", 0, false, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseReplyLine(c.line);
    if (c.code == 0) {
      EXPECT_FALSE(r) << c.line;
      continue;
    }
    ASSERT_TRUE(r) << c.line << ": " << r.error().Message();
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->Last, c.last);
    EXPECT_EQ(r->Text, c.text);
  }
  // The reported byte is 3: the underscore sits where the blank or '-' must be.
  auto bad = ParseReplyLine("250_OK");
  EXPECT_EQ(bad.error().Message(), "smtp: malformed reply line at byte 3: expected a blank or '-' after the code");
}

TEST(ReplyReader, MultiLineAndChangedCode) {
  ReplyReader r;
  EXPECT_FALSE(*r.Add("250-mail.example.org"));
  EXPECT_FALSE(*r.Add("250-AUTH PLAIN"));
  EXPECT_TRUE(*r.Add("250 STARTTLS"));
  Reply got = r.Take();
  EXPECT_EQ(got.Code, 250);
  EXPECT_EQ(got.Text(), "mail.example.org AUTH PLAIN STARTTLS");

  ReplyReader changed;
  // ASSERT_TRUE checks only that the Result succeeded, not that the reply ended.
  ASSERT_TRUE(changed.Add("250-first"));
  EXPECT_FALSE(changed.Add("550 second"));
}

TEST(ReplyReader, EndlessReplyIsBounded) {
  ReplyReader r;
  util::Result<bool> last = false;
  // The loop condition tests whether Add succeeded, not the bool it returned. Each "250-more"
  // succeeds until the line after kMaxLines is refused, which leaves last as a failure.
  for (size_t i = 0; i <= ReplyReader::kMaxLines && last; i++) last = r.Add("250-more");
  EXPECT_FALSE(last);
}

}  // namespace
}  // namespace smtpclient
