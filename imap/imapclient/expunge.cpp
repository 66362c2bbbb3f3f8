#include "imap/imapclient/expunge.h"

namespace imapclient {

uint32_t ExpungeCommand::Next() { return seqNums_.Recv().value_or(0); }

util::Status ExpungeCommand::Close() {
  while (seqNums_.Recv()) {
  }
  return wait();
}

util::Partial<std::vector<uint32_t>> ExpungeCommand::Collect() {
  std::vector<uint32_t> out;
  while (auto n = seqNums_.Recv()) out.push_back(*n);
  auto st = wait();
  return {std::move(out), st ? util::Error() : st.error()};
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
