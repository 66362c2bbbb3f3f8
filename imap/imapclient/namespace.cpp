/*
 * Parses the NAMESPACE reply's three groups (personal, other users', shared) into NamespaceData
 * for a pending NAMESPACE command. Client::Namespace only writes the command.
 * Client::handleNamespace reads the untagged reply from the client's decoder and stores it in a
 * pending NamespaceCommand found by type. Wait then returns that data with the command's outcome.
 */
#include "imap/imapclient/namespace.h"

#include "imap/imapclient/list.h"

namespace imapclient {

util::Result<imap::NamespaceDescriptor> readNamespaceDescr(imapwire::Decoder& dec) {
  imap::NamespaceDescriptor desc;
  // An immediately called lambda lets each failure return early, then be wrapped once with "in
  // namespace-descr".
  auto st = [&]() -> util::Status {
    if (!dec.ExpectSpecial('(') || !dec.ExpectString(&desc.Prefix) || !dec.ExpectSP()) return util::Fail(dec.Err());
    auto delim = readDelim(dec);
    if (!delim) return util::Fail(delim.error());
    desc.Delim = *delim;
    // Namespace_Response_Extensions: skipped.
    while (dec.SP()) {
      if (!dec.DiscardValue()) return util::Fail(dec.Err());
    }
    if (!dec.ExpectSpecial(')')) return util::Fail(dec.Err());
    return {};
  }();
  if (!st) return util::Fail(util::Error::Wrap(st.error(), "in namespace-descr"));
  return desc;
}

util::Result<imap::NamespaceData> readNamespaceResponse(imapwire::Decoder& dec) {
  imap::NamespaceData data;
  auto readOne = [&](std::vector<imap::NamespaceDescriptor>* out) {
    // NIL reads as an empty list; otherwise the callback runs once per descriptor.
    return dec.ExpectNList([&]() -> util::Status {
      auto d = readNamespaceDescr(dec);
      if (!d) return util::Fail(d.error());
      out->push_back(std::move(*d));
      return {};
    });
  };
  auto st = [&]() -> util::Status {
    if (auto s = readOne(&data.Personal); !s) return s;
    if (!dec.ExpectSP()) return util::Fail(dec.Err());
    if (auto s = readOne(&data.Other); !s) return s;
    if (!dec.ExpectSP()) return util::Fail(dec.Err());
    return readOne(&data.Shared);
  }();
  if (!st) return util::Fail(util::Error::Wrap(st.error(), "in namespace-response"));
  return data;
}

util::Partial<imap::NamespaceData> NamespaceCommand::Wait(const util::Ctx& ctx) {
  auto st = awaitOutcome(ctx);
  return {data_, st ? util::Error() : st.error()};
}

std::shared_ptr<NamespaceCommand> Client::Namespace() {
  auto cmd = std::make_shared<NamespaceCommand>();
  beginCommand("NAMESPACE", cmd).end();
  return cmd;
}

util::Status Client::handleNamespace(uint32_t) {
  auto data = readNamespaceResponse(*dec_);
  if (!data) return util::Fail(data.error());
  // With no NAMESPACE command pending, the parsed data is dropped.
  if (auto cmd = findPendingCmdByType<NamespaceCommand>()) cmd->data_ = std::move(*data);
  return {};
}

}  // namespace imapclient
