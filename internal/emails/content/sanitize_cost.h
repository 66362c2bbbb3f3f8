// What parsing a piece of HTML will cost, measured by one linear pass over
// the bytes before the real parser sees them. The pass tokenises the way
// an HTML5 tokeniser does (tags with their attributes, comments, bogus
// comments, doctypes, character references, raw-text elements) and keeps
// an estimate of the open-element stack, so that input whose parse would
// take too long or too much memory is refused before it is parsed.
//
// It is an estimate: tree construction is not reproduced. The parse itself
// stays bounded by the arena's hard limits (see sanitize.cpp) for the rare
// input on which the two views differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace emails {

// The most columns or rows one table cell or column may span: the page
// clamps to it (MAX_SPAN in frontend/src/apps/emails/thread/prepare.ts).
inline constexpr uint32_t kMaxSpan = 100;

struct HTMLCost {
  size_t bytes = 0;
  size_t start_tags = 0;
  size_t end_tags = 0;
  size_t elements_from_end_tags = 0;  // "</br>", and "</p>" with no p open
  size_t rebuilt_elements = 0;        // formatting elements reopened after another element closed them
  size_t attributes = 0;   // in start and end tags alike: the tokeniser builds both
  size_t comments = 0;     // comments and bogus comments ("<!x>", "<?x>", "</ x>")
  size_t doctypes = 0;
  size_t char_refs = 0;    // "&" followed by a letter or "#", in text and attribute values
  size_t text_runs = 0;    // text between two markup tokens: each may become a node
  size_t max_depth = 0;    // deepest estimated open-element stack
  // The parser's stack and list walks: the estimated depth summed over
  // every token (scope checks walk the open elements) plus, for each
  // attribute, the attributes before it on its tag (duplicates are looked
  // up one by one).
  uint64_t work = 0;
  // What the page's engine does with the tree beyond building it.
  size_t table_cells = 0;    // td and th
  uint64_t table_slots = 0;  // per table, its rows times its columns (spans clamped to kMaxSpan)
  size_t form_controls = 0;  // input, button, select, textarea
  size_t animated = 0;       // marquee
  uint64_t bidi_runs = 0;    // the cost of the direction changes in the text shown (see BidiRuns)
  uint64_t text_bytes = 0;   // of the text shown, attribute text (alt, title, value, placeholder) included
  uint64_t long_line_bytes = 0;  // preformatted text and control values past kFreeLineBytes in one line
  size_t ruby = 0;
  // The pass stopped early because depth, work or the memory estimate
  // passed the caller's bound; the counts above cover only the bytes
  // before that point.
  bool stopped = false;

  // Bytes the parser's tree and buffers take, estimated from the counts.
  uint64_t EstimatedMemory() const;

  size_t Elements() const { return start_tags + elements_from_end_tags + rebuilt_elements; }
  // What styling and laying out the tree costs the page's engine, in units
  // of one empty paragraph; each kind weighted by what it costs, measured in
  // the slower of the two engines (frontend/bench/bodies.ts).
  uint64_t LayoutCost() const;
};

// Weights of LayoutCost, from the figures of frontend/bench/bodies.ts in
// the slower engine for each: what one more of each costs against one more
// empty paragraph.
// A cell without spans costs the engines half a paragraph beyond its own
// element: a bank statement of 1,000 rows of six cells lays out in about
// the time of a 300 KB newsletter in Chromium and 1.4 times it in WebKit.
// Spans are priced by the grid they make (kSlotsPerUnit).
inline constexpr uint64_t kCellsPerUnit = 2;
inline constexpr uint64_t kSlotsPerUnit = 8;       // grid slots that cost as much as one paragraph
inline constexpr uint64_t kControlWeight = 10;
inline constexpr uint64_t kAnimatedWeight = 200;  // and some 600 KB of memory each in Chromium
inline constexpr uint64_t kBidiRunWeight = 1;
inline constexpr uint64_t kTextBytesPerUnit = 64;
// Each ruby lays its annotation out as boxes of its own over the base: 4,000
// held either engine for seconds.
inline constexpr uint64_t kRubyWeight = 20;
// A line that cannot wrap (preformatted text, a control's value) is shaped
// whole: past this many bytes each byte costs as much as 16 wrapped ones
// (one 650 KB line in a pre held Chromium 3 s).
inline constexpr size_t kFreeLineBytes = 2048;
inline constexpr uint64_t kLongLineBytesPerUnit = 4;

// The most LayoutCost a body the page shows may have. The tests' sample
// newsletter costs some 4,400 at 200 KB and 8,700 at 400 KB, a letter of
// 300 KB some 6,400, a bank statement of 1,000 rows some 11,700: this passes
// newsletters to about 700 KB (seven times the size at which Gmail clips a
// message) and statements to about 1,400 rows, and a body at the bound
// costs the engines about what such a newsletter costs them.
inline constexpr uint64_t kMaxLayoutCost = 16'000;

// The bytes of text's lines past kFreeLineBytes each, as long_line_bytes
// counts them.
uint64_t LongLineBytes(std::string_view text);

// Measures html, stopping as soon as the estimated depth passes max_depth,
// the work max_work or the estimated memory max_memory (0: no bound).
HTMLCost MeasureHTML(std::string_view html, size_t max_depth = 0, uint64_t max_work = 0, uint64_t max_memory = 0);

}  // namespace emails
