// Sets of message sequence numbers or UIDs: sorted, disjoint, non-adjacent
// ranges with "*" (the largest number in the mailbox) as a value of its own,
// written in the IMAP text form 1:5,7,9:*.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace imapnum {

// Start and Stop of a range; 0 stands for "*" and compares greater than every
// other number. A normalised range has 0 < Start <= Stop, or Stop 0 (Start:*),
// or both 0 ("*" alone).
struct Range {
  uint32_t Start = 0;
  uint32_t Stop = 0;

  bool Contains(uint32_t n) const;
  // The whole range lies below n.
  bool Less(uint32_t n) const;
  // The union of two ranges when it is one range; false when it is not.
  bool Merge(const Range& other, Range* out) const;
  std::string String() const;

  friend bool operator==(const Range&, const Range&) = default;
};

// The error every failed parse returns; its message names the offending piece.
struct BadNumSetError : util::ErrorDetail {
  std::string Text;
};

// The most numbers Nums lists by default: a server may legally send
// 1:4294967294, which must not become gigabytes of memory. Walk visits numbers
// without allocating.
inline constexpr size_t kMaxNums = size_t(1) << 22;

// The sentinel Nums fails with when a range holds "*".
const util::Error& ErrDynamicSet();
// The sentinel Nums fails with when the set holds more than its limit.
const util::Error& ErrTooManyNums();

class Set {
 public:
  Set() = default;
  explicit Set(std::vector<Range> ranges) : ranges_(std::move(ranges)) {}

  // Each number becomes a one-number range; 0 adds "*".
  void AddNum(std::initializer_list<uint32_t> nums);
  void AddNum(uint32_t n) { AddRange(n, n); }
  void AddRange(uint32_t start, uint32_t stop);
  void AddSet(const Set& other);
  // The set of normalised ranges in any order, overlapping or not, in
  // O(n log n).
  static Set Joined(std::vector<Range> ranges);

  // Always false for 0.
  bool Contains(uint32_t n) const;
  // Not empty and its last range ends in "*".
  bool Dynamic() const;
  bool Empty() const { return ranges_.empty(); }
  const std::vector<Range>& Ranges() const { return ranges_; }

  // Every number in ascending order. Fails with ErrDynamicSet when a range
  // holds "*", and with ErrTooManyNums past limit numbers.
  util::Result<std::vector<uint32_t>> Nums(size_t limit = kMaxNums) const;
  // How many numbers the set holds; false when a range holds "*".
  bool Count(uint64_t* count) const;
  // Calls fn(n) for every number in ascending order until it returns false.
  // Returns false (having called fn for nothing) when a range holds "*".
  template <typename Fn>
  bool Walk(Fn&& fn) const {
    if (Dynamic()) return false;
    for (const Range& r : ranges_) {
      // Counting down the remaining length keeps a range ending at
      // 4294967295 from wrapping.
      uint32_t n = r.Start;
      for (uint64_t left = uint64_t(r.Stop) - r.Start + 1; left > 0; --left, ++n) {
        if (!fn(n)) return true;
      }
    }
    return true;
  }

  // The IMAP text form; empty for the empty set.
  std::string String() const;

  friend bool operator==(const Set&, const Set&) = default;

 private:
  void Insert(Range r);
  // The position of the first range not wholly below n, and whether it holds n.
  size_t Search(uint32_t n, bool* found) const;

  std::vector<Range> ranges_;
};

// Numbers read from a server, in whatever order it sends them, at O(log n)
// each: adding below the last range of a Set shifts its vector, so replies in
// descending or random order would cost O(n^2). Held as short sorted runs of
// ranges, as compact as a Set; ranges in neighbouring runs may touch until
// Take joins them.
class Gather {
 public:
  // Adds n; false when it was held already, or is 0 (not a number here).
  bool Add(uint32_t n);
  bool Contains(uint32_t n) const;
  bool Empty() const { return runs_.empty(); }
  // How many ranges it holds (neighbouring runs' ranges that touch count
  // apart): what it costs to keep.
  size_t Ranges() const { return ranges_; }
  // Every number added, as one Set; leaves this empty.
  Set Take();

 private:
  // Keyed by the Start of the run's first range; every range of a run ends
  // below the next run's key.
  std::map<uint32_t, std::vector<Range>> runs_;
  size_t ranges_ = 0;
};

// Parses the text form. The error's message is `imap: bad number set value
// "<piece>"`, with a BadNumSetError detail.
util::Result<Set> ParseSet(std::string_view text);

}  // namespace imapnum
