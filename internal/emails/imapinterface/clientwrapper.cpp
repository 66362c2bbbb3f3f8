#include "internal/emails/imapinterface/clientwrapper.h"

#include "imap/imapclient/append.h"
#include "imap/imapclient/copy.h"
#include "imap/imapclient/expunge.h"
#include "imap/imapclient/fetch.h"
#include "imap/imapclient/list.h"
#include "imap/imapclient/mailbox.h"
#include "imap/imapclient/move.h"
#include "imap/imapclient/namespace.h"
#include "imap/imapclient/search.h"
#include "imap/imapclient/select.h"
#include "imap/imapclient/store.h"

namespace imapinterface {

namespace {

template <typename T>
std::optional<T> Opt(const T* p) {
  return p ? std::optional<T>(*p) : std::nullopt;
}

// The program never takes the data of a failed command as whole.
template <typename T>
util::Result<T> ResultOf(util::Partial<T> r) {
  if (r.err) return util::Fail(std::move(r.err));
  return std::move(r.value);
}

class WrappedCommand : public Command {
 public:
  explicit WrappedCommand(std::shared_ptr<imapclient::Command> c) : c_(std::move(c)) {}
  util::Status Wait() override { return c_->Wait(); }

 private:
  std::shared_ptr<imapclient::Command> c_;
};

class WrappedAppend : public AppendCommand {
 public:
  explicit WrappedAppend(std::shared_ptr<imapclient::AppendCommand> c) : c_(std::move(c)) {}
  util::Status Close() override { return c_->Close(); }
  util::Result<imap::AppendData> Wait() override { return ResultOf(c_->Wait()); }
  util::Result<size_t> Write(std::string_view bytes) override {
    if (auto st = c_->Write(bytes); !st) return util::Fail(st.error());
    return bytes.size();
  }

 private:
  std::shared_ptr<imapclient::AppendCommand> c_;
};

// A command whose Wait (or Collect) returns the client's pair.
template <typename Interface, typename Client, typename Data>
class WrappedWait : public Interface {
 public:
  explicit WrappedWait(std::shared_ptr<Client> c) : c_(std::move(c)) {}
  util::Result<Data> Wait() override { return ResultOf(c_->Wait()); }

 private:
  std::shared_ptr<Client> c_;
};

template <typename Interface, typename Client, typename Data>
class WrappedCollect : public Interface {
 public:
  explicit WrappedCollect(std::shared_ptr<Client> c) : c_(std::move(c)) {}
  util::Result<Data> Collect() override { return ResultOf(c_->Collect()); }

 private:
  std::shared_ptr<Client> c_;
};

using WrappedCopy = WrappedWait<CopyCommand, imapclient::CopyCommand, imap::CopyData>;
using WrappedMove = WrappedWait<MoveCommand, imapclient::MoveCommand, imapclient::MoveData>;
using WrappedNamespace = WrappedWait<NamespaceCommand, imapclient::NamespaceCommand, imap::NamespaceData>;
using WrappedSearch = WrappedWait<SearchCommand, imapclient::SearchCommand, imap::SearchData>;
using WrappedSelect = WrappedWait<SelectCommand, imapclient::SelectCommand, imap::SelectData>;
using WrappedExpunge = WrappedCollect<ExpungeCommand, imapclient::ExpungeCommand, std::vector<uint32_t>>;
using WrappedList = WrappedCollect<ListCommand, imapclient::ListCommand, std::vector<imap::ListData>>;
using WrappedFetch =
    WrappedCollect<FetchCommand, imapclient::FetchCommand, std::vector<imapclient::FetchMessageBuffer>>;
using WrappedStore =
    WrappedCollect<FetchCommand, imapclient::StoreCommand, std::vector<imapclient::FetchMessageBuffer>>;

}  // namespace

std::unique_ptr<AppendCommand> IMAPClientWrapper::Append(const util::Ctx&, const std::string& mailbox, int64_t size,
                                                         const imap::AppendOptions* options) {
  return std::make_unique<WrappedAppend>(client_->Append(mailbox, size, Opt(options)));
}

util::Status IMAPClientWrapper::Authenticate(const util::Ctx&, sasl::Client& mechanism) {
  return client_->Authenticate(mechanism);
}

imap::CapSet IMAPClientWrapper::Caps(const util::Ctx&) { return client_->Caps().value_or(imap::CapSet()); }

util::Status IMAPClientWrapper::Close() { return client_->Close(); }

std::unique_ptr<CopyCommand> IMAPClientWrapper::Copy(const util::Ctx&, const imap::NumSet& numSet,
                                                     const std::string& dest) {
  return std::make_unique<WrappedCopy>(client_->Copy(numSet, dest));
}

std::unique_ptr<Command> IMAPClientWrapper::Create(const util::Ctx&, const std::string& mailbox,
                                                   const imap::CreateOptions* options) {
  return std::make_unique<WrappedCommand>(client_->Create(mailbox, Opt(options)));
}

std::unique_ptr<ExpungeCommand> IMAPClientWrapper::Expunge(const util::Ctx&) {
  return std::make_unique<WrappedExpunge>(client_->Expunge());
}

std::unique_ptr<FetchCommand> IMAPClientWrapper::Fetch(const util::Ctx&, const imap::NumSet& numSet,
                                                       const imap::FetchOptions& options) {
  return std::make_unique<WrappedFetch>(client_->Fetch(numSet, options));
}

std::unique_ptr<ListCommand> IMAPClientWrapper::List(const util::Ctx&, const std::string& ref,
                                                     const std::string& pattern, const imap::ListOptions* options) {
  return std::make_unique<WrappedList>(client_->List(ref, pattern, Opt(options)));
}

std::unique_ptr<Command> IMAPClientWrapper::Login(const util::Ctx&, const std::string& username,
                                                  const std::string& password) {
  return std::make_unique<WrappedCommand>(client_->Login(username, password));
}

std::unique_ptr<MoveCommand> IMAPClientWrapper::Move(const util::Ctx&, const imap::NumSet& numSet,
                                                     const std::string& dest) {
  return std::make_unique<WrappedMove>(client_->Move(numSet, dest));
}

std::unique_ptr<NamespaceCommand> IMAPClientWrapper::Namespace(const util::Ctx&) {
  return std::make_unique<WrappedNamespace>(client_->Namespace());
}

std::unique_ptr<Command> IMAPClientWrapper::Noop(const util::Ctx&) {
  return std::make_unique<WrappedCommand>(client_->Noop());
}

std::unique_ptr<SelectCommand> IMAPClientWrapper::Select(const util::Ctx&, const std::string& mailbox,
                                                         const imap::SelectOptions* options) {
  return std::make_unique<WrappedSelect>(client_->Select(mailbox, Opt(options)));
}

imap::ConnState IMAPClientWrapper::State() { return client_->State(); }

std::unique_ptr<FetchCommand> IMAPClientWrapper::Store(const util::Ctx&, const imap::NumSet& numSet,
                                                       const imap::StoreFlags& flags,
                                                       const imap::StoreOptions* options) {
  return std::make_unique<WrappedStore>(client_->Store(numSet, flags, Opt(options)));
}

std::unique_ptr<ExpungeCommand> IMAPClientWrapper::UIDExpunge(const util::Ctx&, const imap::UIDSet& uids) {
  return std::make_unique<WrappedExpunge>(client_->UIDExpunge(uids));
}

std::unique_ptr<SearchCommand> IMAPClientWrapper::UIDSearch(const util::Ctx&, const imap::SearchCriteria& criteria,
                                                            const imap::SearchOptions* options) {
  return std::make_unique<WrappedSearch>(client_->UIDSearch(criteria, Opt(options)));
}

std::unique_ptr<Command> IMAPClientWrapper::Unselect(const util::Ctx&) {
  return std::make_unique<WrappedCommand>(client_->Unselect());
}

}  // namespace imapinterface
