// The adapter from the protocol client to the narrow interface: each
// operation calls the client's operation of the same name and hands its
// command back behind the narrow command interface. No logic, locking or
// error translation of its own.
#pragma once

#include <memory>

#include "imap/imapclient/client.h"
#include "internal/emails/imapinterface/imapinterface.h"

namespace imapinterface {

// Copying this wrapper copies the shared_ptr, so every copy drives the same connection.
class IMAPClientWrapper : public IMAPClient {
 public:
  // Every method dereferences client_, so the pointer passed in must not be null.
  explicit IMAPClientWrapper(std::shared_ptr<imapclient::Client> client) : client_(std::move(client)) {}

  // The client itself, for the operations the narrow interface leaves out.
  imapclient::Client& Client() { return *client_; }

  // Returns a command that accepts the message bytes through Write before its result is awaited.
  std::unique_ptr<AppendCommand> Append(const util::Ctx& ctx, const std::string& mailbox, int64_t size,
                                        const std::optional<imap::AppendOptions>& options) override;
  util::Status Authenticate(const util::Ctx& ctx, sasl::Client& mechanism) override;
  // Returns a plain set rather than a result, so failures are not reported to the caller.
  imap::CapSet Caps(const util::Ctx& ctx) override;
  // Closes the client connection directly and returns its status; no command object is created.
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
  // Answers from the client's state without any server round trip.
  imap::ConnState State() override;
  std::unique_ptr<StatusCommand> Status(const util::Ctx& ctx, const std::string& mailbox,
                                        const imap::StatusOptions& options) override;
  // Declared to return FetchCommand because the store's results are fetch buffers.
  std::unique_ptr<FetchCommand> Store(const util::Ctx& ctx, const imap::NumSet& numSet,
                                      const imap::StoreFlags& flags, const std::optional<imap::StoreOptions>& options) override;
  std::unique_ptr<ExpungeCommand> UIDExpunge(const util::Ctx& ctx, const imap::UIDSet& uids) override;
  std::unique_ptr<SearchCommand> UIDSearch(const util::Ctx& ctx, const imap::SearchCriteria& criteria,
                                           const std::optional<imap::SearchOptions>& options) override;
  std::unique_ptr<Command> Unselect(const util::Ctx& ctx) override;

 private:
  // Shared ownership lets the caller keep its own handle to the same client.
  std::shared_ptr<imapclient::Client> client_;
};

}  // namespace imapinterface
