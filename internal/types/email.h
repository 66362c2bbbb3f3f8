// The header record of one message, as the cache stores it and the page
// receives it, with its body parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imap/imap.h"
#include "internal/types/address.h"
#include "internal/types/json.h"
#include "internal/types/names.h"

namespace types {

// One single (non-multipart) MIME part of a message.
struct BodyPart {
  std::optional<std::vector<int>> PartID{};  // path in the body structure, from 1
  std::string PartStr{};                     // the same path as "1.2"
  std::string Type{};                        // lower-case "type/subtype"
  std::string Encoding{};                    // transfer encoding as the server gave it
  uint32_t Size = 0;                         // bytes, as the server gave it
  std::string ContentID{};                   // unchanged, angle brackets included
  std::string Description{};                 // the description, else the file name
  // The charset parameter, empty when the part declares none; none when not
  // known here (the page's copy of a part: never written to JSON, cached).
  std::optional<std::string> Charset{};

  friend bool operator==(const BodyPart&, const BodyPart&) = default;
};
constexpr auto JSONFields(std::type_identity<BodyPart>) {
  using namespace jsonfield;
  using C = BodyPart;
  return Fields_("BodyPart", F("partID", &C::PartID), F("partStr", &C::PartStr), F("type", &C::Type),
                 F("encoding", &C::Encoding), F("size", &C::Size), F("contentID", &C::ContentID),
                 F("description", &C::Description));
}

// The part at path. Description is the structure's description, else the
// "name" parameter, else the disposition's "filename" (an empty "name" falls
// through to the file name). Charset is the "charset" parameter.
BodyPart NewBodyPartFromStructure(const std::vector<int>& path, const imap::BodyStructureSinglePart& s);

struct Email {
  ::types::AccountName AccountName{};
  // The server's name of the folder that holds the message; cached, never
  // written to JSON.
  ::types::FolderName FolderName{};
  // The name the folder was asked for by: a role alias such as "inbox", or
  // the server's name. Its JSON key is "folderName".
  ::types::FolderName FolderAliasName{};
  imap::UID UID = 0;
  std::optional<std::vector<imap::Flag>> Flags{};
  int64_t Size = 0;  // RFC822.SIZE
  imap::DateTime Date{};
  std::string Subject{};
  std::string Excerpt{};  // a short plain-text preview of the body
  std::optional<Addresses> From{};
  std::optional<Addresses> To{};
  std::optional<Addresses> Sender{};
  std::optional<Addresses> CC{};
  std::optional<Addresses> BCC{};
  std::optional<Addresses> ReplyTo{};
  std::string MessageID{};
  std::optional<std::vector<std::string>> References{};  // Message-IDs it refers to
  std::optional<std::vector<BodyPart>> Parts{};          // every single part, in walk order
  std::optional<BodyPart> PartText{};                    // the chosen plain-text part
  std::optional<BodyPart> PartHTML{};                    // the chosen HTML part
  std::optional<BodyPart> PartDisplay{};                 // the part shown by default
  std::string ListUnsubscribeURL{};                      // HTTPS list-unsubscribe address
  bool ListUnsubscribeOneclick = false;

  // From, To, Sender, CC, BCC and ReplyTo one after the other; duplicates stay.
  Addresses GetAddresses() const;

  friend bool operator==(const Email&, const Email&) = default;
};
constexpr auto JSONFields(std::type_identity<Email>) {
  using namespace jsonfield;
  using C = Email;
  return Fields_("Email", F("accountName", &C::AccountName), F("folderName", &C::FolderAliasName),
                 F("uid", &C::UID), F("flags", &C::Flags), F("size", &C::Size), F("date", &C::Date),
                 F("subject", &C::Subject), F("excerpt", &C::Excerpt), F("from", &C::From), F("to", &C::To),
                 F("sender", &C::Sender), F("cc", &C::CC), F("bcc", &C::BCC), F("replyTo", &C::ReplyTo),
                 F("messageId", &C::MessageID), F("references", &C::References), F("parts", &C::Parts),
                 F("partText", &C::PartText), F("partHTML", &C::PartHTML), F("partDisplay", &C::PartDisplay),
                 F("listUnsubscribeURL", &C::ListUnsubscribeURL),
                 F("listUnsubscribeOneClick", &C::ListUnsubscribeOneclick));
}

}  // namespace types
