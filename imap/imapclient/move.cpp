#include "imap/imapclient/move.h"

#include "imap/imapclient/setcmd.h"

namespace imapclient {

namespace {

util::Error Copied(const util::Error& err) {
  return err.WithDetail(std::make_shared<MoveCopiedError>());
}

}  // namespace

void MoveCommand::onCode(Client&, const ResponseCodeData& d) {
  data_.UIDValidity = d.Copy.UIDValidity;
  data_.SourceUIDs = imap::NumSet(d.Copy.SourceUIDs);
  data_.DestUIDs = imap::NumSet(d.Copy.DestUIDs);
}

util::Partial<MoveData> MoveCommand::Wait(const util::Ctx& ctx) {
  if (auto st = awaitOutcome(ctx); !st) return {MoveData{}, st.error()};
  if (stopped_) {
    return {data_, Copied(util::Error::Wrap(
                       stopped_, "imapclient: messages copied, but the originals were left in place"))};
  }
  // Both later steps are awaited (and their streams drained) before either
  // outcome is reported.
  util::Status stored, expunged;
  if (store_) stored = store_->Close(ctx);
  if (expunge_) expunged = expunge_->Close(ctx);
  // Only what is known is said: a step that was sent but not answered may
  // have run, and a caller that undid the move on "not flagged" would
  // delete the only copies left.
  if (!stored) {
    const char* what = stored.error().Has(util::Tag::OutcomeUnknown)
                           ? "imapclient: messages copied; whether the originals were flagged \\Deleted and "
                             "expunged is unknown"
                           : "imapclient: messages copied, but the originals were not flagged \\Deleted";
    return {data_, Copied(util::Error::Wrap(stored.error(), what))};
  }
  if (!expunged) {
    const char* what = expunged.error().Has(util::Tag::OutcomeUnknown)
                           ? "imapclient: messages copied and the originals flagged \\Deleted; whether they were "
                             "expunged is unknown"
                           : "imapclient: messages copied and the originals flagged \\Deleted, but not expunged";
    return {data_, Copied(util::Error::Wrap(expunged.error(), what))};
  }
  if (notExpunged_) return {data_, Copied(notExpunged_)};
  return {data_, util::Error()};
}

std::shared_ptr<MoveCommand> Client::Move(const util::Ctx& ctx, const imap::NumSet& num_set,
                                          const std::string& mailbox) {
  auto move_name = uidCommandName(num_set, "MOVE");
  auto cmd = std::make_shared<MoveCommand>();
  auto caps = Caps(ctx);
  if (caps && caps->Has("MOVE")) {
    auto enc = beginCommand(move_name, cmd);
    writeSetAndMailbox(enc.Enc(), num_set, mailbox);
    enc.end();
    return cmd;
  }

  // The COPY is written under the MOVE command, whose data its COPYUID
  // fills. Nothing more is sent unless it succeeds: a failed copy (a
  // missing destination, a full quota) must leave the originals alone.
  {
    auto enc = beginCommand(uidCommandName(num_set, "COPY"), cmd);
    writeSetAndMailbox(enc.Enc(), num_set, mailbox);
    enc.end();
  }
  if (auto copied = cmd->awaitOutcome(ctx); !copied) {
    // A failed copy is reported by Wait; one given up before its reply may
    // still succeed, and nothing that removes the originals may follow.
    cmd->stopped_ = copied.error();
    return cmd;
  }

  // The originals are exactly the UIDs the server reports as copied; a
  // set holding "*" could name messages that arrived after the copy.
  std::optional<imap::UIDSet> moved;
  if (cmd->data_.SourceUIDs) {
    moved = *cmd->data_.SourceUIDs->AsUIDSet();
  } else if (auto* uids = num_set.AsUIDSet(); uids && !uids->Dynamic()) {
    moved = *uids;
  }
  imap::NumSet target = moved ? imap::NumSet(*moved) : num_set;
  cmd->store_ = Store(target, imap::StoreFlags{imap::StoreFlagsOp::Add, true, {std::string(imap::FlagDeleted)}});
  caps = Caps(ctx);
  if (!caps || !caps->Has("UIDPLUS")) {
    cmd->notExpunged_ = util::Error(
        "imapclient: messages copied and the originals flagged \\Deleted, but not expunged: the server lacks UIDPLUS");
  } else if (!moved) {
    cmd->notExpunged_ = util::Error(
        "imapclient: messages copied and the originals flagged \\Deleted, but not expunged: the copied UIDs are "
        "unknown");
  } else {
    cmd->expunge_ = UIDExpunge(*moved);
  }
  return cmd;
}

}  // namespace imapclient
