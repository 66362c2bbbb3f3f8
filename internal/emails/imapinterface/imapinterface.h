// The narrow IMAP client interface between the accounts and folders and
// whatever answers IMAP: the protocol client (through its adapter), the fake
// client of the fake-mail mode, or a test double. The program passes only
// imap::UIDSet values as message sets, so Copy, Fetch, Move and Store always
// address messages by UID.
//
// Operations that talk to the server take the call context first; the
// command they return keeps it, so Wait and Collect take none. Each returned
// command is used once: the caller waits for it or collects it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/imap.h"
#include "imap/imapclient/fetch_buffer.h"
#include "core/ctx.h"
#include "core/error.h"

// A SASL client mechanism (Start, then Next per challenge); the IMAP client
// defines it, and only a real connection uses it.
namespace sasl {
class Client;
}

namespace imapinterface {

class Command {
 public:
  virtual ~Command() = default;
  virtual util::Status Wait() = 0;
};

// The message must be written whole (Write until the announced size, then
// Close) before Wait.
class AppendCommand {
 public:
  virtual ~AppendCommand() = default;
  virtual util::Status Close() = 0;
  virtual util::Result<imap::AppendData> Wait() = 0;
  // The number of bytes taken.
  virtual util::Result<size_t> Write(std::string_view bytes) = 0;
};

class CopyCommand {
 public:
  virtual ~CopyCommand() = default;
  virtual util::Result<imap::CopyData> Wait() = 0;
};

class ExpungeCommand {
 public:
  virtual ~ExpungeCommand() = default;
  // The expunged messages' numbers.
  virtual util::Result<std::vector<uint32_t>> Collect() = 0;
};

class FetchCommand {
 public:
  virtual ~FetchCommand() = default;
  virtual util::Result<std::vector<imapclient::FetchMessageBuffer>> Collect() = 0;
};

class ListCommand {
 public:
  virtual ~ListCommand() = default;
  // The entries, or the failure; a LIST that completed without some of its
  // entries fails too.
  util::Result<std::vector<imap::ListData>> Collect() {
    auto r = CollectAll();
    if (r.err) return util::Fail(std::move(r.err));
    return std::move(r.value);
  }
  // The entries that arrived, and the error that ended or marred the
  // listing: the command's failure, or, when it completed but the client
  // refused entries (names too long to hold), an error with
  // imapclient::ListEntriesRefused.
  virtual util::Partial<std::vector<imap::ListData>> CollectAll() = 0;
};

class MoveCommand {
 public:
  virtual ~MoveCommand() = default;
  virtual util::Result<imapclient::MoveData> Wait() = 0;
};

class NamespaceCommand {
 public:
  virtual ~NamespaceCommand() = default;
  virtual util::Result<imap::NamespaceData> Wait() = 0;
};

class SearchCommand {
 public:
  virtual ~SearchCommand() = default;
  virtual util::Result<imap::SearchData> Wait() = 0;
};

class StatusCommand {
 public:
  virtual ~StatusCommand() = default;
  virtual util::Result<imap::StatusData> Wait() = 0;
};

class SelectCommand {
 public:
  virtual ~SelectCommand() = default;
  virtual util::Result<imap::SelectData> Wait() = 0;
};

// The 20 operations, in this order. Options are passed as the protocol
// client takes them: absent as std::nullopt.
class IMAPClient {
 public:
  virtual ~IMAPClient() = default;

  virtual std::unique_ptr<AppendCommand> Append(const util::Ctx& ctx, const std::string& mailbox, int64_t size,
                                                const std::optional<imap::AppendOptions>& options) = 0;
  virtual util::Status Authenticate(const util::Ctx& ctx, sasl::Client& mechanism) = 0;
  virtual imap::CapSet Caps(const util::Ctx& ctx) = 0;
  virtual util::Status Close() = 0;
  virtual std::unique_ptr<CopyCommand> Copy(const util::Ctx& ctx, const imap::NumSet& numSet,
                                            const std::string& dest) = 0;
  virtual std::unique_ptr<Command> Create(const util::Ctx& ctx, const std::string& mailbox,
                                          const std::optional<imap::CreateOptions>& options) = 0;
  virtual std::unique_ptr<ExpungeCommand> Expunge(const util::Ctx& ctx) = 0;
  virtual std::unique_ptr<FetchCommand> Fetch(const util::Ctx& ctx, const imap::NumSet& numSet,
                                              const imap::FetchOptions& options) = 0;
  virtual std::unique_ptr<ListCommand> List(const util::Ctx& ctx, const std::string& ref,
                                            const std::string& pattern, const std::optional<imap::ListOptions>& options) = 0;
  virtual std::unique_ptr<Command> Login(const util::Ctx& ctx, const std::string& username,
                                         const std::string& password) = 0;
  virtual std::unique_ptr<MoveCommand> Move(const util::Ctx& ctx, const imap::NumSet& numSet,
                                            const std::string& dest) = 0;
  virtual std::unique_ptr<NamespaceCommand> Namespace(const util::Ctx& ctx) = 0;
  virtual std::unique_ptr<Command> Noop(const util::Ctx& ctx) = 0;
  virtual std::unique_ptr<SelectCommand> Select(const util::Ctx& ctx, const std::string& mailbox,
                                                const std::optional<imap::SelectOptions>& options) = 0;
  virtual imap::ConnState State() = 0;
  // STATUS of a mailbox other than the selected one: the target's UIDNEXT
  // before a copy tells its new messages from those already there.
  virtual std::unique_ptr<StatusCommand> Status(const util::Ctx& ctx, const std::string& mailbox,
                                                const imap::StatusOptions& options) = 0;
  virtual std::unique_ptr<FetchCommand> Store(const util::Ctx& ctx, const imap::NumSet& numSet,
                                              const imap::StoreFlags& flags, const std::optional<imap::StoreOptions>& options) = 0;
  // UID EXPUNGE (UIDPLUS): of the given messages, those flagged \Deleted go;
  // messages another client marked are left alone, unlike Expunge.
  virtual std::unique_ptr<ExpungeCommand> UIDExpunge(const util::Ctx& ctx, const imap::UIDSet& uids) = 0;
  virtual std::unique_ptr<SearchCommand> UIDSearch(const util::Ctx& ctx, const imap::SearchCriteria& criteria,
                                                   const std::optional<imap::SearchOptions>& options) = 0;
  virtual std::unique_ptr<Command> Unselect(const util::Ctx& ctx) = 0;
};

// Leaves the selected mailbox without expunging it: UNSELECT where the
// server offers it, else EXAMINE of a name no mailbox has, whose refusal
// leaves no mailbox selected (RFC 3501). Never CLOSE, which expunges.
util::Status LeaveMailbox(const util::Ctx& ctx, IMAPClient& client);

// The name LeaveMailbox examines on servers without UNSELECT.
extern const std::string_view kNoSuchMailbox;

}  // namespace imapinterface
