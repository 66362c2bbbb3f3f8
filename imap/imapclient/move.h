// MOVE (RFC 6851), and its fall-back for servers without it: COPY, then a
// silent STORE of \Deleted and UID EXPUNGE of the moved messages.
//
// The fall-back never destroys mail: the STORE and the expunge are sent
// only once the COPY has succeeded, and name only the originals that were
// both asked for and reported copied; the expunge is a UID EXPUNGE
// (UIDPLUS) of exactly those, never a plain EXPUNGE, which would also
// remove messages that another client flagged \Deleted. Without UIDPLUS the
// originals are copied and flagged but stay, and Wait says so. A COPYUID
// that does not match the request proves no copy: nothing more is sent.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "imap/imap.h"
#include "imap/imapclient/client.h"
#include "imap/imapclient/expunge.h"
#include "imap/imapclient/fetch_buffer.h"
#include "imap/imapclient/store.h"

namespace imapclient {

// The detail of an error MoveCommand::Wait returns with the copy made: the
// messages are in the destination (the MoveData says where, when the
// server sent COPYUID) but the originals were not all removed. Moving them
// again would duplicate them.
struct MoveCopiedError : util::ErrorDetail {
  // The originals whose copies are known made: those asked for and
  // reported by COPYUID, or the set asked for when the server sent none.
  // Absent when they cannot be named (a set of sequence numbers, or one
  // holding "*", without COPYUID).
  std::optional<imap::UIDSet> Originals;
};

// The detail of an error MoveCommand::Wait returns when the fall-back's
// COPY succeeded but its COPYUID did not match the request (source and
// destination sets of other lengths, or UIDs not asked for): no copy is
// confirmed, and nothing that removes the originals was sent.
struct MoveUnconfirmedError : util::ErrorDetail {};

class MoveCommand : public CommandBase {
 public:
  // The COPYUID data and none after a complete move. After a failed MOVE or
  // fall-back COPY: no data and the error. After a fall-back whose COPY
  // succeeded but whose later steps did not all succeed (or were never sent,
  // the ctx of Move being done before the COPY's reply): the data and an
  // error carrying MoveCopiedError. After a fall-back whose COPYUID did not
  // match the request: no data and an error carrying MoveUnconfirmedError.
  util::Partial<MoveData> Wait(const util::Ctx& ctx);

 private:
  friend class Client;
  // MOVE sends COPYUID in an untagged OK; the fall-back's COPY in its
  // tagged OK.
  bool takesCode(const std::string& code, bool /*tagged*/) const override { return code == "COPYUID"; }
  void onCode(Client&, const ResponseCodeData& d) override;

  // The originals the fall-back's COPY proves copied (see MoveCopiedError),
  // or the error saying that its reply proves nothing.
  util::Result<std::optional<imap::UIDSet>> copiedOriginals() const;

  MoveData data_;
  std::optional<imap::NumSet> asked_;  // the fall-back's set
  // The fall-back's later steps; absent with MOVE.
  std::shared_ptr<StoreCommand> store_;
  std::shared_ptr<ExpungeCommand> expunge_;
  util::Error notExpunged_;  // why the fall-back sent no expunge
  util::Error stopped_;      // why the fall-back stopped waiting for its COPY
};

}  // namespace imapclient
