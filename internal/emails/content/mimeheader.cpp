/*
 * Parses a header block line by line into name and value pairs kept in order, stopping at the
 * first blank line or the block's end. A line starting with a space or tab continues the previous
 * value, joined by one space; a continuation before any field, a line without a colon, an empty
 * name or a name byte outside printable ASCII ends parsing with an error. Values looks fields up
 * case-insensitively, returning every match.
 */
#include "internal/emails/content/mimeheader.h"

#include "core/textutil.h"

namespace emails {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Blanks around a value, and a CR a bare-LF split leaves.
constexpr std::string_view kValueBlanks = " \t\r";

// Printable US-ASCII but ":" (RFC 5322 ftext).
bool IsFieldNameByte(char c) { return c > ' ' && c < 0x7f && c != ':'; }

}  // namespace

std::vector<std::string> MIMEHeader::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    // Repeated fields all come back, in the order they appeared.
    if (textutil::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

std::string BareMessageID(std::string_view id) {
  return std::string(textutil::Trim(textutil::TrimSpace(id), "<>"));
}

util::Result<MIMEHeader> ParseMIMEHeader(std::string_view block) {
  MIMEHeader h;
  int lineNo = 0;
  while (!block.empty()) {
    size_t eol = block.find('\n');
    std::string_view line = block.substr(0, eol);
    // A last line without a line feed is taken whole.
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 1);
    lineNo++;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Anything after the blank line is ignored; an empty block gives a header with no fields.
    if (line.empty()) break;  // the blank line ends the block

    if (IsBlank(line.front())) {
      if (h.fields_.empty()) {
        return util::Fail(util::Error::Format("mime header: line {}: folded line without a field: {}", lineNo,
                                              util::Quote(line)));
      }
      std::string_view more = textutil::Trim(line, kValueBlanks);
      // A continuation line of only blanks adds nothing.
      if (more.empty()) continue;
      std::string& value = h.fields_.back().second;
      // Example: "Subject: a" then "\t b" gives the value "a b".
      if (!value.empty()) value += ' ';
      value += more;
      continue;
    }

    size_t colon = line.find(':');
    // A colon at position 0 would give an empty field name.
    if (colon == std::string_view::npos || colon == 0) {
      return util::Fail(util::Error::Format("mime header: line {}: not a field: {}", lineNo, util::Quote(line)));
    }
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!IsFieldNameByte(c)) {
        return util::Fail(
            util::Error::Format("mime header: line {}: bad field name: {}", lineNo, util::Quote(name)));
      }
    }
    // The value may be empty, as in "X-Empty:".
    h.fields_.emplace_back(std::string(name), std::string(textutil::Trim(line.substr(colon + 1), kValueBlanks)));
  }
  return h;
}

}  // namespace emails
