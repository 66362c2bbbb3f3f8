/*
 * Adapts the protocol client to the narrow interface by wrapping each client command in a small
 * object that keeps the ctx of the issuing call. Later Wait, Collect or CollectAll calls hand that
 * stored ctx to the client's own wait, so callers never pass a ctx twice, and cancelling the
 * issuing ctx ends the wait, as the test shows. Partial results, which carry data and an error
 * together, are reduced by ResultOf to either the error or the value. List is the one exception:
 * its data and error are returned untouched. Append and Move also hand the ctx to the client when
 * the command is issued, while Caps turns a failure into an empty set.
 */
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
#include "imap/imapclient/status.h"
#include "imap/imapclient/store.h"

namespace imapinterface {

namespace {

// The program never takes the data of a failed command as whole.
template <typename T>
util::Result<T> ResultOf(util::Partial<T> r) {
  // On error, whatever data the command gathered is dropped and only the error travels on. For
  // example, a fetch that buffered two messages and then failed yields just the failure.
  if (r.err) return util::Fail(std::move(r.err));
  return std::move(r.value);
}

// Each wrapped command keeps the ctx of the operation that issued it: its
// Wait and Collect end when that ctx is done (the client's header says what
// each kind of wait leaves behind).
class WrappedCommand : public Command {
 public:
  // The ctx is copied and kept for the wrapper's whole life. The shared_ptr keeps the client
  // command alive until the wrapper is destroyed.
  WrappedCommand(const util::Ctx& ctx, std::shared_ptr<imapclient::Command> c) : ctx_(ctx), c_(std::move(c)) {}
  // Used for commands that return no data, so only the status comes back.
  util::Status Wait() override { return c_->Wait(ctx_); }

 private:
  util::Ctx ctx_;
  std::shared_ptr<imapclient::Command> c_;
};

// Adds a byte-count interface over the client's append, whose Write reports only success or
// failure.
class WrappedAppend : public AppendCommand {
 public:
  WrappedAppend(const util::Ctx& ctx, std::shared_ptr<imapclient::AppendCommand> c) : ctx_(ctx), c_(std::move(c)) {}
  util::Status Close() override { return c_->Close(); }
  // The append's Partial result is reduced the same way as every other Wait.
  util::Result<imap::AppendData> Wait() override { return ResultOf(c_->Wait(ctx_)); }
  util::Result<size_t> Write(std::string_view bytes) override {
    // A failed write gives the client's error and never a short count.
    if (auto st = c_->Write(bytes); !st) return util::Fail(st.error());
    // On success the whole input is reported as written, because the client's Write gives no count
    // of its own.
    return bytes.size();
  }

 private:
  util::Ctx ctx_;
  std::shared_ptr<imapclient::AppendCommand> c_;
};

// A command whose Wait (or Collect) returns the client's data with its
// error.
template <typename Interface, typename Client, typename Data>
class WrappedWait : public Interface {
 public:
  // Shared by copy, move, namespace, search, status and select, which differ only in their three
  // type arguments.
  WrappedWait(const util::Ctx& ctx, std::shared_ptr<Client> c) : ctx_(ctx), c_(std::move(c)) {}
  // The client's Wait is bounded by the ctx stored at construction, not by any ctx of the caller
  // of Wait.
  util::Result<Data> Wait() override { return ResultOf(c_->Wait(ctx_)); }

 private:
  util::Ctx ctx_;
  std::shared_ptr<Client> c_;
};

// Same shape as WrappedWait, but for commands whose results are gathered with Collect, such as
// expunge, fetch and store.
template <typename Interface, typename Client, typename Data>
class WrappedCollect : public Interface {
 public:
  WrappedCollect(const util::Ctx& ctx, std::shared_ptr<Client> c) : ctx_(ctx), c_(std::move(c)) {}
  util::Result<Data> Collect() override { return ResultOf(c_->Collect(ctx_)); }

 private:
  util::Ctx ctx_;
  std::shared_ptr<Client> c_;
};

class WrappedList : public ListCommand {
 public:
  WrappedList(const util::Ctx& ctx, std::shared_ptr<imapclient::ListCommand> c) : ctx_(ctx), c_(std::move(c)) {}
  // Unlike the other wrappers, this returns the client's Partial unchanged, so the caller keeps
  // the mailboxes listed before an error.
  util::Partial<std::vector<imap::ListData>> CollectAll() override { return c_->Collect(ctx_); }

 private:
  util::Ctx ctx_;
  std::shared_ptr<imapclient::ListCommand> c_;
};

using WrappedCopy = WrappedWait<CopyCommand, imapclient::CopyCommand, imap::CopyData>;
using WrappedMove = WrappedWait<MoveCommand, imapclient::MoveCommand, imapclient::MoveData>;
using WrappedNamespace = WrappedWait<NamespaceCommand, imapclient::NamespaceCommand, imap::NamespaceData>;
using WrappedSearch = WrappedWait<SearchCommand, imapclient::SearchCommand, imap::SearchData>;
using WrappedStatus = WrappedWait<StatusCommand, imapclient::StatusCommand, imap::StatusData>;
using WrappedSelect = WrappedWait<SelectCommand, imapclient::SelectCommand, imap::SelectData>;
using WrappedExpunge = WrappedCollect<ExpungeCommand, imapclient::ExpungeCommand, std::vector<uint32_t>>;
using WrappedFetch =
    WrappedCollect<FetchCommand, imapclient::FetchCommand, std::vector<imapclient::FetchMessageBuffer>>;
using WrappedStore =
    WrappedCollect<FetchCommand, imapclient::StoreCommand, std::vector<imapclient::FetchMessageBuffer>>;

}  // namespace

std::unique_ptr<AppendCommand> IMAPClientWrapper::Append(const util::Ctx& ctx, const std::string& mailbox, int64_t size,
                                                         const std::optional<imap::AppendOptions>& options) {
  // Append is one of only two operations that also pass ctx to the client at issue time; Move is
  // the other.
  return std::make_unique<WrappedAppend>(ctx, client_->Append(ctx, mailbox, size, options));
}

util::Status IMAPClientWrapper::Authenticate(const util::Ctx& ctx, sasl::Client& mechanism) {
  // Runs the whole SASL exchange synchronously under ctx, with no command object, so the status
  // comes straight back.
  return client_->Authenticate(ctx, mechanism);
}

// A failure to get capabilities becomes an empty set, so callers cannot tell a failed query from a
// server that advertises nothing.
imap::CapSet IMAPClientWrapper::Caps(const util::Ctx& ctx) { return client_->Caps(ctx).value_or(imap::CapSet()); }

util::Status IMAPClientWrapper::Close() { return client_->Close(); }

std::unique_ptr<CopyCommand> IMAPClientWrapper::Copy(const util::Ctx& ctx, const imap::NumSet& numSet,
                                                     const std::string& dest) {
  // The client issues the copy without a ctx; the ctx only bounds the later Wait.
  return std::make_unique<WrappedCopy>(ctx, client_->Copy(numSet, dest));
}

std::unique_ptr<Command> IMAPClientWrapper::Create(const util::Ctx& ctx, const std::string& mailbox,
                                                   const std::optional<imap::CreateOptions>& options) {
  return std::make_unique<WrappedCommand>(ctx, client_->Create(mailbox, options));
}

std::unique_ptr<ExpungeCommand> IMAPClientWrapper::Expunge(const util::Ctx& ctx) {
  // The expunged numbers are read through Collect with the stored ctx.
  return std::make_unique<WrappedExpunge>(ctx, client_->Expunge());
}

std::unique_ptr<FetchCommand> IMAPClientWrapper::Fetch(const util::Ctx& ctx, const imap::NumSet& numSet,
                                                       const imap::FetchOptions& options) {
  return std::make_unique<WrappedFetch>(ctx, client_->Fetch(numSet, options));
}

std::unique_ptr<ListCommand> IMAPClientWrapper::List(const util::Ctx& ctx, const std::string& ref,
                                                     const std::string& pattern, const std::optional<imap::ListOptions>& options) {
  // ref and pattern go to the client as given.
  return std::make_unique<WrappedList>(ctx, client_->List(ref, pattern, options));
}

std::unique_ptr<Command> IMAPClientWrapper::Login(const util::Ctx& ctx, const std::string& username,
                                                  const std::string& password) {
  return std::make_unique<WrappedCommand>(ctx, client_->Login(username, password));
}

std::unique_ptr<MoveCommand> IMAPClientWrapper::Move(const util::Ctx& ctx, const imap::NumSet& numSet,
                                                     const std::string& dest) {
  // The ctx goes both to the client call and to the wrapper, so the issue and the wait are each
  // bounded by it.
  return std::make_unique<WrappedMove>(ctx, client_->Move(ctx, numSet, dest));
}

std::unique_ptr<NamespaceCommand> IMAPClientWrapper::Namespace(const util::Ctx& ctx) {
  return std::make_unique<WrappedNamespace>(ctx, client_->Namespace());
}

std::unique_ptr<Command> IMAPClientWrapper::Noop(const util::Ctx& ctx) {
  return std::make_unique<WrappedCommand>(ctx, client_->Noop());
}

std::unique_ptr<SelectCommand> IMAPClientWrapper::Select(const util::Ctx& ctx, const std::string& mailbox,
                                                         const std::optional<imap::SelectOptions>& options) {
  return std::make_unique<WrappedSelect>(ctx, client_->Select(mailbox, options));
}

// Reads the client's connection state directly, without sending any command.
imap::ConnState IMAPClientWrapper::State() { return client_->State(); }

std::unique_ptr<StatusCommand> IMAPClientWrapper::Status(const util::Ctx& ctx, const std::string& mailbox,
                                                         const imap::StatusOptions& options) {
  return std::make_unique<WrappedStatus>(ctx, client_->Status(mailbox, options));
}

std::unique_ptr<FetchCommand> IMAPClientWrapper::Store(const util::Ctx& ctx, const imap::NumSet& numSet,
                                                       const imap::StoreFlags& flags,
                                                       const std::optional<imap::StoreOptions>& options) {
  // Store results are delivered as fetch buffers, so the fetch command interface is reused here.
  return std::make_unique<WrappedStore>(ctx, client_->Store(numSet, flags, options));
}

std::unique_ptr<ExpungeCommand> IMAPClientWrapper::UIDExpunge(const util::Ctx& ctx, const imap::UIDSet& uids) {
  // Uses the same wrapper as Expunge; only the client call differs.
  return std::make_unique<WrappedExpunge>(ctx, client_->UIDExpunge(uids));
}

std::unique_ptr<SearchCommand> IMAPClientWrapper::UIDSearch(const util::Ctx& ctx, const imap::SearchCriteria& criteria,
                                                            const std::optional<imap::SearchOptions>& options) {
  return std::make_unique<WrappedSearch>(ctx, client_->UIDSearch(criteria, options));
}

std::unique_ptr<Command> IMAPClientWrapper::Unselect(const util::Ctx& ctx) {
  return std::make_unique<WrappedCommand>(ctx, client_->Unselect());
}

}  // namespace imapinterface
