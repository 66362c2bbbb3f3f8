#include "imap/imapclient/client.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <set>

#include "imap/internal/readers.h"
#include "imap/internal/utf7/utf7.h"
#include "imap/imapclient/append.h"
#include "imap/imapclient/copy.h"
#include "imap/imapclient/mailbox_name.h"
#include "imap/imapclient/session_commands.h"
#include "imap/imapclient/store.h"
#include "core/textutil.h"
#include "core/panic.h"

namespace imapclient {

namespace {

constexpr int64_t kMaxNonSyncLiteral = 4096;

util::Error Wrap(const util::Error& e, std::string_view prefix) { return util::Error::Wrap(e, std::string(prefix)); }

// Codes that carry nothing the client acts on; others are logged when skipped.
bool WellKnownCode(const std::string& code) {
  static const std::set<std::string, std::less<>> known = {
      "ALERT",         "BADCHARSET",     "PARSE",          "READ-ONLY",       "READ-WRITE",   "TRYCREATE",
      "UNSEEN",        "AUTHENTICATIONFAILED", "AUTHORIZATIONFAILED", "EXPIRED", "PRIVACYREQUIRED",
      "CONTACTADMIN",  "NOPERM",         "INUSE",          "EXPUNGEISSUED",   "CORRUPTION",   "SERVERBUG",
      "CLIENTBUG",     "CANNOT",         "LIMIT",          "OVERQUOTA",       "ALREADYEXISTS", "NONEXISTENT",
      "UNAVAILABLE",   "CLOSED",         "NOTSAVED",       "HASCHILDREN",     "MODIFIED",     "UIDNOTSTICKY",
      "UNKNOWN-CTE",   "URLMECH",        "METADATA",       "COMPRESSIONACTIVE", "USEATTR",    "BADURL",
      "TOOBIG",        "BADEVENT",       "NOTIFICATIONOVERFLOW", "BADCOMPARATOR", "ANNOTATE", "ANNOTATIONS",
      "TEMPFAIL",      "NOUPDATE",       "REFERRAL"};
  return known.contains(code);
}

class logoutCommand : public Command {
  void onCompleted(Client& c, const util::Error& outcome) override {
    if (!outcome) c.setState(imap::ConnState::Logout);
  }
};

}  // namespace

// ---- OneShot ----

void OneShot::Fire() {
  std::lock_guard lock(mu_);
  fired_ = true;
  cv_.notify_all();
}

void OneShot::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool OneShot::Wait(const util::Ctx& ctx) {
  std::unique_lock lock(mu_);
  return ctx.Wait(cv_, lock, [&] { return fired_; });
}

// ---- commands ----

void CommandBase::deliver(util::Error err) {
  std::lock_guard lock(mu_);
  if (done_) return;
  done_ = true;
  err_ = std::move(err);
  cv_.notify_all();
}

util::Status CommandBase::awaitOutcome(const util::Ctx& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(cv_, lock, [&] { return done_; })) {
    // The reply may still come and take effect: a caller must not take
    // the command for never sent.
    if (sent_) return util::Fail(OutcomeUnknown(ctx.Err()));
    return util::Fail(ctx.Err());
  }
  if (err_) return util::Fail(err_);
  return {};
}

bool CommandBase::completed() {
  std::lock_guard lock(mu_);
  return done_;
}

util::Result<std::optional<imap::CapSet>> CapabilityCommand::Wait(const util::Ctx& ctx) {
  if (auto st = awaitOutcome(ctx); !st) return util::Fail(st.error());
  return caps_;
}

// ---- commandEncoder ----

commandEncoder::commandEncoder(commandEncoder&& o) noexcept
    : client_(std::exchange(o.client_, nullptr)),
      cmd_(std::move(o.cmd_)),
      lock_(std::move(o.lock_)),
      enc_(std::move(o.enc_)),
      ended_(o.ended_) {}

commandEncoder::~commandEncoder() {
  if (client_ && !ended_) end();
}

util::Status commandEncoder::flush() {
  if (!enc_) return {};
  // Marked before the flush: the reply (or the connection's end) can reach
  // the reader before the flush returns. A failed write did not deliver
  // the line end, the last byte, so the server cannot have acted on it.
  // Whatever the reader took before this write was sent before the server
  // had the command.
  cmd_->takenAtSend_ = client_->taken_.load();
  cmd_->sent_ = true;
  auto st = enc_->CRLF();
  enc_.reset();
  if (!st) {
    cmd_->sent_ = false;
    // A write fails because the connection was closed under it (a
    // cancellation, a reply time-out): that cause is the one to report.
    return util::Fail(client_->closeWithError(st.error()));
  }
  return st;
}

void commandEncoder::end() {
  if (ended_) return;
  ended_ = true;
  (void)flush();
  client_->conn_->SetWriteDeadline(std::nullopt);
  lock_.unlock();
}

commandLiteral commandEncoder::Literal(int64_t size) {
  bool literal_minus;
  {
    std::lock_guard lock(client_->mutex_);
    literal_minus = client_->caps_ && client_->caps_->Has("LITERAL-");
  }
  std::shared_ptr<imapwire::ContinuationRequest> req;
  if (size > kMaxNonSyncLiteral || !literal_minus) req = client_->registerContReq(cmd_.get());
  client_->conn_->SetWriteDeadline(util::Clock::now() + client_->options_.Timeouts.Literal);
  return commandLiteral(enc_->Literal(size, std::move(req)), client_);
}

util::Status commandLiteral::Write(std::string_view data) { return w_.Write(data); }

util::Status commandLiteral::Close() {
  client_->conn_->SetWriteDeadline(util::Clock::now() + client_->options_.Timeouts.Write);
  return w_.Close();
}

// ---- construction and dialling ----

Client::Client(const util::Ctx& ctx, std::shared_ptr<net::Conn> conn, Options options)
    : log_(ctx.Log()),
      warnings_(log_),
      conn_(std::move(conn)),
      options_(std::move(options)),
      names_(options_.MailboxNames ? options_.MailboxNames : std::make_shared<MailboxNames>()) {
  tls_ = dynamic_cast<net::TLSConn*>(conn_.get()) != nullptr;
  attachStream(conn_);
  dec_->MaxSize = options_.MaxResponseSize;
  dec_->OnMailboxSpelling = [this](const std::string& wire, std::string name, bool, const util::Error& err) {
    return nameMailbox(wire, std::move(name), err);
  };
}

util::Result<std::string> Client::nameMailbox(const std::string& wire, std::string name, const util::Error& err) {
  // One folder the client cannot decode must not cost the others: it is
  // kept under its wire bytes, which select it again.
  if (err) {
    constexpr std::string_view kKept = "imapclient: mailbox name is not modified UTF-7; kept as the server spelt it";
    warnings_.Note(util::Level::Warn, kKept).Str("mailbox", util::Quote(wire)).Str("error", err.Message()).Msg(kKept);
  }
  bool utf8;
  {
    std::lock_guard lock(mutex_);
    utf8 = quotedUTF8Locked();
  }
  // Natural: what the encoder writes for the name, in this connection's mode.
  bool natural = !err && (utf8 ? utf7::Escape(name) : utf7::Encode(name)) == wire;
  auto named = names_->Name(wire, name, natural);
  if (named && !firstNamed_) firstNamed_ = mailboxSpelling{wire, std::move(name), natural, *named};
  return named;
}

bool Client::quotedUTF8Locked() const {
  return caps_ && (caps_->Has("IMAP4rev2") || enabled_.Has("UTF8=ACCEPT"));
}

void Client::start() {
  startUnilateralFetches();
  reader_ = std::thread([this] { read(); });
}

Client::~Client() {
  (void)Close();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
  joinUnilateralFetches(true);
}

std::shared_ptr<Client> New(const util::Ctx& ctx, std::shared_ptr<net::Conn> conn, std::optional<Options> options) {
  std::shared_ptr<Client> c(new Client(ctx, std::move(conn), options.value_or(Options())));
  c->start();
  return c;
}

namespace {
net::Dialer DialerOf(const Options& o) { return o.Dialer.value_or(net::Dialer{}); }
}  // namespace

util::Result<std::shared_ptr<Client>> DialInsecure(const util::Ctx& ctx, std::string_view address,
                                                   std::optional<Options> options) {
  Options o = options.value_or(Options());
  auto conn = DialerOf(o).Dial(ctx, address);
  if (!conn) return util::Fail(conn.error());
  return New(ctx, *conn, std::move(o));
}

util::Result<std::shared_ptr<Client>> DialTLS(const util::Ctx& ctx, std::string_view address,
                                              std::optional<Options> options) {
  Options o = options.value_or(Options());
  net::TLSConfig cfg = o.TLSConfig.value_or(net::TLSConfig{});
  if (cfg.NextProtos.empty()) cfg.NextProtos = {"imap"};
  auto conn = net::DialTLS(ctx, DialerOf(o), address, cfg);
  if (!conn) return util::Fail(conn.error());
  return New(ctx, *conn, std::move(o));
}

// ---- closing ----

util::Error Client::closeWithError(util::Error err) {
  {
    // Recorded before the socket closes, so the reader's own report of
    // that close finds it.
    std::lock_guard lock(mutex_);
    if (closeErr_) {
      err = closeErr_;
    } else {
      closeErr_ = err;
    }
  }
  (void)conn_->Close();
  std::deque<std::shared_ptr<CommandBase>> cmds;
  {
    std::lock_guard lock(mutex_);
    state_ = imap::ConnState::Logout;  // the selected-mailbox snapshot stays
    cmds.swap(pendingCmds_);
  }
  for (auto& c : cmds) completeCommand(c, c->sent_ ? OutcomeUnknown(err) : err);
  return err;
}

util::Error OutcomeUnknown(const util::Error& cause) {
  if (cause.Has(util::Tag::OutcomeUnknown)) return cause;
  // A reply came: "no reply came" would mislead whoever reads it.
  if (cause.As<ReplyRefused>()) return cause.Tagged(util::Tag::OutcomeUnknown);
  return util::Error::Wrap(cause, "imapclient: outcome unknown: the command was sent, no reply came")
      .Tagged(util::Tag::OutcomeUnknown);
}

util::Error Client::replyRefused(util::Error err) {
  if (streamEnded_ || err.As<ReplyRefused>()) return err;
  return util::Error::Wrap(err, "imapclient: the server's reply was refused")
      .WithDetail(std::make_shared<ReplyRefused>());
}

util::Status Client::Close() {
  bool was_closed;
  std::vector<std::shared_ptr<CommandBase>> pending;
  {
    std::lock_guard lock(mutex_);
    was_closed = closed_;
    closed_ = true;
    pending.assign(pendingCmds_.begin(), pendingCmds_.end());
  }
  // A reader blocked on a consumer that stopped reading would never see the
  // connection close.
  for (auto& c : pending) c->cancelStreams();
  cancelUnilateralFetches();
  if (auto st = conn_->Close(); !st && !st.error().Is(net::ErrClosed())) return st;
  decCh_.Wait();
  // No handler runs once Close has returned.
  joinUnilateralFetches(false);
  if (decErr_) return util::Fail(decErr_);
  if (was_closed) return util::Fail(net::ErrClosed());
  return {};
}

// ---- state ----

imap::ConnState Client::State() {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<SelectedMailbox> Client::Mailbox() {
  std::lock_guard lock(mutex_);
  return mailbox_;
}

void Client::setState(imap::ConnState s) {
  std::lock_guard lock(mutex_);
  state_ = s;
  if (s != imap::ConnState::Selected) mailbox_.reset();
}

void Client::setMailbox(std::optional<SelectedMailbox> m) {
  std::lock_guard lock(mutex_);
  mailbox_ = std::move(m);
}

void Client::extendReadDeadline(util::Clock::duration d) { conn_->SetReadDeadline(util::Clock::now() + d); }

// ---- the command pipeline ----

commandEncoder Client::beginCommand(std::string_view name, std::shared_ptr<CommandBase> cmd) {
  std::unique_lock wl(encMutex_);
  bool quoted_utf8 = false, literal_minus = false, literal_plus = false;
  {
    std::lock_guard lock(mutex_);
    ++cmdTag_;
    {
      std::lock_guard cl(cmd->mu_);
      cmd->tag_ = "T" + std::to_string(cmdTag_);
      cmd->done_ = false;
      cmd->err_ = util::Error();
    }
    cmd->begun_ = util::Clock::now();
    cmd->sent_ = false;
    pendingCmds_.push_back(cmd);
    if (caps_) {
      quoted_utf8 = quotedUTF8Locked();
      literal_minus = caps_->Has("LITERAL-");
      literal_plus = caps_->Has("LITERAL+");
    }
  }
  conn_->SetWriteDeadline(util::Clock::now() + options_.Timeouts.Write);
  auto enc = std::make_unique<imapwire::Encoder>(bw_.get(), imapwire::ConnSide::Client);
  enc->QuotedUTF8 = quoted_utf8;
  enc->LiteralMinus = literal_minus;
  enc->LiteralPlus = literal_plus;
  CommandBase* raw = cmd.get();
  enc->NewContinuationRequest = [this, raw] { return registerContReq(raw); };
  // Names go back exactly as the server spelt them.
  enc->MailboxSpelling = [names = names_](std::string_view name) { return names->Wire(name); };
  enc->Atom(cmd->tag_).SP().Text(name);
  return commandEncoder(this, std::move(cmd), std::move(wl), std::move(enc));
}

std::shared_ptr<imapwire::ContinuationRequest> Client::registerContReq(CommandBase* cmd) {
  auto req = std::make_shared<imapwire::ContinuationRequest>();
  std::lock_guard lock(mutex_);
  contReqs_.push_back({req, cmd});
  return req;
}

std::shared_ptr<CommandBase> Client::findPendingCmdFunc(const std::function<bool(CommandBase&)>& pred) {
  std::lock_guard lock(mutex_);
  for (auto& c : pendingCmds_) {
    if (pred(*c)) return c;
  }
  return nullptr;
}

std::shared_ptr<CommandBase> Client::deletePendingCmdByTag(const std::string& tag, const std::string& type,
                                                          int64_t at, bool* early) {
  std::lock_guard lock(mutex_);
  for (auto it = pendingCmds_.begin(); it != pendingCmds_.end(); ++it) {
    if ((*it)->tag_ == tag) {
      auto c = *it;
      pendingCmds_.erase(it);
      // Before its line end went out a command may only be refused, and
      // only while it waits for a "+" (a synchronising literal).
      bool waits = std::any_of(contReqs_.begin(), contReqs_.end(), [&](const ContReq& r) { return r.cmd == c.get(); });
      // Once sent, the reply's place in the input decides, not when it is
      // parsed: the reader may have taken it in one read with an earlier
      // reply, before the command was written.
      bool sent = c->sent_;
      *early = sent ? at < c->takenAtSend_ : !((type == "NO" || type == "BAD") && waits);
      return c;
    }
  }
  return nullptr;
}

void Client::completeCommand(const std::shared_ptr<CommandBase>& cmd, util::Error outcome) {
  // The command's effect comes first, so that a caller resuming from Wait
  // already sees the new state (authenticated after LOGIN, ...).
  cmd->onCompleted(*this, outcome);
  std::vector<std::shared_ptr<imapwire::ContinuationRequest>> cancelled;
  {
    std::lock_guard lock(mutex_);
    for (auto it = contReqs_.begin(); it != contReqs_.end();) {
      if (it->cmd == cmd.get()) {
        cancelled.push_back(it->req);
        it = contReqs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : cancelled) r->Cancel(outcome);
  if (!cancelled.empty() && outcome.As<imap::Error>()) {
    outcome = util::Error::WithCause(outcome.Message(), outcome).WithDetail(std::make_shared<LiteralRefused>());
  }
  cmd->deliver(std::move(outcome));
}

net::Deadline Client::replyDeadline(util::Clock::time_point last_response) {
  auto reply = options_.Timeouts.Reply;
  if (reply <= util::Clock::duration::zero()) return std::nullopt;
  // Without a waiting command this is only a periodic look (replyTimedOut
  // then says to go on), so that issuing a command never has to wake the
  // reader to arm it.
  std::lock_guard lock(mutex_);
  for (auto& c : pendingCmds_) {
    if (!c->longRunning()) return std::max(last_response, c->begun_) + reply;
  }
  return util::Clock::now() + reply;
}

bool Client::replyTimedOut(util::Clock::time_point last_response) {
  auto now = util::Clock::now();
  auto reply = options_.Timeouts.Reply;
  if (reply <= util::Clock::duration::zero() || now < last_response + reply) return false;
  std::lock_guard lock(mutex_);
  for (auto& c : pendingCmds_) {
    if (!c->longRunning()) return now >= c->begun_ + reply;
  }
  return false;
}

// ---- capabilities ----

void Client::setCaps(std::optional<imap::CapSet> caps) {
  std::shared_ptr<OneShot> ch;
  {
    std::lock_guard lock(mutex_);
    if (caps) {
      caps_ = std::move(caps);
      pendingCapCh_.reset();
      return;
    }
    caps_.reset();
    ch = std::make_shared<OneShot>();
    pendingCapCh_ = ch;
  }
  auto self = weak_from_this().lock();
  if (!self) {  // the client is going away
    ch->Fire();
    return;
  }
  std::thread([self, ch] {
    // Bounded by the reply time-out.
    (void)self->Capability()->Wait(util::Ctx::Background());
    ch->Fire();
  }).detach();
}

std::optional<imap::CapSet> Client::Caps(const util::Ctx& ctx) {
  if (!WaitGreeting(ctx)) return std::nullopt;
  std::shared_ptr<OneShot> ch;
  {
    std::lock_guard lock(mutex_);
    if (caps_) return caps_;
    ch = pendingCapCh_;
  }
  if (!ch) return std::nullopt;
  auto [bounded, cancel] = ctx.WithTimeout(options_.Timeouts.Capability);
  ch->Wait(bounded);
  cancel();
  std::lock_guard lock(mutex_);
  return caps_;
}

util::Status Client::WaitGreeting(const util::Ctx& ctx) {
  // Fired by the greeting, or by the reader's end.
  if (!greetingCh_.Wait(ctx)) return util::Fail(ctx.Err());
  if (greetingRecv_) {
    if (greetingErr_) return util::Fail(greetingErr_);
    return {};
  }
  if (decErr_) return util::Fail(Wrap(decErr_, "got error before greeting"));
  return util::Failf("connection closed before greeting");
}

std::shared_ptr<CapabilityCommand> Client::Capability() {
  auto cmd = std::make_shared<CapabilityCommand>();
  beginCommand("CAPABILITY", cmd).end();
  return cmd;
}

// ---- simple commands ----

std::shared_ptr<Command> Client::Logout() {
  auto cmd = std::make_shared<logoutCommand>();
  beginCommand("LOGOUT", cmd).end();
  return cmd;
}

std::shared_ptr<Command> Client::Noop() {
  auto cmd = std::make_shared<Command>();
  beginCommand("NOOP", cmd).end();
  return cmd;
}

// ---- the reader thread ----

void Client::read() {
  util::Error err;
  bool refused = false;  // err is the refusal of a response read
  try {
    conn_->SetReadDeadline(util::Clock::now() + options_.Timeouts.Response);  // bounds the greeting
    util::Clock::time_point last_response = util::Clock::now();
    for (;;) {
      // Between responses: no limit, unless a command waits for its reply
      // (the reply time-out, counted from the later of the last response
      // and the command's beginning).
      util::Error ferr;
      bool more;
      for (;;) {
        if (greetingRecv_) conn_->SetReadDeadline(replyDeadline(last_response));
        // Fill leaves the error alone at the end of the stream: the
        // time-out of an earlier round must not hide it.
        ferr = util::Error();
        more = br_->Fill(&ferr);
        if (more || !greetingRecv_ || !ferr.Has(util::Tag::Timeout) || replyTimedOut(last_response)) break;
      }
      if (!more) {
        if (!ferr || ferr.Is(net::ErrClosed())) break;
        if (ferr.Has(util::Tag::Timeout) && greetingRecv_) {
          err = Wrap(ferr, "imapclient: no reply from the server");
          break;
        }
        // Any other failure is reported by reading the response.
      }
      if (auto st = readResponse(); !st) {
        err = st.error();
        if (err.Is(imapwire::ErrMaxSize())) {
          err = util::Error::Wrapf(err, "imapclient: a response longer than {} bytes besides message literals",
                                   options_.MaxResponseSize);
        }
        refused = true;
        break;
      }
      last_response = util::Clock::now();
      if (greetingRecv_ && greetingErr_) break;
    }
  } catch (const util::Panic& p) {
    err = util::Error::Format("imapclient: panic reading response: {}\n{}", p.Message(), p.Stack());
  } catch (const std::exception& e) {
    err = util::Error::Format("imapclient: panic reading response: {}\n{}", e.what(), util::CaptureStack());
  }
  if (upgrade_) {
    upgrade_->upgradeErr = err ? err : imapwire::ErrUnexpectedEOF();
    upgrade_->upgradeDone.Fire();
    upgrade_.reset();
  }
  decErr_ = err;
  if (!err && bye_) {
    err = util::Error::WithCause("imapclient: the server closed the connection: " + bye_.Message(),
                                 imapwire::ErrUnexpectedEOF());
  }
  closeWithError(!err ? imapwire::ErrUnexpectedEOF() : refused ? replyRefused(err) : err);
  warnings_.Report();
  decCh_.Fire();
  greetingCh_.Fire();
}

util::Status Client::readResponse() {
  auto& d = *dec_;
  conn_->SetReadDeadline(util::Clock::now() + options_.Timeouts.Response);
  struct Clear {
    net::Conn& c;
    ~Clear() { c.SetReadDeadline(std::nullopt); }
  } clear{*conn_};
  d.ResetReadBytes();
  int64_t at = br_->Consumed();

  if (d.Special('+')) {
    if (!fetchUnwoken_.empty()) wakeFetchConsumers();
    if (auto st = readContinueReq(); !st) return util::Fail(Wrap(st.error(), "in continue-req"));
    return {};
  }
  std::string tag, type;
  if (!d.Special('*')) {
    if (!d.ExpectAtom(&tag)) return util::Fail(Wrap(d.Err(), "in response: cannot read tag"));
  }
  if (!d.ExpectSP()) return util::Fail(Wrap(d.Err(), "in response"));
  if (!d.ExpectAtom(&type)) return util::Fail(Wrap(d.Err(), "in response: cannot read type"));
  type = textutil::ToUpperASCII(type);

  if (!tag.empty()) {
    if (!fetchUnwoken_.empty()) wakeFetchConsumers();
    if (auto st = readResponseTagged(tag, type, at); !st) return util::Fail(Wrap(st.error(), "in response-tagged"));
  } else {
    if (auto st = readResponseData(type); !st) return util::Fail(Wrap(st.error(), "in response-data"));
  }
  if (!d.ExpectCRLF()) return util::Fail(Wrap(d.Err(), "in response"));

  if (upgrade_) {
    auto cmd = std::move(upgrade_);
    upgrade_.reset();
    if (auto st = upgradeStartTLS(*cmd); !st) return st;
  }
  return {};
}

util::Status Client::readContinueReq() {
  auto& d = *dec_;
  std::string text;
  if (d.SP()) d.Text(&text);
  if (!d.ExpectCRLF()) return util::Fail(d.Err());
  std::shared_ptr<imapwire::ContinuationRequest> req;
  {
    std::lock_guard lock(mutex_);
    if (contReqs_.empty()) return util::Failf("received unmatched continuation request");
    req = contReqs_.front().req;
    // Still pending (completion drops its requests under this lock), so
    // alive.
    contReqs_.front().cmd->onContinuation();
    contReqs_.pop_front();
  }
  req->Done(std::move(text));
  return {};
}

util::Status Client::readResponseTagged(const std::string& tag, const std::string& type, int64_t at) {
  auto& d = *dec_;
  bool early = false;
  auto cmd = deletePendingCmdByTag(tag, type, at, &early);
  if (!cmd) return util::Failf("received tagged response with unknown tag {}", util::Quote(tag));
  if (early) {
    // The server cannot have seen the whole command: it guessed the tag,
    // or answers for another. Nothing it says can be taken for the reply.
    auto e = util::Error::Format("imapclient: tagged response {} before the command was sent", util::Quote(tag));
    completeCommand(cmd, OutcomeUnknown(e));
    return util::Fail(std::move(e));
  }
  // No longer pending: a failure from here on is also the command's outcome.
  // The server answered, but what it said cannot be told.
  auto fail = [&](util::Error e) -> util::Status {
    completeCommand(cmd, OutcomeUnknown(replyRefused(e)));
    return util::Fail(std::move(e));
  };

  std::string code;
  bool sp = d.SP();
  if (sp && d.Special('[')) {
    if (!d.ExpectAtom(&code)) return fail(Wrap(d.Err(), "in resp-text-code"));
    if (auto st = readResponseCode(code, cmd.get()); !st) return fail(st.error());
    if (!d.ExpectSpecial(']')) return fail(Wrap(d.Err(), "in resp-text"));
    sp = d.SP();
  }
  std::string text;
  if (sp && !d.Text(&text) && d.Err()) return fail(Wrap(d.Err(), "in resp-text"));

  util::Error outcome;
  if (type == "NO" || type == "BAD") {
    outcome = imap::NewError(type, code, text);
  } else if (type != "OK") {
    return fail(util::Error::Format("in resp-cond-state: expected OK, NO or BAD status condition, but got {}", type));
  }
  if (!outcome) {
    auto starttls = std::dynamic_pointer_cast<startTLSCommand>(cmd);
    if (starttls) upgrade_ = starttls;
    // Capabilities learnt before encryption are not trusted, so STARTTLS
    // always drops them, even when its OK carried a fresh set. Dropped
    // before the caller resumes, so that its next Caps waits for the new set.
    if (starttls || (code != "CAPABILITY" && (std::dynamic_pointer_cast<loginCommand>(cmd) ||
                                              std::dynamic_pointer_cast<authenticateCommand>(cmd) ||
                                              std::dynamic_pointer_cast<unauthenticateCommand>(cmd)))) {
      setCaps(std::nullopt);
    }
  }
  completeCommand(cmd, outcome);
  return {};
}

util::Result<imap::CapSet> Client::readCapabilities() {
  auto& d = *dec_;
  imap::CapSet caps;
  size_t n = 0;
  while (d.SP()) {
    // Runs of blanks between names are tolerated. Only real blanks: SP also
    // answers true, consuming nothing, before a "(".
    while (d.Special(' ')) {
    }
    if (++n > imap::internal::kMaxListItems) {
      return util::Failf("in capability-data: more than {} capabilities", imap::internal::kMaxListItems);
    }
    auto c = imap::internal::ExpectCap(d);
    if (!c) return util::Fail(Wrap(c.error(), "in capability-data"));
    caps.Add(std::move(*c));
  }
  return caps;
}

// Reads the data of a response code after its atom. tagged_cmd is the
// command of a tagged reply, null for an untagged status response.
util::Status Client::readResponseCode(const std::string& code, CommandBase* tagged_cmd) {
  auto& d = *dec_;
  ResponseCodeData data;
  data.Code = code;
  data.Tagged = tagged_cmd != nullptr;
  // The oldest pending command that takes this untagged code.
  auto taker = [&]() -> std::shared_ptr<CommandBase> {
    return findPendingCmdFunc([&](CommandBase& c) { return c.takesCode(code, false); });
  };

  if (code == "CAPABILITY") {
    auto caps = readCapabilities();
    if (!caps) return util::Fail(caps.error());
    setCaps(std::move(*caps));
    return {};
  }
  if (code == "COPYUID") {
    if (!d.ExpectSP()) return util::Fail(d.Err());
    if (auto st = readRespCodeCopyUID(d, &data.Copy); !st) return util::Fail(Wrap(st.error(), "in resp-code-copy"));
    if (tagged_cmd) {
      if (tagged_cmd->takesCode(code, true)) tagged_cmd->onCode(*this, data);
    } else if (auto c = taker()) {
      c->onCode(*this, data);
    }
    return {};
  }
  if (tagged_cmd) {
    if (code == "APPENDUID") {
      if (!d.ExpectSP()) return util::Fail(Wrap(d.Err(), "in resp-code-apnd"));
      if (auto st = readRespCodeAppendUID(d, &data.Append); !st) {
        return util::Fail(Wrap(st.error(), "in resp-code-apnd"));
      }
      if (tagged_cmd->takesCode(code, true)) tagged_cmd->onCode(*this, data);
      return {};
    }
    // Read only for the STORE that asked UNCHANGEDSINCE; skipped otherwise.
    if (code == "MODIFIED" && tagged_cmd->takesCode(code, true)) {
      if (!d.ExpectSP()) return util::Fail(Wrap(d.Err(), "in resp-code-modified"));
      auto set = readRespCodeModified(d, imapwire::NumKind::Seq);
      if (!set) return util::Fail(Wrap(set.error(), "in resp-code-modified"));
      data.Set = std::move(*set);
      tagged_cmd->onCode(*this, data);
      return {};
    }
  } else if (code == "PERMANENTFLAGS") {
    if (!d.ExpectSP()) return util::Fail(d.Err());
    auto flags = imap::internal::ExpectFlagList(d);
    if (!flags) return util::Fail(flags.error());
    data.Flags = std::move(*flags);
    {
      std::lock_guard lock(mutex_);
      if (state_ == imap::ConnState::Selected && mailbox_) mailbox_->PermanentFlags = data.Flags;
    }
    if (auto c = taker()) {
      c->onCode(*this, data);
    } else if (options_.UnilateralDataHandler.Mailbox) {
      UnilateralDataMailbox m;
      m.PermanentFlags = data.Flags;
      options_.UnilateralDataHandler.Mailbox(m);
    }
    return {};
  } else if (code == "UIDNEXT" || code == "UIDVALIDITY") {
    if (!d.ExpectSP() || !d.ExpectNumber(&data.Number)) return util::Fail(d.Err());
    if (auto c = taker()) c->onCode(*this, data);
    return {};
  } else if (code == "HIGHESTMODSEQ") {
    if (!d.ExpectSP() || !d.ExpectModSeq(&data.ModSeq)) return util::Fail(d.Err());
    if (auto c = taker()) c->onCode(*this, data);
    return {};
  } else if (code == "NOMODSEQ") {
    return {};
  }
  if (!WellKnownCode(code)) {
    constexpr std::string_view kSkipped = "imapclient: skipping unknown response code";
    warnings_.Note(util::Level::Debug, kSkipped).Str("code", code).Msg(kSkipped);
  }
  if (d.SP()) d.DiscardUntilByte(']');
  return {};
}

util::Status Client::readStatusResponse(const std::string& type) {
  auto& d = *dec_;
  std::string code, text;
  bool sp = d.SP();
  if (sp && d.Special('[')) {
    if (!d.ExpectAtom(&code)) return util::Fail(Wrap(d.Err(), "in resp-text-code"));
    if (auto st = readResponseCode(code, nullptr); !st) return st;
    if (!d.ExpectSpecial(']')) return util::Fail(Wrap(d.Err(), "in resp-text"));
    sp = d.SP();
  }
  if (sp && !d.Text(&text) && d.Err()) return util::Fail(Wrap(d.Err(), "in resp-text"));
  if (code == "CLOSED") setState(imap::ConnState::Authenticated);
  if (!greetingRecv_) {
    handleGreeting(type, code, text);
  } else if (type == "BYE") {
    // The server's reason, for the commands the coming close fails.
    bye_ = imap::NewError(type, code, text);
  }
  return {};
}

void Client::handleGreeting(const std::string& type, const std::string& code, const std::string& text) {
  bool usable = type == "OK" || type == "PREAUTH";
  {
    std::lock_guard lock(mutex_);
    if (type == "OK") {
      state_ = imap::ConnState::NotAuthenticated;
    } else if (type == "PREAUTH") {
      state_ = imap::ConnState::Authenticated;
    } else {
      state_ = imap::ConnState::Logout;
    }
    mailbox_.reset();
  }
  if (!usable) greetingErr_ = imap::NewError(type, code, text);
  greetingRecv_ = true;
  if (usable && code != "CAPABILITY") setCaps(std::nullopt);
  greetingCh_.Fire();
}

util::Status Client::readCapabilityData() {
  auto caps = readCapabilities();
  if (!caps) return util::Fail(caps.error());
  setCaps(*caps);
  if (auto c = findPendingCmdByType<CapabilityCommand>()) c->caps_ = std::move(*caps);
  return {};
}

util::Status Client::skipResponse() {
  auto& d = *dec_;
  for (;;) {
    std::unique_ptr<imap::LiteralReader> lit;
    bool non_sync;
    if (d.LiteralReader(&lit, &non_sync)) {
      char buf[4096];
      for (;;) {
        auto n = lit->Read(buf, sizeof buf);
        if (!n) return util::Fail(n.error());
        if (*n == 0) break;
      }
      continue;
    }
    if (d.Err()) return util::Fail(d.Err());
    std::string s;
    if (d.Quoted(&s)) continue;
    if (d.Err()) return util::Fail(d.Err());
    if (d.Func(&s, [](unsigned char c) { return c != '\r' && c != '\n' && c != '"' && c != '{'; })) continue;
    if (d.Err()) return util::Fail(d.Err());
    return {};
  }
}

void Client::handleExists(uint32_t num) {
  if (auto c = findPendingCmdFunc([](CommandBase& c) { return c.takesCode("EXISTS", false); })) {
    ResponseCodeData data;
    data.Code = "EXISTS";
    data.Number = num;
    c->onCode(*this, data);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (mailbox_) mailbox_->NumMessages = num;
  }
  if (options_.UnilateralDataHandler.Mailbox) {
    UnilateralDataMailbox m;
    m.NumMessages = num;
    options_.UnilateralDataHandler.Mailbox(m);
  }
}

void Client::handleExpunge(uint32_t num) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == imap::ConnState::Selected && mailbox_ && mailbox_->NumMessages > 0) --mailbox_->NumMessages;
  }
  if (auto c = findPendingCmdFunc([](CommandBase& c) { return c.takesCode("EXPUNGE", false); })) {
    ResponseCodeData data;
    data.Code = "EXPUNGE";
    data.Number = num;
    c->onCode(*this, data);
    return;
  }
  if (options_.UnilateralDataHandler.Expunge) options_.UnilateralDataHandler.Expunge(num);
}

util::Status Client::readResponseData(std::string type) {
  auto& d = *dec_;
  uint32_t num = 0;
  if (!type.empty() && type[0] >= '0' && type[0] <= '9') {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(type.data(), type.data() + type.size(), v);
    if (ec != std::errc() || p != type.data() + type.size() || v > UINT32_MAX) {
      return util::Failf("strconv.ParseUint: parsing {}: {}", util::Quote(type),
                         ec == std::errc::result_out_of_range || v > UINT32_MAX ? "value out of range"
                                                                                : "invalid syntax");
    }
    num = uint32_t(v);
    if (!d.ExpectSP()) return util::Fail(d.Err());
    if (!d.ExpectAtom(&type)) return util::Fail(d.Err());
  }
  type = textutil::ToUpperASCII(type);
  // Compared as views: the length decides most comparisons at once.
  const std::string_view t = type;

  // Only a run of FETCH replies may leave consumers unwoken: any other
  // response may block the reader or wait on a consumer.
  if (t != "FETCH" && !fetchUnwoken_.empty()) wakeFetchConsumers();

  if (t == "OK" || t == "NO" || t == "BAD" || t == "BYE" || t == "PREAUTH") {
    return readStatusResponse(type);
  }
  if (t == "CAPABILITY") return readCapabilityData();
  if (t == "EXISTS") {
    handleExists(num);
    return {};
  }
  if (t == "RECENT") return {};
  if (t == "EXPUNGE") {
    handleExpunge(num);
    return {};
  }
  // The data of the command sets built on this core. Each entry says
  // whether a blank must come first; the reader of each reads the rest of
  // the line and hands the data to its command or the unilateral handlers.
  struct Row {
    std::string_view type;
    bool sp;
    util::Status (Client::*handler)(uint32_t num);
  };
  static constexpr Row kRows[] = {
      {"ENABLED", false, &Client::handleEnabled}, {"FLAGS", true, &Client::handleFlags},
      {"FETCH", true, &Client::handleFetch},      {"LIST", true, &Client::handleList},
      {"STATUS", true, &Client::handleStatus},    {"NAMESPACE", true, &Client::handleNamespace},
      {"SEARCH", false, &Client::handleSearch},   {"ESEARCH", false, &Client::handleESearch},
      {"SORT", false, &Client::handleSort},       {"THREAD", false, &Client::handleThread},
      {"ID", false, &Client::handleID},           {"METADATA", true, &Client::handleMetadata},
      {"QUOTA", true, &Client::handleQuota},      {"QUOTAROOT", true, &Client::handleQuotaRoot},
      {"ACL", true, &Client::handleGetACL},       {"MYRIGHTS", true, &Client::handleMyRights},
  };
  for (const auto& row : kRows) {
    if (t != row.type) continue;
    if (row.sp && !d.ExpectSP()) return util::Fail(d.Err());
    return (this->*row.handler)(num);
  }
  // A response the client does not know is skipped, not fatal: servers add
  // their own (Dovecot's XLIST and friends, vendor extensions).
  constexpr std::string_view kSkipped = "imapclient: skipping unsupported response type";
  warnings_.Note(util::Level::Warn, kSkipped).Str("type", type).Msg(kSkipped);
  return skipResponse();
}

}  // namespace imapclient
