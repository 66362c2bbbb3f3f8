#include "imap/imapclient/store.h"

#include "imap/imapclient/setcmd.h"
#include "internal/util/panic.h"

namespace imapclient {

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
  if (options && options->UnchangedSince != 0) {
    enc.Special('(').Atom("UNCHANGEDSINCE").SP().ModSeq(options->UnchangedSince).Special(')').SP();
  }
  if (flags.Op == imap::StoreFlagsOp::Add) enc.Special('+');
  if (flags.Op == imap::StoreFlagsOp::Del) enc.Special('-');
  enc.Atom("FLAGS");
  if (flags.Silent) enc.Atom(".SILENT");
  enc.SP();
  writeFlagList(enc, flags.Flags);
}

util::Result<imap::NumSet> readRespCodeModified(imapwire::Decoder& dec, imapwire::NumKind kind) {
  imap::NumSet set;
  if (!dec.ExpectNumSet(kind, &set)) return util::Fail(dec.Err());
  return set;
}

}  // namespace imapclient
