/*
 * ExpungeCommand hands out the sequence numbers that arrive for a pending EXPUNGE or UID EXPUNGE
 * through a bounded queue. Next, Close and Collect drain that queue before returning the tagged
 * outcome; the Client methods only encode and send the command.
 */
#include "imap/imapclient/expunge.h"

namespace imapclient {

// An empty optional maps to 0. IMAP sequence numbers start at 1, so 0 cannot be mistaken for a
// real number.
uint32_t ExpungeCommand::Next(const util::Ctx& ctx) { return seqNums_.Next(ctx).value_or(0); }

util::Status ExpungeCommand::Close(const util::Ctx& ctx) {
  while (seqNums_.Next(ctx)) {
  }
  return awaitOutcome(ctx);
}

util::Partial<std::vector<uint32_t>> ExpungeCommand::Collect(const util::Ctx& ctx) {
  std::vector<uint32_t> out;
  while (auto n = seqNums_.Next(ctx)) out.push_back(*n);
  auto st = awaitOutcome(ctx);
  if (!st) return {std::move(out), st.error()};
  // Complete, but some numbers were dropped.
  return {std::move(out), seqNums_.stopped()};
}

std::shared_ptr<ExpungeCommand> Client::Expunge() {
  auto cmd = std::make_shared<ExpungeCommand>();
  beginCommand("EXPUNGE", cmd).end();
  return cmd;
}

std::shared_ptr<ExpungeCommand> Client::UIDExpunge(const imap::UIDSet& uids) {
  auto cmd = std::make_shared<ExpungeCommand>();
  auto enc = beginCommand("UID EXPUNGE", cmd);
  enc.Enc().SP().NumSet(uids);
  enc.end();
  return cmd;
}

}  // namespace imapclient
