/*
 * Parses COPYUID response-code data and sends COPY or UID COPY. CopyCommand accepts only a tagged
 * COPYUID code, keeps its data while the command runs, and hands it back with the outcome from
 * Wait.
 */
#include "imap/imapclient/copy.h"

#include "imap/imapclient/setcmd.h"

namespace imapclient {

util::Status readRespCodeCopyUID(imapwire::Decoder& dec, imap::CopyData* out) {
  // Parsing into a local and assigning only after every check passes leaves *out untouched on any
  // failure.
  imap::CopyData data;
  if (!dec.ExpectNumber(&data.UIDValidity) || !dec.ExpectSP() || !dec.ExpectUIDSet(&data.SourceUIDs) ||
      !dec.ExpectSP() || !dec.ExpectUIDSet(&data.DestUIDs)) {
    return util::Fail(dec.Err());
  }
  if (data.SourceUIDs.Dynamic() || data.DestUIDs.Dynamic()) {
    return util::Failf("imapclient: server returned dynamic number set in COPYUID response");
  }
  *out = std::move(data);
  return {};
}

util::Partial<imap::CopyData> CopyCommand::Wait(const util::Ctx& ctx) {
  auto st = awaitOutcome(ctx);
  // The COPYUID data is returned even when the command failed.
  return {data_, st ? util::Error() : st.error()};
}

std::shared_ptr<CopyCommand> Client::Copy(const imap::NumSet& num_set, const std::string& mailbox) {
  auto name = uidCommandName(num_set, "COPY");
  auto cmd = std::make_shared<CopyCommand>();
  auto enc = beginCommand(name, cmd);
  writeSetAndMailbox(enc.Enc(), num_set, mailbox);
  enc.end();
  return cmd;
}

}  // namespace imapclient
