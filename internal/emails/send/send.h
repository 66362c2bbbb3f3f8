// Sending: the compose window's request, the MIME message built from it,
// and the attachment files the page may name.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "internal/types/address.h"
#include "internal/types/email.h"
#include "internal/types/json.h"

namespace emails {

struct SendAttachment {
  std::string Path;         // the file; its last element names the part
  std::string Filename;     // the name as the page shows it
  std::string ContentType;  // type/subtype; anything else is sent as application/octet-stream
};
constexpr auto JSONFields(std::type_identity<SendAttachment>) {
  using namespace types::jsonfield;
  return Fields_("SendAttachment", F("path", &SendAttachment::Path), F("filename", &SendAttachment::Filename),
                 F("contentType", &SendAttachment::ContentType));
}

struct SendOptions {
  std::string Subject;
  std::string Text;  // empty: no text/plain part
  std::string HTML;  // empty: no text/html part
  types::Addresses To;
  types::Addresses Cc;
  types::Address From;
  std::vector<SendAttachment> Attachments;
  std::optional<types::Email> ReplyingTo;  // the message answered or forwarded
};
constexpr auto JSONFields(std::type_identity<SendOptions>) {
  using namespace types::jsonfield;
  using C = SendOptions;
  return Fields_("SendOptions", F("subject", &C::Subject), F("text", &C::Text), F("html", &C::HTML),
                 F("to", &C::To), F("cc", &C::Cc), F("from", &C::From), F("attachments", &C::Attachments),
                 F("replyingTo", &C::ReplyingTo));
}

// The page names attachments by path, so it could otherwise make the
// program mail any file it can read: only paths that the program itself
// handed to the page (from the file dialog) in this process are read. The
// program keeps one list, filled by the dialog's side and read by the
// accounts when they build a message; safe to share between threads.
class AttachmentPaths {
 public:
  void Allow(const std::string& path);
  bool Allowed(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> paths_;
};

// A Message-ID without angle brackets: the time in nanoseconds and a random
// 64-bit number, both upper-case base 36, "@com.daskor.morvane".
std::string NewMessageID();

struct BuiltMessage {
  std::string MessageID;  // without angle brackets
  std::string Bytes;      // CRLF line ends, ready for APPEND and DATA
};

// The whole message, attachments read and encoded; an attachment whose
// path is not in chosen is refused. Refuses CR, LF and NUL in the subject,
// names, addresses, file names and content types.
util::Result<BuiltMessage> BuildMessage(const SendOptions& options, const AttachmentPaths& chosen);

// The distinct addresses of To and Cc, in order of first appearance.
std::vector<std::string> Recipients(const SendOptions& options);

}  // namespace emails
