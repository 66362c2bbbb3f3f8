/*
 * Lookups over a FetchMessageBuffer's collected records, and the rule that decides whether a
 * section named in a reply answers a requested one. Each Find method scans its list in order and
 * returns at the first entry that matches, so a later duplicate is never reached. A matching NIL
 * section gives null, just as no match does.
 */
#include "imap/imapclient/fetch_buffer.h"

#include "core/textutil.h"

namespace imapclient {

// The lists must match position by position: the same names in another order do not match, and
// neither do lists of different lengths.
bool stringSliceEqualFold(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!textutil::EqualFoldASCII(a[i], b[i])) return false;
  }
  return true;
}

bool matchFetchItemBodySection(const imap::FetchItemBodySection& a, const imap::FetchItemBodySection& b) {
  // Specifier and part path are compared exactly. Only header-field names ignore ASCII case.
  if (a.Specifier != b.Specifier || a.Part != b.Part) return false;
  if (!stringSliceEqualFold(a.HeaderFields, b.HeaderFields)) return false;
  if (!stringSliceEqualFold(a.HeaderFieldsNot, b.HeaderFieldsNot)) return false;
  // Both sides must carry a partial or neither must. When both do, only Offset is compared, so a
  // request for <0.15360> matches a reply that names <0>.
  if (a.Partial.has_value() != b.Partial.has_value()) return false;
  return !a.Partial || a.Partial->Offset == b.Partial->Offset;
}

const std::string* FetchMessageBuffer::FindBodySection(const imap::FetchItemBodySection& section) const {
  for (const FetchBodySectionBuffer& s : BodySection) {
    // This returns at the first match even when its bytes are NIL, so a later matching entry that
    // holds bytes is never returned.
    if (matchFetchItemBodySection(section, s.Section)) return s.Bytes ? &*s.Bytes : nullptr;
  }
  return nullptr;
}

const std::string* FetchMessageBuffer::FindBinarySection(const imap::FetchItemBinarySection& section) const {
  for (const FetchBinarySectionBuffer& s : BinarySection) {
    // Only the part path is compared. Partial and Peek play no part, so two partials of one part
    // cannot be told apart here.
    if (s.Section.Part == section.Part) return s.Bytes ? &*s.Bytes : nullptr;
  }
  return nullptr;
}

std::pair<uint32_t, bool> FetchMessageBuffer::FindBinarySectionSize(const std::vector<int>& part) const {
  for (const FetchItemDataBinarySectionSize& s : BinarySectionSize) {
    if (s.Part == part) return {s.Size, true};
  }
  return {0, false};
}

}  // namespace imapclient
