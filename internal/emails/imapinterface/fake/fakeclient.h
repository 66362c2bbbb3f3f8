// The fake IMAP client of the fake-mail mode: an in-memory stand-in for a
// server over the process-wide fake store. It ignores search criteria,
// never fails but for the few errors below, and answers after a simulated
// delay (FakeLatency).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/emails/imapinterface/fake/fakestore.h"
#include "internal/emails/imapinterface/imapinterface.h"
#include "core/log.h"

namespace imapinterface {

// The outcome of a fake command, handed over by Wait after the delay.
class FakeCommand : public Command {
 public:
  FakeCommand(std::shared_ptr<fakeIMAPStore> store, util::Ctx ctx, util::Error err = {})
      : err(std::move(err)), store_(std::move(store)), ctx_(std::move(ctx)) {}
  util::Status Wait() override;

  util::Error err;  // empty on success

 protected:
  // The simulated latency, then the error when there is one.
  util::Status Delay();

 private:
  std::shared_ptr<fakeIMAPStore> store_;
  util::Ctx ctx_;
};

// A fake command with one data field, filled when it is made.
template <typename Interface, typename Data>
class FakeDataCommand : public Interface {
 public:
  FakeDataCommand(FakeCommand base, Data data) : base(std::move(base)), data(std::move(data)) {}
  FakeCommand base;
  Data data;

 protected:
  util::Result<Data> Result() {
    if (auto st = base.Wait(); !st) return util::Fail(st.error());
    return data;
  }
};

class FakeSearchCommand : public FakeDataCommand<SearchCommand, imap::SearchData> {
 public:
  using FakeDataCommand::FakeDataCommand;
  util::Result<imap::SearchData> Wait() override { return Result(); }
};

class FakeFetchCommand : public FakeDataCommand<FetchCommand, std::vector<imapclient::FetchMessageBuffer>> {
 public:
  using FakeDataCommand::FakeDataCommand;
  util::Result<std::vector<imapclient::FetchMessageBuffer>> Collect() override { return Result(); }
};

class FakeExpungeCommand : public FakeDataCommand<ExpungeCommand, std::vector<imap::UID>> {
 public:
  using FakeDataCommand::FakeDataCommand;
  util::Result<std::vector<uint32_t>> Collect() override { return Result(); }
};

class FakeSelectCommand : public FakeDataCommand<SelectCommand, imap::SelectData> {
 public:
  using FakeDataCommand::FakeDataCommand;
  util::Result<imap::SelectData> Wait() override { return Result(); }
};

class FakeStatusCommand : public FakeDataCommand<StatusCommand, imap::StatusData> {
 public:
  using FakeDataCommand::FakeDataCommand;
  util::Result<imap::StatusData> Wait() override { return Result(); }
};

class FakeListCommand : public FakeDataCommand<ListCommand, std::vector<imap::ListData>> {
 public:
  using FakeDataCommand::FakeDataCommand;
  util::Partial<std::vector<imap::ListData>> CollectAll() override {
    auto r = Result();
    if (!r) return {{}, r.error()};
    return {std::move(*r), {}};
  }
};

class FakeNamespaceCommand : public FakeDataCommand<NamespaceCommand, imap::NamespaceData> {
 public:
  using FakeDataCommand::FakeDataCommand;
  util::Result<imap::NamespaceData> Wait() override { return Result(); }
};

class FakeMoveCommand : public FakeDataCommand<MoveCommand, imapclient::MoveData> {
 public:
  using FakeDataCommand::FakeDataCommand;
  util::Result<imapclient::MoveData> Wait() override { return Result(); }
};

class FakeCopyCommand : public FakeDataCommand<CopyCommand, imap::CopyData> {
 public:
  using FakeDataCommand::FakeDataCommand;
  util::Result<imap::CopyData> Wait() override { return Result(); }
};

class FakeAppendCommand : public FakeDataCommand<AppendCommand, imap::AppendData> {
 public:
  using FakeDataCommand::FakeDataCommand;
  util::Status Close() override { return {}; }
  util::Result<imap::AppendData> Wait() override { return Result(); }
  // Takes every byte (and stores none), so a writer that checks the count
  // sees no short write.
  util::Result<size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

class FakeIMAPClient : public IMAPClient {
 public:
  // A client over the given store, authenticated, with no folder selected.
  explicit FakeIMAPClient(std::shared_ptr<fakeIMAPStore> store);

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

 private:
  FakeCommand Done(const util::Ctx& ctx, util::Error err = {}) const { return FakeCommand(store_, ctx, std::move(err)); }
  // The selected folder; null with no folder selected.
  std::shared_ptr<fakeFolderData> Current();

  util::Logger log_;
  std::shared_ptr<fakeIMAPStore> store_;
  std::atomic<imap::ConnState> state_ = imap::ConnState::Authenticated;
  imap::CapSet caps_;
  std::mutex mu_;  // guards currentFolder_
  std::string currentFolder_;
};

// A new client over the process-wide store (FakeStore), which must exist:
// the connection wrappers ask for one only in the fake-mail mode.
std::unique_ptr<FakeIMAPClient> NewFakeIMAPClient();

}  // namespace imapinterface
