/*
 * Turns SMTP reply lines into codes and texts. ParseReplyLine checks one line's three digits and
 * the separator after them. ReplyReader::Add feeds the parsed lines into one Reply until a line
 * without '-' ends it, and Take hands the Reply over. ReplyFailure then turns a Reply that was not
 * the expected one into an error carrying a ReplyError detail.
 */
#include "internal/emails/smtpclient/reply.h"

#include <memory>

namespace smtpclient {

namespace {

util::Error Malformed(size_t at, std::string_view what) {
  return util::Error::Format("smtp: malformed reply line at byte {}: {}", at, what);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

util::Result<ReplyLine> ParseReplyLine(std::string_view line) {
  // The byte index in the error is the line's length: for "25" it is 2, the position of the
  // missing third digit.
  if (line.size() < 3) return util::Fail(Malformed(line.size(), "expected a three-digit code"));
  for (size_t i = 0; i < 3; i++) {
    if (!IsDigit(line[i])) return util::Fail(Malformed(i, "expected a digit of the reply code"));
  }
  // The first digit is 2 to 5 (RFC 5321 section 4.2.1); 1yz is unused.
  if (line[0] < '2' || line[0] > '5') return util::Fail(Malformed(0, "reply code out of range"));
  ReplyLine out;
  // For "250 OK" this gives 2*100 + 5*10 + 0 = 250.
  out.Code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  // A bare code such as "220" is a last line with empty text.
  if (line.size() == 3) return out;
  if (line[3] == '-') {
    out.Last = false;
  } else if (line[3] != ' ') {
    return util::Fail(Malformed(3, "expected a blank or '-' after the code"));
  }
  // Text is a view into the caller's line. Add copies it into reply_.Lines, so nothing keeps the
  // view.
  out.Text = line.substr(4);
  return out;
}

std::string Reply::Text() const {
  std::string out;
  for (const auto& l : Lines) {
    if (!out.empty()) out += ' ';
    out += l;
  }
  return out;
}

util::Result<bool> ReplyReader::Add(std::string_view line) {
  auto parsed = ParseReplyLine(line);
  if (!parsed) return util::Fail(parsed.error());
  // Only lines after the first are checked; the first line sets the code.
  if (!reply_.Lines.empty() && parsed->Code != reply_.Code) {
    return util::Fail(util::Error::Format("smtp: reply line {} has code {} after {}", reply_.Lines.size() + 1,
                                          parsed->Code, reply_.Code));
  }
  // The check runs before appending, so kMaxLines lines are accepted and the next line fails.
  if (reply_.Lines.size() >= kMaxLines) {
    return util::Fail(util::Error::Format("smtp: reply longer than {} lines", kMaxLines));
  }
  reply_.Code = parsed->Code;
  reply_.Lines.emplace_back(parsed->Text);
  return parsed->Last;
}

Reply ReplyReader::Take() {
  Reply r = std::move(reply_);
  // The reset leaves Code 0 and no lines, so the next Add starts a new reply.
  reply_ = {};
  return r;
}

util::Error ReplyFailure(std::string_view command, const Reply& reply, std::string_view note) {
  auto detail = std::make_shared<ReplyError>();
  detail->Code = reply.Code;
  detail->Text = reply.Text();
  // For a 535 reply with the lines "5.7.8" and "bad", and the command "AUTH", the text is "smtp:
  // AUTH failed: 535 5.7.8 bad".
  std::string text = fmt::format("smtp: {} failed: {} {}", command, reply.Code, detail->Text);
  if (!note.empty()) text += fmt::format(" ({})", note);
  return util::Error(std::move(text)).WithDetail(detail);
}

}  // namespace smtpclient
