// SELECT and EXAMINE, UNSELECT and CLOSE: the command lines, the command
// that gathers the selected mailbox's data, and its effect on the client's
// snapshot of the selected mailbox.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "imap/imap.h"
#include "imap/imapclient/client.h"
#include "imap/internal/imapwire/encoder.h"

namespace imapclient {

// "EXAMINE" for read-only options, else "SELECT".
std::string_view selectCommandName(const std::optional<imap::SelectOptions>& options);
// The arguments after the name: a blank, the mailbox and, with CondStore,
// " (CONDSTORE)".
void writeSelectArgs(imapwire::Encoder& enc, std::string_view mailbox,
                     const std::optional<imap::SelectOptions>& options);

// SELECT or EXAMINE. While it is pending it takes FLAGS, EXISTS, the
// PERMANENTFLAGS, UIDNEXT, UIDVALIDITY and HIGHESTMODSEQ codes, and the
// LIST entry of its mailbox; on success the client is selected with a new
// snapshot of the mailbox.
class SelectCommand : public CommandBase {
 public:
  explicit SelectCommand(std::string mailbox) : mailbox_(std::move(mailbox)) {}

  // The data as gathered, also on failure (then only what had arrived), and
  // the outcome. UNSEEN and RECENT are not read: FirstUnseenSeqNum and
  // NumRecent stay 0.
  util::Partial<imap::SelectData> Wait(const util::Ctx& ctx);

  // The name as passed to Select.
  const std::string& mailbox() const { return mailbox_; }

 private:
  friend class Client;
  bool takesCode(const std::string& code, bool tagged) const override;
  void onCode(Client&, const ResponseCodeData& data) override;
  void onCompleted(Client& c, const util::Error& outcome) override;
  // Whether a LIST entry for name belongs to this command (reader thread).
  bool wantsList(const std::string& name) const;

  std::string mailbox_;
  imap::SelectData data_;  // written by the reader thread until completion
};

}  // namespace imapclient
