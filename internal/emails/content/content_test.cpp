/*
 * Tests that turn fetched body parts into page data. They cover decoding by transfer encoding;
 * dumps of parts that fail, into a fresh temporary directory; excerpts; makeBodyPartResp's choice
 * between trusted, untrusted and preformatted output; the pieces and bounds of preformattedText;
 * and which parts chooseParts and excerptPart pick. Captured JSON log lines show which branch ran,
 * and ShownText unescapes preformatted output while checking each piece against the layout bounds.
 */
#include "internal/emails/content/content.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/emails/content/decode.h"
#include "internal/emails/content/sanitize_samples_test.h"
#include "internal/emails/content/text_bounds.h"
#include "testing/support/tempdir.h"

namespace emails {
namespace {

using testing::HasSubstr;

// A call context whose log lines land in `lines` as parsed JSON.
struct LogCapture {
  std::vector<nlohmann::json> lines;
  util::Ctx ctx = util::Ctx().WithLogger(util::Logger(std::make_shared<util::LogOutput>(
      [this](std::string_view l) { lines.push_back(nlohmann::json::parse(l)); }, util::LogOutput::Format::Json)));

  // Matches on a prefix so that a message ending in a variable path can still be found. It returns
  // the first matching line, or nullptr when none matches.
  const nlohmann::json* Find(std::string_view message_prefix) const {
    for (const auto& l : lines) {
      if (l.value("message", "").starts_with(message_prefix)) return &l;
    }
    return nullptr;
  }
};

// Every part built here has PartID {1, 2} and PartStr "1.2", and its Size equals the byte count.
// That is why the tests can compare the logged "size" against the bytes' length.
fetchedBodyPart Part(std::string type, std::string encoding, std::string bytes) {
  fetchedBodyPart p;
  p.PartID = std::vector<int>{1, 2};
  p.PartStr = "1.2";
  p.Type = std::move(type);
  p.Encoding = std::move(encoding);
  p.Size = uint32_t(bytes.size());
  p.Bytes = std::move(bytes);
  return p;
}

// A fresh directory for dumps, handed to the calls of one test.
class DumpDir : public testing::Test {
 protected:
  // Returns every name in the directory, sorted, including files the code under test did not
  // write.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The temporary directory is declared before dir_, so it exists when dir_ is initialised from
  // its path; members are initialised in declaration order.
  testsupport::TempDir tmp_{"failed-decodes"};
  std::string dir_ = tmp_.path().string();
};

// Encoding names match in any case. Seven-bit text keeps "=41" as it is, because only
// quoted-printable undoes escapes.
TEST(DecodePart, ByEncodingCaseInsensitive) {
  struct Case {
    std::string_view encoding;
    std::string_view bytes;
    std::string_view want;
  };
  const Case cases[] = {
      {"7BIT", "plain =41", "plain =41"},
      {"8bit", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"BASE64", "aGVsbG8=\r\n", "hello"},
      {"Base64", "aGVs\r\nbG8=", "hello"},
      {"QUOTED-PRINTABLE", "caf=C3=A9=\r\n!", "caf\xc3\xa9!"},
      {"quoted-printable", "a=3Db", "a=b"},
  };
  LogCapture log;
  for (const auto& c : cases) {
    EXPECT_EQ(decodePart(log.ctx, Part("text/plain", std::string(c.encoding), std::string(c.bytes)), ""), c.want)
        << c.encoding;
  }
  // None of these cases may log a failure.
  EXPECT_EQ(log.Find("Body part decode failed"), nullptr);
}

TEST(DecodePart, FailureLoggedWithPartialDataWhenNoDumpDir) {
  LogCapture log;
  // The escape "=4" is cut off, so the decode keeps "abc" and reports offset 3. The logged size is
  // the five raw bytes.
  EXPECT_EQ(decodePart(log.ctx, Part("text/html", "QUOTED-PRINTABLE", "abc=4"), ""), "abc");
  const auto* line = log.Find("Body part decode failed");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ((*line)["level"], "error");
  EXPECT_EQ((*line)["error"], "quoted-printable: escape cut short at offset 3");
  EXPECT_EQ((*line)["encoding"], "QUOTED-PRINTABLE");
  EXPECT_EQ((*line)["media_type"], "text/html");
  EXPECT_EQ((*line)["size"], 5);
  EXPECT_EQ((*line)["message"], "Body part decode failed");
}

TEST_F(DumpDir, UnknownEncodingDumpsRawBytes) {
  LogCapture log;
  // All four names are unknown encodings, so each call returns "" and dumps "raw bytes". The
  // suffixes follow DumpSuffix: "" and the path become "unknown", "BINARY" becomes "binary", and
  // "x-uuencode" is kept.
  for (std::string_view enc : {"", "x-uuencode", "../../etc/passwd", "BINARY"}) {
    EXPECT_EQ(decodePart(log.ctx, Part("application/octet-stream", std::string(enc), "raw bytes"), dir_), "") << enc;
  }
  const auto files = Files();
  ASSERT_EQ(files.size(), 4u);
  std::vector<std::string> suffixes;
  for (const auto& f : files) {
    // The name is the millisecond count (13 digits here), a counter, and the suffix.
    EXPECT_TRUE(std::regex_match(f, std::regex(R"(\d{13}-\d+\.[a-z0-9-]+)"))) << f;
    suffixes.push_back(f.substr(f.find('.') + 1));
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/" + f).c_str(), &st), 0);
    // Files are created with mode 0600. The umask can only take bits away from it, never add them.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    std::ifstream in(dir_ + "/" + f);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "raw bytes");
  }
  EXPECT_THAT(suffixes, testing::UnorderedElementsAre("unknown", "x-uuencode", "unknown", "binary"));

  const auto* line = log.Find("Body part decode failed, file saved to: " + dir_ + "/");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ((*line)["error"], "unknown encoding: ");
  // The last log line belongs to the last call, whose encoding was "BINARY".
  EXPECT_THAT(log.lines.back()["error"].get<std::string>(), "unknown encoding: BINARY");
}

TEST_F(DumpDir, KeepsAtMostTheCapNewestFirst) {
  // Files of others in the directory are left alone and not counted.
  std::ofstream(dir_ + "/notes.txt") << "mine";
  LogCapture log;
  for (size_t i = 0; i < kMaxFailedDecodes + 5; ++i) {
    // A file is written only when the decode fails, so each of these inputs must fail to decode.
    decodePart(log.ctx, Part("text/plain", "BASE64", fmt::format("x{}", i)), dir_);
  }
  auto files = Files();
  // The capped dumps plus notes.txt.
  EXPECT_EQ(files.size(), kMaxFailedDecodes + 1);
  EXPECT_THAT(files, testing::Contains("notes.txt"));
  // The five oldest went: the counters 0 to 4 are gone, 5 and the last stay.
  auto has_counter = [&](int n) {
    return std::any_of(files.begin(), files.end(),
                       [&](const std::string& f) { return f.find("-" + std::to_string(n) + ".") != std::string::npos; });
  };
  // The counter is process-wide and keeps counting across tests, so the test searches for the
  // oldest surviving value instead of expecting 5.
  int first = -1;
  for (int n = 0; n < 100000 && first < 0; ++n) {
    if (has_counter(n)) first = n;
  }
  // The counter before the oldest kept one is gone, and kMaxFailedDecodes consecutive counters
  // from there remain.
  EXPECT_FALSE(has_counter(first - 1));
  EXPECT_TRUE(has_counter(first + int(kMaxFailedDecodes) - 1));
}

TEST_F(DumpDir, UnwritableDirectoryStillReturnsData) {
  LogCapture log;
  // The dump directory does not exist, yet the partial decode "hell" is still returned. The dump's
  // error is logged under "dump_error" and names the path.
  EXPECT_EQ(decodePart(log.ctx, Part("text/plain", "BASE64", "aGVsbA"), dir_ + "/missing"), "hell");
  const auto* line = log.Find("Body part decode failed");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ((*line)["message"], "Body part decode failed");
  EXPECT_THAT((*line)["dump_error"].get<std::string>(), HasSubstr("missing"));
}

TEST_F(DumpDir, ExcerptFromPartCutInsideQuotedPrintableEscape) {
  // The text is padded past 20,000 bytes and then cut two bytes into an "=E2" escape beyond offset
  // 15,300, so the decode fails near the end.
  std::string text = "Hello=20there,=0A=0Athe <b>meeting</b> moved to 3pm =E2=80=94 see you.=\r\n";
  while (text.size() < 20000) text += "more text =E2=80=94 ";
  const size_t at = text.find("=E2", 15300);
  LogCapture log;
  const std::string excerpt =
      excerptOfPart(log.ctx, Part("text/plain", "quoted-printable", text.substr(0, at + 2)), dir_);
  EXPECT_THAT(excerpt, testing::StartsWith("Hello there,. the meeting moved to 3pm \xe2\x80\x94 see you"));
  EXPECT_NE(log.Find("Body part decode failed, file saved to: "), nullptr);
  // One failed decode writes exactly one dump.
  EXPECT_EQ(Files().size(), 1u);
}

// A text part whose base64 fails still renders what was decoded.
TEST_F(DumpDir, BodyPartRespKeepsUndecodablePart) {
  LogCapture log;
  const BodyPartResp resp = makeBodyPartResp(log.ctx, Part("text/plain", "BASE64", "aGVsbA"), dir_);
  EXPECT_THAT(resp.Data, HasSubstr("hell"));
  EXPECT_EQ(Files().size(), 1u);
}

// Entities stay escaped in the excerpt, and the text of the title and style elements does not
// appear.
TEST(ExcerptOfPart, HTMLOnlyPart) {
  LogCapture log;
  EXPECT_EQ(excerptOfPart(log.ctx, Part("text/html", "7bit",
                                        "<html><head><title>T</title><style>p{}</style></head>"
                                        "<body><p>Price: 5 &lt; 6 &amp; more</p></body></html>"),
                          ""),
            "Price: 5 &lt; 6 &amp; more");
}

TEST(MakeBodyPartResp, DisplayChoice) {
  struct Case {
    std::string type;
    std::string encoding;
    std::string bytes;
    std::string data;
    bool trusted;
    std::string level;
    std::string message;
  };
  // A document start (doctype, html or body in any case) is passed on untrusted. Text before
  // "<html>", or an "<html>" inside a comment, leaves a fragment that is sanitised. Upper-case
  // "TEXT/HTML" and image types become base64, and an unknown encoding gives empty data.
  const Case cases[] = {
      {"text/html", "7bit", "<!DOCTYPE html><p onclick=x>Hi</p>", "<!DOCTYPE html><p onclick=x>Hi</p>", false,
       "debug", "Not converting full HTML document (untrusted)"},
      {"text/html", "7bit", "x<html><script>s</script>", "x", true, "debug", "Converted HTML -> trusted HTML"},
      {"text/html", "7bit", "<BODY>x", "<BODY>x", false, "debug", "Not converting full HTML document (untrusted)"},
      {"text/html", "7bit", "<Html><p onclick=x>Hi</p>", "<Html><p onclick=x>Hi</p>", false, "debug",
       "Not converting full HTML document (untrusted)"},
      {"text/html", "7bit", "<!-- <html> --><p onclick=x>Hi</p><script>s</script>", "<p>Hi</p>", true, "debug",
       "Converted HTML -> trusted HTML"},
      {"text/html", "quoted-printable", "<a href=3D\"javascript:x\">link</a>", "link", true, "debug",
       "Converted HTML -> trusted HTML"},
      {"text/plain", "base64", EncodeBase64("Hi *there* <b>x</b>\n", true),
       "<p>Hi <em>there</em> <!-- raw HTML omitted -->x<!-- raw HTML omitted --></p>\n", true, "debug",
       "Converted plaintext -> trusted markdown"},
      {"image/png", "base64", EncodeBase64("\x89PNG\r\n", true), "iVBORw0K", false, "warn",
       "Unknown type for frontend content, passing as-is"},
      {"TEXT/HTML", "7bit", "<b>", "PGI+", false, "warn", "Unknown type for frontend content, passing as-is"},
      {"application/pdf", "x-unknown", "raw", "", false, "warn", "Unknown type for frontend content, passing as-is"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const BodyPartResp resp = makeBodyPartResp(log.ctx, Part(c.type, c.encoding, c.bytes), "");
    EXPECT_EQ(resp.Data, c.data) << c.type << " " << c.bytes;
    EXPECT_EQ(resp.Trusted, c.trusted) << c.type << " " << c.bytes;
    // The response keeps the raw fetched bytes it was given.
    EXPECT_EQ(resp.Bytes, c.bytes);
    EXPECT_EQ(resp.PartStr, "1.2");
    const auto* line = log.Find(c.message);
    ASSERT_NE(line, nullptr) << c.message;
    EXPECT_EQ((*line)["level"], c.level);
    // The fields added with With appear on each line, together with the message.
    EXPECT_EQ((*line)["type"], c.type);
    EXPECT_EQ((*line)["encoding"], c.encoding);
    EXPECT_EQ((*line)["size"], c.bytes.size());
  }
}

// The text in the pre elements of preformattedText's output, unescaped;
// checks each piece against the bounds the page's layout relies on.
std::string ShownText(const std::string& data) {
  std::string out;
  const std::string open = "<pre class=\"message-text\">";
  for (size_t at = 0; (at = data.find(open, at)) != std::string::npos;) {
    at += open.size();
    const size_t end = data.find("</pre>", at);
    std::string piece;
    for (size_t k = at; k < end;) {
      static const std::pair<std::string_view, char> refs[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&#34;", '"'}, {"&#39;", '\''}};
      bool matched = false;
      for (const auto& [ref, c] : refs) {
        if (std::string_view(data).substr(k).starts_with(ref)) {
          piece += c;
          k += ref.size();
          matched = true;
          break;
        }
      }
      // Any other byte, a multibyte character's included, is copied as it is.
      if (!matched) piece += data[k++];
    }
    EXPECT_LE(piece.size(), kTextChunkBytes);
    EXPECT_LE(size_t(std::count(piece.begin(), piece.end(), '\n')), kTextChunkLines);
    size_t line = 0, longest = 0;
    for (char c : piece) {
      line = c == '\n' ? 0 : line + 1;
      longest = std::max(longest, line);
    }
    EXPECT_LE(longest, kFreeLineBytes);
    EXPECT_FALSE(!piece.empty() && (static_cast<unsigned char>(piece.front()) & 0xC0) == 0x80) << "cut inside a character";
    out += piece;
    at = end;
  }
  return out;
}

// The page would parse such markup as slowly as the sanitiser, on its main
// thread: it gets the source, escaped, as preformatted text in pieces.
TEST(MakeBodyPartResp, HTMLTooComplexToSanitiseIsShownAsItsSourceInPreformattedText) {
  std::string deep;
  // Two thousand nested divs pass the sanitiser's depth limit, whatever the size.
  for (int i = 0; i < 2000; ++i) deep += "<div>";  // past the depth limit
  // Past the sanitiser's byte limit: as much as the markup bound holds.
  std::string big(HTMLPolicy::ParseLimits{}.max_bytes + 1, 'x');
  // A line feed every 100 bytes keeps the lines short, so the markup bound is what cuts the text.
  for (size_t i = 100; i < big.size(); i += 100) big[i] = '\n';
  // What preformattedText shows of big on its own. It is shorter than big, because big's markup
  // passes kMaxTextMarkupBytes.
  const std::string big_shown = ShownText(preformattedText(big));
  ASSERT_LT(big_shown.size(), big.size());
  struct Case {
    std::string html;
    std::string shown;
    std::string cut;  // the line saying it is cut, or empty
  };
  const Case cases[] = {
      {deep, deep, ""},
      {big, big_shown,
       fmt::format("<p>This message is too long to show whole: the first {} of its {} bytes are shown.</p>",
                   big_shown.size(), big.size())},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const BodyPartResp resp = makeBodyPartResp(log.ctx, Part("text/html", "7bit", c.html), "");
    EXPECT_TRUE(resp.Trusted);
    const std::string heading = fmt::format(
        "<p>This message is too complex to display formatted ({} bytes of HTML): its source is shown as text.</p>", c.html.size());
    // The output starts with the refusal notice, then the cut notice when there is one, and then
    // the first piece.
    EXPECT_TRUE(resp.Data.starts_with(heading + c.cut + "<pre class=\"message-text\">")) << resp.Data.substr(0, 300);
    EXPECT_EQ(ShownText(resp.Data), c.shown);
    const auto* line = log.Find("Failed to sanitise HTML, showing its source as text");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ((*line)["level"], "warn");
  }
  // Every character that could open markup is escaped, and the text passes
  // the sanitiser's own policy but for the class that the page styles.
  const std::string text = preformattedText("<b a=\"1\">'&</b>");
  EXPECT_EQ(text, "<pre class=\"message-text\">&lt;b a=&#34;1&#34;&gt;&#39;&amp;&lt;/b&gt;</pre>");
  // The sanitiser drops the class attribute but keeps the escapes as they are.
  EXPECT_EQ(htmlPolicy.Sanitize(text), "<pre>&lt;b a=&#34;1&#34;&gt;&#39;&amp;&lt;/b&gt;</pre>");
}

// Only a refusal for time is marked OverTime: every other verdict is the
// same whenever the part is prepared.
TEST(MakeBodyPartResp, OnlyARefusalForTimeIsOverTime) {
  std::string paragraphs, deep;
  for (int i = 0; i < 2000; ++i) paragraphs += "<p>paragraph <b>" + std::to_string(i) + "</b></p>";
  for (int i = 0; i < 2000; ++i) deep += "<div>";
  HTMLPolicy::ParseLimits no_time;
  // A time budget of zero makes any sanitising that checks the clock run out of time.
  no_time.max_time = std::chrono::nanoseconds(0);
  const struct {
    std::string name, html;
    HTMLPolicy::ParseLimits limits;
    bool source, over_time;
  } cases[] = {
      {"out of time", paragraphs, no_time, true, true},
      {"in time", paragraphs, {}, false, false},
      {"too deep, at any time", deep, no_time, true, false},
  };
  for (const auto& c : cases) {
    // The background context is used because these cases check no log line.
    const BodyPartResp resp = makeBodyPartResp(util::Ctx::Background(), Part("text/html", "7bit", c.html), "", c.limits);
    EXPECT_EQ(resp.Data.starts_with("<p>This message is too complex to display formatted"), c.source) << c.name;
    EXPECT_TRUE(resp.Trusted) << c.name;
    EXPECT_EQ(resp.OverTime, c.over_time) << c.name;
  }
}

// Text the converter refuses, or that would cost the page too much as
// Markdown, is shown whole as preformatted text: no notice.
TEST(MakeBodyPartResp, TextTooCostlyForMarkdownIsShownWholeAsPreformattedText) {
  std::string quotes;
  // There are 100,000 quotes of five bytes each, 500,000 bytes in all.
  for (int i = 0; i < 100000; ++i) quotes += "> x\n\n";
  std::string log_lines;
  for (int i = 0; log_lines.size() < (1200 << 10); ++i) {
    log_lines += fmt::format("2026-12-01 08:{:02}:{:02}.{:03} INFO  [worker-{}] request id={} handled in {} ms\n", i / 60 % 60, i % 60, i % 1000, i % 8, i, i % 97);
  }
  for (const auto& [name, text] : {std::pair{"100,000 one-line quotes", quotes}, {"a 1.2 MB log", log_lines}}) {
    LogCapture log;
    const BodyPartResp resp = makeBodyPartResp(log.ctx, Part("text/plain", "7bit", text), "");
    EXPECT_TRUE(resp.Trusted) << name;
    EXPECT_TRUE(resp.Data.starts_with("<pre class=\"message-text\">")) << name << ": " << resp.Data.substr(0, 200);
    // The text must come back whole, with no byte lost, and with no notice line before the pieces.
    EXPECT_EQ(ShownText(resp.Data), text) << name;
    EXPECT_NE(log.Find("Failed to convert text as mardown -> HTML, showing it as preformatted text"), nullptr) << name;
  }
}

// Ordinary long mail is shown formatted or, text too costly for Markdown,
// whole as preformatted text; the costly shapes that text and attributes
// make are shown as their source in preformatted text. Never a notice
// alone.
TEST(MakeBodyPartResp, OrdinaryLongMailShownAndCostlyShapesShownAsText) {
  using samples::Fill;
  using samples::Repeat;
  // Whole: formatted, or as text when Markdown would cost too much.
  enum Shown { Formatted, AsText, Source, Untrusted, Whole };
  struct Case {
    std::string name, type, body;
    Shown want;
  };
  const std::string mixed = Fill("hello \u05E9\u05DC\u05D5\u05DD ", 600 << 10);
  std::string paragraphs;
  while (paragraphs.size() < (494 << 10)) paragraphs += "A paragraph of the report, as a mailer wraps it at\nseventy-two columns, with its second line.\n\n";
  std::string log;
  for (int i = 0; log.size() < (1200 << 10); ++i) log += fmt::format("2026-12-01 08:00:{:02} INFO request {} handled\n", i % 60, i);
  const Case cases[] = {
      {"a bank statement of 1,000 rows of 6 cells", "text/html", samples::Statement(1000), Formatted},
      {"a bank statement as a document", "text/html", "<!DOCTYPE html><html><body>" + samples::Statement(1000) + "</body></html>", Untrusted},
      {"a 300 KB newsletter", "text/html", samples::Newsletter(300 << 10), Formatted},
      {"a 1.2 MB log", "text/plain", log, AsText},
      {"a list of 7,270 \"- \" lines", "text/plain", Repeat("- an item of the list\n", 7270), Whole},
      {"494 KB of blank-line paragraphs", "text/plain", paragraphs, Whole},
      {"a pre of 1,000 lines each ended by <br>", "text/html", "<pre>" + Repeat(std::string(60, 'x') + "<br>", 1000) + "</pre>", Formatted},
      {"600 KB of mixed direction in one alt", "text/html", "<img src=\"https://x.example/a.png\" alt=\"" + mixed + "\">", Source},
      {"600 KB of mixed direction in an input's value", "text/html", "<input value=\"" + mixed + "\">", Source},
      {"4,000 ruby", "text/html", Repeat("<ruby>\u6F22<rt>kan</rt></ruby>", 4000), Source},
      {"one 650 KB line in a pre", "text/html", "<pre>" + std::string(650 << 10, 'x') + "</pre>", Source},
  };
  for (const auto& c : cases) {
    const BodyPartResp resp = makeBodyPartResp(util::Ctx::Background(), Part(c.type, "8bit", c.body), "");
    const bool as_text = resp.Data.find("<pre class=\"message-text\">") != std::string::npos;
    const bool source = resp.Data.starts_with("<p>This message is too complex to display formatted");
    // A response is classified in this order: untrusted first, then the refusal notice, then any
    // preformatted piece, and otherwise formatted.
    const Shown got = !resp.Trusted ? Untrusted : source ? Source : as_text ? AsText : Formatted;
    if (c.want == Whole) {
      EXPECT_TRUE(got == Formatted || got == AsText) << c.name << ": " << resp.Data.substr(0, 120);
    } else {
      EXPECT_EQ(got, c.want) << c.name << ": " << resp.Data.substr(0, 120);
    }
    if (as_text) {
      // Whenever pieces appear, they must hold the whole body.
      EXPECT_EQ(ShownText(resp.Data), c.body) << c.name;
    }
  }
}

// Pieces end at line feeds where they can; a long line is cut on character
// boundaries, and nothing is lost or doubled.
TEST(PreformattedText, CutsIntoPiecesThePageLaysOutApart) {
  std::string hebrew_line, short_lines, mixed;
  while (hebrew_line.size() < 3 * kFreeLineBytes + 7) hebrew_line += "\u05E9\u05DC\u05D5\u05DD a";
  for (int i = 0; i < 1000; ++i) short_lines += "line " + std::to_string(i) + "\n";
  // Short lines come before and after the long line, so the long line has to close the piece
  // before it and start its own.
  mixed = short_lines.substr(0, 500) + hebrew_line + "\n" + short_lines;
  for (const auto& [name, text] : {std::pair{"one long Hebrew line", hebrew_line}, {"short lines", short_lines}, {"both", mixed}, {"empty", std::string()}}) {
    const std::string data = preformattedText(text);
    EXPECT_EQ(ShownText(data), text) << name;
  }
  // Short lines: whole lines per piece, kTextChunkLines of them.
  std::string tiny;
  // There are 2 * kTextChunkLines + 5 lines of two bytes each, far below kTextChunkBytes per
  // piece, so the line count alone ends the first piece.
  for (size_t i = 0; i < 2 * kTextChunkLines + 5; ++i) tiny += "x\n";
  const std::string pieces = preformattedText(tiny);
  const std::string first = pieces.substr(0, pieces.find("</pre>"));
  EXPECT_EQ(size_t(std::count(first.begin(), first.end(), '\n')), kTextChunkLines);
  EXPECT_EQ(ShownText(pieces), tiny);
}

// The page parses the markup, not the text: text that grows when escaped
// is cut where its pieces' markup reaches kMaxTextMarkupBytes, on a
// character boundary, and text in very many pieces (one long line) after
// kMaxTextPieces, each with the line saying how much is shown; ordinary
// text whose markup fits is shown whole, as before.
TEST(PreformattedText, BoundsTheMarkupAndPiecesThePageParses) {
  using samples::Repeat;
  // Repeats the line and a line feed as many whole times as fit in size. For example, 71 "<" and a
  // line feed make 72 bytes, which fit 55,555 times in 4,000,000.
  const auto lines = [](std::string_view line, size_t size) { return Repeat(std::string(line) + "\n", size / (line.size() + 1)); };
  std::string log;
  for (int i = 0; log.size() < 4'000'000; ++i) {
    log += fmt::format("2026-12-01 08:{:02}:{:02} INFO  [worker-{}] request id={} handled in {} ms\n", i / 60 % 60, i % 60, i % 8, i, i % 97);
  }
  // Each line is 2,001 bytes, so four fit in a piece. 2,100 lines pass the markup bound, while
  // 1,990 lines plus their tags stay under it. The leading "x" shifts where the byte-by-byte cut
  // lands.
  const std::string accents = Repeat("\u00e9", 1000) + "\n";
  const std::string marked = "a" + Repeat("\u0301", 30);
  enum Cut { Whole, ByMarkup, ByPieces };
  struct Case {
    std::string name, text;
    Cut cut;
  };
  const Case cases[] = {
      {"4 MB of <", lines(std::string(71, '<'), 4'000'000), ByMarkup},
      {"4 MB of &", lines(std::string(71, '&'), 4'000'000), ByMarkup},
      {"one 4 MB line of <", std::string(4'000'000, '<'), ByMarkup},
      {"3.6 MB of nested \"> > >\" quoting", Repeat(Repeat("> ", 128) + "x\n\n", 13'800), ByMarkup},
      {"4.2 MB of lines of \u00e9", Repeat(accents, 2100), ByMarkup},
      {"x and 4.2 MB of lines of \u00e9", "x" + Repeat(accents, 2100), ByMarkup},
      {"one 4 MB line of letters", std::string(4'000'000, 'x'), ByPieces},
      {"4 MB of letters each with 30 combining marks", Repeat(marked, 4'000'000 / marked.size()), ByPieces},
      {"a 4 MB log", log, Whole},
      {"4 MB of lines of \u00e9", Repeat(accents, 1990), Whole},
  };
  for (const auto& c : cases) {
    const std::string data = preformattedText(c.text);
    const size_t first = data.find("<pre class=\"message-text\">");
    ASSERT_NE(first, std::string::npos) << c.name;
    EXPECT_LE(data.size() - first, kMaxTextMarkupBytes) << c.name;
    size_t pieces = 0;
    // Counts the pieces by their opening tags.
    for (size_t at = first; (at = data.find("<pre ", at)) != std::string::npos; ++at) ++pieces;
    EXPECT_LE(pieces, kMaxTextPieces) << c.name;
    const std::string shown = ShownText(data);
    EXPECT_TRUE(std::string_view(c.text).starts_with(shown)) << c.name;
    if (c.cut == Whole) {
      EXPECT_EQ(shown.size(), c.text.size()) << c.name;
      EXPECT_EQ(first, 0u) << c.name;
      continue;
    }
    EXPECT_LT(shown.size(), c.text.size()) << c.name;
    // The first byte not shown must begin a character, so the cut never splits one.
    EXPECT_NE(static_cast<unsigned char>(c.text[shown.size()]) & 0xC0, 0x80) << c.name << ": cut inside a character";
    // Cut where the room ends, not before.
    if (c.cut == ByMarkup) {
      // The text is cut only when less than 64 bytes of room are left, not earlier.
      EXPECT_GT(data.size() - first + 64, kMaxTextMarkupBytes) << c.name;
    } else {
      EXPECT_EQ(pieces, kMaxTextPieces) << c.name;
    }
    EXPECT_EQ(data.substr(0, first),
              fmt::format("<p>This message is too long to show whole: the first {} of its {} bytes are shown.</p>",
                          shown.size(), c.text.size()))
        << c.name;
  }
}

// A run of combining marks keeps its first 30, in text, in HTML fragments,
// in whole documents and in the source a notice shows.
TEST(MakeBodyPartResp, CombiningMarksCappedInEveryKindOfText) {
  std::string marks;
  // The run is 200,000 marks long, far past the 30 kept.
  for (int i = 0; i < 200000; ++i) marks += "\u0301";
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "\u0301";
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "<div>";
  const struct {
    const char* type;
    std::string body;
    std::string want;  // a part of the data
  } cases[] = {
      {"text/plain", "a" + marks, "<p>a" + thirty + "</p>"},
      {"text/html", "<p>a" + marks + "</p>", "<p>a" + thirty + "</p>"},
      {"text/html", "<html><body>a" + marks + "</body></html>", "<html><body>a" + thirty + "</body></html>"},
      {"text/html", deep + "a" + marks, "&lt;div&gt;a" + thirty + "</pre>"},
  };
  for (const auto& c : cases) {
    const BodyPartResp resp = makeBodyPartResp(util::Ctx::Background(), Part(c.type, "8bit", c.body), "");
    EXPECT_NE(resp.Data.find(c.want), std::string::npos) << c.type << ": " << resp.Data.substr(0, 100);
    // The size bound shows that the rest of the run was dropped, not merely hidden.
    EXPECT_LT(resp.Data.size(), 30000u) << c.type;
  }
}

TEST(MakeBodyPartResp, JSONFormHasThePartKeysDataTrustedAndNoBytes) {
  LogCapture log;
  const BodyPartResp resp = makeBodyPartResp(log.ctx, Part("text/plain", "7bit", "hi"), "");
  // The JSON shows only the listed fields: Bytes, DecodeErr and OverTime never appear.
  EXPECT_EQ(types::ToJSONText(resp),
            R"({"partID":[1,2],"partStr":"1.2","type":"text/plain","encoding":"7bit","size":2,)"
            R"("contentID":"","description":"","data":"<p>hi</p>\n","trusted":true})");
}

TEST(ChooseParts, DisplayAndExcerptParts) {
  auto part = [](std::string type, uint32_t size, std::string str) {
    types::BodyPart p;
    p.Type = std::move(type);
    p.Size = size;
    p.PartStr = std::move(str);
    return p;
  };
  struct Case {
    std::vector<types::BodyPart> parts;
    std::string text, html, display, excerpt;  // PartStr of each, "" for none
  };
  // With text 400, HTML 1000 < 1200 shows text, while HTML 1200 shows HTML. In the four-part case,
  // the last plain part is 2.1 and the last HTML part is 3, and 3 < 6 shows text. Zero sizes show
  // HTML. Two 0xFFFFFFFF sizes show text, since the product is taken in 64 bits.
  const Case cases[] = {
      {{part("text/plain", 400, "1"), part("text/html", 1000, "2")}, "1", "2", "1", "1"},
      {{part("text/plain", 400, "1"), part("text/html", 1200, "2")}, "1", "2", "2", "1"},
      {{part("text/html", 50, "1")}, "", "1", "1", "1"},
      {{part("image/png", 50, "1"), part("text/plain", 9, "2")}, "2", "", "2", "2"},
      {{part("text/plain", 1, "1"), part("text/plain", 2, "2.1"), part("text/html", 9, "2.2"),
        part("text/html", 3, "3")},
       "2.1", "3", "2.1", "2.1"},
      {{part("image/png", 50, "1")}, "", "", "", ""},
      {{part("text/plain", 0, "1"), part("text/html", 0, "2")}, "1", "2", "2", "1"},
      {{part("text/plain", 0xFFFFFFFF, "1"), part("text/html", 0xFFFFFFFF, "2")}, "1", "2", "1", "1"},
  };
  auto str = [](const std::optional<types::BodyPart>& p) { return p ? p->PartStr : ""; };
  for (const auto& c : cases) {
    types::Email e;
    e.Parts = c.parts;
    // A stale display part is set first, so the test proves chooseParts clears it.
    e.PartDisplay = part("stale", 1, "9");
    chooseParts(e);
    EXPECT_EQ(str(e.PartText), c.text);
    EXPECT_EQ(str(e.PartHTML), c.html);
    EXPECT_EQ(str(e.PartDisplay), c.display);
    EXPECT_EQ(str(excerptPart(e)), c.excerpt);
  }
}

// Attached text files are passed over for the body and the excerpt while
// the message has a text or HTML body of its own, and used when it has none.
TEST(ChooseParts, AttachmentsOnlyWhenNothingElseIsText) {
  auto part = [](std::string type, std::string str) {
    types::BodyPart p;
    p.Type = std::move(type);
    p.PartStr = std::move(str);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<types::BodyPart> parts;
    std::set<std::string> attachments;
    std::string text, html, display, excerpt;  // PartStr of each, "" for none
  };
  // An attached part is passed over while any unattached text or HTML remains. The fallback
  // happens only when both are attached, or when nothing else is text. With both attached, the
  // plain part stays the excerpt while HTML 2 is displayed.
  const Case cases[] = {
      {"HTML body, text attached", {part("text/html", "1"), part("text/plain", "2")}, {"2"}, "", "1", "1", "1"},
      {"text body, text attached", {part("text/plain", "1"), part("text/plain", "2")}, {"2"}, "1", "", "1", "1"},
      {"alternative body, many files attached",
       {part("text/plain", "1.1"), part("text/html", "1.2"), part("text/plain", "2"), part("text/html", "3"),
        part("text/plain", "4")},
       {"2", "3", "4"}, "1.1", "1.2", "1.2", "1.1"},
      {"text body, HTML attached", {part("text/plain", "1"), part("text/html", "2")}, {"2"}, "1", "", "1", "1"},
      {"only an attached text", {part("image/png", "1"), part("text/plain", "2")}, {"2"}, "2", "", "2", "2"},
      {"attached HTML and text", {part("text/plain", "1"), part("text/html", "2")}, {"1", "2"}, "1", "2", "2", "1"},
      {"only an attached HTML", {part("application/pdf", "1"), part("text/html", "2")}, {"2"}, "", "2", "2", "2"},
      {"nothing textual", {part("image/png", "1")}, {"1"}, "", "", "", ""},
  };
  auto str = [](const std::optional<types::BodyPart>& p) { return p ? p->PartStr : ""; };
  for (const auto& c : cases) {
    types::Email e;
    e.Parts = c.parts;
    chooseParts(e, c.attachments);
    EXPECT_EQ(str(e.PartText), c.text) << c.name;
    EXPECT_EQ(str(e.PartHTML), c.html) << c.name;
    EXPECT_EQ(str(e.PartDisplay), c.display) << c.name;
    EXPECT_EQ(str(excerptPart(e, c.attachments)), c.excerpt) << c.name;
  }
}

}  // namespace
}  // namespace emails
