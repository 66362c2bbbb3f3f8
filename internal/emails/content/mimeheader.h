// A MIME header block as a HEADER.FIELDS fetch returns it: "Name: value"
// lines, folded lines joined, ending at the blank line (or the input's end).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace emails {

class MIMEHeader {
 public:
  // The values of every field of that name (ASCII case ignored), in order.
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  friend util::Result<MIMEHeader> ParseMIMEHeader(std::string_view block);

  std::vector<std::pair<std::string, std::string>> fields_;  // name as sent, unfolded value
};

// Folded lines are joined with one space; values lose their surrounding
// blanks. A block that starts with a folded line, or a line that is no
// "name: value" field, is an error naming the line.
util::Result<MIMEHeader> ParseMIMEHeader(std::string_view block);

// A Message-ID (or one ID of References or In-Reply-To) as the records keep
// it: without its surrounding blanks and angle brackets. The protocol client
// gives envelope IDs bare, header fields and the fake store in brackets; one
// form lets a message be matched by ID whichever way it was read.
std::string BareMessageID(std::string_view id);

}  // namespace emails
