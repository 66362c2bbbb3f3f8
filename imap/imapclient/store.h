// STORE: the command line with the CONDSTORE UNCHANGEDSINCE modifier
// (RFC 7162), and the MODIFIED response code.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "imap/imap.h"
#include "imap/imapclient/fetch.h"
#include "imap/internal/imapwire/decoder.h"
#include "imap/internal/imapwire/encoder.h"
#include "core/error.h"

namespace imapclient {

// Panics "imapclient: unknown store flags op: N" for an Op outside 0..2.
void checkStoreFlagsOp(const imap::StoreFlags& flags);
// The arguments after "STORE": a blank, the set, a blank, the modifier
// "(UNCHANGEDSINCE n) " when given, then [+|-]FLAGS[.SILENT] and the list.
void writeStoreArgs(imapwire::Encoder& enc, const imap::NumSet& set, const imap::StoreFlags& flags,
                    const std::optional<imap::StoreOptions>& options);
// The code's data after "MODIFIED" and a blank: the messages whose
// UNCHANGEDSINCE test failed, numbers of the kind of the command's set.
util::Result<imap::NumSet> readRespCodeModified(imapwire::Decoder& dec, imapwire::NumKind kind);

// The detail of the error a STORE with UNCHANGEDSINCE ends with when the
// server reported MODIFIED: those messages were changed since the given
// mod-sequence and were not stored; the others were.
struct StoreModifiedError : util::ErrorDetail {
  imap::NumSet Modified;  // of the kind of the command's set
};

// STORE: the FETCH data of the changed messages (none with .SILENT) streams
// through the FetchCommand. With UNCHANGEDSINCE, a MODIFIED code in the
// tagged OK makes Close and Collect fail with StoreModifiedError.
class StoreCommand : public FetchCommand {
 public:
  StoreCommand(imap::NumSet num_set, bool unchanged_since, int64_t max_response_size)
      : FetchCommand(num_set, max_response_size),
        uid_(num_set.AsUIDSet() != nullptr),
        unchangedSince_(unchanged_since) {}

  util::Status Close(const util::Ctx& ctx);
  util::Partial<std::vector<FetchMessageBuffer>> Collect(const util::Ctx& ctx);

 private:
  bool takesCode(const std::string& code, bool tagged) const override {
    return tagged && unchangedSince_ && code == "MODIFIED";
  }
  void onCode(Client&, const ResponseCodeData& d) override;
  util::Error modifiedError() const;

  const bool uid_;
  const bool unchangedSince_;
  std::optional<imap::NumSet> modified_;  // written by the reader before completion
};

}  // namespace imapclient
