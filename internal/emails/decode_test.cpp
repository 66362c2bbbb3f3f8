/*
 * Checks base64 round trips over many line lengths and line breaks. It also checks the offset and
 * kept prefix of each decoding error, and decoding cut at any byte near a fetch limit, for both
 * encodings.
 */
#include "internal/emails/decode.h"

#include <string>

#include <gtest/gtest.h>

namespace emails {
namespace {

// Padded base64 of s with a line break after every `line` characters.
std::string Base64Lines(std::string_view s, size_t line, std::string_view br = "\r\n") {
  const std::string flat = EncodeBase64(s, true);
  std::string out;
  // Breaks fall at any column, inside groups as well as between them.
  for (size_t k = 0; k < flat.size(); k += line) out.append(flat.substr(k, line)).append(br);
  return out;
}

std::string AllBytes(size_t n) {
  std::string s;
  // Since 7 is odd, each aligned block of 256 values of i yields every byte value exactly once.
  for (size_t i = 0; i < n; ++i) s.push_back(char(i * 7 + i / 256));
  return s;
}

TEST(EncodeBase64, WithAndWithoutPadding) {
  EXPECT_EQ(EncodeBase64("hello", true), "aGVsbG8=");
  EXPECT_EQ(EncodeBase64("hello", false), "aGVsbG8");
  EXPECT_EQ(EncodeBase64("hell", true), "aGVsbA==");
  EXPECT_EQ(EncodeBase64("hel", false), "aGVs");
  EXPECT_EQ(EncodeBase64("\xfb\xff", true), "+/8=");
  EXPECT_EQ(EncodeBase64("", true), "");
}

TEST(DecodeBase64, PaddedWithLineBreak) {
  auto d = DecodeBase64("aGVsbG8=\r\n");
  EXPECT_FALSE(d.err) << d.err.Message();
  EXPECT_EQ(d.bytes, "hello");
}

TEST(DecodeBase64, AnyLineLengthAndBreak) {
  const std::string data = AllBytes(1000);
  // Lines of 1, 3 and 7 characters break inside groups, which sends the decoder through its
  // byte-wise path. The 1336 characters split into two lines at 1000 and stay on one at 2000.
  for (size_t line : {1, 3, 4, 7, 64, 76, 1000, 2000}) {
    for (std::string_view br : {"\r\n", "\n"}) {
      auto d = DecodeBase64(Base64Lines(data, line, br));
      EXPECT_FALSE(d.err) << "line " << line << ": " << d.err.Message();
      EXPECT_EQ(d.bytes, data) << "line " << line;
    }
  }
  // Lengths 0 to 5 cover input with no last group and last groups of one and two bytes with their
  // padding.
  for (size_t n : {0, 1, 2, 3, 4, 5}) {
    auto d = DecodeBase64(Base64Lines(data.substr(0, n), 76));
    EXPECT_FALSE(d.err) << n << ": " << d.err.Message();
    EXPECT_EQ(d.bytes, data.substr(0, n));
  }
}

TEST(DecodeBase64, ErrorsKeepWhatWasDecoded) {
  struct Case {
    std::string_view in;
    std::string_view want;
    std::string_view err;
  };
  // Offsets count raw input bytes, line breaks included, so the "!" after "aGVs\r\n" stands at 7.
  // Partial groups still yield their bytes, and with no padding the offset reported is the input
  // length.
  const Case cases[] = {
      {"aGVs bG8=", "hel", "base64: invalid byte 0x20 at offset 4"},
      {"aGVs\r\nb!G8=", "hel", "base64: invalid byte 0x21 at offset 7"},
      {"aGk=aGk=", "hi", "base64: data after padding at offset 4"},
      {"aGVsbG8", "hello", "base64: group of 3 characters with 0 padding at offset 7"},
      {"aGVsbA", "hell", "base64: group of 2 characters with 0 padding at offset 6"},
      {"aGVsb", "hel", "base64: group cut short after 1 character at offset 5"},
      {"aGVsbG8==", "hello", "base64: group of 3 characters with 2 padding at offset 7"},
      {"aGVs=", "hel", "base64: padding without a group at offset 4"},
  };
  for (const auto& c : cases) {
    auto d = DecodeBase64(c.in);
    EXPECT_EQ(d.bytes, c.want) << c.in;
    EXPECT_EQ(d.err ? d.err.Message() : "", c.err) << c.in;
  }
}

TEST(DecodeBase64, CutAtExcerptLimitGivesErrorAndPrefix) {
  const std::string text(20000, 'x');
  const std::string enc = Base64Lines(text, 76);
  // Every cut that ends inside a group is an error; the bytes of the whole
  // groups before it are all kept.
  for (size_t cut = 15360; cut < 15360 + 78; ++cut) {
    auto d = DecodeBase64(std::string_view(enc).substr(0, cut));
    size_t chars = 0;
    for (size_t i = 0; i < cut; ++i) chars += enc[i] != '\r' && enc[i] != '\n';
    // Only a cut after a multiple of four characters is free of error. A partial group of 2 or 3
    // characters adds bytes, hence a lower bound rather than an exact size.
    EXPECT_EQ(bool(d.err), chars % 4 != 0) << cut;
    EXPECT_GE(d.bytes.size(), chars / 4 * 3) << cut;
    EXPECT_EQ(d.bytes, text.substr(0, d.bytes.size())) << cut;
  }
}

TEST(DecodeQuotedPrintable, Decodes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // "=3d" shows that lower-case hex is accepted. The blanks after "end" are dropped at the end of
  // input just as at a line end.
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
  // In "ab=\x01" the byte after "=" is neither hex, a blank nor a line end, so it is reported as
  // an invalid escape rather than a control byte.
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
  EXPECT_EQ(d.err.Message(), "quoted-printable: escape cut short at offset " + std::to_string(at));
  auto whole = DecodeQuotedPrintable(enc);
  // The cut input must decode to a prefix of the full decoding.
  EXPECT_EQ(d.bytes, whole.bytes.substr(0, d.bytes.size()));
  EXPECT_GE(d.bytes.size(), at / 14 * 6);  // each 14-byte group "=C3=A9t=C3=A9 " decodes to 6 bytes
}

}  // namespace
}  // namespace emails
