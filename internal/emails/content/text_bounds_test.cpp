/*
 * Checks mark capping on table cases, and checks BidiRuns on run counts, on quadratic cost with
 * and without break points, and on FeedUpTo stopping before it passes the bound.
 */
#include "internal/emails/content/text_bounds.h"

#include <string>

#include <gtest/gtest.h>

namespace emails {
namespace {

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(CapCombiningMarks, KeepsThirtyMarksInARowAndEverythingElse) {
  const std::string acute = "\u0301", dot = "\u0323", vs16 = "\uFE0F";
  struct Case {
    std::string name, in, want;  // want empty: unchanged
  };
  // Sixty marks in a row keep their first thirty, which is ten triples. In "broken bytes", 0xff
  // ends the first run of thirty and the lone trailing lead byte decodes to nothing, so no run
  // passes thirty.
  const Case cases[] = {
      {"plain text", "hello, world", ""},
      {"Vietnamese stacks two", "Vi\u1EC7t Nam, ho\u0323\u0302i", ""},
      {"thirty after one letter", "a" + Repeat(acute, 30) + "b", ""},
      {"thirty-one after one letter", "a" + Repeat(acute, 31) + "b", "a" + Repeat(acute, 30) + "b"},
      {"200,000 after one letter", "a" + Repeat(acute, 200000), "a" + Repeat(acute, 30)},
      {"every kind of mark counts", "x" + Repeat(acute + dot + vs16, 20), "x" + Repeat(acute + dot + vs16, 10)},
      {"a letter begins a new run", Repeat("a" + Repeat(acute, 30), 3), ""},
      {"a mark run over markup", "<p>e" + Repeat(acute, 40) + "</p>", "<p>e" + Repeat(acute, 30) + "</p>"},
      // Bytes that are not UTF-8 pass and end the run.
      {"broken bytes", "a" + Repeat(acute, 30) + "\xff" + Repeat(acute, 30) + "\xc3", ""},
  };
  for (const auto& c : cases) {
    const auto got = CapCombiningMarks(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(BidiRuns, CountsDirectionChangesAndExplicitMarks) {
  struct Case {
    std::string name, in;
    uint64_t runs;
  };
  // ASCII digits and punctuation never reach Take. In "explicit marks and isolates", each of the
  // three marks is a run and resets the direction, so a, b and c each begin one too, six in all.
  const Case cases[] = {
      {"empty", "", 0},
      {"Latin", "hello world, 2024!", 1},
      {"Hebrew", "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD", 1},
      {"digits and blanks take no side", "abc 123 !? def", 1},
      {"a Hebrew mail with an English name", "\u05E9\u05DC\u05D5\u05DD Acme \u05E9\u05DC\u05D5\u05DD", 3},
      {"Arabic then Latin", "\u0645\u0631\u062D\u0628\u0627 hello", 2},
      {"alternating letters", Repeat("a\u05D0", 100), 200},
      {"explicit marks and isolates", "a\u200Fb\u2067c\u2069", 6},
      {"Greek and Cyrillic are left to right", "\u03B1\u03B2 \u0430\u0431 ab", 1},
  };
  for (const auto& c : cases) {
    BidiRuns b;
    b.Feed(c.in);
    EXPECT_EQ(b.count(), c.runs) << c.name;
  }
  // Fed piece by piece, a run goes on across the pieces.
  BidiRuns pieces;
  // State carries across Feed calls: "def" continues the left-to-right run of "abc", and the
  // Hebrew letter begins the second run.
  pieces.Feed("abc");
  pieces.Feed("def \u05D0");
  EXPECT_EQ(pieces.count(), 2u);
}

TEST(BidiRuns, RunsCostMoreWhereNoLineMayBreak) {
  const std::string word = Repeat("a\u05D0", 100);  // 200 runs in one word
  BidiRuns text;
  text.Feed(word);
  EXPECT_EQ(text.count(), 200u);
  // There are two hundred runs with no break, so the cost is 1 + 2 + ... + 200 = 20100.
  EXPECT_EQ(text.cost(), 200u + 199u * 200u / 2);
  // Between words a line may break: each run costs one.
  const std::string words = Repeat("ab \u05D0\u05D1 ", 100);
  BidiRuns spaced, pre(true);
  spaced.Feed(words);
  pre.Feed(words);
  // Each run follows a blank, which resets since_break_, so each run costs one.
  EXPECT_EQ(spaced.cost(), 200u);
  // Preformatted text breaks only at line feeds.
  EXPECT_EQ(pre.cost(), 200u + 199u * 200u / 2);
  BidiRuns lines(true);
  lines.Feed(Repeat("ab \u05D0\u05D1\n", 100));
  // On each line "ab" costs 1 and the Hebrew run costs 2, since only the line feed resets
  // since_break_; 3 × 100 lines gives 300.
  EXPECT_EQ(lines.cost(), 300u);
}

TEST(BidiRuns, FeedUpToStopsBeforeTheRunPastTheBound) {
  const std::string text = Repeat("ab \u05D0\u05D1 ", 100);  // 200 runs
  BidiRuns b;
  // With blanks between runs, each run costs one, so a bound of 11 admits exactly 11 runs and
  // leaves out the Hebrew letter that would begin the twelfth.
  const size_t taken = b.FeedUpTo(text, 11);
  EXPECT_EQ(b.count(), 11u);
  // Stopped at the first letter of the twelfth run.
  EXPECT_EQ(text.substr(0, taken), Repeat("ab \u05D0\u05D1 ", 5) + "ab ");
  BidiRuns all;
  // A bound above the whole cost of 200 takes every byte.
  EXPECT_EQ(all.FeedUpTo(text, 1000), text.size());
}

}  // namespace
}  // namespace emails
