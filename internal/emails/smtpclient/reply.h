// SMTP replies (RFC 5321 section 4.2): one or more lines of a three-digit
// code, "-" on every line but the last, and text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace smtpclient {

// One parsed reply line.
struct ReplyLine {
  int Code = 0;
  bool Last = true;  // a blank (or nothing) after the code, not "-"
  std::string_view Text;
};

// Parses one line without its CRLF. Errors say where and what:
// "smtp: malformed reply line at byte N: ...".
util::Result<ReplyLine> ParseReplyLine(std::string_view line);

struct Reply {
  int Code = 0;
  std::vector<std::string> Lines;  // the text of every line, in order

  // The lines joined with blanks.
  std::string Text() const;
};

// Collects reply lines: Add until it reports the reply whole. Every line
// must carry the first line's code.
class ReplyReader {
 public:
  // Fails on a malformed line, a changed code or more than kMaxLines lines;
  // true once the last line has been added.
  util::Result<bool> Add(std::string_view line);
  Reply Take();

  // A bound against a server that never ends its reply.
  static constexpr size_t kMaxLines = 256;

 private:
  Reply reply_;
};

// The error detail of a reply that was not the one expected, for callers
// that react to the code.
struct ReplyError : util::ErrorDetail {
  int Code = 0;
  std::string Text;
};

// "smtp: <command> failed: <code> <text>", with a ReplyError detail; a note
// (what the client knows besides) follows in parentheses.
util::Error ReplyFailure(std::string_view command, const Reply& reply, std::string_view note = {});

}  // namespace smtpclient
