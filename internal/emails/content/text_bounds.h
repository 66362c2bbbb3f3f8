// Text whose cost in the page's engine is out of proportion to its length:
// a long run of combining marks is one glyph cluster that the shaper works
// on as a whole (quadratic in its length), and every change of direction
// starts a bidirectional run of its own that line layout shapes and
// reorders apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace emails {

// The most combining marks kept in a row after one base character: what
// the Unicode stream-safe text format allows of non-starters. No script
// needs more; the rest only piles up on the same glyph.
inline constexpr size_t kMaxCombiningMarks = 30;

// s without the combining marks (general category M) past
// kMaxCombiningMarks in a row; none when there are none such, so the common
// case copies nothing. Bytes that are not UTF-8 pass unchanged and end a
// run.
std::optional<std::string> CapCombiningMarks(std::string_view s);

// Counts the runs of one direction in text fed to it piece by piece: a run
// begins at every strong letter whose direction differs from the last one,
// and at every explicit direction mark, embedding or isolate. Digits,
// punctuation and blanks take their neighbours' direction and begin none.
//
// Its cost is what the runs cost line layout: a run costs one, and one more
// for every run before it since the last place a line may break, since the
// engines reorder and shape the runs of a line together (WebKit spends
// seconds on a thousand runs in one unbreakable line). Text wraps at
// blanks; preformatted text only at line feeds.
class BidiRuns {
 public:
  explicit BidiRuns(bool preformatted = false) : pre_(preformatted) {}
  void Feed(std::string_view utf8);
  // Feeds bytes until the cost would pass max; returns how many it took.
  size_t FeedUpTo(std::string_view utf8, uint64_t max);
  uint64_t count() const { return runs_; }
  uint64_t cost() const { return cost_; }

 private:
  enum Dir : uint8_t { None, LTR, RTL };
  void Take(char32_t c);
  void Run();
  bool pre_;
  Dir last_ = None;
  uint64_t runs_ = 0;
  uint64_t cost_ = 0;
  uint64_t since_break_ = 0;  // runs since the last break
};

}  // namespace emails
