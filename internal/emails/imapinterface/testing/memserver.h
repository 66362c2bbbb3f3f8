// An in-memory IMAP server behind imapinterface::IMAPClient, for the tests of
// the folder engine and the account: unlike the shipped fake it honours UID
// ranges ("*" as the largest UID, N:* above every UID), search criteria,
// flags and \Seen on non-peek fetches, expunge with sequence numbers,
// UIDNEXT/UIDVALIDITY changes, COPYUID/APPENDUID, and it can fail, delay or
// hold any operation and records every operation it receives.
//
// Not shipped: only tests link it. BINARY fetch items and mod-sequences are
// not served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/emails/imapinterface/imapinterface.h"
#include "internal/emails/imapinterface/testing/mime.h"

namespace imapinterface::testing {

// One operation as the server received it.
struct Call {
  std::string op;       // the interface operation: "Select" ("Examine" when read-only), "UIDSearch", "Fetch", ...
  std::string mailbox;  // the selected mailbox, or the one the operation names
  std::string args;     // the arguments in IMAP-like text: "UID 4000:*", "1:5 (UID FLAGS BODY.PEEK[1]<0.15360>)"
  std::vector<imap::UID> uids;  // the UIDs of the selected mailbox that the operation's set or search matched
};

// What to do to the calls that match: fail them, delay them, run a hook in
// them, or drop the connection.
struct Fault {
  std::string op{};                         // the operation; empty for every operation
  std::function<bool(const Call&)> match{};  // null: every call of op
  util::Error err{};                        // when set, the command fails with it and changes nothing
  std::chrono::milliseconds delay{0};       // paused in Wait/Collect (cut short by the call context)
  std::function<void(const Call&)> hook{};  // run in Wait/Collect before the answer (a test can block here)
  bool drop = false;                        // the connection is lost: this and every later command fail
  // The command takes effect, but the connection is lost before its reply:
  // it fails as a network failure (its outcome unknown to the client), and
  // so does every later command.
  bool lostReply = false;
  int times = -1;                           // how many matching calls it applies to; -1: all
};

struct MemMessage {
  imap::UID uid = 0;
  std::vector<imap::Flag> flags;
  imap::DateTime internalDate;
  std::shared_ptr<const ParsedMessage> parsed;
};

struct MemMailbox {
  std::string name;
  std::vector<imap::MailboxAttr> attrs;
  uint32_t uidValidity = 1;
  imap::UID uidNext = 1;
  std::vector<MemMessage> messages;  // ascending UIDs: sequence number = index + 1
};

class MemClient;
class AppendAnswer;
namespace detail {
struct Outcome;
}

class MemServer : public std::enable_shared_from_this<MemServer> {
 public:
  static std::shared_ptr<MemServer> New();

  // A client as after dialling and logging in (or only dialled).
  std::unique_ptr<MemClient> NewClient(bool authenticated = true);

  // Mailboxes and messages, changed as another client of the server would.
  void AddMailbox(const std::string& name, std::vector<imap::MailboxAttr> attrs = {}, uint32_t uidValidity = 1);
  // Stores a message under the mailbox's UIDNEXT, which moves on.
  imap::UID AddMessage(const std::string& mailbox, std::string raw, std::vector<imap::Flag> flags = {},
                       imap::DateTime internalDate = {});
  void RemoveMessage(const std::string& mailbox, imap::UID uid);
  void SetFlags(const std::string& mailbox, imap::UID uid, std::vector<imap::Flag> flags);
  void SetUIDNext(const std::string& mailbox, imap::UID next);
  // A new UIDVALIDITY; with renumber the messages also get new UIDs from 1,
  // as when a server rebuilds its index.
  void SetUIDValidity(const std::string& mailbox, uint32_t uidValidity, bool renumber = false);
  std::optional<MemMailbox> Mailbox(const std::string& name) const;
  std::vector<imap::UID> UIDs(const std::string& mailbox) const;
  std::vector<imap::Flag> Flags(const std::string& mailbox, imap::UID uid) const;

  // The server's capabilities (IMAP4rev1, MOVE, UIDPLUS, NAMESPACE, UNSELECT
  // and SPECIAL-USE unless set), namespace and hierarchy delimiter ('/').
  void SetCaps(imap::CapSet caps);
  void SetNamespace(std::string prefix, char32_t delim);
  // Only these credentials pass LOGIN when set.
  void SetCredentials(std::string username, std::string password);

  void Inject(Fault f);
  void ClearFaults();

  std::vector<Call> Calls() const;
  std::vector<Call> Calls(const std::string& op) const;
  size_t Count(const std::string& op) const;
  void ClearCalls();

 private:
  friend class MemClient;
  friend class AppendAnswer;
  MemServer() = default;

  MemMailbox* Find(const std::string& name);
  const MemMailbox* Find(const std::string& name) const;
  // Records the call (the lock held) and returns what the faults say about it.
  Fault Received(const Call& call);

  mutable std::mutex mu_;
  std::map<std::string, MemMailbox> mailboxes_;
  imap::CapSet caps_;
  std::string nsPrefix_;
  char32_t delim_ = '/';
  std::optional<std::pair<std::string, std::string>> credentials_;
  std::vector<Fault> faults_;
  std::vector<Call> calls_;
};

class MemClient : public IMAPClient {
 public:
  MemClient(std::shared_ptr<MemServer> server, bool authenticated);

  std::unique_ptr<AppendCommand> Append(const util::Ctx& ctx, const std::string& mailbox, int64_t size,
                                        const std::optional<imap::AppendOptions>& options) override;
  util::Status Authenticate(const util::Ctx& ctx, sasl::Client& mechanism) override;
  imap::CapSet Caps(const util::Ctx& ctx) override;
  util::Status Close() override;
  std::unique_ptr<CopyCommand> Copy(const util::Ctx& ctx, const imap::NumSet& numSet,
                                    const std::string& dest) override;
  std::unique_ptr<Command> Create(const util::Ctx& ctx, const std::string& mailbox,
                                  const std::optional<imap::CreateOptions>& options) override;
  std::unique_ptr<ExpungeCommand> Expunge(const util::Ctx& ctx) override;
  std::unique_ptr<FetchCommand> Fetch(const util::Ctx& ctx, const imap::NumSet& numSet,
                                      const imap::FetchOptions& options) override;
  std::unique_ptr<ListCommand> List(const util::Ctx& ctx, const std::string& ref, const std::string& pattern,
                                    const std::optional<imap::ListOptions>& options) override;
  std::unique_ptr<Command> Login(const util::Ctx& ctx, const std::string& username,
                                 const std::string& password) override;
  std::unique_ptr<MoveCommand> Move(const util::Ctx& ctx, const imap::NumSet& numSet,
                                    const std::string& dest) override;
  std::unique_ptr<NamespaceCommand> Namespace(const util::Ctx& ctx) override;
  std::unique_ptr<Command> Noop(const util::Ctx& ctx) override;
  std::unique_ptr<SelectCommand> Select(const util::Ctx& ctx, const std::string& mailbox,
                                        const std::optional<imap::SelectOptions>& options) override;
  imap::ConnState State() override;
  std::unique_ptr<StatusCommand> Status(const util::Ctx& ctx, const std::string& mailbox,
                                        const imap::StatusOptions& options) override;
  std::unique_ptr<FetchCommand> Store(const util::Ctx& ctx, const imap::NumSet& numSet,
                                      const imap::StoreFlags& flags, const std::optional<imap::StoreOptions>& options) override;
  std::unique_ptr<ExpungeCommand> UIDExpunge(const util::Ctx& ctx, const imap::UIDSet& uids) override;
  std::unique_ptr<SearchCommand> UIDSearch(const util::Ctx& ctx, const imap::SearchCriteria& criteria,
                                           const std::optional<imap::SearchOptions>& options) override;
  std::unique_ptr<Command> Unselect(const util::Ctx& ctx) override;

  // The mailbox this connection has selected; empty when none.
  std::string Selected() const;

 private:
  // Records the call under the server's lock (held by the caller) and
  // applies the faults; an outcome with an error means the operation must
  // not take effect.
  std::shared_ptr<detail::Outcome> BeginLocked(const util::Ctx& ctx, Call call);
  // The error of a command this connection cannot send in its state.
  util::Error StateErrorLocked(bool needSelected) const;

  std::shared_ptr<MemServer> server_;
  // Guarded by the server's lock.
  imap::ConnState state_;
  std::string selected_;
  bool dropped_ = false;
};

// Builds a realistic message: the fields that are set become headers; a text
// and an HTML body make a multipart/alternative, attachments a
// multipart/mixed around it.
struct MessageSpec {
  std::string from = "Alice Example <alice@example.com>";
  std::string to = "Bob Example <bob@example.com>";
  std::string cc;
  std::string subject = "Hello";
  std::string date = "Mon, 4 Mar 2024 10:15:00 +0100";
  std::string messageID;  // with angle brackets; made up when empty
  std::string inReplyTo;
  std::string references;
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  std::string text = "Hello there.\r\n";
  std::string html;
  struct Attachment {
    std::string filename, contentType, data;
  };
  std::vector<Attachment> attachments;
};
std::string BuildMessage(const MessageSpec& spec);

}  // namespace imapinterface::testing
