// NAMESPACE (RFC 2342): the reader of the reply.
#pragma once

#include <utility>

#include "imap/imap.h"
#include "imap/imapclient/client.h"
#include "imap/internal/imapwire/decoder.h"
#include "core/error.h"

namespace imapclient {

// The reply after "NAMESPACE" and a blank: the personal, other users' and
// shared namespaces, each NIL or a list of descriptors. Failures read
// "in namespace-response: ...".
util::Result<imap::NamespaceData> readNamespaceResponse(imapwire::Decoder& dec);
// One descriptor: "(" prefix delimiter *(extension) ")". The prefix is kept
// as the server sent it (not decoded from modified UTF-7). Failures read
// "in namespace-descr: ...".
util::Result<imap::NamespaceDescriptor> readNamespaceDescr(imapwire::Decoder& dec);

class NamespaceCommand : public CommandBase {
 public:
  // The data, also on failure (then empty unless it had arrived), and the
  // outcome.
  util::Partial<imap::NamespaceData> Wait(const util::Ctx& ctx);

 private:
  friend class Client;
  imap::NamespaceData data_;
};

}  // namespace imapclient
