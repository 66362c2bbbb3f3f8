#include "internal/emails/content/excerpt.h"

#include <string>

#include <gtest/gtest.h>

namespace emails {
namespace {

TEST(Excerpt, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"Hello\nworld  again", "Hello. world again"},
      {"Hello\r\nworld", "Hello world"},
      {"  $5 + 3 = 8", "5 3 8"},
      {"\n\n  Leading white space", "Leading white space"},
      {"a $\n$ b", "a b"},                            // symbols do not end a run
      {"trailing \n", "trailing "},                     // the separator comes at the run's start
      {"tab\tand\u00a0nbsp\u2003em", "tab and nbsp em"},
      {"line\u2028sep", "line sep"},
      {"caf\u00e9 \u65e5\u672c \u0661\u0662 \u00bd", "caf\u00e9 \u65e5\u672c \u0661\u0662 \u00bd"},
      {"\u00abquoted\u00bb \u2014 dash\u2026", "\u00abquoted\u00bb \u2014 dash\u2026"},
      {"emoji \U0001F600 and \u2764 gone", "emoji and gone"},
      {"a<b>=c^d|e~f`g", "abcdefg"},
      {"&amp; &#39;kept&#39;", "&amp; &#39;kept&#39;"},
      {"bad \xff\xfe utf8", "bad utf8"},
      {"ctrl\x01\x02 chars", "ctrl chars"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Excerpt(c.in), c.want) << c.in;
}

TEST(Excerpt, CutTo256Bytes) {
  EXPECT_EQ(Excerpt(std::string(300, 'a')), std::string(256, 'a'));
  // A two-byte character straddling byte 256 is removed whole.
  std::string s = std::string(255, 'a') + "\u00e9\u00e9\u00e9";
  EXPECT_EQ(Excerpt(s), std::string(255, 'a'));
  // Ending exactly at 256 keeps the character.
  s = std::string(254, 'a') + "\u00e9\u00e9";
  EXPECT_EQ(Excerpt(s), std::string(254, 'a') + "\u00e9");
  // Four-byte characters cut at every offset.
  for (size_t pad = 250; pad < 256; ++pad) {
    std::string in = std::string(pad, 'a') + "\U00020000\U00020000\U00020000";
    std::string got = Excerpt(in);
    EXPECT_LE(got.size(), 256u);
    EXPECT_EQ((got.size() - pad) % 4, 0u) << pad;
  }
}

}  // namespace
}  // namespace emails
