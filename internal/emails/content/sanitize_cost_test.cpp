/*
 * Runs MeasureHTML over hand-built and sample HTML and checks the HTMLCost fields one concern at a
 * time: token counts, estimated depth under implied end tags, tree-builder work, rebuilt
 * formatting elements, early stopping, the memory estimate, layout counts, shown attribute text
 * and long lines, and finally LayoutCost against kMaxLayoutCost. Inputs are mostly built with
 * Repeat or with the samples helpers, so a case's size follows from its repeat count. No case
 * shares state with another: each calls MeasureHTML afresh.
 */
#include "internal/emails/content/sanitize_cost.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/emails/content/sanitize_samples_test.h"

namespace emails {
namespace {

// Concatenates n copies of s; the reserve sizes the buffer once, and n of 0 gives an empty string.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Each case lists start tags, end tags, attributes, comments, doctypes, character references and
// text runs; e.g. "a<!>b<br>c" gives three runs because every markup token ends the run before it.
TEST(MeasureHTML, CountsEveryTokenKind) {
  struct Case {
    std::string in;
    size_t start, end, attrs, comments, doctypes, refs, runs;
  };
  // In "a < b <3 </>" a "<" not followed by a letter, "/", "!" or "?" stays text and keeps the run
  // open, and "</>" is dropped, so one run results; in the reference case the last "&" has nothing
  // after it and is not counted.
  const Case cases[] = {
      {"plain text", 0, 0, 0, 0, 0, 0, 1},
      {"<p class=a id='b' title=\"c\" hidden>x</p>", 1, 1, 4, 0, 0, 0, 1},
      {"<!-- c --><!----><!---><!-->", 0, 0, 0, 4, 0, 0, 0},
      {"<!x><?pi?></ x><![CDATA[y]]>", 0, 0, 0, 4, 0, 0, 0},  // outside SVG, CDATA is a bogus comment
      {"<!DOCTYPE html><!doctype html>", 0, 0, 0, 0, 2, 0, 0},
      {"a &amp; b &#60; &#x3c; &gt &", 0, 0, 0, 0, 0, 4, 1},
      {"<a href=\"?a=1&amp;b=2&c\">", 1, 0, 1, 0, 0, 2, 0},
      {"</p a=1 b=2>", 0, 1, 2, 0, 0, 0, 0},
      {"a < b <3 </>", 0, 0, 0, 0, 0, 0, 1},
      {"a<!>b<br>c", 1, 0, 0, 1, 0, 0, 3},
      {"<!-- unterminated <p> <b>", 0, 0, 0, 1, 0, 0, 0},
      {"<p =x>", 1, 0, 1, 0, 0, 0, 0},
      // Raw text: markup inside is text, up to the element's own end tag.
      {"<script>if (a<b) x = '<p>';</SCRIPT>", 1, 1, 0, 0, 0, 0, 1},
      {"<style><!-- p{} --></style >", 1, 1, 0, 0, 0, 0, 1},
      {"<title>a &amp; <b></title>", 1, 1, 0, 0, 0, 1, 1},
      {"<textarea><p></textareax></textarea>", 1, 1, 0, 0, 0, 0, 1},
      {"<plaintext><p></plaintext><b>", 1, 0, 0, 0, 0, 0, 1},
      // The parser runs without scripting: noscript holds markup.
      {"<noscript><b>x</b></noscript>", 2, 2, 0, 0, 0, 0, 1},
      // In SVG, CDATA is text; so is a comment-looking bit inside it.
      {"<svg><![CDATA[<!-- <p> -->]]></svg>", 1, 1, 0, 0, 0, 0, 1},
  };
  // No bounds are passed (all 0), so stopped must stay false, and bytes is always the whole
  // input's size.
  for (const auto& c : cases) {
    const HTMLCost got = MeasureHTML(c.in);
    EXPECT_EQ(got.start_tags, c.start) << c.in;
    EXPECT_EQ(got.end_tags, c.end) << c.in;
    EXPECT_EQ(got.attributes, c.attrs) << c.in;
    EXPECT_EQ(got.comments, c.comments) << c.in;
    EXPECT_EQ(got.doctypes, c.doctypes) << c.in;
    EXPECT_EQ(got.char_refs, c.refs) << c.in;
    EXPECT_EQ(got.text_runs, c.runs) << c.in;
    EXPECT_EQ(got.bytes, c.in.size());
    EXPECT_FALSE(got.stopped);
  }
}

// max_depth must follow the parser's implicit closes: "<tr><td>a<td>b" reaches table, tr, td (3)
// because each new td or tr closes the previous one first.
TEST(MeasureHTML, DepthFollowsImpliedEndTags) {
  struct Case {
    std::string in;
    size_t depth;
  };
  // html, head and body are never pushed, so a full skeleton has depth 0; in the SVG case path/
  // pushes nothing and p pops back to 0 before being pushed, leaving depth 1.
  const Case cases[] = {
      {"", 0},
      {"<html><head></head><body>x</body></html>", 0},
      {Repeat("<p>para", 100), 1},
      {"<ul>" + Repeat("<li>item", 100) + "</ul>", 2},
      {"<dl>" + Repeat("<dt>a<dd>b", 50) + "</dl>", 2},
      {"<table>" + Repeat("<tr><td>a<td>b", 50) + "</table>", 3},
      {"<table><tbody><tr><td>a</table><table><thead><tr><th>b</table>", 4},
      {"<select>" + Repeat("<option>o", 20) + "</select>", 2},
      {Repeat("<div>", 30) + Repeat("</div>", 30) + "<div>", 30},
      {Repeat("<div>", 30) + Repeat("</span>", 30), 30},  // end tags for nothing open close nothing
      {Repeat("<br><img src=x><hr>", 10), 0},
      {"<svg>" + Repeat("<path/>", 10) + "<p>x", 1},  // self-closing in SVG; p breaks out
      {Repeat("<b>", 40), 40},
  };
  for (const auto& c : cases) EXPECT_EQ(MeasureHTML(c.in).max_depth, c.depth) << c.in;
}

// Each token adds the stack size plus one to work, so 2,000 tokens under 500 open divs cost about
// 500 each against 1 or 2 when flat.
TEST(MeasureHTML, WorkGrowsWithDepthAndAttributesOnOneTag) {
  // The same tokens deeper cost more.
  const HTMLCost flat = MeasureHTML(Repeat("<i>x</i>", 1000));
  const HTMLCost deep = MeasureHTML(Repeat("<div>", 500) + Repeat("<i>x</i>", 1000));
  EXPECT_GT(deep.work, flat.work * 100);

  // Attributes cost by how many precede them on their own tag.
  std::string one_tag = "<p";
  for (int i = 0; i < 1000; ++i) one_tag += " a" + std::to_string(i);
  one_tag += ">";
  std::string many_tags;
  for (int i = 0; i < 1000; ++i) many_tags += "<p a" + std::to_string(i) + ">";
  // The k-th attribute on a tag adds 4 × k, so 1,000 attributes give 4 × (0 + … + 999) =
  // 1,998,000; spread one per tag each adds 0.
  EXPECT_GE(MeasureHTML(one_tag).work, 4u * 1000 * 999 / 2);
  EXPECT_LT(MeasureHTML(many_tags).work, 10000u);
}

// After </p> pops the b, the next paragraph's text reopens it, and NoahsArk drops the earliest of
// three identical entries, keeping the list and the depth small.
TEST(MeasureHTML, FormattingClosedByOthersIsRebuilt) {
  // Bold closed by its paragraph is reopened in the next one; identical
  // ones are kept at most three times, so ordinary mail stays shallow.
  const HTMLCost same = MeasureHTML(Repeat("<p><b>x</p>", 1000));
  EXPECT_LE(same.max_depth, 5u);
  EXPECT_LE(same.rebuilt_elements, 3000u);
  // Each one different: every paragraph rebuilds them all.
  std::string distinct = "<p>";
  for (int i = 0; i < 50; ++i) distinct += "<b id=" + std::to_string(i) + ">";
  distinct += "</p>" + Repeat("<p>x</p>", 100);
  // The 50 b elements differ by id, so none is pruned; every </p> pops all of them and each of the
  // 100 paragraphs' text reopens all 50.
  EXPECT_EQ(MeasureHTML(distinct).rebuilt_elements, 50u * 100);
  // Closed by their own end tags, or inside a table cell: nothing to rebuild.
  EXPECT_EQ(MeasureHTML(Repeat("<p><b>x</b></p>", 100)).rebuilt_elements, 0u);
  // td is a marker: closing it clears the formatting list down to that marker, so the b is
  // forgotten.
  EXPECT_EQ(MeasureHTML("<table><tr><td><b>x</td><td>y</td></tr></table><p>z").rebuilt_elements, 0u);
}

// Only the bound given applies: 0 leaves depth or work unbounded.
TEST(MeasureHTML, StopsAtTheBoundsGiven) {
  const std::string deep = Repeat("<div>", 100000);
  const HTMLCost by_depth = MeasureHTML(deep, 1024, 0);
  EXPECT_TRUE(by_depth.stopped);
  // The depth check fires on the push that makes the stack 1,025, and Run stops before the next
  // token.
  EXPECT_EQ(by_depth.max_depth, 1025u);
  EXPECT_LT(by_depth.start_tags, 1100u);

  // Work per div is the stack size plus one, so it sums to about k²/2 and passes 5,000 near the
  // hundredth div.
  const HTMLCost by_work = MeasureHTML(deep, 0, 5000);
  EXPECT_TRUE(by_work.stopped);
  EXPECT_LT(by_work.start_tags, 200u);

  // bytes is the full input size from the start: 300,000 × 4 = 1,200,000 already exceeds 1 << 20 =
  // 1,048,576, so the pass stops after the first comment.
  const HTMLCost by_memory = MeasureHTML(Repeat("<!>", 100000), 0, 0, 1 << 20);
  EXPECT_TRUE(by_memory.stopped);
  EXPECT_LT(by_memory.comments, 10000u);
}

TEST(MeasureHTML, MemoryEstimateGrowsWithNodesNotJustBytes) {
  // Same size, very different trees.
  const std::string text(300000, 'x');
  const std::string comments = Repeat("<!>", 100000);
  // The text costs about 300,000 × 4 bytes plus one run; the comments add 100,000 × 192 =
  // 19,200,000 on top of the same 1,200,000.
  EXPECT_GT(MeasureHTML(comments).EstimatedMemory(), 10 * MeasureHTML(text).EstimatedMemory());
}

// Checks cells, grid slots, controls, marquees and bidi cost; e.g. colspan=3 rowspan=4 then one
// cell makes 4 columns and span_rows 0 + 4, so slots 4 × 4 = 16.
TEST(MeasureHTML, CountsWhatTheEngineLaysOut) {
  struct Case {
    std::string name, in;
    size_t cells;
    uint64_t slots;
    size_t controls, animated;
    uint64_t runs;
  };
  const std::string hebrew = "\u05E9\u05DC\u05D5\u05DD";
  // In the col case the colgroup counts a span of 1 too: 1 + 50 + 100 (9999 clamped) = 151 columns
  // over one row.
  const Case cases[] = {
      {"a 3 by 2 table", "<table><tr><td>a<td>b<td>c<tr><td>d<td>e<td>f</table>", 6, 6, 0, 0, 1},
      {"cells before any row make one", "<table><td>a<td>b</table>", 2, 2, 0, 0, 1},
      {"spans widen and lengthen the grid", "<table><tr><td colspan=3 rowspan=4>a<td>b<tr><td>c</table>", 3, 4 * 4, 0, 0, 1},
      {"spans clamped as the page clamps them", "<table><tr><td colspan=' +9999' rowspan=\"65534\">x</table>", 1, 100 * 100, 0, 0, 1},
      {"a span of 0 or none is 1", "<table><tr><td colspan=0 rowspan=x>a</table>", 1, 1, 0, 0, 1},
      {"col spans widen the grid", "<table><colgroup><col span=50><col span=9999></colgroup><tr><td>x</table>", 1, 1 + 50 + 100, 0, 0, 1},
      {"nested tables count apart", "<table><tr><td><table><tr><td>a<td>b</table><td>c</table>", 4, 2 + 2, 0, 0, 1},
      {"a table closed by the end", "<table><tr><td>a<td>b", 2, 2, 0, 0, 1},
      {"cells outside a table are dropped", "<td>a<th>b", 0, 0, 0, 0, 1},
      {"form controls", "<form><input><button>b</button><select><option>o</select><textarea>t</textarea></form>", 0, 0, 4, 0, 1},
      {"marquee", "<marquee>a</marquee><marquee>b</marquee>", 0, 0, 0, 2, 1},
      {"SVG elements of the same names are not HTML's", "<svg><td/><input/><marquee/></svg>", 0, 0, 0, 0, 0},
      {"direction changes in text and shown attributes, not in script or other attributes",
       "<p title=\"" + hebrew + "\" data-x=\"" + hebrew + "\">a " + hebrew + " b</p><script>" + hebrew + "</script>", 0, 0, 0, 0, 4},
  };
  for (const auto& c : cases) {
    const HTMLCost got = MeasureHTML(c.in);
    EXPECT_EQ(got.table_cells, c.cells) << c.name;
    EXPECT_EQ(got.table_slots, c.slots) << c.name;
    EXPECT_EQ(got.form_controls, c.controls) << c.name;
    EXPECT_EQ(got.animated, c.animated) << c.name;
    EXPECT_EQ(got.bidi_runs, c.runs) << c.name;
  }
}

// Text the engine lays out beyond text nodes: the attributes it shows, and
// lines that cannot wrap, which it shapes whole.
TEST(MeasureHTML, CountsAttributeTextLongLinesAndRuby) {
  struct Case {
    std::string name, in;
    uint64_t text, long_line;
    size_t ruby;
  };
  const std::string x3000(3000, 'x'), x1500(1500, 'x');
  // A 3,000-byte unbreakable line is 3,000 − 2,048 = 952 bytes past kFreeLineBytes.
  const uint64_t over = 3000 - kFreeLineBytes;
  // Newlines count as text, so three 1,001-byte lines give 3,003; each ruby counts a 3-byte UTF-8
  // base plus "kan", 6 bytes, so three make 18.
  const Case cases[] = {
      {"alt and title", "<img alt=\"abc\" title='de'>", 5, 0, 0},
      {"value and placeholder, unquoted too", "<input value=abc placeholder=\"de\">", 5, 0, 0},
      {"other attributes are not shown", "<p data-x=\"abc\" class=\"de\" style=\"x\">", 0, 0, 0},
      {"a long value is one line", "<input value=\"" + x3000 + "\">", 3000, over, 0},
      {"a long alt wraps", "<img alt=\"" + x3000 + "\">", 3000, 0, 0},
      {"a long line in pre", "<pre>" + x3000 + "</pre>", 3000, over, 0},
      {"one line across inline elements", "<pre>" + x1500 + "<b>" + x1500 + "</b></pre>", 3000, over, 0},
      {"short lines in pre", "<pre>" + Repeat(std::string(1000, 'x') + "\n", 3) + "</pre>", 3003, 0, 0},
      {"lines ended by br in pre", "<pre>" + Repeat(x1500 + "<br>", 3) + "</pre>", 4500, 0, 0},
      {"and by </br>", "<pre>" + x1500 + "</br>" + x1500 + "</pre>", 3000, 0, 0},
      {"a br inside a line's element", "<pre>" + x1500 + "<b>x<br>" + x1500 + "</b></pre>", 3001, 0, 0},
      {"a long line in a textarea", "<textarea>" + x3000 + "</textarea>", 3000, over, 0},
      {"a long line in a paragraph wraps", "<p>" + x3000 + "</p><pre>y</pre>", 3001, 0, 0},
      {"pre closed by its end tag", "<pre>a</pre>" + x3000, 3001, 0, 0},
      {"ruby", Repeat("<ruby>\u6F22<rt>kan</rt></ruby>", 3), 18, 0, 3},
  };
  for (const auto& c : cases) {
    const HTMLCost got = MeasureHTML(c.in);
    EXPECT_EQ(got.text_bytes, c.text) << c.name;
    EXPECT_EQ(got.long_line_bytes, c.long_line) << c.name;
    EXPECT_EQ(got.ruby, c.ruby) << c.name;
  }
}

// The shapes that cost the engines far more than their size are past the
// bound; ordinary mail of every kind is well within it.
TEST(MeasureHTML, LayoutCostBoundsTheCostlyShapes) {
  using samples::Fill;
  struct Case {
    std::string name, in;
    bool within;
  };
  // Prefixed so html and body merge into their single elements, as a real message would.
  const std::string doc = "<!DOCTYPE html><html><body>";
  // Spans clamp to 100: 10 cells per row make 1,000 columns, and row 20's rowspan reaches 19 + 100
  // = 119 rows; 119,000 slots / 8 ≈ 14,900 stays under 16,000, while 20 cells per row double it
  // past.
  const Case cases[] = {
      {"newsletter 200 KB", samples::Newsletter(200 << 10), true},
      {"newsletter 400 KB", samples::Newsletter(400 << 10), true},
      {"letters 300 KB", samples::Paragraphs(300 << 10), true},
      {"a 600-row layout table", "<table>" + Repeat("<tr><td>name<td>value<td>note", 600) + "</table>", true},
      {"newsletter 300 KB", samples::Newsletter(300 << 10), true},
      {"a bank statement of 1,000 rows of 6 cells (165 KB)", samples::Statement(1000), true},
      {"a statement of 1,300 rows of 6 cells", samples::Statement(1300), true},
      {"a pre of 1,000 lines each ended by <br> (64 KB)", "<pre>" + Repeat(std::string(60, 'x') + "<br>", 1000) + "</pre>", true},
      {"a Japanese newsletter with 100 ruby", Fill("<p><ruby>\u6F22<rt>kan</rt></ruby>\u5B57 \u306E\u30CB\u30E5\u30FC\u30B9</p>", 100 * 40) + samples::Newsletter(100 << 10), true},
      {"Hebrew mail with English words 100 KB",
       Fill("<p>\u05E9\u05DC\u05D5\u05DD \u05DC\u05DB\u05D5\u05DC\u05DD, Zoom \u05D1\u05D9\u05D5\u05DD team Acme.</p>\n", 100 << 10), true},
      // Clamped by the page to spans of 100: 1000 columns by 119 rows.
      {"200 cells of rowspan=9999 colspan=9999 (9 KB)",
       "<table>" + Repeat("<tr>" + Repeat("<td rowspan=9999 colspan=9999>x</td>", 10) + "</tr>", 20) + "</table>", true},
      {"400 such cells", "<table>" + Repeat("<tr>" + Repeat("<td rowspan=9999 colspan=9999>x</td>", 20) + "</tr>", 20) + "</table>", false},
      {"195,000 empty paragraphs", Repeat("<p>", 195000), false},
      {"a 50,000-cell table", "<table>" + Repeat("<tr>" + Repeat("<td>x", 10), 5000) + "</table>", false},
      {"20,000 forms with an input and a button", doc + Repeat("<form><input><button>go</button></form>", 20000), false},
      {"5,000 marquees", doc + Repeat("<marquee>x</marquee>", 5000), false},
      {"600 KB of mixed Latin and Hebrew", "<p>" + Fill("hello \u05E9\u05DC\u05D5\u05DD ", 600 << 10), false},
      {"600 KB of mixed Latin and Hebrew in one alt", "<img src=\"https://x.example/a.png\" alt=\"" + Fill("hello \u05E9\u05DC\u05D5\u05DD ", 600 << 10) + "\">", false},
      {"600 KB of mixed Latin and Hebrew in an input's value", doc + "<input value=\"" + Fill("hello \u05E9\u05DC\u05D5\u05DD ", 600 << 10) + "\">", false},
      {"600 KB of mixed Latin and Hebrew in titles", Repeat("<span title=\"" + Fill("hello \u05E9\u05DC\u05D5\u05DD ", 1 << 10) + "\">x</span>", 600), false},
      {"4,000 ruby", doc + Repeat("<ruby>\u6F22<rt>kan</rt></ruby>", 4000), false},
      {"one 650 KB line in a pre", "<pre>" + std::string(650 << 10, 'x') + "</pre>", false},
  };
  // Each case must land on its side of kMaxLayoutCost; the printed cost of every case shows how
  // close it sits to the bound.
  for (const auto& c : cases) {
    const HTMLCost cost = MeasureHTML(c.in);
    EXPECT_EQ(cost.LayoutCost() <= kMaxLayoutCost, c.within) << c.name << ": " << cost.LayoutCost();
    std::printf("%-48s layout cost %8llu\n", c.name.c_str(), static_cast<unsigned long long>(cost.LayoutCost()));
  }
}

}  // namespace
}  // namespace emails
