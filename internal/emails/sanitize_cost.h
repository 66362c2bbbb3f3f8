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
  // The pass stopped early because depth, work or the memory estimate
  // passed the caller's bound; the counts above cover only the bytes
  // before that point.
  bool stopped = false;

  // Bytes the parser's tree and buffers take, estimated from the counts.
  uint64_t EstimatedMemory() const;
};

// Measures html, stopping as soon as the estimated depth passes max_depth,
// the work max_work or the estimated memory max_memory (0: no bound).
HTMLCost MeasureHTML(std::string_view html, size_t max_depth = 0, uint64_t max_work = 0, uint64_t max_memory = 0);

}  // namespace emails
