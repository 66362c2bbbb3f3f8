/*
 * Merges two search criteria into one conjunction and turns a search result's All set into a plain
 * list of numbers. And concatenates the list criteria and narrows each date and size bound.
 * AllUIDs and AllSeqNums both go through Numbers, which returns an empty list when All is unset or
 * holds the other kind of number, and panics on a set with a dynamic end.
 */
#include "imap/imap.h"
#include "core/panic.h"

namespace imap {

namespace {

template <typename T>
void Append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// An unset date yields the other; otherwise the later (or earlier) one.
DateTime Later(const DateTime& a, const DateTime& b) {
  if (a.IsZero()) return b;
  if (b.IsZero()) return a;
  return b.Time > a.Time ? b : a;
}

DateTime Earlier(const DateTime& a, const DateTime& b) {
  if (a.IsZero()) return b;
  if (b.IsZero()) return a;
  return b.Time < a.Time ? b : a;
}

template <typename Set>
util::Result<std::vector<uint32_t>> Numbers(const std::optional<NumSet>& all, size_t limit) {
  if (!all) return std::vector<uint32_t>{};
  // NumSet is viewed as its variant so that get_if can pick the requested alternative; a null
  // pointer means All holds the other kind.
  const Set* set = std::get_if<Set>(&static_cast<const std::variant<SeqSet, UIDSet>&>(*all));
  if (!set) return std::vector<uint32_t>{};
  if (set->Dynamic()) util::RaisePanic("imap: SearchData.All is a dynamic number set");
  // Nums can fail rather than expand beyond limit, so a huge range becomes an error instead of a
  // huge vector.
  return set->Nums(limit);
}

}  // namespace

SearchCriteria::SearchCriteria() = default;
SearchCriteria::SearchCriteria(const SearchCriteria&) = default;
SearchCriteria::SearchCriteria(SearchCriteria&&) noexcept = default;
SearchCriteria& SearchCriteria::operator=(const SearchCriteria&) = default;
SearchCriteria& SearchCriteria::operator=(SearchCriteria&&) noexcept = default;
SearchCriteria::~SearchCriteria() = default;

// ModSeq is not touched, so the receiver keeps its own value.
void SearchCriteria::And(const SearchCriteria& other) {
  Append(SeqNum, other.SeqNum);
  Append(UID, other.UID);
  // A lower date bound takes the later day and an upper one the earlier day, because each side's
  // condition must hold.
  Since = Later(Since, other.Since);
  Before = Earlier(Before, other.Before);
  SentSince = Later(SentSince, other.SentSince);
  SentBefore = Earlier(SentBefore, other.SentBefore);
  Append(Header, other.Header);
  Append(Body, other.Body);
  Append(Text, other.Text);
  Append(Flag, other.Flag);
  Append(NotFlag, other.NotFlag);
  // Zero means no minimum, and the larger minimum is stricter: 10 and 20 give 20, 10 and 0 keep
  // 10, 0 and 20 give 20.
  if (Larger == 0 || (other.Larger != 0 && other.Larger > Larger)) Larger = other.Larger;
  // Likewise the smaller nonzero maximum wins: 100 and 50 give 50, and 100 and 0 keep 100.
  if (Smaller == 0 || (other.Smaller != 0 && other.Smaller < Smaller)) Smaller = other.Smaller;
  Append(Not, other.Not);
  Append(Or, other.Or);
}

util::Result<std::vector<imap::UID>> SearchData::AllUIDs(size_t limit) const {
  return Numbers<UIDSet>(All, limit);
}

util::Result<std::vector<uint32_t>> SearchData::AllSeqNums(size_t limit) const {
  return Numbers<SeqSet>(All, limit);
}

}  // namespace imap
