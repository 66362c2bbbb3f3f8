// Signing in: LOGIN, AUTHENTICATE with a SASL mechanism, UNAUTHENTICATE.
// Credentials never go out in the clear to a remote peer, and the debug
// copy shows them as "<redacted>".
#include "core/base64.h"
#include "imap/imapclient/client.h"
#include "imap/imapclient/session_commands.h"

namespace imapclient {

void loginCommand::onCompleted(Client& c, const util::Error& outcome) {
  if (!outcome) c.setState(imap::ConnState::Authenticated);
}

void authenticateCommand::onCompleted(Client& c, const util::Error& outcome) {
  if (!outcome) c.setState(imap::ConnState::Authenticated);
}

void unauthenticateCommand::onCompleted(Client& c, const util::Error& outcome) {
  if (outcome) return;
  c.setState(imap::ConnState::NotAuthenticated);
  std::lock_guard lock(c.mutex_);
  c.enabled_ = imap::CapSet();
}

bool Client::secureForCredentials() {
  {
    std::lock_guard lock(mutex_);
    if (tls_) return true;
  }
  return net::IsLoopbackPeer(*conn_);
}

std::shared_ptr<Command> Client::refused(util::Error err) {
  auto cmd = std::make_shared<Command>();
  cmd->deliver(std::move(err));
  return cmd;
}

const util::Error& ErrCleartextCredentials() {
  static const util::Error e = util::Error::Sentinel(
      "imapclient: refusing to send credentials over an unencrypted connection to a remote server");
  return e;
}

const util::Error& ErrLoginDisabled() {
  static const util::Error e = util::Error::Sentinel("imapclient: server disabled LOGIN (LOGINDISABLED)");
  return e;
}

std::shared_ptr<Command> Client::Login(const std::string& username, const std::string& password) {
  if (!secureForCredentials()) return refused(ErrCleartextCredentials());
  {
    std::lock_guard lock(mutex_);
    if (caps_ && caps_->Contains("LOGINDISABLED")) return refused(ErrLoginDisabled());
  }
  auto cmd = std::make_shared<loginCommand>();
  auto enc = beginCommand("LOGIN", cmd);
  enc.Enc().SP().String(username).SP();
  enc.beginSecret();
  enc.Enc().String(password);
  enc.endSecret();
  enc.end();
  return cmd;
}

std::shared_ptr<Command> Client::Unauthenticate() {
  auto cmd = std::make_shared<unauthenticateCommand>();
  beginCommand("UNAUTHENTICATE", cmd).end();
  return cmd;
}

util::Status Client::writeSASLResp(std::string_view resp, bool secret) {
  std::string line = resp.empty() ? std::string("=") : util::EncodeBase64(resp, true);
  line += "\r\n";
  auto& tap = *tap_;
  bool mark = secret && options_.DebugWriter;
  if (mark) tap.spans.push_back({tap.flushed + bw_->Buffered(), UINT64_MAX});
  auto st = bw_->Write(line.substr(0, line.size() - 2));
  if (mark) tap.spans.back().end = tap.flushed + bw_->Buffered();
  if (st) st = bw_->Write("\r\n");
  if (st) st = bw_->Flush();
  return st;
}

util::Status Client::Authenticate(const util::Ctx& ctx, sasl::Client& mechanism) {
  auto start = mechanism.Start();
  if (!start) return util::Fail(start.error());
  bool secret = start->Mechanism != "EXTERNAL" && start->Mechanism != "ANONYMOUS";
  if (secret && !secureForCredentials()) return util::Fail(ErrCleartextCredentials());
  std::optional<std::string> ir = std::move(start->InitialResponse);
  bool sasl_ir = false;
  if (ir) {
    // Before the command begins: the look-up may wait for a CAPABILITY
    // command, which needs the write lock.
    auto caps = Caps(ctx);
    sasl_ir = caps && caps->Has("SASL-IR");
  }

  auto cmd = std::make_shared<authenticateCommand>();
  auto enc = beginCommand("AUTHENTICATE", cmd);
  enc.Enc().SP().Atom(start->Mechanism);
  auto req = registerContReq(cmd.get());
  if (ir && sasl_ir) {
    enc.Enc().SP();
    enc.beginSecret();
    enc.Enc().Atom(ir->empty() ? std::string("=") : util::EncodeBase64(*ir, true));
    enc.endSecret();
    ir.reset();
  }
  if (auto st = enc.flush(); !st) return st;
  // The exchange cannot be left half-way: a done ctx ends the connection,
  // which ends every wait below.
  auto stop = ctx.OnDone([this, &ctx] { closeWithError(ctx.Err()); });

  // Abandoning the exchange: the cancel line "*" and the server's tagged
  // reply, so that it never waits for a line; if even that cannot be sent,
  // the connection is closed.
  auto abandon = [&](util::Error err) -> util::Status {
    if (auto st = bw_->Write("*\r\n"); !st || !bw_->Flush()) {
      closeWithError(err);
    } else {
      (void)cmd->awaitOutcome(util::Ctx::Background());  // bounded by the reply time-out
    }
    return util::Fail(std::move(err));
  };

  for (;;) {
    auto text = req->Wait();
    // The command completed: OK, NO, BAD or the connection's end.
    if (!text) return cmd->awaitOutcome(util::Ctx::Background());
    if (text->empty()) {
      if (!ir) return abandon(util::Error("imapclient: server requested SASL initial response, but we don't have one"));
      req = registerContReq(cmd.get());
      if (auto st = writeSASLResp(*ir, secret); !st) {
        closeWithError(st.error());
        return st;
      }
      ir.reset();
      continue;
    }
    std::string challenge;
    if (*text != "=") {
      auto dec = util::DecodeBase64Strict(*text);
      if (!dec) return abandon(dec.error());
      challenge = std::move(*dec);
    }
    auto resp = mechanism.Next(challenge);
    if (!resp) return abandon(resp.error());
    req = registerContReq(cmd.get());
    if (auto st = writeSASLResp(*resp, secret); !st) {
      closeWithError(st.error());
      return st;
    }
  }
}

}  // namespace imapclient
