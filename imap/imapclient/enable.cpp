#include <algorithm>

#include "imap/imapclient/extensions.h"

namespace imapclient {

util::Partial<EnableData> EnableCommand::Wait(const util::Ctx& ctx) {
  auto st = awaitOutcome(ctx);
  return {data_, st ? util::Error() : st.error()};
}

std::shared_ptr<EnableCommand> Client::Enable(const std::vector<imap::Cap>& caps) {
  // Only what the client itself knows how to speak once enabled.
  static constexpr std::string_view kSupported[] = {"IMAP4rev2", "UTF8=ACCEPT", "METADATA", "METADATA-SERVER"};
  auto cmd = std::make_shared<EnableCommand>();
  for (const auto& c : caps) {
    if (std::find(std::begin(kSupported), std::end(kSupported), c) == std::end(kSupported)) {
      completeCommand(cmd, util::Error::Format("imapclient: cannot enable {}: not supported", util::Quote(c)));
      return cmd;
    }
  }
  auto enc = beginCommand("ENABLE", cmd);
  for (const auto& c : caps) enc.Enc().SP().Atom(c);
  enc.end();
  return cmd;
}

util::Status Client::handleEnabled(uint32_t) {
  auto caps = readCapabilities();
  if (!caps) return util::Fail(caps.error());
  {
    std::lock_guard lock(mutex_);
    for (const auto& c : *caps) enabled_.Add(c);
  }
  if (auto cmd = findPendingCmdByType<EnableCommand>()) cmd->data_.Caps = std::move(*caps);
  return {};
}

}  // namespace imapclient
