/*
 * Checks MarkdownConverter's output: exact HTML for plain mail, autolinks, task lists, removal of
 * raw HTML and dangerous link targets, the nesting bound, refusals by byte size and layout cost,
 * and conversions from several threads. The Convert helper shares one converter across tests and
 * turns a failed conversion into a failed expectation plus an empty string. Depth measures element
 * nesting on the rendered HTML so the bound can be checked without parsing it.
 */
#include "internal/emails/content/markdown.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace emails {
namespace {

using testing::HasSubstr;
using testing::Not;

std::string Convert(std::string_view text) {
  // Built once on first use; its constructor registers the extensions.
  static const MarkdownConverter converter;
  auto html = converter.Convert(text);
  EXPECT_TRUE(html.has_value());
  // An empty string makes any following HasSubstr check fail as well.
  return html ? *html : "";
}

TEST(MarkdownConverter, PlainMail) {
  EXPECT_EQ(Convert("Hello,\n\nsee *this* and **that**.\n"),
            "<p>Hello,</p>\n<p>see <em>this</em> and <strong>that</strong>.</p>\n");
}

TEST(MarkdownConverter, AutolinksBareURLs) {
  EXPECT_THAT(Convert("Visit https://example.com/a?b=1 now"),
              HasSubstr("<a href=\"https://example.com/a?b=1\">https://example.com/a?b=1</a>"));
  // A www link gets an http scheme added to its target.
  EXPECT_THAT(Convert("or www.example.com"), HasSubstr("<a href=\"http://www.example.com\">www.example.com</a>"));
  EXPECT_THAT(Convert("mail a@example.com"), HasSubstr("<a href=\"mailto:a@example.com\">a@example.com</a>"));
}

TEST(MarkdownConverter, TaskLists) {
  const std::string html = Convert("- [x] done\n- [ ] open\n");
  EXPECT_THAT(html, HasSubstr("<input type=\"checkbox\" checked=\"\" disabled=\"\" /> done"));
  EXPECT_THAT(html, HasSubstr("<input type=\"checkbox\" disabled=\"\" /> open"));
}

TEST(MarkdownConverter, RawHTMLAndDangerousLinksDoNotPass) {
  for (std::string_view text : {"<script>alert(1)</script>", "x <img src=x onerror=alert(1)> y",
                                "<div onclick=\"alert(1)\">x</div>", "<iframe src=https://evil.example>"}) {
    const std::string html = Convert(text);
    EXPECT_THAT(html, Not(HasSubstr("<script"))) << text;
    EXPECT_THAT(html, Not(HasSubstr("onerror="))) << text;
    EXPECT_THAT(html, Not(HasSubstr("<div"))) << text;
    EXPECT_THAT(html, Not(HasSubstr("<iframe"))) << text;
  }
  for (std::string_view text : {"[x](javascript:alert(1))", "[x](JAVASCRIPT:alert(1))", "[x](vbscript:x)",
                                "[x](data:text/html,x)", "<javascript:alert(1)>", "[x](jav&#x61;script:alert(1))"}) {
    // Any non-empty href or src fails, so even the entity-encoded javascript scheme must leave the
    // link without a target.
    EXPECT_THAT(Convert(text), Not(testing::ContainsRegex("(href|src)=\"[^\"]+\""))) << text;
  }
}

// The deepest open-element count of cmark's output (void elements are
// written "<x />", comments hold no tag).
int Depth(std::string_view html) {
  int depth = 0, deepest = 0;
  // Text "<" is written as an entity, so each "<" found starts a tag or comment.
  for (size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    const size_t end = html.find('>', i);
    if (html.substr(i, 4) == "<!--" || end == std::string_view::npos) continue;
    // A closing tag ends one level; a tag ending "/>" is void and adds none. Example:
    // "<ul>\n<li>a</li>\n</ul>" has depth 2.
    if (html[i + 1] == '/') {
      --depth;
    } else if (html[end - 1] != '/') {
      deepest = std::max(deepest, ++depth);
    }
  }
  return deepest;
}

// Text of any size is shown as trusted HTML: however deep its markers go,
// the output stays far inside the HTML policy's depth limit of 1024, and
// the markers past the bound stay text.
TEST(MarkdownConverter, BoundsNesting) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  std::string indented;
  // 600 items, each indented two more spaces, so each nests under the one before.
  for (int i = 0; i < 600; ++i) indented += std::string(size_t(2 * i), ' ') + "- item\n";
  struct Case {
    std::string text;
    std::string kept;  // text that must remain in the output
  };
  // Each case goes past kMaxNesting; kept text shows the markers past the bound come out as text,
  // with ">" escaped as "&gt;".
  const Case cases[] = {
      {repeat("- ", 30000) + "deep\n", "- - - - deep"},
      {repeat("> ", 50000) + "deep\n", "&gt; &gt; &gt; deep"},
      {repeat("1. ", 20000) + "deep\n", "1. 1. 1. deep"},
      {repeat("> - ", 20000) + "deep\n" + repeat("> ", 3) + "more\n", "deep"},
      {indented, "- item"},
      {repeat("*", 20000) + "a" + repeat("*", 20000) + "\n", "a"},
      {repeat("[", 20000) + "x" + repeat("](u)", 20000) + "\n", "x"},
  };
  for (const auto& c : cases) {
    const std::string html = Convert(c.text);
    // Leaves a few elements of room above kMaxNesting.
    EXPECT_LE(Depth(html), 260) << c.text.substr(0, 40);
    EXPECT_THAT(html, HasSubstr(c.kept)) << c.text.substr(0, 40);
  }
  // Nesting below the bound is untouched.
  EXPECT_EQ(Convert("> > - a\n>\n> b\n"),
            "<blockquote>\n<blockquote>\n<ul>\n<li>a</li>\n</ul>\n</blockquote>\n<p>b</p>\n</blockquote>\n");
  const std::string quotes = Convert(repeat("> ", 200) + "x\n");
  // 200 blockquotes plus the paragraph holding "x".
  EXPECT_EQ(Depth(quotes), 201);
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Refused before rendering: text past the byte bound, and text whose HTML
// would cost the page more to lay out than a body may. Ordinary plain-text
// mail of every kind converts.
TEST(MarkdownConverter, BoundsInputAndLayoutCost) {
  static const MarkdownConverter converter;
  std::string thread;
  // Paragraph i is quoted i levels deep, so the deepest is 29.
  for (int i = 0; i < 30; ++i) thread += Repeat("> ", size_t(i)) + Repeat("some words of the reply ", 20) + "\n\n";
  struct Case {
    std::string name, text;
    bool refused;
  };
  // Accepted cases are ordinary mail of the same sizes; refused ones pass the byte bound or the
  // layout cost.
  const Case cases[] = {
      {"a letter of 300 KB", Repeat("Thanks for the notes from Tuesday, the totals now match.\n\n", 5000), false},
      {"a reply thread 30 deep", thread, false},
      {"Hebrew with English words, 100 KB", Repeat("\u05E9\u05DC\u05D5\u05DD \u05DC\u05DB\u05D5\u05DC\u05DD, Zoom team Acme.\n\n", 1800), false},
      {"a list of 2,000 items", Repeat("- item\n", 2000), false},
      {"past the byte bound", std::string(kMaxMarkdownBytes + 1, 'x'), true},
      {"100,000 one-line quotes", Repeat("> x\n\n", 100000), true},
      {"60,000 list items", Repeat("- x\n", 60000), true},
      {"20,000 check boxes", Repeat("- [ ] x\n", 20000), true},
      {"3,000 lines of 256 quote markers", Repeat(Repeat(">", 256) + " x\n\n", 3000), true},
      {"600 KB of mixed Latin and Hebrew", Repeat("hello \u05E9\u05DC\u05D5\u05DD ", 40000), true},
  };
  for (const auto& c : cases) {
    auto html = converter.Convert(c.text);
    // A failed Result converts to false, so !html marks a refusal.
    EXPECT_EQ(!html, c.refused) << c.name;
    if (!html) {
      // Both kinds of refusal must wrap ErrMarkdownTooComplex.
      EXPECT_TRUE(html.error().Is(ErrMarkdownTooComplex)) << c.name << ": " << html.error().Message();
    }
  }
}

TEST(MarkdownConverter, SharedAcrossThreads) {
  const std::string text = "Hi https://example.com and www.example.org\n\n- [x] a\n";
  const std::string want = Convert(text);
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element.
  std::vector<int> mismatches(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // A converter per thread, each constructed concurrently, checks that the once-only
      // registration and the shared inline-pass lock hold up.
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
