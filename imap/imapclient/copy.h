// COPY and the COPYUID response code (RFC 4315), which MOVE shares.
#pragma once

#include <utility>

#include "imap/imap.h"
#include "imap/imapclient/client.h"
#include "imap/internal/imapwire/decoder.h"
#include "core/error.h"

namespace imapclient {

// The code's data after "COPYUID" and a blank: the destination's UID
// validity, the source UIDs and the destination UIDs. A set holding "*" is
// refused (it names no message). Errors are unwrapped; the caller wraps them
// in "in resp-code-copy: ...".
util::Status readRespCodeCopyUID(imapwire::Decoder& dec, imap::CopyData* out);

class CopyCommand : public CommandBase {
 public:
  // COPYUID's data when the server sent it (also on failure), and the
  // outcome.
  util::Partial<imap::CopyData> Wait(const util::Ctx& ctx);

 private:
  friend class Client;
  bool takesCode(const std::string& code, bool tagged) const override { return tagged && code == "COPYUID"; }
  void onCode(Client&, const ResponseCodeData& d) override { data_ = d.Copy; }

  imap::CopyData data_;
};

}  // namespace imapclient
