/*
 * Checks the encoders against fixed strings. Checks the lenient decoder on round trips through
 * many line lengths, break styles and last-group shapes, on each malformed input's kept prefix and
 * exact message, and on inputs cut at every offset of one line. Checks the strict decoder on the
 * inputs it accepts and on the byte offset each rejection names.
 */
#include "core/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace util {
namespace {

// Padded base64 of s with a line break after every `line` characters.
std::string Base64Lines(std::string_view s, size_t line, std::string_view br = "\r\n") {
  const std::string flat = EncodeBase64(s, true);
  std::string out;
  // Every chunk, the last included, is followed by the break, so the decoder must skip a trailing
  // one; an empty input gives an empty string.
  for (size_t k = 0; k < flat.size(); k += line) out.append(flat.substr(k, line)).append(br);
  return out;
}

std::string AllBytes(size_t n) {
  std::string s;
  // Seven is odd, so i * 7 takes every byte value within each run of 256, and the i / 256 term
  // shifts later runs so that the pattern does not repeat.
  for (size_t i = 0; i < n; ++i) s.push_back(char(i * 7 + i / 256));
  return s;
}

TEST(EncodeBase64, WithAndWithoutPadding) {
  EXPECT_EQ(EncodeBase64("hello", true), "aGVsbG8=");
  EXPECT_EQ(EncodeBase64("hello", false), "aGVsbG8");
  EXPECT_EQ(EncodeBase64("hell", true), "aGVsbA==");
  EXPECT_EQ(EncodeBase64("hel", false), "aGVs");
  // 0xfb 0xff gives the values 62 and 63, the two characters in which the standard and URL
  // alphabets differ.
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
  // Lengths 1, 3 and 7 break inside groups; 2000 is longer than the whole 1336-character encoding,
  // so that encoding stays on one line.
  for (size_t line : {1, 3, 4, 7, 64, 76, 1000, 2000}) {
    for (std::string_view br : {"\r\n", "\n"}) {
      auto d = DecodeBase64(Base64Lines(data, line, br));
      EXPECT_FALSE(d.err) << "line " << line << ": " << d.err.Message();
      EXPECT_EQ(d.bytes, data) << "line " << line;
    }
  }
  // Zero to five bytes cover the empty input and last groups of one, two and three bytes, that is
  // two, one and no "=".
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
    // Offsets count every input byte, line breaks included, as the "!" reported at 7 after a CRLF
    // shows.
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
    EXPECT_EQ(bool(d.err), chars % 4 != 0) << cut;
    // The check is at least, because an open group of two or three characters still yields one or
    // two bytes.
    EXPECT_GE(d.bytes.size(), chars / 4 * 3) << cut;
    EXPECT_EQ(d.bytes, text.substr(0, d.bytes.size())) << cut;
  }
}

// SASL's decoder: the same alphabet, but only padded groups on one line.
TEST(DecodeBase64Strict, PaddedGroupsOnly) {
  // A length that is not a multiple of four is reported where its incomplete last group starts, so
  // "aGVsbG8=\r\n" fails at 8, not at the CR.
  struct Case {
    std::string_view in;
    std::string_view want;  // the bytes, or the error
    bool ok;
  } cases[] = {
      {"", "", true},
      {"aGVsbG8=", "hello", true},
      {"aGVsbA==", "hell", true},
      {"+/8=", "\xfb\xff", true},
      {"aGVsbG8", "illegal base64 data at input byte 4", false},
      {"aGVsbG8=\r\n", "illegal base64 data at input byte 8", false},
      {"aG\r\nbG8=", "illegal base64 data at input byte 2", false},
      {"aGk=aGk=", "illegal base64 data at input byte 3", false},
      {"aG=b", "illegal base64 data at input byte 2", false},
      {"a===", "illegal base64 data at input byte 1", false},
      {"====", "illegal base64 data at input byte 0", false},
      {"*", "illegal base64 data at input byte 0", false},
      {"aGV!", "illegal base64 data at input byte 3", false},
  };
  for (const auto& c : cases) {
    auto d = DecodeBase64Strict(c.in);
    EXPECT_EQ(bool(d), c.ok) << c.in;
    EXPECT_EQ(d ? *d : d.error().Message(), c.want) << c.in;
  }
}

TEST(EncodeBase64URL, SafeAlphabetUnpadded) {
  EXPECT_EQ(EncodeBase64URL("\xfb\xff"), "-_8");
  EXPECT_EQ(EncodeBase64URL("hello"), "aGVsbG8");
  // 32 bytes make ten full groups with two left over: 40 characters plus 3, unpadded.
  EXPECT_EQ(EncodeBase64URL(std::string(32, '\xff')).size(), 43u);  // a PKCE verifier's length
}

}  // namespace
}  // namespace util
