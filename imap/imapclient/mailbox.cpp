#include "imap/imapclient/mailbox.h"

namespace imapclient {

void writeCreateArgs(imapwire::Encoder& enc, std::string_view mailbox,
                     const std::optional<imap::CreateOptions>& options) {
  enc.SP().Mailbox(mailbox);
  if (options && !options->SpecialUse.empty()) {
    const auto& attrs = options->SpecialUse;
    enc.SP().Special('(').Atom("USE").SP();
    enc.List(attrs.size(), [&](size_t i) { enc.MailboxAttr(attrs[i]); });
    enc.Special(')');
  }
}

}  // namespace imapclient
