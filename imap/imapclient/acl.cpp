/*
 * Reads MYRIGHTS and GETACL responses into data records and builds the MYRIGHTS, GETACL and SETACL
 * command lines. Each Client method creates a command object, registers it through beginCommand,
 * writes the arguments and ends the line. The matching handle method later decodes the untagged
 * response from dec_ and stores it in the first pending command of that type. Wait then returns
 * that data together with the command's outcome.
 */
#include "imap/imapclient/extensions.h"

namespace imapclient {

util::Result<MyRightsData> readMyRights(imapwire::Decoder& dec) {
  MyRightsData data;
  std::string rights;
  // The mailbox, one blank and the rights string must come in that order; any failure reports the
  // decoder's error, wrapped with the response's name.
  if (!dec.ExpectMailbox(&data.Mailbox) || !dec.ExpectSP() || !dec.ExpectAString(&rights)) {
    return util::Fail(util::Error::Wrap(dec.Err(), "in myrights-response"));
  }
  data.Rights = imap::RightSet(rights);
  return data;
}

util::Result<GetACLData> readGetACL(imapwire::Decoder& dec) {
  GetACLData data;
  auto fail = [&] { return util::Fail(util::Error::Wrap(dec.Err(), "in getacl-response")); };
  if (!dec.ExpectMailbox(&data.Mailbox)) return fail();
  // Each further blank starts another identifier and rights pair, and the loop stops when no blank
  // follows. A response naming only a mailbox yields an empty map, and a repeated identifier keeps
  // the last rights given.
  while (dec.SP()) {
    std::string id, rights;
    if (!dec.ExpectAString(&id) || !dec.ExpectSP() || !dec.ExpectAString(&rights)) return fail();
    data.Rights[id] = imap::RightSet(rights);
  }
  return data;
}

util::Partial<MyRightsData> MyRightsCommand::Wait(const util::Ctx& ctx) {
  auto st = awaitOutcome(ctx);
  // The data is returned even when the command failed, alongside its error; success gives an empty
  // Error.
  return {data_, st ? util::Error() : st.error()};
}

util::Partial<GetACLData> GetACLCommand::Wait(const util::Ctx& ctx) {
  auto st = awaitOutcome(ctx);
  return {data_, st ? util::Error() : st.error()};
}

std::shared_ptr<MyRightsCommand> Client::MyRights(const std::string& mailbox) {
  auto cmd = std::make_shared<MyRightsCommand>();
  auto enc = beginCommand("MYRIGHTS", cmd);
  enc.Enc().SP().Mailbox(mailbox);
  enc.end();
  return cmd;
}

std::shared_ptr<GetACLCommand> Client::GetACL(const std::string& mailbox) {
  auto cmd = std::make_shared<GetACLCommand>();
  auto enc = beginCommand("GETACL", cmd);
  enc.Enc().SP().Mailbox(mailbox);
  enc.end();
  return cmd;
}

std::shared_ptr<SetACLCommand> Client::SetACL(const std::string& mailbox, const imap::RightsIdentifier& identifier,
                                              imap::RightModification modification, const imap::RightSet& rights) {
  std::string arg;
  // A nonzero modification is written as its own character ahead of the rights; zero writes the
  // rights alone.
  if (modification != 0) arg += char(modification);
  arg += rights.String();
  auto cmd = std::make_shared<SetACLCommand>();
  auto enc = beginCommand("SETACL", cmd);
  enc.Enc().SP().Mailbox(mailbox).SP().String(identifier).SP().String(arg);
  enc.end();
  return cmd;
}

util::Status Client::handleMyRights(uint32_t) {
  auto data = readMyRights(*dec_);
  if (!data) return util::Fail(data.error());
  // A response with no pending command of that type is parsed and then dropped. Only a parse error
  // fails the handler.
  if (auto cmd = findPendingCmdByType<MyRightsCommand>()) cmd->data_ = std::move(*data);
  return {};
}

util::Status Client::handleGetACL(uint32_t) {
  auto data = readGetACL(*dec_);
  if (!data) return util::Fail(data.error());
  if (auto cmd = findPendingCmdByType<GetACLCommand>()) cmd->data_ = std::move(*data);
  return {};
}

}  // namespace imapclient
