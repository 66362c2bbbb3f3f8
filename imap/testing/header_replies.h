// The account's header fetch and a server's reply to it for a small
// message, as the client's tests and benchmarks send them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "imap/imap.h"

namespace imapclient::testutil {

// The items of each message's header record that the account fetches
// (internal/emails/sync/fetch.cpp), written on the wire as kHeaderItemsLine.
inline imap::FetchOptions AccountHeaderItems() {
  imap::FetchOptions o;
  o.UID = true;
  o.Flags = true;
  o.Envelope = true;
  o.InternalDate = true;
  o.RFC822Size = true;
  o.BodyStructure = imap::FetchItemBodyStructure{.Extended = true};
  imap::FetchItemBodySection headers;
  headers.Specifier = "HEADER";
  headers.HeaderFields = {"REFERENCES", "LIST-UNSUBSCRIBE", "LIST-UNSUBSCRIBE-POST"};
  headers.Peek = true;
  o.BodySection.push_back(std::move(headers));
  return o;
}

inline constexpr std::string_view kHeaderItemsLine =
    "(UID BODYSTRUCTURE ENVELOPE FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER.FIELDS (\"REFERENCES\" "
    "\"LIST-UNSUBSCRIBE\" \"LIST-UNSUBSCRIBE-POST\")])";

// Dovecot's reply to them for a small message with sequence number and UID
// n, with more items after the UID.
inline std::string SmallHeaderReply(size_t n, std::string_view more = "") {
  const std::string uid = std::to_string(n);
  const std::string refs = "References: <a@example.org> <b@example.org>\r\n\r\n";
  return "* " + uid + " FETCH (UID " + uid + std::string(more) +
         " FLAGS (\\Seen) INTERNALDATE \"07-Mar-2024 09:05:00 +0100\" RFC822.SIZE 812 ENVELOPE (\"Thu, 7 Mar 2024 "
         "09:05:00 +0100\" \"A short note " + uid + "\" ((\"Bob Example\" NIL \"bob\" \"example.org\")) ((\"Bob "
         "Example\" NIL \"bob\" \"example.org\")) ((\"Bob Example\" NIL \"bob\" \"example.org\")) ((NIL NIL "
         "\"ann\" \"example.org\")) NIL NIL NIL \"<note" + uid + "@example.org>\") BODYSTRUCTURE (\"text\" "
         "\"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 120 4 NIL NIL NIL NIL) BODY[HEADER.FIELDS (REFERENCES "
         "LIST-UNSUBSCRIBE LIST-UNSUBSCRIBE-POST)] {" + std::to_string(refs.size()) + "}\r\n" + refs + ")";
}

}  // namespace imapclient::testutil
