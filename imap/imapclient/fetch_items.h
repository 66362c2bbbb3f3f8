// The items of a FETCH reply as the client hands them out one at a time,
// the readers of their wire form, and the writer of a FETCH command's item
// list. Section contents arrive as literal streams: the readers here leave
// a literal open on the decoder; the connection's reader decides how it is
// handed to the consumer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "imap/imap.h"
#include "imap/imapclient/fetch_buffer.h"
#include "imap/internal/imapwire/decoder.h"
#include "imap/internal/imapwire/encoder.h"
#include "imap/mime/mime.h"
#include "core/error.h"

namespace imapclient {

// BODY[...]: the section as the server named it, and its content (null for
// NIL).
struct FetchItemDataBodySection {
  imap::FetchItemBodySection Section;
  std::unique_ptr<imap::LiteralReader> Literal;

  // Whether this section answers the request (matchFetchItemBodySection).
  bool MatchCommand(const imap::FetchItemBodySection& item) const;
  // Reads the content, if any, to its end and drops it.
  util::Status discard();
};

// BINARY[...]: Section.Partial holds the origin when the server sent one.
struct FetchItemDataBinarySection {
  imap::FetchItemBinarySection Section;
  std::unique_ptr<imap::LiteralReader> Literal;

  bool MatchCommand(const imap::FetchItemBinarySection& item) const { return Section.Part == item.Part; }
  util::Status discard();
};

struct FetchItemDataFlags {
  std::vector<imap::Flag> Flags;
};

struct FetchItemDataEnvelope {
  imap::Envelope Envelope;
};

struct FetchItemDataInternalDate {
  imap::DateTime Time;
};

struct FetchItemDataRFC822Size {
  int64_t Size = 0;
};

struct FetchItemDataUID {
  imap::UID UID = 0;
};

// BODYSTRUCTURE (IsExtended) or BODY.
struct FetchItemDataBodyStructure {
  imap::BodyStructure BodyStructure;
  bool IsExtended = false;
};

struct FetchItemDataModSeq {
  uint64_t ModSeq = 0;
};

// The closed set of item kinds; FetchItemDataBinarySectionSize is the
// record of fetch_buffer.h.
using FetchItemData =
    std::variant<FetchItemDataBodySection, FetchItemDataBinarySection, FetchItemDataBinarySectionSize,
                 FetchItemDataFlags, FetchItemDataEnvelope, FetchItemDataInternalDate, FetchItemDataRFC822Size,
                 FetchItemDataUID, FetchItemDataBodyStructure, FetchItemDataModSeq>;

// The literal of a section item, or null for any other kind and for NIL.
imap::LiteralReader* itemLiteral(FetchItemData& item);

// Bytes allowed in an item name: atom characters except "[".
bool isMsgAttNameChar(unsigned char c);

// The part path of a section: numbers joined by "."; *dangling tells
// whether it stopped after a "." with no number behind it.
util::Result<std::vector<int>> readSectionPart(imapwire::Decoder& dec, bool* dangling);
// The rest of a returned body section after "BODY[": part path, specifier
// (upper case; HEADER.FIELDS[.NOT] become HEADER with their list), "]" and
// an optional origin "<n>" (Partial with Size 0).
util::Result<imap::FetchItemBodySection> readSectionSpec(imapwire::Decoder& dec);
// A parenthesised list of header-field names.
util::Result<std::vector<std::string>> readHeaderList(imapwire::Decoder& dec);
// An optional "<n>": the origin of a partial section.
util::Result<std::optional<imap::SectionPartial>> readPartialOffset(imapwire::Decoder& dec);

// One item of a FETCH reply, from its name to the end of its value. A
// section's literal is left open on the decoder (*open_literal set): it
// must be read to its end before the decoder reads anything else. An item
// the client does not know is skipped with its value and gives nullopt.
util::Result<std::optional<FetchItemData>> readMsgAtt(imapwire::Decoder& dec, const mime::WordDecoder& words,
                                                      bool* open_literal);

// Reads a literal whole (at most the decoder's MaxLiteralSize) and returns
// a reader over the bytes in memory. Its bytes count towards the decoder's
// MaxSize: one that would pass it is refused unread.
util::Result<std::unique_ptr<imap::LiteralReader>> bufferLiteral(imapwire::Decoder& dec, imap::LiteralReader& lit);

// Reads a whole literal into out.
util::Status readLiteralAll(imap::LiteralReader& lit, std::string* out);

// Stores the item in its field of buf; a section's content is read whole.
util::Status populateItemData(FetchMessageBuffer& buf, FetchItemData& item);

// The parenthesised item list of a FETCH command, "UID" first when asked
// or when uid_set, then any CHANGEDSINCE modifier.
void writeFetchItems(imapwire::Encoder& enc, const imap::FetchOptions& options, bool uid_set);

}  // namespace imapclient
