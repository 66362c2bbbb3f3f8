/*
 * Keeps sets of 32-bit message numbers as sorted, disjoint ranges in which 0 stands for "*". Set
 * adds ranges one at a time through a binary search and merges with neighbours, or joins many at
 * once after sorting them. Gather collects single numbers into a map of short runs so each
 * insertion shifts little, and Take turns those runs into a Set. ParseSet reads the
 * comma-separated text form.
 */
#include "imap/internal/imapnum/imapnum.h"

#include <algorithm>
#include <charconv>
#include <memory>

namespace imapnum {

namespace {

// Puts a range into the form the rest of the code expects: Start at or below Stop, or Stop 0 for
// an open end, with Start 0 only in "*" itself. For example (5,2) gives 2:5, (0,7) gives 7:*, and
// (3,0) stays 3:*.
Range Normalise(uint32_t start, uint32_t stop) {
  if ((stop < start && stop != 0) || start == 0) return Range{stop, start};
  return Range{start, stop};
}

// "*" or 1 to 10 digits without a leading zero that fit in 32 bits.
bool ParseNum(std::string_view s, uint32_t* out) {
  if (s == "*") {
    *out = 0;
    return true;
  }
  // Rejects the empty text, "0", anything starting with 0, and more than ten digits; from_chars
  // then refuses any non-digit and any ten-digit value above 4294967295.
  if (s.empty() || s.size() > 10 || s[0] == '0') return false;
  uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  *out = v;
  return true;
}

util::Error BadNumSet(std::string_view piece) {
  auto d = std::make_shared<BadNumSetError>();
  d->Text = std::string(piece);
  return util::Error::Format("imap: bad number set value {}", util::Quote(piece)).WithDetail(std::move(d));
}

}  // namespace

bool Range::Contains(uint32_t n) const {
  // A query for 0 asks whether the range reaches "*", which only an open range does; the range "*"
  // alone holds no real number.
  if (n == 0) return Stop == 0;
  if (Start == 0) return false;
  return Start <= n && (n <= Stop || Stop == 0);
}

// True when the whole range lies below n; an open range never does, and every closed range lies
// below "*" (0).
bool Range::Less(uint32_t n) const { return Stop != 0 && (Stop < n || n == 0); }

bool Range::Merge(const Range& other, Range* out) const {
  const Range& a = *this;
  const Range& b = other;
  if (a == b) {
    *out = a;
    return true;
  }
  // "*" is absorbed only by an open range, which already reaches it.
  if (a.Start == 0) {
    if (b.Stop == 0) {
      *out = b;
      return true;
    }
    return false;
  }
  if (b.Start == 0) {
    if (a.Stop == 0) {
      *out = a;
      return true;
    }
    return false;
  }
  const Range& lo = a.Start <= b.Start ? a : b;
  const Range& hi = a.Start <= b.Start ? b : a;
  // Either hi sits inside lo or lo is open to the end, as 1:9 with 3:5 gives 1:9; otherwise ranges
  // that overlap or touch are joined, as 1:4 and 5:9 become 1:9.
  if ((hi.Stop != 0 && hi.Stop <= lo.Stop) || lo.Stop == 0) {
    *out = lo;
    return true;
  }
  // Widened so that a lo.Stop of 4294967295 does not wrap to 0.
  if (uint64_t(hi.Start) <= uint64_t(lo.Stop) + 1) {
    *out = Range{lo.Start, hi.Stop};
    return true;
  }
  return false;
}

std::string Range::String() const {
  if (Start == 0) return "*";
  std::string s = std::to_string(Start);
  if (Start != Stop) {
    s += ':';
    s += Stop == 0 ? std::string("*") : std::to_string(Stop);
  }
  return s;
}

const util::Error& ErrDynamicSet() {
  static const util::Error e = util::Error::Sentinel("imap: number set holds \"*\"");
  return e;
}

const util::Error& ErrTooManyNums() {
  static const util::Error e = util::Error::Sentinel("imap: number set holds too many numbers to list");
  return e;
}

void Set::AddNum(std::initializer_list<uint32_t> nums) {
  for (uint32_t n : nums) AddRange(n, n);
}

void Set::AddRange(uint32_t start, uint32_t stop) { Insert(Normalise(start, stop)); }

void Set::AddSet(const Set& other) {
  std::vector<Range> rs;
  rs.reserve(ranges_.size() + other.ranges_.size());
  rs = ranges_;
  rs.insert(rs.end(), other.ranges_.begin(), other.ranges_.end());
  *this = Joined(std::move(rs));
}

Set Set::Joined(std::vector<Range> rs) {
  // By Start, "*" (0) last; then each range joins the one before it or
  // follows it.
  auto key = [](const Range& r) { return r.Start == 0 ? uint64_t(1) << 32 : uint64_t(r.Start); };
  // After sorting, each range can only overlap or touch the last one kept, so one pass that merges
  // against the back is enough; stable_sort keeps equal starts in their input order.
  std::stable_sort(rs.begin(), rs.end(), [&](const Range& a, const Range& b) { return key(a) < key(b); });
  Set out;
  for (const Range& r : rs) {
    Range m;
    if (!out.ranges_.empty() && out.ranges_.back().Merge(r, &m)) {
      out.ranges_.back() = m;
    } else {
      out.ranges_.push_back(r);
    }
  }
  return out;
}

// Binary search for the first range not wholly below n, which works because the ranges are sorted
// and disjoint; found says whether that range holds n, and all ranges lying below n gives
// ranges_.size().
size_t Set::Search(uint32_t n, bool* found) const {
  size_t lo = 0, hi = ranges_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (ranges_[mid].Less(n)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  *found = lo < ranges_.size() && ranges_[lo].Contains(n);
  return lo;
}

void Set::Insert(Range r) {
  bool found = false;
  // For example, with 1:2, 4:5, 9 and r = 3:8, Search gives i = 1; 1:2 merges into 1:8, then the
  // loop absorbs 4:5 and 9 and erases them, leaving 1:9.
  size_t i = Search(r.Start, &found);
  bool merged = false;
  Range m;
  if (i > 0 && ranges_[i - 1].Merge(r, &m)) {
    ranges_[i - 1] = m;
    merged = true;
  }
  if (i == ranges_.size()) {
    if (!merged) ranges_.push_back(r);
    return;
  }
  size_t grown;
  if (merged) {
    grown = i - 1;
  } else {
    // r overlaps neither neighbour, so it goes in at i, which keeps the order.
    if (!ranges_[i].Merge(r, &m)) {
      ranges_.insert(ranges_.begin() + ptrdiff_t(i), r);
      return;
    }
    ranges_[i] = m;
    grown = i;
  }
  size_t next = grown + 1;
  while (next < ranges_.size() && ranges_[grown].Merge(ranges_[next], &m)) {
    ranges_[grown] = m;
    ++next;
  }
  ranges_.erase(ranges_.begin() + ptrdiff_t(grown + 1), ranges_.begin() + ptrdiff_t(next));
}

bool Set::Contains(uint32_t n) const {
  // Through Range::Contains, 0 would match an open range, so it is ruled out here.
  if (n == 0) return false;
  bool found = false;
  Search(n, &found);
  return found;
}

// Open ranges sort last, so only the back can be open.
bool Set::Dynamic() const { return !ranges_.empty() && ranges_.back().Stop == 0; }

bool Set::Count(uint64_t* count) const {
  if (Dynamic()) return false;
  uint64_t c = 0;
  // Widened so that 1:4294967295 counts 4294967295 without wrapping.
  for (const Range& r : ranges_) c += uint64_t(r.Stop) - r.Start + 1;
  *count = c;
  return true;
}

util::Result<std::vector<uint32_t>> Set::Nums(size_t limit) const {
  uint64_t count = 0;
  if (!Count(&count)) return util::Fail(ErrDynamicSet());
  // Both checks come before any allocation, so the reserve never exceeds limit.
  if (count > limit) return util::Fail(ErrTooManyNums());
  std::vector<uint32_t> out;
  out.reserve(size_t(count));
  Walk([&](uint32_t n) {
    out.push_back(n);
    return true;
  });
  return out;
}

std::string Set::String() const {
  std::string s;
  for (size_t i = 0; i < ranges_.size(); ++i) {
    if (i > 0) s += ',';
    s += ranges_[i].String();
  }
  return s;
}

namespace {

// Long enough that a run costs little beside its ranges, short enough that
// shifting one on an insertion is cheap.
constexpr size_t kRunMax = 128;

// The first range of a sorted run that starts above n.
template <typename Run>
auto FirstAbove(Run& run, uint32_t n) {
  return std::upper_bound(run.begin(), run.end(), n, [](uint32_t v, const Range& r) { return v < r.Start; });
}

}  // namespace

bool Gather::Contains(uint32_t n) const {
  if (n == 0) return false;
  // Finds the run with the greatest key at or below n, then the last range in it that starts at or
  // below n.
  auto it = runs_.upper_bound(n);
  if (it == runs_.begin()) return false;
  const std::vector<Range>& run = std::prev(it)->second;
  auto r = FirstAbove(run, n);
  return r != run.begin() && std::prev(r)->Stop >= n;
}

// Returns false for 0 and for a number already held; otherwise n extends a neighbouring range,
// bridges two ranges, or becomes a range of its own.
bool Gather::Add(uint32_t n) {
  if (n == 0) return false;
  if (runs_.empty()) {
    runs_.emplace(n, std::vector<Range>{Range{n, n}});
    ranges_ = 1;
    return true;
  }
  // The run whose key is the last at or below n; below every key, the first.
  auto it = runs_.upper_bound(n);
  if (it != runs_.begin()) --it;
  std::vector<Range>& run = it->second;
  auto r = FirstAbove(run, n);
  if (r != run.begin()) {
    Range& prev = *std::prev(r);
    if (prev.Stop >= n) return false;
    if (prev.Stop + 1 == n) {
      prev.Stop = n;
      // For example, 1:3 and 5:6 with n = 4 become 1:6.
      if (r != run.end() && r->Start == n + 1) {
        prev.Stop = r->Stop;
        run.erase(r);
        ranges_--;
      }
      return true;
    }
  }
  bool first = r == run.begin();
  // n is below r->Start, so n + 1 does not wrap.
  if (r != run.end() && r->Start == n + 1) {
    r->Start = n;
  } else {
    run.insert(r, Range{n, n});
    ranges_++;
  }
  if (first && n < it->first) {
    // Only the first run takes numbers below its key.
    auto node = runs_.extract(it);
    node.key() = n;
    it = runs_.insert(std::move(node)).position;
  }
  std::vector<Range>& grown = it->second;
  // A run of more than kRunMax ranges splits in half, and the upper half is keyed by its first
  // start, so an insertion shifts at most about 128 entries.
  if (grown.size() > kRunMax) {
    std::vector<Range> upper(grown.begin() + ptrdiff_t(kRunMax / 2), grown.end());
    grown.resize(kRunMax / 2);
    uint32_t key = upper.front().Start;
    runs_.emplace_hint(std::next(it), key, std::move(upper));
  }
  return true;
}

Set Gather::Take() {
  size_t total = 0;
  for (const auto& [key, run] : runs_) total += run.size();
  std::vector<Range> out;
  out.reserve(total);
  for (const auto& [key, run] : runs_) {
    for (const Range& r : run) {
      // Ranges that touch across a run boundary are not joined by Add and are joined here; the
      // comparison is widened so a Stop of 4294967295 cannot wrap.
      if (!out.empty() && uint64_t(out.back().Stop) + 1 == r.Start) {
        out.back().Stop = r.Stop;
      } else {
        out.push_back(r);
      }
    }
  }
  runs_.clear();
  ranges_ = 0;
  return Set(std::move(out));
}

util::Result<Set> ParseSet(std::string_view text) {
  // Joined once at the end: pieces in descending order would shift the
  // set's vector for each.
  std::vector<Range> ranges;
  size_t pos = 0;
  while (true) {
    size_t comma = text.find(',', pos);
    std::string_view piece = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // Each piece is n or a:b, with "*" allowed on either side; an empty piece, as from ",," or a
    // trailing comma, fails ParseNum.
    uint32_t start = 0, stop = 0;
    size_t colon = piece.find(':');
    bool ok;
    if (colon == std::string_view::npos) {
      ok = ParseNum(piece, &start);
      stop = start;
    } else {
      ok = ParseNum(piece.substr(0, colon), &start) && ParseNum(piece.substr(colon + 1), &stop);
    }
    if (!ok) return util::Fail(BadNumSet(piece));
    // Normalise makes a:b and b:a the same range, so 5:2 is kept as 2:5.
    ranges.push_back(Normalise(start, stop));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return Set::Joined(std::move(ranges));
}

}  // namespace imapnum
