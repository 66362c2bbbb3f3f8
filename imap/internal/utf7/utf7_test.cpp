#include "imap/internal/utf7/utf7.h"

#include <gtest/gtest.h>

namespace utf7 {
namespace {

TEST(UTF7Test, Encode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"INBOX", "INBOX"},
      {"Entw\xc3\xbc" "rfe", "Entw&APw-rfe"},
      {"&", "&-"},
      {"A&B", "A&-B"},
      {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"\xf0\x9f\x98\x80", "&2D3eAA-"},   // a surrogate pair
      {"a\tb", "a&AAk-b"},                // control characters are encoded
      {"\xff", "&,,0-"},                   // invalid UTF-8 becomes U+FFFD
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.want) << c.in;
}

TEST(UTF7Test, DecodeAccepts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Entw&APw-rfe", "Entw\xc3\xbc" "rfe"},
      {"&-", "&"},
      {"~peter/mail/&U,BTFw-/&ZeVnLIqe-", "~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
      {"Entw\xc3\xbc" "rfe", "Entw\xc3\xbc" "rfe"},  // raw UTF-8 passes through
      {"&2D3eAA-", "\xf0\x9f\x98\x80"},
      {"&APw-&-&APw-", "\xc3\xbc&\xc3\xbc"},  // "&-" separates two runs
      {"a&AAk-b", "a\tb"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(UTF7Test, DecodeRefuses) {
  const char* cases[] = {
      "&APw",         // no "-"
      "&AGE-",        // an encoded "a"
      "&APw-&APw-",   // two runs in a row
      "&APw=-",       // padding
      "a\tb",         // a control character
      "a\x7f",        // DEL
      "&A-",          // a length of 1 modulo 4
      "&AP-",         // an odd number of bytes
      "&2D0-",        // a lone high surrogate
      "&3gA-",        // a lone low surrogate
      "&2D3YPQ-",     // a high surrogate followed by another high one
      "&AP\r-",       // a line break inside a shift
      "&A*w-",        // not in the alphabet
  };
  for (const char* c : cases) {
    auto got = Decode(c);
    ASSERT_FALSE(got.has_value()) << util::Quote(c);
    EXPECT_TRUE(got.error().Is(ErrInvalidUTF7())) << util::Quote(c);
    EXPECT_EQ(got.error().Message(), "utf7: invalid UTF-7");
  }
  auto bad = Decode("a\xff");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid UTF-8");
}

TEST(UTF7Test, RoundTrip) {
  const std::string names[] = {"Gesendete Objekte", "Entw\xc3\xbc" "rfe & Co", "\xd0\x9f\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0",
                               "\xf0\x9f\x93\xa7 Mail", "a\xc3\xa9\xc3\xa9z"};
  for (const auto& n : names) {
    auto back = Decode(Encode(n));
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, n);
  }
}

TEST(UTF7Test, Escape) {
  EXPECT_EQ(Escape("A&B"), "A&-B");
  EXPECT_EQ(Escape("Entw\xc3\xbc" "rfe"), "Entw\xc3\xbc" "rfe");
  EXPECT_EQ(Escape("&&"), "&-&-");
  EXPECT_EQ(Escape("a\xff"), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace utf7
