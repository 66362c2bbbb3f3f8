// What an IMAP server derives from a stored message: its envelope, its body
// structure and the bytes of every body section, computed from the raw
// RFC 5322 text the way a server does (the MIME tree is split here; header
// values are decoded with GMime).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imap/imap.h"
#include "core/error.h"

namespace imapinterface::testing {

// One node of the MIME tree: an entity's header block and body.
struct MimeEntity {
  std::string header;  // the header block, with its lines' endings, without the blank line
  std::string body;
  std::vector<std::pair<std::string, std::string>> fields;  // unfolded (name, value)
  std::string type = "text", subtype = "plain";
  imap::Params params;
  std::vector<MimeEntity> children;    // a multipart's parts
  std::shared_ptr<MimeEntity> message;  // the message enclosed in a message/rfc822 part

  // The first field of that name (ASCII case ignored).
  std::optional<std::string> Field(std::string_view name) const;
};

class ParsedMessage {
 public:
  // Never fails: like a server, it makes what it can of malformed input.
  static std::shared_ptr<const ParsedMessage> Parse(std::string raw);

  const std::string& Raw() const { return raw_; }
  const imap::Envelope& Envelope() const { return envelope_; }
  // With extension data (BODYSTRUCTURE) or without (BODY).
  imap::BodyStructure Structure(bool extended) const;
  // The bytes of a BODY[...] section; nullopt when the section names no part
  // of this message (the server answers NIL).
  std::optional<std::string> Section(const imap::FetchItemBodySection& section) const;
  // The TEXT of the message and its whole header block, for SEARCH.
  const MimeEntity& Root() const { return root_; }

 private:
  std::string raw_;
  MimeEntity root_;
  imap::Envelope envelope_;
};

// The envelope a server builds from a header block (Sender and Reply-To
// default to From).
imap::Envelope EnvelopeOf(const MimeEntity& entity);

// The fields of a header block, unfolded, in order.
std::vector<std::pair<std::string, std::string>> ParseFields(std::string_view header);

// A date header value as a date-time; not set when it does not parse.
imap::DateTime ParseDate(const std::string& value);

// Does haystack contain needle, ASCII case ignored.
bool ContainsFold(std::string_view haystack, std::string_view needle);

}  // namespace imapinterface::testing
