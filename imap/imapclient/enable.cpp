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
  cmd->asked_ = caps;
  auto enc = beginCommand("ENABLE", cmd);
  for (const auto& c : caps) enc.Enc().SP().Atom(c);
  enc.end();
  return cmd;
}

// Only what the pending ENABLE asked for is turned on: a server that
// announces more (or an ENABLED nobody asked for) must not switch the
// client to, say, sending UTF-8 names.
util::Status Client::handleEnabled(uint32_t) {
  auto caps = readCapabilities();
  if (!caps) return util::Fail(caps.error());
  auto cmd = findPendingCmdByType<EnableCommand>();
  imap::CapSet taken;
  for (const auto& c : *caps) {
    if (cmd && std::find(cmd->asked_.begin(), cmd->asked_.end(), c) != cmd->asked_.end()) {
      taken.Add(c);
    } else {
      constexpr std::string_view kIgnored = "imapclient: ignoring ENABLED for a capability not asked for";
      warnings_.Note(util::Level::Warn, kIgnored).Str("capability", c).Msg(kIgnored);
    }
  }
  {
    std::lock_guard lock(mutex_);
    for (const auto& c : taken) enabled_.Add(c);
  }
  if (cmd) {
    for (const auto& c : taken) cmd->data_.Caps.Add(c);
  }
  return {};
}

}  // namespace imapclient
