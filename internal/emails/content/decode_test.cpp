/*
 * Tests DecodeQuotedPrintable on clean input, on faulty input where the bytes decoded before the
 * fault must survive next to an exact error message, and on a long input cut off in the middle of
 * an escape.
 */
#include "internal/emails/content/decode.h"

#include <string>

#include <gtest/gtest.h>

namespace emails {
namespace {

TEST(DecodeQuotedPrintable, Decodes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"caf=C3=A9 =3d=3D", "caf\xc3\xa9 =="},
      {"soft=\r\nbreak", "softbreak"},
      {"soft=\nbreak", "softbreak"},
      {"soft= \t\r\nbreak", "softbreak"},
      {"trailing  \r\nblanks\t\nend  ", "trailing\r\nblanks\nend"},
      {"inner  blanks", "inner  blanks"},
      {"ends with soft break=", "ends with soft break"},
      {"raw 8-bit \xc3\xa9 passes", "raw 8-bit \xc3\xa9 passes"},
      {"lines\r\nkept\nas they are\r\n", "lines\r\nkept\nas they are\r\n"},
  };
  for (const auto& c : cases) {
    auto d = DecodeQuotedPrintable(c.in);
    EXPECT_FALSE(d.err) << c.in << ": " << d.err.Message();
    EXPECT_EQ(d.bytes, c.want) << c.in;
  }
}

TEST(DecodeQuotedPrintable, ErrorsKeepWhatWasDecoded) {
  struct Case {
    std::string_view in;
    std::string_view want;
    std::string_view err;
  };
  const Case cases[] = {
      {"abc=4", "abc", "quoted-printable: escape cut short at offset 3"},
      {"abc=G1def", "abc", "quoted-printable: invalid escape \"=G1\" at offset 3"},
      {"abc=4x", "abc", "quoted-printable: invalid escape \"=4x\" at offset 3"},
      {"ab=\x01", "ab", "quoted-printable: invalid escape \"=\\x01\" at offset 2"},
      {"ab\x01", "ab", "quoted-printable: invalid control byte 0x01 at offset 2"},
      {"a\x7f", "a", "quoted-printable: invalid control byte 0x7f at offset 1"},
  };
  for (const auto& c : cases) {
    auto d = DecodeQuotedPrintable(c.in);
    EXPECT_EQ(d.bytes, c.want) << c.in;
    EXPECT_EQ(d.err ? d.err.Message() : "", c.err) << c.in;
  }
}

TEST(DecodeQuotedPrintable, CutInsideEscapeAtExcerptLimit) {
  std::string enc;
  while (enc.size() < 16000) enc += "=C3=A9t=C3=A9 ";
  // Cut right after the "=C" of an escape near the 15360-byte limit.
  const size_t at = enc.find('=', 15359);
  std::string_view cut = std::string_view(enc).substr(0, at + 2);
  auto d = DecodeQuotedPrintable(cut);
  ASSERT_TRUE(d.err);
  // The reported offset is that of the "=" starting the cut escape, not the end of the input.
  EXPECT_EQ(d.err.Message(), "quoted-printable: escape cut short at offset " + std::to_string(at));
  auto whole = DecodeQuotedPrintable(enc);
  // The partial output must be a prefix of the full decode, so nothing before the cut is lost or
  // altered.
  EXPECT_EQ(d.bytes, whole.bytes.substr(0, d.bytes.size()));
  // Here at / 14 * 6 = 1097 * 6 = 6582, while the decoder returns 6583 bytes: 1097 full groups
  // plus the "=C3" of the next group.
  EXPECT_GE(d.bytes.size(), at / 14 * 6);  // each 14-byte group "=C3=A9t=C3=A9 " decodes to 6 bytes
}

}  // namespace
}  // namespace emails
