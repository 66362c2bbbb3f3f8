// STATUS: the item list written for STATUS and for LIST's RETURN (STATUS ...)
// option, and the reader of the STATUS reply.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "imap/imap.h"
#include "imap/imapclient/client.h"
#include "imap/internal/imapwire/decoder.h"
#include "imap/internal/imapwire/encoder.h"
#include "core/error.h"

namespace imapclient {

// The parenthesised item list of the options (NumRecent is never written:
// IMAP4rev2 dropped RECENT). No item gives "()".
void writeStatusItems(imapwire::Encoder& enc, const imap::StatusOptions& options);
// The arguments after "STATUS": a blank, the mailbox, a blank, the items.
void writeStatusArgs(imapwire::Encoder& enc, std::string_view mailbox, const imap::StatusOptions& options);

// The reply after "STATUS" and a blank: the mailbox name (decoded) and the
// item-value list. Failures read "in status: ...".
util::Result<imap::StatusData> readStatus(imapwire::Decoder& dec);
// One item and its value into data; unknown items (RECENT among them) are
// skipped. Failures read "in status-att-val: ...".
util::Status readStatusAttVal(imapwire::Decoder& dec, imap::StatusData* data);

// STATUS: takes the STATUS data of its mailbox.
class StatusCommand : public CommandBase {
 public:
  explicit StatusCommand(std::string mailbox) : mailbox_(std::move(mailbox)) {}

  // The data, also on failure (then empty unless it had arrived), and the
  // outcome.
  util::Partial<imap::StatusData> Wait(const util::Ctx& ctx);

 private:
  friend class Client;
  std::string mailbox_;
  imap::StatusData data_;
};

}  // namespace imapclient
