// APPEND: the command line up to the message literal, the RFC 3501
// date-time form, and the APPENDUID response code (RFC 4315).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "imap/imap.h"
#include "imap/imapclient/client.h"
#include "imap/internal/imapwire/decoder.h"
#include "imap/internal/imapwire/encoder.h"
#include "core/error.h"

namespace imapclient {

// The arguments after "APPEND" that come before the literal: a blank, the
// mailbox, a blank, then the flag list and the date-time each followed by a
// blank when the options give them.
void writeAppendArgs(imapwire::Encoder& enc, std::string_view mailbox,
                     const std::optional<imap::AppendOptions>& options);
// " 7-Mar-2024 09:05:00 +0100": the date-time in its own zone.
std::string formatDateTime(const imap::DateTime& t);
// The code's data after "APPENDUID" and a blank: the UID validity and the
// UID. Errors are unwrapped; the caller wraps them in "in resp-code-apnd".
util::Status readRespCodeAppendUID(imapwire::Decoder& dec, imap::AppendData* out);

// APPEND: the message is written as one literal of the announced size
// while the command holds the connection's write lock; Close finishes it.
// Write and Close belong to the thread that called Client::Append (or are
// ordered after it).
class AppendCommand : public CommandBase {
 public:
  // Passes message bytes on; past the announced size it writes nothing and
  // fails with "wrote too many bytes in literal". After a refused
  // synchronising literal every write fails with the server's error.
  util::Status Write(std::string_view data);
  // Finishes the literal and the command line and releases the connection.
  // A literal that is not complete (fewer bytes than announced, or refused)
  // closes the connection with the error, which is returned: the server
  // would read whatever came next as message bytes. A second Close does
  // nothing.
  util::Status Close();
  // APPENDUID's data when the server sent it (also on failure), and the
  // outcome. Waiting for the reply comes after Close.
  util::Partial<imap::AppendData> Wait(const util::Ctx& ctx);

 private:
  friend class Client;
  bool takesCode(const std::string& code, bool tagged) const override { return tagged && code == "APPENDUID"; }
  void onCode(Client&, const ResponseCodeData& d) override;

  std::optional<commandEncoder> enc_;  // held open until Close
  std::optional<commandLiteral> wc_;
  imap::AppendData data_;
  util::Error notBegun_;  // set when Append sent nothing
};

}  // namespace imapclient
