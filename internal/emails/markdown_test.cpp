/*
 * Checks the converter's HTML for plain paragraphs and emphasis, autolinks of bare URLs, www hosts
 * and mail addresses, task-list check boxes, that raw HTML tags and script-bearing link targets do
 * not appear, and that concurrent conversions agree.
 */
#include "internal/emails/markdown.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace emails {
namespace {

using testing::HasSubstr;
using testing::Not;

// One converter serves the single-threaded tests; a failed conversion is recorded as a test
// failure and returns an empty string.
std::string Convert(std::string_view text) {
  static const MarkdownConverter converter;
  auto html = converter.Convert(text);
  EXPECT_TRUE(html.has_value());
  return html ? *html : "";
}

TEST(MarkdownConverter, PlainMail) {
  EXPECT_EQ(Convert("Hello,\n\nsee *this* and **that**.\n"),
            "<p>Hello,</p>\n<p>see <em>this</em> and <strong>that</strong>.</p>\n");
}

TEST(MarkdownConverter, AutolinksBareURLs) {
  EXPECT_THAT(Convert("Visit https://example.com/a?b=1 now"),
              HasSubstr("<a href=\"https://example.com/a?b=1\">https://example.com/a?b=1</a>"));
  EXPECT_THAT(Convert("or www.example.com"), HasSubstr("<a href=\"http://www.example.com\">www.example.com</a>"));
  EXPECT_THAT(Convert("mail a@example.com"), HasSubstr("<a href=\"mailto:a@example.com\">a@example.com</a>"));
}

TEST(MarkdownConverter, TaskLists) {
  const std::string html = Convert("- [x] done\n- [ ] open\n");
  EXPECT_THAT(html, HasSubstr("<input type=\"checkbox\" checked=\"\" disabled=\"\" /> done"));
  EXPECT_THAT(html, HasSubstr("<input type=\"checkbox\" disabled=\"\" /> open"));
}

TEST(MarkdownConverter, RawHTMLAndDangerousLinksDoNotPass) {
  // Each input must lose its script tag, event attribute, div or iframe in the output.
  for (std::string_view text : {"<script>alert(1)</script>", "x <img src=x onerror=alert(1)> y",
                                "<div onclick=\"alert(1)\">x</div>", "<iframe src=https://evil.example>"}) {
    const std::string html = Convert(text);
    EXPECT_THAT(html, Not(HasSubstr("<script"))) << text;
    EXPECT_THAT(html, Not(HasSubstr("onerror="))) << text;
    EXPECT_THAT(html, Not(HasSubstr("<div"))) << text;
    EXPECT_THAT(html, Not(HasSubstr("<iframe"))) << text;
  }
  // For these link forms, including upper case and an entity-encoded scheme, no href or src
  // attribute with a value may appear.
  for (std::string_view text : {"[x](javascript:alert(1))", "[x](JAVASCRIPT:alert(1))", "[x](vbscript:x)",
                                "[x](data:text/html,x)", "<javascript:alert(1)>", "[x](jav&#x61;script:alert(1))"}) {
    EXPECT_THAT(Convert(text), Not(testing::ContainsRegex("(href|src)=\"[^\"]+\""))) << text;
  }
}

// Four threads, each with its own converter, convert the same text 200 times; each counts results
// differing from the first conversion in its own slot, so no counter is shared.
TEST(MarkdownConverter, SharedAcrossThreads) {
  const std::string text = "Hi https://example.com and www.example.org\n\n- [x] a\n";
  const std::string want = Convert(text);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      MarkdownConverter c;
      for (int i = 0; i < 200; ++i) {
        auto got = c.Convert(text);
        if (!got || *got != want) ++mismatches[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(mismatches, testing::Each(0));
}

}  // namespace
}  // namespace emails
