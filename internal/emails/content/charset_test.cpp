/*
 * Tests for reading text parts as UTF-8. They cover how charset labels map to converter names, how
 * a charset declared inside an HTML document is found and rewritten to UTF-8, and the order
 * textToUTF8 follows: the declared charset, then valid UTF-8, then windows-1252. Log lines are
 * captured as JSON, so the test can check that an unknown label is reported only once.
 */
#include "internal/emails/content/charset.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace emails {
namespace {

// A label that names a wider charset comes back as that charset's upper-case converter name. Other
// known labels keep their own spelling, as "koi8-r" and "euc-jp" show. The last three cases are
// strings that carry options, paths or parameters, and each must map to empty so only a bare label
// reaches the converter.
TEST(CharsetConverterName, LabelsAsMailCarriesThem) {
  struct Case {
    std::string_view label;
    std::string_view want;
  };
  const Case cases[] = {
      {"utf-8", "UTF-8"},
      {"UTF8", "UTF-8"},
      {" \"Windows-1252\" ", "WINDOWS-1252"},
      {"cp1252", "WINDOWS-1252"},
      {"latin1", "WINDOWS-1252"},
      {"ISO-8859-1", "WINDOWS-1252"},
      {"iso-8859-1*de", "WINDOWS-1252"},  // RFC 2231 language
      {"us-ascii", "US-ASCII"},
      {"Shift_JIS", "WINDOWS-31J"},
      {"x-sjis", "WINDOWS-31J"},  // a private name of a known one
      {"gb2312", "GB18030"},
      {"GBK", "GB18030"},
      {"big5", "BIG5-HKSCS"},
      {"ks_c_5601-1987", "CP949"},
      {"iso-2022-jp", "ISO-2022-JP-2"},
      {"koi8-r", "koi8-r"},
      {"x-euc-jp", "euc-jp"},
      {"windows-1251", "windows-1251"},
      {"x-made-up", ""},
      {"", ""},
      // Never handed to iconv: not a label.
      {"utf-8//translit", ""},
      {"../../tmp/x", ""},
      {"utf-8; format=flowed", ""},
  };
  // The label is streamed into the failure message, because the expected value alone does not
  // identify which case failed.
  for (const auto& c : cases) EXPECT_EQ(charsetConverterName(c.label), c.want) << c.label;
}

// The pre-scan reads tags only, in order. A meta's content attribute counts only together with
// http-equiv, in either order. A declaration inside a comment or another tag's attribute is never
// seen, and a label that names no known charset is skipped in favour of a later meta.
TEST(HTMLCharset, DeclarationFoundAsAPreScanFindsIt) {
  struct Case {
    const char* name;
    std::string_view html;
    std::string_view want;
  };
  const Case cases[] = {
      {"meta charset", "<html><head><meta charset=\"koi8-r\"></head>", "koi8-r"},
      {"unquoted, upper case", "<META CHARSET=Shift_JIS>", "WINDOWS-31J"},
      {"http-equiv", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">", "windows-1251"},
      {"content before http-equiv", "<meta content='text/html;charset = \"iso-8859-2\"' http-equiv=content-type>",
       "iso-8859-2"},
      {"content without http-equiv declares nothing", "<meta content=\"text/html; charset=koi8-r\">", ""},
      {"in a comment", "<!-- <meta charset=koi8-r> --><p>x", ""},
      {"in another tag's attribute", "<div title='<meta charset=koi8-r>'>x</div>", ""},
      {"an unknown label is passed over", "<meta charset=x-made-up><meta charset=gbk>", "GB18030"},
      {"UTF-16 in an ASCII-readable meta", "<meta charset=utf-16le>", "UTF-8"},
      {"after the head", "<html><head><title>t</title></head><body><meta charset=big5>", "BIG5-HKSCS"},
      {"empty", "<meta charset=\"\">", ""},
      {"unterminated", "<meta charset=\"koi8-r", ""},
      {"none", "<p>plain</p>", ""},
  };
  // The name is printed on failure because several cases share the same expected value.
  for (const auto& c : cases) EXPECT_EQ(htmlDeclaredCharset(c.html), c.want) << c.name;
}

// Rewriting leaves a declaration that is already UTF-8 exactly as written, quotes and spacing
// included, and it touches nothing inside comments.
TEST(HTMLCharset, DeclarationsOfOtherCharsetsNowSayUTF8) {
  struct Case {
    const char* name;
    std::string html;
    std::string want;
  };
  const Case cases[] = {
      {"meta charset", "<head><meta charset=\"windows-1252\"><title>", "<head><meta charset=\"utf-8\"><title>"},
      {"http-equiv", "<meta http-equiv=Content-Type content=\"text/html; charset=koi8-r\">",
       "<meta http-equiv=Content-Type content=\"text/html; charset=utf-8\">"},
      {"unquoted, two of them", "<meta charset=big5><p>x</p><meta charset=gbk >",
       "<meta charset=utf-8><p>x</p><meta charset=utf-8 >"},
      {"an unknown label too", "<meta charset='x-made-up'>", "<meta charset='utf-8'>"},
      {"UTF-8 stays as written", "<meta charset=\"UTF8\">", "<meta charset=\"UTF8\">"},
      {"a comment stays", "<!-- <meta charset=big5> -->", "<!-- <meta charset=big5> -->"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(htmlDeclaringUTF8(c.html), c.want) << c.name;
    // The output is scanned again: every rewritten document must now declare UTF-8. The comment
    // case has its only meta inside a comment, so it still declares nothing.
    EXPECT_EQ(htmlDeclaredCharset(htmlDeclaringUTF8(c.html)), c.name == std::string("a comment stays") ? "" : "UTF-8")
        << c.name;
  }
}

// A call context whose log lines land in `lines` as parsed JSON.
struct LogCapture {
  std::vector<nlohmann::json> lines;
  // The lambda captures this, so it writes into the lines of the object it was built in. A copy or
  // move of a LogCapture would keep writing into the original.
  util::Ctx ctx = util::Ctx().WithLogger(util::Logger(std::make_shared<util::LogOutput>(
      [this](std::string_view l) { lines.push_back(nlohmann::json::parse(l)); }, util::LogOutput::Format::Json)));
};

// The charset is an optional, so a missing parameter (nullopt) and an empty one ("") can be told
// apart.
types::BodyPart Part(std::string type, std::optional<std::string> charset) {
  types::BodyPart p;
  p.Type = std::move(type);
  p.Charset = std::move(charset);
  return p;
}

// Cases go from an explicit charset to the fallbacks. A declared windows-1252 is obeyed even when
// the bytes would be valid UTF-8. An invalid byte in declared UTF-8 becomes U+FFFD. A character
// cut off at the end is read as UTF-8 only when other UTF-8 is present. For HTML, the part's
// parameter wins over the document's meta unless the parameter is US-ASCII or unknown.
TEST(TextToUTF8, DeclarationFirstThenUTF8ThenWindows1252) {
  const std::string cafe1252 = "caf\xe9";
  const std::string cafe = "caf\xc3\xa9";
  struct Case {
    const char* name;
    types::BodyPart part;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"declared", Part("text/plain", "iso-8859-2"), "\xb1", "\xc4\x85"},
      {"declared UTF-8 keeps what is valid", Part("text/plain", "utf-8"), cafe + "\xff", cafe + "\xef\xbf\xbd"},
      {"declared windows-1252 though it reads as UTF-8", Part("text/plain", "windows-1252"), cafe,
       "caf\xc3\x83\xc2\xa9"},
      {"none, valid UTF-8", Part("text/plain", ""), cafe, cafe},
      {"none, not UTF-8", Part("text/plain", ""), cafe1252, cafe},
      {"not known here (the page's copy)", Part("text/plain", std::nullopt), cafe1252, cafe},
      {"US-ASCII says nothing of 8-bit bytes", Part("text/plain", "us-ascii"), cafe, cafe},
      {"US-ASCII, not UTF-8", Part("text/plain", "us-ascii"), cafe1252, cafe},
      {"a character cut at the end is no sign of windows-1252", Part("text/plain", ""), cafe + " \xe6\x97",
       cafe + " \xef\xbf\xbd"},
      {"but with no other UTF-8 it is", Part("text/plain", ""), "a \xe6\x97", "a \xc3\xa6\xe2\x80\x94"},
      {"HTML: the parameter before the document's own", Part("text/html", "koi8-r"),
       "<meta charset=\"big5\">\xf0", "<meta charset=\"utf-8\">\xd0\x9f"},
      {"HTML: the document's own without a parameter", Part("text/html", "us-ascii"),
       "<meta charset=\"koi8-r\">\xf0", "<meta charset=\"utf-8\">\xd0\x9f"},
      {"HTML: an unknown parameter leaves the document's own", Part("text/html", "x-made-up"),
       "<meta charset=koi8-r>\xf0", "<meta charset=utf-8>\xd0\x9f"},
      {"HTML: none at all", Part("text/html", ""), "<p>" + cafe1252, "<p>" + cafe},
  };
  for (const auto& c : cases) {
    // Each case gets its own capture, so log lines from one case never mix with another's.
    LogCapture log;
    EXPECT_EQ(textToUTF8(log.ctx, c.part, c.bytes), c.want) << c.name;
  }
}

// The label appears in no other case here, so the single warning can only come from these two
// calls.
TEST(TextToUTF8, UnknownCharsetIsLoggedOnce) {
  LogCapture log;
  const auto part = Part("text/plain", "x-logged-once");
  EXPECT_EQ(textToUTF8(log.ctx, part, "caf\xe9"), "caf\xc3\xa9");
  EXPECT_EQ(textToUTF8(log.ctx, part, "ok"), "ok");
  // The second call with the same label must add no line, so the memory of which labels were
  // logged outlives a single call.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0]["level"], "warn");
  EXPECT_EQ(log.lines[0]["charset"], "x-logged-once");
}

}  // namespace
}  // namespace emails
