/*
 * Sends CREATE, DELETE, RENAME, SUBSCRIBE and UNSUBSCRIBE. Each opens a command with beginCommand,
 * writes its mailbox arguments through the encoder's mailbox writer, which handles INBOX and the
 * name's encoding, ends it, and returns the Command to the caller.
 */
#include "imap/imapclient/mailbox.h"

namespace imapclient {

void writeCreateArgs(imapwire::Encoder& enc, std::string_view mailbox,
                     const std::optional<imap::CreateOptions>& options) {
  enc.SP().Mailbox(mailbox);
  // An empty SpecialUse list writes nothing, so options without attributes send a plain CREATE.
  if (options && !options->SpecialUse.empty()) {
    const auto& attrs = options->SpecialUse;
    enc.SP().Special('(').Atom("USE").SP();
    enc.List(attrs.size(), [&](size_t i) { enc.MailboxAttr(attrs[i]); });
    enc.Special(')');
  }
}

namespace {

// Shared by the commands whose only argument is one mailbox name.
std::shared_ptr<Command> MailboxCommand(Client& c, std::string_view name, std::string_view mailbox) {
  auto cmd = std::make_shared<Command>();
  auto enc = c.beginCommand(name, cmd);
  enc.Enc().SP().Mailbox(mailbox);
  enc.end();
  return cmd;
}

}  // namespace

std::shared_ptr<Command> Client::Create(const std::string& mailbox, const std::optional<imap::CreateOptions>& options) {
  auto cmd = std::make_shared<Command>();
  auto enc = beginCommand("CREATE", cmd);
  writeCreateArgs(enc.Enc(), mailbox, options);
  enc.end();
  return cmd;
}

std::shared_ptr<Command> Client::Delete(const std::string& mailbox) { return MailboxCommand(*this, "DELETE", mailbox); }

std::shared_ptr<Command> Client::Rename(const std::string& mailbox, const std::string& new_name,
                                        const std::optional<imap::RenameOptions>&) {
  auto cmd = std::make_shared<Command>();
  auto enc = beginCommand("RENAME", cmd);
  // The current name comes first, then the new one, both through the same mailbox writer.
  enc.Enc().SP().Mailbox(mailbox).SP().Mailbox(new_name);
  enc.end();
  return cmd;
}

std::shared_ptr<Command> Client::Subscribe(const std::string& mailbox) {
  return MailboxCommand(*this, "SUBSCRIBE", mailbox);
}

std::shared_ptr<Command> Client::Unsubscribe(const std::string& mailbox) {
  return MailboxCommand(*this, "UNSUBSCRIBE", mailbox);
}

}  // namespace imapclient
