/*
 * Builds SELECT/EXAMINE, UNSELECT and CLOSE commands and tracks how they change the client's
 * connection state and mailbox snapshot. Client::Select creates a SelectCommand, starts the
 * command line, writes the arguments and ends it. While the command is pending, untagged response
 * codes arrive through takesCode/onCode and FLAGS arrive through handleFlags, all stored in data_.
 * On success onCompleted installs a new SelectedMailbox and sets the state to Selected; on a NO
 * from Selected it drops to Authenticated.
 */
#include "imap/imapclient/select.h"

#include "imap/imapclient/mailbox_name.h"
#include "imap/internal/readers.h"

namespace imapclient {

namespace {

// UNSELECT and CLOSE: back to authenticated, which drops the snapshot.
class unselectCommand : public Command {
  // A falsy outcome means success; only then does the state return to Authenticated.
  void onCompleted(Client& c, const util::Error& outcome) override {
    if (!outcome) c.setState(imap::ConnState::Authenticated);
  }
};

}  // namespace

std::string_view selectCommandName(const std::optional<imap::SelectOptions>& options) {
  // With no options, or with ReadOnly false, the name is SELECT.
  return options && options->ReadOnly ? "EXAMINE" : "SELECT";
}

void writeSelectArgs(imapwire::Encoder& enc, std::string_view mailbox,
                     const std::optional<imap::SelectOptions>& options) {
  enc.SP().Mailbox(mailbox);
  // CONDSTORE is written as a parenthesised atom after the mailbox.
  if (options && options->CondStore) enc.SP().Special('(').Atom("CONDSTORE").Special(')');
}

util::Partial<imap::SelectData> SelectCommand::Wait(const util::Ctx& ctx) {
  // data_ is returned even on failure, holding whatever arrived before the tagged reply.
  auto st = awaitOutcome(ctx);
  return {data_, st ? util::Error() : st.error()};
}

bool SelectCommand::takesCode(const std::string& code, bool tagged) const {
  // Only untagged codes are taken. A code carried on the tagged completion line is left for other
  // handling.
  return !tagged && (code == "EXISTS" || code == "PERMANENTFLAGS" || code == "UIDNEXT" || code == "UIDVALIDITY" ||
                     code == "HIGHESTMODSEQ");
}

void SelectCommand::onCode(Client&, const ResponseCodeData& d) {
  if (d.Code == "EXISTS") {
    // EXISTS comes as a plain number, while HIGHESTMODSEQ uses the ModSeq field.
    data_.NumMessages = d.Number;
  } else if (d.Code == "PERMANENTFLAGS") {
    data_.PermanentFlags = d.Flags;
  } else if (d.Code == "UIDNEXT") {
    data_.UIDNext = d.Number;
  } else if (d.Code == "UIDVALIDITY") {
    data_.UIDValidity = d.Number;
  } else if (d.Code == "HIGHESTMODSEQ") {
    data_.HighestModSeq = d.ModSeq;
  }
}

void SelectCommand::onCompleted(Client& c, const util::Error& outcome) {
  if (outcome) {
    // A refused SELECT or EXAMINE leaves no mailbox selected (RFC 3501
    // 6.3.1); a BAD may not have been taken as a selection at all.
    const auto* e = outcome.As<imap::Error>();
    // The state drops only on a NO while Selected. BAD, other errors, or a failure from any other
    // state leave the state as it is.
    if (e && e->Type == "NO" && c.State() == imap::ConnState::Selected) c.setState(imap::ConnState::Authenticated);
    return;
  }
  // The snapshot records the name exactly as passed to Select, not as the server spelled it.
  c.setMailbox(SelectedMailbox{mailbox_, data_.NumMessages, data_.Flags, data_.PermanentFlags});
  c.setState(imap::ConnState::Selected);
}

bool SelectCommand::wantsList(const std::string& name) const {
  // Servers answer for INBOX whatever case it was selected in.
  return !data_.List && sameMailbox(mailbox_, name);
}

std::shared_ptr<SelectCommand> Client::Select(const std::string& mailbox,
                                              const std::optional<imap::SelectOptions>& options) {
  auto cmd = std::make_shared<SelectCommand>(mailbox);
  // The command name is written first, then the arguments, then end() completes the line.
  auto enc = beginCommand(selectCommandName(options), cmd);
  writeSelectArgs(enc.Enc(), mailbox, options);
  enc.end();
  return cmd;
}

std::shared_ptr<Command> Client::Unselect() {
  auto cmd = std::make_shared<unselectCommand>();
  beginCommand("UNSELECT", cmd).end();
  return cmd;
}

std::shared_ptr<Command> Client::UnselectAndExpunge() {
  auto cmd = std::make_shared<unselectCommand>();
  // CLOSE uses the same command type as UNSELECT, so its state change on success is identical.
  beginCommand("CLOSE", cmd).end();
  return cmd;
}

// FLAGS: the flags defined in the mailbox. Unlike EXISTS, they update the
// snapshot even while a selection is pending.
util::Status Client::handleFlags(uint32_t) {
  // The flag list is parsed before the lock is taken, so a parse error returns without touching
  // any state.
  auto flags = imap::internal::ExpectFlagList(*dec_);
  if (!flags) return util::Fail(flags.error());
  {
    std::lock_guard lock(mutex_);
    // Only a current selection's snapshot is updated; without one, nothing is changed here.
    if (state_ == imap::ConnState::Selected && mailbox_) mailbox_->Flags = *flags;
  }
  // A pending SELECT takes the flags for its own data. If no SELECT is pending, they go to the
  // mailbox handler when one is set, and are otherwise dropped.
  if (auto cmd = findPendingCmdByType<SelectCommand>()) {
    cmd->data_.Flags = std::move(*flags);
  } else if (options_.UnilateralDataHandler.Mailbox) {
    UnilateralDataMailbox m;
    m.Flags = std::move(*flags);
    options_.UnilateralDataHandler.Mailbox(m);
  }
  return {};
}

}  // namespace imapclient
