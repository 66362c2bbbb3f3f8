/*
 * Tests decoding of encoded words, lossy charset conversion with its replacement counts, RFC 2231
 * parameter folding and date parsing. Each test runs a table of cases and names the failing input
 * in the message. The charset cases beyond UTF-8, US-ASCII and Latin-1 need the platform's iconv
 * to know windows-1252, iso-8859-15, shift_jis, koi8-r and iso-8859-2.
 */
#include "imap/mime/mime.h"

#include <gtest/gtest.h>

namespace mime {
namespace {

// Covers decoded words, blanks that are dropped or kept, and malformed words that come back
// exactly as written instead of as errors.
TEST(WordDecoderTest, DecodeHeader) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain text", "plain text"},
      {"=?UTF-8?B?SsO2cmcgTcO8bGxlcg==?=", "J\xc3\xb6rg M\xc3\xbcller"},
      {"=?utf-8?q?J=C3=B6rg_M=C3=BCller?=", "J\xc3\xb6rg M\xc3\xbcller"},
      {"=?ISO-8859-1?Q?Caf=E9?= au lait", "Caf\xc3\xa9 au lait"},
      {"=?windows-1252?Q?=80_5_=96_sale?=", "\xe2\x82\xac 5 \xe2\x80\x93 sale"},
      {"=?iso-8859-15?q?=A4?=", "\xe2\x82\xac"},
      // Blanks between two encoded words are dropped, others kept.
      {"=?UTF-8?Q?a?= =?UTF-8?Q?b?=", "ab"},
      {"=?UTF-8?Q?a?= x =?UTF-8?Q?b?=", "a x b"},
      {"Re: =?UTF-8?Q?caf=C3=A9?=!", "Re: caf\xc3\xa9!"},
      // Broken words stay as they are.
      {"=?UTF-8?B?not base64!?=", "=?UTF-8?B?not base64!?="},
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"=?UTF-8?Q?unterminated", "=?UTF-8?Q?unterminated"},
      {"=?UTF-8?Q?bad=ZZ?=", "=?UTF-8?Q?bad=ZZ?="},
  };
  WordDecoder d;
  for (const auto& c : cases) {
    auto got = d.DecodeHeader(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // An unknown charset is the failure case: it fails the whole header, and the message quotes the
  // charset as it was written.
  auto unknown = d.DecodeHeader("=?x-no-such-charset?Q?abc?=");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "mime: unhandled charset \"x-no-such-charset\"");
}

// Decode needs the whole input to be one encoded word. Plain text and an unterminated word are
// errors here, while DecodeHeader keeps them.
TEST(WordDecoderTest, DecodeOneWord) {
  WordDecoder d;
  EXPECT_EQ(d.Decode("=?UTF-8?Q?x_y?=").value(), "x y");
  EXPECT_FALSE(d.Decode("plain").has_value());
  EXPECT_FALSE(d.Decode("=?UTF-8?Q?x").has_value());
}

// A body keeps every byte: what the charset cannot map is marked, not
// dropped, and never fails the text.
TEST(ToUTF8LossyTest, MarksWhatTheCharsetCannotMap) {
  // replaced and cutShort are checked for each case. "UTF-8*en" shows that the language suffix is
  // dropped and that a trailing partial character sets cutShort instead of counting as a
  // replacement.
  struct Case {
    const char* charset;
    std::string in;
    std::string want;
    size_t replaced;
    bool cutShort;
  } cases[] = {
      {"windows-1252", "caf\xe9 \x80 \x93ok\x94", "caf\xc3\xa9 \xe2\x82\xac \xe2\x80\x9cok\xe2\x80\x9d", 0, false},
      // 0x81 is unassigned in windows-1252.
      {"CP1252", "a\x81" "b", "a\xef\xbf\xbd" "b", 1, false},
      {"utf-8", "ok \xc3\xa9 bad \xff\xfe end", "ok \xc3\xa9 bad \xef\xbf\xbd\xef\xbf\xbd end", 2, false},
      {"UTF-8*en", "cut \xe6\x97", "cut \xef\xbf\xbd", 0, true},
      // Forms RFC 3629 forbids (five bytes, overlong, surrogate) and a
      // sequence broken off: one U+FFFD for each broken piece.
      {"utf8", "a\xf8\xa5\xa5\xc0\xaf\xed\xa0\x80\xe6\x97" "b",
       "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "b", 9, false},
      {"shift_jis", "\x93\xfa\x96\x7b\x8c\xea", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 0, false},
      {"koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", 0, false},
      // A NUL is text like any other byte.
      {"iso-8859-2", std::string("\xb1\0", 2), std::string("\xc4\x85\0", 3), 0, false},
  };
  // Text, count and flag are compared separately, so a miscount shows up even when the text
  // matches.
  for (const auto& c : cases) {
    auto got = ToUTF8Lossy(c.charset, c.in);
    ASSERT_TRUE(got.has_value()) << c.charset << ": " << got.error().Message();
    EXPECT_EQ(got->text, c.want) << c.charset;
    EXPECT_EQ(got->replaced, c.replaced) << c.charset;
    EXPECT_EQ(got->cutShort, c.cutShort) << c.charset;
  }
  // A charset iconv cannot open is the only failure of ToUTF8Lossy.
  auto unknown = ToUTF8Lossy("x-no-such-charset", "abc");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "mime: unhandled charset \"x-no-such-charset\"");
}

// The shapes mail libraries write for a file name that is not plain ASCII
// or too long for one line (keys as the body-structure reader lower-cases
// them; a plain value is already RFC 2047 decoded by then).
TEST(FoldExtendedParamsTest, MailLibraryShapes) {
  // what describes the mail-library shape in the failure message. Whole maps are compared, so a
  // starred key left behind or a fallback not replaced fails the case.
  struct Case {
    const char* what;
    imap::Params in;
    imap::Params want;
  } cases[] = {
      {"Apple Mail, Python email, GMime: one extended value",
       {{"filename*", "utf-8''notes-%C3%BC.txt"}},
       {{"filename", "notes-\xc3\xbc.txt"}}},
      {"the extended form wins over the plain fallback, whatever the key order",
       {{"filename", "notes-u.txt"}, {"filename*", "UTF-8''notes-%C3%BC.txt"}},
       {{"filename", "notes-\xc3\xbc.txt"}}},
      {"Thunderbird, Nodemailer: encoded continuations",
       {{"filename*0*", "utf-8''%C3%BCber%20die"}, {"filename*1*", "%20Planung%20"}, {"filename*2*", "2026.pdf"}},
       {{"filename", "\xc3\xbc" "ber die Planung 2026.pdf"}}},
      {"plain continuations of a long ASCII name, quoted",
       {{"name*0", "a-very-long-file-name-"}, {"name*1", "written in two parts.txt"}},
       {{"name", "a-very-long-file-name-written in two parts.txt"}}},
      {"encoded and plain sections mixed; sections sort as numbers",
       {{"filename*0*", "utf-8''%E2%82%AC"}, {"filename*1", "%20stays"}, {"filename*2", "-"}, {"filename*10", "x"},
        {"filename*3", "..."}, {"filename*4", "."}, {"filename*5", "."}, {"filename*6", "."}, {"filename*7", "."},
        {"filename*8", "."}, {"filename*9", "."}},
       {{"filename", "\xe2\x82\xac%20stays-.........x"}}},
      {"a language and a legacy charset",
       {{"filename*", "iso-8859-1'de'M%E4rz.pdf"}},
       {{"filename", "M\xc3\xa4rz.pdf"}}},
      {"windows-1252",
       {{"name*", "windows-1252''%80%20offer.txt"}},
       {{"name", "\xe2\x82\xac offer.txt"}}},
      {"no charset part: the value alone",
       {{"filename*", "plain%20name.txt"}},
       {{"filename", "plain name.txt"}}},
      {"an unknown charset keeps the name, its bad bytes marked",
       {{"filename*", "x-no-such''a%FFb.txt"}},
       {{"filename", "a\xef\xbf\xbd" "b.txt"}}},
      {"a broken escape stays as written",
       {{"filename*", "utf-8''100%%2.txt"}},
       {{"filename", "100%%2.txt"}}},
      {"a gap ends the continuations",
       {{"filename*0", "first"}, {"filename*2", "lost"}},
       {{"filename", "first"}}},
      {"an empty extended value leaves the plain one",
       {{"filename", "kept.txt"}, {"filename*", "utf-8''"}},
       {{"filename", "kept.txt"}}},
      {"other parameters pass untouched",
       {{"charset", "utf-8"}, {"name*", "utf-8''r%C3%A9sum%C3%A9.pdf"}, {"format", "flowed"}},
       {{"charset", "utf-8"}, {"name", "r\xc3\xa9sum\xc3\xa9.pdf"}, {"format", "flowed"}}},
  };
  for (const auto& c : cases) {
    // A copy, because FoldExtendedParams changes the map in place and the case table is const.
    imap::Params got = c.in;
    FoldExtendedParams(got);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// utc is the instant in UTC and offset is in seconds east. The first case, 02:23:25 at -0700, is
// 09:23:25 UTC with an offset of -25200.
TEST(ParseDateTest, Accepts) {
  using namespace std::chrono;
  struct Case {
    const char* in;
    sys_time<nanoseconds> utc;
    int offset;
  } cases[] = {
      {"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)", sys_days(1996y / 7 / 17) + 9h + 23min + 25s, -25200},
      {"Thu, 7 Mar 2024 09:05:00 +0100", sys_days(2024y / 3 / 7) + 8h + 5min, 3600},
      {"7 Mar 2024 09:05 +0100", sys_days(2024y / 3 / 7) + 8h + 5min, 3600},
      {"Thu, 07 Mar 24 09:05:00 GMT", sys_days(2024y / 3 / 7) + 9h + 5min, 0},
      {"Mon, 1 Jan 99 00:00:00 EST", sys_days(1999y / 1 / 1) + 5h, -18000},
      {"  Fri,  1 Mar 2024  10:00:00  +0000  ", sys_days(2024y / 3 / 1) + 10h, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseDate(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->Time, c.utc) << c.in;
    EXPECT_EQ(t->Offset, c.offset) << c.in;
  }
}

// Refused inputs: empty text, a word with no date, 31 February, hour 25, a missing zone, an
// unknown month, an unknown weekday, an unclosed comment and a trailing word.
TEST(ParseDateTest, Refuses) {
  for (const char* c : {"", "yesterday", "31 Feb 2024 10:00:00 +0000", "7 Mar 2024 25:00:00 +0000",
                        "7 Mar 2024 10:00:00", "7 Foo 2024 10:00:00 +0000", "Xyz, 7 Mar 2024 10:00:00 +0000",
                        "7 Mar 2024 10:00:00 +0000 (open", "7 Mar 2024 10:00:00 +0000 extra"}) {
    EXPECT_FALSE(ParseDate(c).has_value()) << c;
  }
}

}  // namespace
}  // namespace mime
