/*
 * Set operations on RightSet treated as an ordered list of rights. Add and Remove build a new set
 * and leave both inputs unchanged, and Equal compares by membership alone.
 */
#include <algorithm>

#include "imap/imap.h"

namespace imap {

RightSet RightSet::Add(const RightSet& rights) const {
  RightSet out = *this;
  for (Right r : rights) {
    // Searching out rather than the receiver also drops repeats inside rights, so "" plus "aa"
    // gives "a".
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  return out;
}

RightSet RightSet::Remove(const RightSet& rights) const {
  RightSet out;
  for (Right r : *this) {
    // The receiver's order is kept, and so is any repeat the receiver itself holds.
    if (std::find(rights.begin(), rights.end(), r) == rights.end()) out.push_back(r);
  }
  return out;
}

bool RightSet::Equal(const RightSet& other) const {
  auto within = [](const RightSet& a, const RightSet& b) {
    return std::all_of(a.begin(), a.end(), [&](Right r) { return std::find(b.begin(), b.end(), r) != b.end(); });
  };
  // Mutual containment ignores order and repeats, so "lrr" equals "rl".
  return within(*this, other) && within(other, *this);
}

}  // namespace imap
