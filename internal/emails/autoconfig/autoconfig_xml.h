// Mail autoconfiguration documents (config-v1.1.xml): one emailProvider
// element listing the incoming and outgoing servers. The bytes come from
// remote servers, so reading them ends in a document or an error, never a
// crash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/types/settings.h"

namespace emails {

struct autoConfServer {
  std::string Type{};        // attribute "type": "imap", "pop3", "smtp", ...
  std::string Hostname{};
  int64_t Port = 0;          // 0 when the element is missing or empty
  std::string SocketType{};  // "SSL", "STARTTLS", "plain", ...
  std::string Username{};
  std::vector<std::string> Authentication{};
};

struct autoconfData {
  struct Domain {
    std::string Value{};
  };
  struct Provider {
    std::string ID{};  // attribute "id"
    std::string DisplayName{};
    std::string DisplayShortName{};
    std::vector<Domain> Domains{};
    std::vector<autoConfServer> IncomingServer{};
    std::vector<autoConfServer> OutgoingServer{};
  };
  Provider EmailProvider{};
};

// Reads a document. The root element's name is not checked; only its
// emailProvider children are read (several are merged in order, later
// values replacing earlier ones and lists growing). A document that is not
// well-formed XML, has no root element, or holds a port that is not a
// number from 0 to 65535 is an error saying where.
util::Result<autoconfData> decodeAutoconf(std::string_view document);

// The server settings of a document, from empty settings: the last "imap"
// incoming server and the last "smtp" outgoing server, SSL on only for
// socket type "SSL" and STARTTLS only for "STARTTLS". A side without such a
// server keeps an empty host and port 0. Names and user names stay empty.
types::AccountSettings parseAutoconf(const autoconfData& data);

}  // namespace emails
