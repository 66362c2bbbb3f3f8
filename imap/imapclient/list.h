// LIST: the command's arguments with the LIST-EXTENDED selection and return
// options (RFC 5258, RFC 5819), and the reader of the LIST reply with its
// extended items (CHILDINFO, OLDNAME).
#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "imap/imap.h"
#include "imap/imapclient/budget.h"
#include "imap/imapclient/client.h"
#include "imap/imapclient/mailbox_name.h"
#include "imap/internal/imapwire/decoder.h"
#include "imap/internal/imapwire/encoder.h"
#include "core/chan.h"
#include "core/error.h"

namespace imapclient {

// The arguments after "LIST": the selection options, the reference and the
// pattern, the return options. Without options, the classic LIST.
void writeListArgs(imapwire::Encoder& enc, std::string_view ref, std::string_view pattern,
                   const std::optional<imap::ListOptions>& options);

// A hierarchy delimiter: a quoted single character (its code point) or NIL
// (0). Shared with NAMESPACE.
util::Result<char32_t> readDelim(imapwire::Decoder& dec);
// The reply after "LIST" and a blank. Failures read "in LIST: ...". With
// refused given, a mailbox name too long to hold does not fail the reply:
// the rest of the entry is read, and *refused says why it is not taken
// (the returned entry then has no name).
util::Result<imap::ListData> readList(imapwire::Decoder& dec, util::Error* refused = nullptr);

// On the outcome of a LIST that completed, but whose reply had entries the
// client refused: the others were handed out.
struct ListEntriesRefused : util::ErrorDetail {
  size_t Count = 0;  // how many were refused
};

// LIST: its entries stream through a queue of 64 while the command is
// pending. With RETURN (STATUS ...) each entry is held back until its
// STATUS data, the next entry or the command's end has arrived, so that it
// is handed out with its status. The caller must drain the queue: while it
// is full the connection's reader waits.
class ListCommand : public CommandBase {
 public:
  // budget: the most bytes the entries may hold (budget.h).
  ListCommand(bool return_status, std::shared_ptr<MailboxNames> names, int64_t budget)
      : returnStatus_(return_status), names_(std::move(names)), budget_("LIST", budget) {}

  // The next entry; none once the command has completed and every entry was
  // taken, or once a ctx was done (Close and Collect then say so).
  std::optional<imap::ListData> Next(const util::Ctx& ctx);
  // Drops the remaining entries and returns the outcome.
  util::Status Close(const util::Ctx& ctx);
  // The remaining entries in arrival order, and the outcome. The names are
  // those the whole reply settles on: a spelling that met its natural twin
  // later in the reply is handed out under its numbered name. A command that
  // completed with refused entries (names too long to hold) has an error
  // with ListEntriesRefused that names them by their place in the reply
  // ("LIST entry 2 refused: ..."), the first kMaxRefusalsShown of them.
  util::Partial<std::vector<imap::ListData>> Collect(const util::Ctx& ctx);

  static constexpr size_t kMaxRefusalsShown = 8;

 private:
  friend class Client;
  void onCompleted(Client&, const util::Error&) override;
  void cancelStreams() override { mailboxes_.CloseAndDiscard(); }
  // An entry from the reader thread, with the spelling of its name when the
  // name table named it.
  struct listed {
    imap::ListData data;
    std::optional<mailboxSpelling> spelling;
  };
  void add(listed entry);
  // An entry of the reply that was read but not taken.
  void refuse(util::Error why);
  util::Error refusals();
  // The STATUS data of the held-back entry, if it is for that mailbox.
  bool addStatus(const imap::StatusData& status);
  bool holds(const std::string& mailbox);

  resultQueue<listed> mailboxes_{64};
  const bool returnStatus_;
  std::shared_ptr<MailboxNames> names_;
  replyBudget budget_;  // reader thread only
  // Guarded: the connection may be closed from a writer's thread while the
  // reader hands over an entry.
  std::mutex pendingMu_;
  std::optional<listed> pendingData_;
  size_t entries_ = 0;  // entries of the reply so far, refused ones too
  size_t refused_ = 0;
  // The first refusals, with their place in the reply: a server may send
  // any number.
  std::vector<std::pair<size_t, util::Error>> refusals_;
};

}  // namespace imapclient
