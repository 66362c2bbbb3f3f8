#include "core/textutil.h"

#include <gtest/gtest.h>

namespace textutil {
namespace {

TEST(TextutilTest, CaseMapsOnlyASCIILetters) {
  // Bytes of UTF-8 text and the characters around the letter ranges stay.
  const std::string mixed = "Gr\xc3\x9c\xc3\x9f" "e @[`{ Zz0";
  EXPECT_EQ(ToLowerASCII(mixed), "gr\xc3\x9c\xc3\x9f" "e @[`{ zz0");
  EXPECT_EQ(ToUpperASCII(mixed), "GR\xc3\x9c\xc3\x9f" "E @[`{ ZZ0");
  EXPECT_EQ(ToLowerASCII(""), "");
  static_assert(ToUpperASCII('q') == 'Q' && ToLowerASCII('Q') == 'q' && ToLowerASCII('@') == '@');
}

TEST(TextutilTest, Trim) {
  struct Case {
    std::string_view in, cutset, want;
  } cases[] = {
      {" \t a b \r\n", kASCIISpace, "a b"},
      {"\v\fx\v", kASCIISpace, "x"},
      {" \t\r\n", kASCIISpace, ""},
      {"", kASCIISpace, ""},
      {"\xc2\xa0x\xc2\xa0", kASCIISpace, "\xc2\xa0x\xc2\xa0"},  // no-break space is no ASCII space
      {"\t a\r\n", kBlanks, "a\r\n"},
      {"<<a@b>>", "<>", "a@b"},
      {"x", "", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in, c.cutset), c.want) << c.in;
  EXPECT_EQ(TrimSpace(" \na\t"), "a");
}

TEST(TextutilTest, EqualFoldASCII) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"INBOX", "inbox", true},
      {"Content-Type", "content-TYPE", true},
      {"", "", true},
      {"inbox", "inbo", false},
      {"[", "{", false},               // 0x5B and 0x7B differ by the case bit but are no letters
      {"\xc3\x9c", "\xc3\xbc", false},  // Ü and ü: not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want) << c.a << " ~ " << c.b;
}

TEST(TextutilTest, AppendUTF8EveryLength) {
  struct Case {
    char32_t cp;
    std::string want;
  } cases[] = {
      {U'A', "A"},
      {0x7F, "\x7f"},
      {0xFC, "\xc3\xbc"},
      {0x7FF, "\xdf\xbf"},
      {0xFFFD, "\xef\xbf\xbd"},
      {0x1F600, "\xf0\x9f\x98\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendUTF8(out, c.cp);
    EXPECT_EQ(out, "x" + c.want) << std::hex << uint32_t(c.cp);
  }
}

}  // namespace
}  // namespace textutil
