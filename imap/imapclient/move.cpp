#include "imap/imapclient/move.h"

#include <fmt/format.h>

#include "imap/imapclient/setcmd.h"

namespace imapclient {

namespace {

util::Error Copied(const util::Error& err, std::optional<imap::UIDSet> originals) {
  auto detail = std::make_shared<MoveCopiedError>();
  detail->Originals = std::move(originals);
  return err.WithDetail(std::move(detail));
}

}  // namespace

void MoveCommand::onCode(Client&, const ResponseCodeData& d) {
  data_.UIDValidity = d.Copy.UIDValidity;
  data_.SourceUIDs = imap::NumSet(d.Copy.SourceUIDs);
  data_.DestUIDs = imap::NumSet(d.Copy.DestUIDs);
}

util::Result<std::optional<imap::UIDSet>> MoveCommand::copiedOriginals() const {
  const imap::UIDSet* asked = asked_ ? asked_->AsUIDSet() : nullptr;
  // UIDs the request names by itself: not "$", whose UIDs only the server knows.
  const bool byUID = asked && !asked->IsSearchRes();
  if (!data_.SourceUIDs) {
    // The COPY's OK covers the whole set asked for.
    if (byUID && !asked->Dynamic()) return std::optional<imap::UIDSet>(*asked);
    return std::optional<imap::UIDSet>();
  }
  // COPYUID pairs source and destination UIDs one to one, and a server
  // copies only what it was asked for: a reply that does neither (a copy
  // of 101 reported as 101:105) says nothing reliable of what was copied,
  // and acting on it would remove messages the user never touched.
  const imapnum::Set& src = data_.SourceUIDs->numSet();
  const imapnum::Set dst = data_.DestUIDs ? data_.DestUIDs->numSet() : imapnum::Set();
  uint64_t nsrc = 0, ndst = 0;
  std::string why;
  if (!src.Count(&nsrc) || !dst.Count(&ndst) || nsrc == 0 || nsrc != ndst) {
    why = fmt::format("its source and destination sets hold {} and {} UIDs", nsrc, ndst);
  } else if (byUID) {
    imapnum::Set want;
    want.AddSet(asked->numSet());
    imapnum::Set both = want;
    both.AddSet(src);
    if (!(both == want)) why = fmt::format("it names UIDs that were not asked for ({})", asked->String());
  } else if (uint64_t nasked = 0; asked_ && asked_->numSet().Count(&nasked) && nsrc > nasked) {
    why = fmt::format("it names {} messages for the {} asked for", nsrc, nasked);
  }
  if (!why.empty()) {
    return util::Fail(
        util::Error(fmt::format("imapclient: the server's COPYUID (source {}, destination {}) does not match the "
                                "copy asked for: {}; it confirms no copy, and the originals were left in place",
                                src.String(), dst.String(), why))
            .WithDetail(std::make_shared<MoveUnconfirmedError>()));
  }
  if (byUID) return std::optional<imap::UIDSet>(*data_.SourceUIDs->AsUIDSet());
  // Reported UIDs cannot be matched with sequence numbers.
  return std::optional<imap::UIDSet>();
}

util::Partial<MoveData> MoveCommand::Wait(const util::Ctx& ctx) {
  if (auto st = awaitOutcome(ctx); !st) return {MoveData{}, st.error()};
  // With MOVE the server removes the originals itself.
  util::Result<std::optional<imap::UIDSet>> originals = std::nullopt;
  if (asked_) originals = copiedOriginals();
  if (!originals) return {MoveData{}, originals.error()};
  if (stopped_) {
    return {data_, Copied(util::Error::Wrap(stopped_, "imapclient: messages copied, but the originals were left in place"),
                          *originals)};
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
    return {data_, Copied(util::Error::Wrap(stored.error(), what), *originals)};
  }
  if (!expunged) {
    const char* what = expunged.error().Has(util::Tag::OutcomeUnknown)
                           ? "imapclient: messages copied and the originals flagged \\Deleted; whether they were "
                             "expunged is unknown"
                           : "imapclient: messages copied and the originals flagged \\Deleted, but not expunged";
    return {data_, Copied(util::Error::Wrap(expunged.error(), what), *originals)};
  }
  if (notExpunged_) return {data_, Copied(notExpunged_, *originals)};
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
  cmd->asked_ = num_set;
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

  // Only originals both asked for and reported copied are removed; a set
  // with "*" could take in messages that arrived after the copy. A reply
  // that proves no copy sends nothing more, and Wait says so.
  auto moved = cmd->copiedOriginals();
  if (!moved) return cmd;
  imap::NumSet target = *moved ? imap::NumSet(**moved) : num_set;
  cmd->store_ = Store(target, imap::StoreFlags{imap::StoreFlagsOp::Add, true, {std::string(imap::FlagDeleted)}});
  caps = Caps(ctx);
  if (!caps || !caps->Has("UIDPLUS")) {
    cmd->notExpunged_ = util::Error(
        "imapclient: messages copied and the originals flagged \\Deleted, but not expunged: the server lacks UIDPLUS");
  } else if (!*moved) {
    cmd->notExpunged_ = util::Error(
        "imapclient: messages copied and the originals flagged \\Deleted, but not expunged: the copied UIDs are "
        "unknown");
  } else {
    cmd->expunge_ = UIDExpunge(**moved);
  }
  return cmd;
}

}  // namespace imapclient
