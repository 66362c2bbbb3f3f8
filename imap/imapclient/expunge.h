// EXPUNGE and UID EXPUNGE (RFC 4315): the expunged sequence numbers stream
// back while the command is pending.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "imap/imap.h"
#include "imap/imapclient/client.h"
#include "core/chan.h"

namespace imapclient {

// The numbers are sequence numbers as the server reports them, each
// relative to the mailbox after the previous expunge (so 3, 3, 5 is three
// messages). The caller must drain them: while the queue of 128 is full
// the connection's reader waits.
class ExpungeCommand : public CommandBase {
 public:
  // The next number; 0 once the command has completed and every number was
  // taken, or once a ctx was done (Close and Collect then say so).
  uint32_t Next(const util::Ctx& ctx);
  // Drops the remaining numbers and returns the outcome.
  util::Status Close(const util::Ctx& ctx);
  // The remaining numbers in arrival order, and the outcome.
  util::Partial<std::vector<uint32_t>> Collect(const util::Ctx& ctx);

 private:
  friend class Client;
  bool takesCode(const std::string& code, bool tagged) const override { return !tagged && code == "EXPUNGE"; }
  void onCode(Client&, const ResponseCodeData& d) override { seqNums_.Send(d.Number); }
  void onCompleted(Client&, const util::Error&) override { seqNums_.Close(); }
  void cancelStreams() override { seqNums_.CloseAndDiscard(); }

  resultQueue<uint32_t> seqNums_{128};
};

}  // namespace imapclient
