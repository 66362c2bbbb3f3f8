// One IMAP connection: commands issued from any thread are written one at a
// time under their own tags ("T1", "T2", ...) and may await their replies
// together; one reader thread parses every response, releases the commands
// that wait for a "+", completes commands by tag and hands untagged data to
// the oldest pending command that wants it, else to the caller's handlers.
//
// Every wait that can block takes the caller's context first. What a done
// context leaves behind depends on what was waited for:
// - a tagged reply (Wait of any command; Close and Collect after their
//   results): the wait ends with the context's error, tagged
//   OutcomeUnknown once the command was sent; the command stays pending,
//   its reply is read and dropped, and the connection stays usable;
// - a command's result stream (Next, Close, Collect of FETCH, STORE, LIST,
//   EXPUNGE): the rest of the stream is dropped as it arrives, so the
//   reader never waits for this caller; the connection stays usable;
// - the bytes of a FETCH literal handed out by FetchMessageData::Next: the
//   connection is closed, since the rest of a literal cannot be skipped
//   without reading it;
// - the server's "+" for APPEND's literal, for IDLE, and the exchange of
//   AUTHENTICATE and STARTTLS: the connection is closed, since a
//   half-written command cannot be taken back;
// - the greeting, a capability re-read, an IDLE handle's end: the wait
//   ends; nothing else changes.
// Issuing a command never waits for its reply; only a synchronising
// literal inside its arguments waits for a "+", which the reply time-out
// bounds.
//
// Two locks: the write lock, held while a command is written (longer for
// AUTHENTICATE, STARTTLS, APPEND and IDLE), and the state lock, always
// taken after it and only for short sections. The reader never takes the
// write lock, so it can always deliver the "+" a writer waits for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "imap/imap.h"
#include "imap/imapclient/mailbox_name.h"
#include "imap/imapclient/warnings.h"
#include "imap/internal/imapwire/bufio.h"
#include "imap/internal/imapwire/decoder.h"
#include "imap/internal/imapwire/encoder.h"
#include "transport/net/conn.h"
#include "transport/net/tls.h"
#include "imap/mime/mime.h"
#include "transport/sasl/sasl.h"
#include "core/chan.h"
#include "core/ctx.h"
#include "core/error.h"

namespace imapclient {

class Client;
class FetchCommand;
class FetchMessageData;
struct unilateralFetchQueue;
class SelectCommand;
class ListCommand;
class StatusCommand;
class NamespaceCommand;
class AppendCommand;
class CopyCommand;
class MoveCommand;
class ExpungeCommand;
class StoreCommand;
class SearchCommand;
class SortCommand;
class ThreadCommand;
struct SortOptions;
struct ThreadOptions;
class EnableCommand;
class IDCommand;
class IdleCommand;
class idleRound;
class IdleClock;
class GetMetadataCommand;
struct GetMetadataOptions;
class GetQuotaCommand;
class GetQuotaRootCommand;
class MyRightsCommand;
class GetACLCommand;
class SetACLCommand;

// A fired-once signal that any number of threads may wait for.
class OneShot {
 public:
  void Fire();
  void Wait();
  // False when the context was done first.
  bool Wait(const util::Ctx& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// The queue through which a pending command hands its results to the
// caller. A caller whose ctx is done stops reading for good: the queue then
// drops what it holds and what still comes, so the reader never waits on
// it.
template <typename T>
class resultQueue {
 public:
  explicit resultQueue(size_t capacity) : chan_(capacity) {}
  // The next value; none at the end, or once a ctx was done (stopped()
  // then says why).
  std::optional<T> Next(const util::Ctx& ctx) {
    if (stopped_) return std::nullopt;
    auto v = chan_.Recv(ctx);
    if (v) return std::move(*v);
    stopped_ = v.error();
    chan_.CloseAndDiscard();
    return std::nullopt;
  }
  const util::Error& stopped() const { return stopped_; }

  // The reader's side; Send is false once the caller stopped.
  bool Send(T v) { return chan_.Send(std::move(v)); }
  void Close() { chan_.Close(); }
  void CloseAndDiscard() { chan_.CloseAndDiscard(); }

 private:
  util::Chan<T> chan_;
  util::Error stopped_;  // the caller's
};

// The members that an unsolicited mailbox response carries.
struct UnilateralDataMailbox {
  std::optional<uint32_t> NumMessages;
  std::optional<std::vector<imap::Flag>> Flags;
  std::optional<std::vector<imap::Flag>> PermanentFlags;
};

// Callbacks for untagged data that no pending command takes; an absent
// callable drops the data. They run on the reader thread.
struct UnilateralDataHandler {
  std::function<void(uint32_t seq_num)> Expunge;
  std::function<void(const UnilateralDataMailbox&)> Mailbox;
  std::function<void(FetchMessageData&)> Fetch;
  std::function<void(const std::string& mailbox, const std::vector<std::string>& entries)> Metadata;
};

// A byte sink for the debug copy of the protocol exchange.
using DebugSink = std::function<util::Status(std::string_view)>;

// Every time-out of the connection. The defaults are the protocol's; tests
// shorten them.
struct Timeouts {
  // The greeting, and each response from its first byte to its line end.
  util::Clock::duration Response = std::chrono::seconds(30);
  // Writing a command line.
  util::Clock::duration Write = std::chrono::seconds(30);
  // Writing a literal started with commandEncoder::Literal.
  util::Clock::duration Literal = std::chrono::minutes(5);
  // How long Caps waits for a capability exchange.
  util::Clock::duration Capability = std::chrono::seconds(30);
  // While a command other than IDLE is pending and nothing at all arrives
  // for this long, the peer is taken for gone: the connection is closed and
  // the pending commands fail with a time-out. Zero turns this off.
  util::Clock::duration Reply = std::chrono::minutes(2);
  // IDLE is ended and begun again this often, before servers drop an idle
  // connection (RFC 2177 allows them to after 30 minutes).
  util::Clock::duration IdleRestart = std::chrono::minutes(28);
};

struct Options {
  // For DialTLS and STARTTLS; copied before it is changed.
  std::optional<net::TLSConfig> TLSConfig;
  // Receives a copy of every byte read and written (after TLS). The
  // password of LOGIN and every SASL line of AUTHENTICATE appear as
  // "<redacted>" in the copy only.
  DebugSink DebugWriter;
  imapclient::UnilateralDataHandler UnilateralDataHandler;
  // RFC 2047 decoder of the envelope's texts; a default one when absent.
  std::optional<mime::WordDecoder> WordDecoder;
  // For DialInsecure, DialTLS and DialStartTLS; a 30-second connect
  // time-out when absent.
  std::optional<net::Dialer> Dialer;
  imapclient::Timeouts Timeouts;
  // The clock of IDLE's restart timer; the steady clock when absent.
  std::shared_ptr<imapclient::IdleClock> IdleClock;
  // The names handed out for the server's mailboxes (mailbox_name.h);
  // shared by the connections of one account, else one per client.
  std::shared_ptr<imapclient::MailboxNames> MailboxNames;
  // The most bytes one response may carry besides the FETCH literals
  // streamed to the caller: a SEARCH of two million UIDs fits; a longer
  // response ends the connection. Tests lower it. What one command keeps of
  // all its responses is bounded by a few times this (budget.h).
  int64_t MaxResponseSize = int64_t(16) << 20;
};

// The snapshot of the selected mailbox.
struct SelectedMailbox {
  std::string Name;
  uint32_t NumMessages = 0;
  std::vector<imap::Flag> Flags;
  std::vector<imap::Flag> PermanentFlags;
};

// A response code with the data the client parsed from it, as handed to the
// command that takes it.
struct ResponseCodeData {
  std::string Code;          // as sent: "UIDNEXT", "APPENDUID", ...
  bool Tagged = false;       // from the command's own tagged reply
  uint32_t Number = 0;            // UIDNEXT, UIDVALIDITY; the number of EXISTS and EXPUNGE
  uint64_t ModSeq = 0;            // HIGHESTMODSEQ
  std::vector<imap::Flag> Flags;  // PERMANENTFLAGS
  imap::AppendData Append;        // APPENDUID
  imap::CopyData Copy;            // COPYUID
  imap::NumSet Set;               // MODIFIED, read as sequence numbers
};

// The part every command object shares: its tag and its outcome. The
// concrete kind decides which untagged data and response codes it takes
// and what its completion changes in the client.
class CommandBase {
 public:
  virtual ~CommandBase() = default;
  const std::string& tag() const { return tag_; }

 protected:
  // Waits for the outcome; later calls return the same one. A done ctx
  // ends the wait (see the top of this file).
  util::Status awaitOutcome(const util::Ctx& ctx);
  // Whether the outcome has arrived.
  bool completed();

  // Whether this command takes the untagged response code (UIDNEXT,
  // UIDVALIDITY, HIGHESTMODSEQ, PERMANENTFLAGS, COPYUID) or untagged EXISTS
  // or EXPUNGE data, or, from its own tagged reply, APPENDUID or COPYUID.
  // Untagged ones go to the oldest pending command that answers true.
  virtual bool takesCode(const std::string& /*code*/, bool /*tagged*/) const { return false; }
  virtual void onCode(Client&, const ResponseCodeData&) {}
  // The effect of the command's completion on the client, run by the reader
  // after the outcome was delivered (state changes, closing result queues).
  virtual void onCompleted(Client&, const util::Error& /*outcome*/) {}
  // Unblocks the reader if it waits for this command's consumer (result
  // queues, literal hand-offs); called by Client::Close.
  virtual void cancelStreams() {}
  // IDLE may stay pending for long without a reply.
  virtual bool longRunning() const { return false; }
  // The server's "+" for this command arrived; on the reader thread, before
  // the reader waits again.
  virtual void onContinuation() {}

 private:
  friend class Client;
  friend class commandEncoder;
  void deliver(util::Error err);

  std::string tag_;
  util::Clock::time_point begun_;  // under the client's state lock
  // The line end went out: from then on a lost connection leaves the
  // outcome unknown.
  std::atomic<bool> sent_{false};
  // The bytes the reader had taken from the server before the line end was
  // written (set before sent_): a tagged reply that starts below this count
  // was sent before the server could have read the whole command.
  std::atomic<int64_t> takenAtSend_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  util::Error err_;
};

// The commands that return no data: NOOP, LOGOUT, LOGIN, ...
class Command : public CommandBase {
 public:
  // None after a tagged OK; the imap::Error (as a util::Error detail) after
  // NO or BAD; otherwise the error that ended the connection.
  util::Status Wait(const util::Ctx& ctx) { return awaitOutcome(ctx); }
};

class CapabilityCommand : public CommandBase {
 public:
  // The set the server sent while the command was pending (absent when
  // none came), and the outcome.
  util::Result<std::optional<imap::CapSet>> Wait(const util::Ctx& ctx);

 private:
  friend class Client;
  std::optional<imap::CapSet> caps_;
};

// Writes a literal's bytes; Close checks the count and gives the rest of
// the command the ordinary write deadline again.
class commandLiteral {
 public:
  util::Status Write(std::string_view data);
  util::Status Close();

 private:
  friend class commandEncoder;
  commandLiteral(imapwire::LiteralWriter w, Client* c) : w_(std::move(w)), client_(c) {}
  imapwire::LiteralWriter w_;
  Client* client_;
};

// The writing of one command: holds the write lock until end. Obtained
// from Client::beginCommand; every command calls end exactly once (the
// destructor does when it was not called).
class commandEncoder {
 public:
  commandEncoder(commandEncoder&& o) noexcept;
  ~commandEncoder();

  // The wire encoder for the rest of the command line.
  imapwire::Encoder& Enc() { return *enc_; }
  // Finishes the line if it is not finished, clears the write deadline and
  // releases the write lock.
  void end();
  // Finishes the line now (CRLF and flush) keeping the write lock. A failure
  // closes the connection with the error, which is also returned.
  util::Status flush();
  // Starts a literal of size bytes; its writer takes the bytes.
  commandLiteral Literal(int64_t size);
  // Marks what is written between the two calls as secret: the debug copy
  // shows "<redacted>" in its place.
  void beginSecret();
  void endSecret();

  Client& client() { return *client_; }
  const std::shared_ptr<CommandBase>& cmd() const { return cmd_; }

 private:
  friend class Client;
  commandEncoder(Client* c, std::shared_ptr<CommandBase> cmd, std::unique_lock<std::mutex> lock,
                 std::unique_ptr<imapwire::Encoder> enc)
      : client_(c), cmd_(std::move(cmd)), lock_(std::move(lock)), enc_(std::move(enc)) {}

  Client* client_;
  std::shared_ptr<CommandBase> cmd_;
  std::unique_lock<std::mutex> lock_;
  std::unique_ptr<imapwire::Encoder> enc_;
  bool ended_ = false;
};

// The error of a command that was sent but got no reply because the
// connection ended: it may have taken effect. Tagged util::Tag::OutcomeUnknown;
// failures of commands that never went out carry no such tag.
util::Error OutcomeUnknown(const util::Error& cause);

// The detail of the error a connection ends with when the client refused a
// response it read whole or in part (longer than MaxResponseSize, a list or
// a command's records past their bounds, a name or a number out of range,
// malformed): a reply came, but it cannot be used. Its message reads
// "imapclient: the server's reply was refused: <why>"; OutcomeUnknown keeps
// those words.
struct ReplyRefused : util::ErrorDetail {};

// Login and Authenticate refuse to send a secret in the clear, unless the
// peer is a loopback address.
const util::Error& ErrCleartextCredentials();
// Login refuses when the server advertises LOGINDISABLED.
const util::Error& ErrLoginDisabled();

// The detail of a command's tagged NO or BAD that came in place of the "+"
// of its synchronising literal: the server refused the command before the
// literal was sent (a LOGIN so refused never had its password checked).
struct LiteralRefused : util::ErrorDetail {};
// NewStartTLS fails when the capabilities cannot be read again over TLS.
const util::Error& ErrCapsAfterStartTLS();

class startTLSCommand;
class unauthenticateCommand;

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the connection without LOGOUT and waits for the reader to end.
  // The reader's error when it recorded one; closing twice gives the
  // closed-connection error.
  util::Status Close();

  // ---- greeting, state, capabilities, authentication ----

  // None after an OK or PREAUTH greeting.
  util::Status WaitGreeting(const util::Ctx& ctx);
  imap::ConnState State();
  // The cached capabilities; after the greeting, waits for a pending
  // re-read (at most the capability time-out). Absent when unknown.
  std::optional<imap::CapSet> Caps(const util::Ctx& ctx);
  std::shared_ptr<CapabilityCommand> Capability();
  std::shared_ptr<Command> Login(const std::string& username, const std::string& password);
  // Returns when the exchange has ended.
  util::Status Authenticate(const util::Ctx& ctx, sasl::Client& mechanism);
  std::shared_ptr<Command> Unauthenticate();
  std::shared_ptr<Command> Logout();
  std::shared_ptr<Command> Noop();

  // The selected mailbox, or none.
  std::optional<SelectedMailbox> Mailbox();

  // ---- message data (fetch.h) ----

  // FETCH, or UID FETCH for a UIDSet; returns at once with the stream.
  std::shared_ptr<FetchCommand> Fetch(const imap::NumSet& num_set,
                                      const std::optional<imap::FetchOptions>& options = std::nullopt);

  // ---- mailboxes (select.h, list.h, status.h, namespace.h, mailbox.h) ----

  // SELECT, or EXAMINE with ReadOnly.
  std::shared_ptr<SelectCommand> Select(const std::string& mailbox,
                                        const std::optional<imap::SelectOptions>& options = std::nullopt);
  std::shared_ptr<Command> Unselect();
  // CLOSE: unselects and expunges the mailbox.
  std::shared_ptr<Command> UnselectAndExpunge();
  // The caller must drain the result (Next until none, Close or Collect).
  std::shared_ptr<ListCommand> List(const std::string& ref, const std::string& pattern,
                                    const std::optional<imap::ListOptions>& options = std::nullopt);
  // Panics when NumRecent is asked for.
  std::shared_ptr<StatusCommand> Status(const std::string& mailbox,
                                        const std::optional<imap::StatusOptions>& options = std::nullopt);
  std::shared_ptr<NamespaceCommand> Namespace();
  std::shared_ptr<Command> Create(const std::string& mailbox,
                                  const std::optional<imap::CreateOptions>& options = std::nullopt);
  std::shared_ptr<Command> Delete(const std::string& mailbox);
  std::shared_ptr<Command> Rename(const std::string& mailbox, const std::string& new_name,
                                  const std::optional<imap::RenameOptions>& options = std::nullopt);
  std::shared_ptr<Command> Subscribe(const std::string& mailbox);
  std::shared_ptr<Command> Unsubscribe(const std::string& mailbox);

  // ---- messages (append.h, copy.h, move.h, store.h, expunge.h) ----

  // Returns once the literal is announced (and, when synchronising,
  // accepted); holds the write lock until AppendCommand::Close.
  std::shared_ptr<AppendCommand> Append(const util::Ctx& ctx, const std::string& mailbox, int64_t size,
                                        const std::optional<imap::AppendOptions>& options = std::nullopt);
  std::shared_ptr<CopyCommand> Copy(const imap::NumSet& num_set, const std::string& mailbox);
  // MOVE, or without it COPY and, once the copy succeeded, STORE \Deleted
  // and UID EXPUNGE of the moved messages: the fall-back waits for the
  // COPY's reply before it returns. A ctx done meanwhile sends nothing
  // more; Wait then reports the copy and that the originals stayed.
  std::shared_ptr<MoveCommand> Move(const util::Ctx& ctx, const imap::NumSet& num_set, const std::string& mailbox);
  // Panics for an Op outside Set, Add and Del. The FETCH data of the
  // changed messages streams through the returned command.
  std::shared_ptr<StoreCommand> Store(const imap::NumSet& num_set, const imap::StoreFlags& flags,
                                     const std::optional<imap::StoreOptions>& options = std::nullopt);
  std::shared_ptr<ExpungeCommand> Expunge();
  std::shared_ptr<ExpungeCommand> UIDExpunge(const imap::UIDSet& uids);

  // ---- search, sort and thread (search.h) ----

  // SEARCH; the criteria must be given (empty criteria match every message).
  std::shared_ptr<SearchCommand> Search(const imap::SearchCriteria& criteria,
                                        const std::optional<imap::SearchOptions>& options = std::nullopt);
  std::shared_ptr<SearchCommand> UIDSearch(const imap::SearchCriteria& criteria,
                                           const std::optional<imap::SearchOptions>& options = std::nullopt);
  std::shared_ptr<SortCommand> Sort(const SortOptions& options);
  std::shared_ptr<SortCommand> UIDSort(const SortOptions& options);
  std::shared_ptr<ThreadCommand> Thread(const ThreadOptions& options);
  std::shared_ptr<ThreadCommand> UIDThread(const ThreadOptions& options);

  // ---- extensions (extensions.h, idle.h) ----

  // Only IMAP4rev2, UTF8=ACCEPT, METADATA and METADATA-SERVER; anything
  // else fails at once, with nothing sent.
  std::shared_ptr<EnableCommand> Enable(const std::vector<imap::Cap>& caps);
  // ID NIL without data.
  std::shared_ptr<IDCommand> ID(const std::optional<imap::IDData>& data = std::nullopt);
  // Returns once the server accepted IDLE. Until the handle is closed, the
  // write lock stays held: other commands wait.
  util::Result<std::shared_ptr<IdleCommand>> Idle(const util::Ctx& ctx);
  std::shared_ptr<GetMetadataCommand> GetMetadata(const std::string& mailbox, const std::vector<std::string>& entries);
  std::shared_ptr<GetMetadataCommand> GetMetadata(const std::string& mailbox, const std::vector<std::string>& entries,
                                                  const GetMetadataOptions& options);
  // An absent value removes the entry.
  std::shared_ptr<Command> SetMetadata(const std::string& mailbox,
                                       const std::map<std::string, std::optional<std::string>>& entries);
  std::shared_ptr<GetQuotaCommand> GetQuota(const std::string& root);
  std::shared_ptr<GetQuotaRootCommand> GetQuotaRoot(const std::string& mailbox);
  std::shared_ptr<Command> SetQuota(const std::string& root, const std::map<imap::QuotaResourceType, int64_t>& limits);
  std::shared_ptr<MyRightsCommand> MyRights(const std::string& mailbox);
  std::shared_ptr<GetACLCommand> GetACL(const std::string& mailbox);
  // modification is '+', '-' or 0 (replace).
  std::shared_ptr<SetACLCommand> SetACL(const std::string& mailbox, const imap::RightsIdentifier& identifier,
                                        imap::RightModification modification, const imap::RightSet& rights);

  // ---- for the command implementations ----

  // Takes the write lock, registers cmd as pending under a new tag and
  // writes the tag and name.
  commandEncoder beginCommand(std::string_view name, std::shared_ptr<CommandBase> cmd);
  // A continuation request for cmd, served in registration order.
  std::shared_ptr<imapwire::ContinuationRequest> registerContReq(CommandBase* cmd);
  // The oldest pending command of kind T, or none.
  template <typename T>
  std::shared_ptr<T> findPendingCmdByType();
  // The oldest pending command the predicate accepts, or none.
  std::shared_ptr<CommandBase> findPendingCmdFunc(const std::function<bool(CommandBase&)>& pred);
  // Delivers the outcome and applies the command's completion effect.
  void completeCommand(const std::shared_ptr<CommandBase>& cmd, util::Error outcome);
  const Options& options() const { return options_; }
  // The decoder, for response readers running on the reader thread.
  imapwire::Decoder& decoder() { return *dec_; }
  // State changes of the command kinds, under the state lock.
  void setState(imap::ConnState s);
  void setMailbox(std::optional<SelectedMailbox> m);
  // Re-arms the read deadline of the response being read (a FETCH literal
  // handed to a slow consumer).
  void extendReadDeadline(util::Clock::duration d);
  // Whether the connection is encrypted, or its peer is a loopback address.
  bool secureForCredentials();
  // Begins one IDLE command and waits for the server's "+" (idle.cpp).
  util::Result<std::shared_ptr<idleRound>> beginIdleRound(const util::Ctx& ctx);

 private:
  friend class commandEncoder;
  friend class commandLiteral;
  friend class unauthenticateCommand;
  friend class AppendCommand;  // closes the connection after a short literal
  friend class idleRound;    // writes DONE on the connection
  friend class FetchCommand;   // wakes the other consumers before it blocks
  friend util::Result<std::shared_ptr<Client>> NewStartTLS(const util::Ctx&, std::shared_ptr<net::Conn>,
                                                           std::optional<Options>);
  friend std::shared_ptr<Client> New(const util::Ctx& ctx, std::shared_ptr<net::Conn> conn,
                                     std::optional<Options> options);
  Client(const util::Ctx& ctx, std::shared_ptr<net::Conn> conn, Options options);
  void start();

  // The stream under the buffered reader and writer (the connection, or the
  // TLS layer after STARTTLS), with the debug copy.
  void attachStream(std::shared_ptr<net::Conn> stream);
  util::Result<size_t> streamRead(net::Conn& s, std::span<char> buf);
  struct WriteTap;
  util::Status streamWrite(net::Conn& s, WriteTap& tap, std::string_view data);

  // Reader thread.
  void read();
  util::Status readResponse();
  util::Status readContinueReq();
  // at: where the response starts in the input.
  util::Status readResponseTagged(const std::string& tag, const std::string& type, int64_t at);
  util::Status readResponseData(std::string type);
  util::Status readStatusResponse(const std::string& type);
  util::Status readCapabilityData();
  util::Result<imap::CapSet> readCapabilities();
  // Reads a response code's data after its atom; "in resp-text: ..." etc.
  util::Status readResponseCode(const std::string& code, CommandBase* tagged_cmd);
  // Skips the rest of a response (literals included) up to its line end.
  util::Status skipResponse();
  void handleGreeting(const std::string& type, const std::string& code, const std::string& text);
  util::Status upgradeStartTLS(startTLSCommand& cmd);
  void handleExists(uint32_t num);
  void handleExpunge(uint32_t num);
  // FETCH data: the readers of the FETCH items plug in here.
  util::Status handleFetch(uint32_t num);
  // Wakes the consumers of FETCH replies queued without a wake-up; called
  // before the reader thread can block (fetch.cpp).
  void wakeFetchConsumers();
  // The thread of the unsolicited FETCH handler (fetch.cpp).
  void startUnilateralFetches();
  void cancelUnilateralFetches();
  // final: from the destructor, which may run on that very thread.
  void joinUnilateralFetches(bool final);
  // The read deadline while a caller reads a handed-out literal: renewed
  // before every read (fetch.cpp).
  void renewLiteralDeadline();
  // Untagged data of the mailbox commands (select.cpp, list.cpp, status.cpp,
  // namespace.cpp).
  util::Status handleFlags(uint32_t num);
  util::Status handleList(uint32_t num);
  util::Status handleStatus(uint32_t num);
  util::Status handleNamespace(uint32_t num);
  // Untagged data of search, sort and thread (search.cpp) and of the
  // extensions (enable.cpp, id.cpp, metadata.cpp, quota.cpp, acl.cpp).
  util::Status handleSearch(uint32_t num);
  util::Status handleESearch(uint32_t num);
  util::Status handleSort(uint32_t num);
  util::Status handleThread(uint32_t num);
  util::Status handleEnabled(uint32_t num);
  util::Status handleID(uint32_t num);
  util::Status handleMetadata(uint32_t num);
  util::Status handleQuota(uint32_t num);
  util::Status handleQuotaRoot(uint32_t num);
  util::Status handleMyRights(uint32_t num);
  util::Status handleGetACL(uint32_t num);
  std::shared_ptr<SearchCommand> searchAs(imapwire::NumKind kind, const imap::SearchCriteria& criteria,
                                        const std::optional<imap::SearchOptions>& options);
  std::shared_ptr<SortCommand> sortAs(imapwire::NumKind kind, const SortOptions& options);
  std::shared_ptr<ThreadCommand> threadAs(imapwire::NumKind kind, const ThreadOptions& options);

  // Ends the connection and fails every pending command. The first cause
  // wins: the reader, seeing the socket close under it, reports the end of
  // the stream, which must not hide the cancellation or time-out that
  // closed it. Returns the cause the commands were failed with.
  util::Error closeWithError(util::Error err);
  // The decoder's report of each mailbox name read: the name handed out.
  util::Result<std::string> nameMailbox(const std::string& wire, std::string name, const util::Error& err);
  // Whether commands may send quoted UTF-8; under the state lock.
  bool quotedUTF8Locked() const;
  void setCaps(std::optional<imap::CapSet> caps);
  // The read deadline while waiting for the next response, and whether a
  // command has waited the whole reply time-out when it passes.
  net::Deadline replyDeadline(util::Clock::time_point last_response);
  bool replyTimedOut(util::Clock::time_point last_response);
  // The pending command of tag, removed; *early when its reply, which
  // starts at byte at of the input, was read before the command was sent
  // (a refusal of a synchronising literal aside).
  std::shared_ptr<CommandBase> deletePendingCmdByTag(const std::string& tag, const std::string& type, int64_t at,
                                                     bool* early);
  util::Status startTLS(const util::Ctx& ctx, const net::TLSConfig& config);
  util::Status writeSASLResp(std::string_view resp, bool secret);
  std::shared_ptr<Command> refused(util::Error err);
  // err as the refusal of the server's reply (ReplyRefused), unless the
  // stream failed under the reader: then no whole reply came.
  util::Error replyRefused(util::Error err);

  util::Logger log_;
  serverWarnings warnings_;  // reader thread only
  std::shared_ptr<net::Conn> conn_;  // never replaced
  Options options_;
  std::shared_ptr<MailboxNames> names_;  // never null
  bool tls_;  // set at construction or after STARTTLS, under mutex_

  // The debug copy: a lock for the sink, and the secret spans of the
  // current writer (absolute offsets of the bytes given to it).
  std::mutex debugMu_;
  struct Span {
    uint64_t start;
    uint64_t end;  // UINT64_MAX while open
    bool shown = false;
  };
  struct WriteTap {
    uint64_t flushed = 0;
    std::vector<Span> spans;
  };
  std::shared_ptr<WriteTap> tap_;

  // What the reader has taken from the stream so far (streamRead), beside
  // br_->Consumed(), what the decoder has read of it.
  std::atomic<int64_t> taken_{0};
  std::unique_ptr<imapwire::BufferedReader> br_;
  std::unique_ptr<imapwire::BufferedWriter> bw_;
  std::unique_ptr<imapwire::Decoder> dec_;

  std::mutex encMutex_;  // the write lock

  OneShot greetingCh_;
  bool greetingRecv_ = false;
  util::Error greetingErr_;
  OneShot decCh_;
  util::Error decErr_;
  // A read of the stream failed or met its end (the reader's, or a
  // consumer's reading a literal).
  std::atomic<bool> streamEnded_{false};
  util::Error closeErr_;  // guarded by mutex_: the first cause given to closeWithError
  std::thread reader_;
  std::shared_ptr<startTLSCommand> upgrade_;  // reader thread only: switch to TLS after this line
  util::Error bye_;  // reader thread only: the BYE the server sent before closing
  // Reader thread only (fetch.cpp): FETCH commands with replies queued but
  // not yet announced, and the item count of the last FETCH reply, which
  // sizes the next one's item list.
  std::vector<std::shared_ptr<FetchCommand>> fetchUnwoken_;
  size_t fetchItemsHint_ = 0;
  // Reader thread only (list.cpp): the first mailbox name the table named
  // in the response being read.
  std::optional<mailboxSpelling> firstNamed_;
  // Set before the reader starts; null without a Fetch handler.
  std::shared_ptr<unilateralFetchQueue> unilateralFetches_;

  std::mutex mutex_;  // the state lock: guards everything below
  imap::ConnState state_ = imap::ConnState::None;
  std::optional<imap::CapSet> caps_;
  imap::CapSet enabled_;
  std::shared_ptr<OneShot> pendingCapCh_;
  std::optional<SelectedMailbox> mailbox_;
  uint64_t cmdTag_ = 0;
  std::deque<std::shared_ptr<CommandBase>> pendingCmds_;
  struct ContReq {
    std::shared_ptr<imapwire::ContinuationRequest> req;
    CommandBase* cmd;
  };
  std::deque<ContReq> contReqs_;
  bool closed_ = false;
};

template <typename T>
std::shared_ptr<T> Client::findPendingCmdByType() {
  std::lock_guard lock(mutex_);
  for (auto& c : pendingCmds_) {
    if (auto t = std::dynamic_pointer_cast<T>(c)) return t;
  }
  return nullptr;
}

// A client over an open connection; the reader thread is already running.
// The ctx's logger serves the client's whole life.
std::shared_ptr<Client> New(const util::Ctx& ctx, std::shared_ptr<net::Conn> conn,
                            std::optional<Options> options = std::nullopt);
// Over plain TCP.
util::Result<std::shared_ptr<Client>> DialInsecure(const util::Ctx& ctx, std::string_view address,
                                                   std::optional<Options> options = std::nullopt);
// Over TLS from the first byte; offers ALPN "imap" unless the configuration
// lists protocols.
util::Result<std::shared_ptr<Client>> DialTLS(const util::Ctx& ctx, std::string_view address,
                                              std::optional<Options> options = std::nullopt);
// Over plain TCP upgraded with STARTTLS before anything else is sent.
util::Result<std::shared_ptr<Client>> DialStartTLS(const util::Ctx& ctx, std::string_view address,
                                                   std::optional<Options> options = std::nullopt);
// Upgrades an open plain connection with STARTTLS (Options.TLSConfig must
// name the server); returns after the handshake and the capabilities read
// again over TLS.
util::Result<std::shared_ptr<Client>> NewStartTLS(const util::Ctx& ctx, std::shared_ptr<net::Conn> conn,
                                                  std::optional<Options> options = std::nullopt);

}  // namespace imapclient
