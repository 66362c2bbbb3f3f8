// The records a collected FETCH and a finished MOVE hand to the application;
// the real client and the fake one return exactly these.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imap/imap.h"

namespace imapclient {

struct FetchBodySectionBuffer {
  // From the real client: the section as parsed from the reply (not the
  // request); from the fake client: the request itself.
  imap::FetchItemBodySection Section;
  std::optional<std::string> Bytes;  // absent for NIL
};

struct FetchBinarySectionBuffer {
  imap::FetchItemBinarySection Section;
  std::optional<std::string> Bytes;  // absent for NIL
};

struct FetchItemDataBinarySectionSize {
  std::vector<int> Part;
  uint32_t Size = 0;  // the decoded size the server reported

  // Whether this answers the request: the same part path.
  bool MatchCommand(const imap::FetchItemBinarySectionSize& item) const { return Part == item.Part; }
};

// One FETCH reply read whole. Items the reply did not carry keep their zero
// value.
struct FetchMessageBuffer {
  uint32_t SeqNum = 0;
  std::vector<imap::Flag> Flags;
  // Null when the reply carried none. Shared and immutable like a body
  // structure: held inline it would triple the size of every record, also
  // of the many that never carry one (a flags sync keeps a record per
  // message).
  std::shared_ptr<const imap::Envelope> Envelope;
  imap::DateTime InternalDate;
  int64_t RFC822Size = 0;
  imap::UID UID = 0;
  std::optional<imap::BodyStructure> BodyStructure;
  std::vector<FetchBodySectionBuffer> BodySection;
  std::vector<FetchBinarySectionBuffer> BinarySection;
  std::vector<FetchItemDataBinarySectionSize> BinarySectionSize;
  uint64_t ModSeq = 0;

  // The bytes of the first buffered body section that matches the request
  // (matchFetchItemBodySection); null when none matches or it was NIL.
  const std::string* FindBodySection(const imap::FetchItemBodySection& section) const;
  // The bytes of the first buffered binary section with the same part path.
  const std::string* FindBinarySection(const imap::FetchItemBinarySection& section) const;
  // (size, true) for the first buffered binary size with that part path.
  std::pair<uint32_t, bool> FindBinarySectionSize(const std::vector<int>& part) const;
};

// The result of a MOVE: from the COPYUID response code, zero and absent when
// the server sent none.
struct MoveData {
  uint32_t UIDValidity = 0;
  std::optional<imap::NumSet> SourceUIDs;  // a UIDSet
  std::optional<imap::NumSet> DestUIDs;    // a UIDSet
};

// Whether a section returned by the server answers a request: same
// specifier, part path, header-field lists (ASCII case ignored) and partial
// origin. The partial size and Peek are not compared: replies carry neither.
bool matchFetchItemBodySection(const imap::FetchItemBodySection& a, const imap::FetchItemBodySection& b);
bool stringSliceEqualFold(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace imapclient
