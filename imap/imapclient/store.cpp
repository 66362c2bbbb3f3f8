/*
 * Writes STORE command lines and turns the CONDSTORE MODIFIED code into an error. Client::Store
 * checks the op, picks STORE or UID STORE from the kind of the set, and builds a StoreCommand.
 * That command accepts MODIFIED only when a nonzero UNCHANGEDSINCE was sent. The reader hands a
 * tagged MODIFIED code to onCode, which keeps the set. Close and Collect first finish the
 * inherited FETCH handling, then turn a kept set into a StoreModifiedError.
 */
#include "imap/imapclient/store.h"

#include "imap/imapclient/budget.h"
#include "imap/imapclient/setcmd.h"
#include "core/panic.h"

namespace imapclient {

// The switch returns for the three known ops and any other value reaches the panic. For example,
// StoreFlagsOp(3) panics with "...: 3".
void checkStoreFlagsOp(const imap::StoreFlags& flags) {
  switch (flags.Op) {
    case imap::StoreFlagsOp::Set:
    case imap::StoreFlagsOp::Add:
    case imap::StoreFlagsOp::Del:
      return;
  }
  util::Panicf("imapclient: unknown store flags op: {}", int(flags.Op));
}

void writeStoreArgs(imapwire::Encoder& enc, const imap::NumSet& set, const imap::StoreFlags& flags,
                    const std::optional<imap::StoreOptions>& options) {
  checkStoreFlagsOp(flags);
  enc.SP().NumSet(set).SP();
  // An UnchangedSince of 0 writes no modifier, the same as passing no options at all.
  if (options && options->UnchangedSince != 0) {
    enc.Special('(').Atom("UNCHANGEDSINCE").SP().ModSeq(options->UnchangedSince).Special(')').SP();
  }
  // Set writes a plain FLAGS, while Add and Del add a + or - prefix. For example, Add with Silent
  // gives "+FLAGS.SILENT".
  if (flags.Op == imap::StoreFlagsOp::Add) enc.Special('+');
  if (flags.Op == imap::StoreFlagsOp::Del) enc.Special('-');
  enc.Atom("FLAGS");
  if (flags.Silent) enc.Atom(".SILENT");
  enc.SP();
  writeFlagList(enc, flags.Flags);
}

// Fails with the decoder's error when no set of the given kind follows, for example when "]" comes
// straight away.
util::Result<imap::NumSet> readRespCodeModified(imapwire::Decoder& dec, imapwire::NumKind kind) {
  imap::NumSet set;
  if (!dec.ExpectNumSet(kind, &set)) return util::Fail(dec.Err());
  return set;
}

void StoreCommand::onCode(Client&, const ResponseCodeData& d) {
  // The code is read as sequence numbers; a UID STORE's are UIDs.
  if (uid_) {
    // For a UID STORE, the numbers are relabelled as a UIDSet so that StoreModifiedError reports
    // UIDs. A reply of "9,12" thus yields a UIDSet holding 9 and 12.
    modified_ = imap::NumSet(imap::UIDSet(d.Set.numSet()));
  } else {
    modified_ = d.Set;
  }
}

util::Error StoreCommand::modifiedError() const {
  // An empty Error means no MODIFIED code arrived, and callers test it as a boolean.
  if (!modified_) return util::Error();
  auto detail = std::make_shared<StoreModifiedError>();
  detail->Modified = *modified_;
  return util::Error::Format("imapclient: STORE UNCHANGEDSINCE: not stored, modified since: {}", modified_->String())
      .WithDetail(std::move(detail));
}

util::Status StoreCommand::Close(const util::Ctx& ctx) {
  // The inherited result comes first, so a NO or a transport error is returned without looking at
  // MODIFIED.
  if (auto st = FetchCommand::Close(ctx); !st) return st;
  if (auto err = modifiedError()) return util::Fail(err);
  return {};
}

util::Partial<std::vector<FetchMessageBuffer>> StoreCommand::Collect(const util::Ctx& ctx) {
  auto [msgs, err] = FetchCommand::Collect(ctx);
  // Messages streamed before completion are returned even when MODIFIED turns the outcome into an
  // error.
  if (!err) err = modifiedError();
  return {std::move(msgs), err};
}

std::shared_ptr<StoreCommand> Client::Store(const imap::NumSet& num_set, const imap::StoreFlags& flags,
                                            const std::optional<imap::StoreOptions>& options) {
  // The op is checked before beginCommand, so a bad op panics with nothing written.
  checkStoreFlagsOp(flags);
  auto name = uidCommandName(num_set, "STORE");
  // The command takes MODIFIED only in the same case where writeStoreArgs writes the modifier:
  // options given with a nonzero UnchangedSince.
  auto cmd = std::make_shared<StoreCommand>(num_set, options && options->UnchangedSince != 0, options_.MaxResponseSize);
  auto enc = beginCommand(name, cmd);
  writeStoreArgs(enc.Enc(), num_set, flags, options);
  enc.end();
  return cmd;
}

}  // namespace imapclient
