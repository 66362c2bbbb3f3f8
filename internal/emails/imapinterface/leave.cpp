#include "internal/emails/imapinterface/imapinterface.h"

namespace imapinterface {

const std::string_view kNoSuchMailbox = "Morvane-no-such-folder-6b1f0c93e2d4";

util::Status LeaveMailbox(const util::Ctx& ctx, IMAPClient& client) {
  if (client.Caps(ctx).Has("UNSELECT")) return client.Unselect(ctx)->Wait();
  // Without the extension UNSELECT draws a BAD and the connection stays
  // selected. Should the name exist after all, it is only examined:
  // nothing is expunged, and the pool dials again for a client left selected.
  auto r = client.Select(ctx, std::string(kNoSuchMailbox), imap::SelectOptions{.ReadOnly = true})->Wait();
  if (client.State() != imap::ConnState::Selected) return {};
  if (!r) return util::Fail(r.error());
  return util::Fail(util::Error("a mailbox is still selected after leaving it"));
}

}  // namespace imapinterface
