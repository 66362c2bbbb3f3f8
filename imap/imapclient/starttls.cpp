// STARTTLS: the upgrade of a plain connection, and the dialling that
// begins with it.
#include "imap/imapclient/client.h"
#include "imap/imapclient/session_commands.h"

namespace imapclient {

const util::Error& ErrCapsAfterStartTLS() {
  static const util::Error e =
      util::Error::Sentinel("imapclient: server did not give its capabilities after STARTTLS");
  return e;
}

util::Result<std::shared_ptr<Client>> DialStartTLS(const util::Ctx& ctx, std::string_view address,
                                                   std::optional<Options> options) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return util::Fail(hp.error());
  Options o = options.value_or(Options());
  auto conn = o.Dialer.value_or(net::Dialer{}).Dial(ctx, address);
  if (!conn) return util::Fail(conn.error());
  net::TLSConfig cfg = o.TLSConfig.value_or(net::TLSConfig{});
  if (cfg.ServerName.empty()) cfg.ServerName = hp->first;
  o.TLSConfig = cfg;
  return NewStartTLS(ctx, *conn, std::move(o));
}

util::Result<std::shared_ptr<Client>> NewStartTLS(const util::Ctx& ctx, std::shared_ptr<net::Conn> conn,
                                                  std::optional<Options> options) {
  Options o = options.value_or(Options());
  net::TLSConfig cfg = o.TLSConfig.value_or(net::TLSConfig{});
  auto c = New(ctx, conn, std::move(o));
  auto st = c->startTLS(ctx, cfg);
  if (!st) {
    (void)c->Close();
    util::Error err = st.error();
    // The reader has ended, so the greeting flag is settled. A port that
    // speaks TLS from the first byte sends none: it drops the plain line or
    // answers it with a TLS record.
    if (!c->greetingRecv_ && !ctx.Done()) err = err.WithDetail(std::make_shared<net::NoGreeting>());
    return util::Fail(std::move(err));
  }
  if (c->State() != imap::ConnState::NotAuthenticated) {
    (void)c->Close();
    return util::Failf("imapclient: server sent PREAUTH on unencrypted connection");
  }
  // The plain-text list was dropped; until the list read over TLS is in,
  // LOGIN would go out unchecked against LOGINDISABLED (and AUTHENTICATE
  // without SASL-IR known), so the caller gets the client only after it.
  if (!c->Caps(ctx)) {
    util::Error err = ctx.Err() ? ctx.Err() : ErrCapsAfterStartTLS();
    (void)c->Close();
    return util::Fail(std::move(err));
  }
  return c;
}

// ---- STARTTLS ----

util::Status Client::startTLS(const util::Ctx& ctx, const net::TLSConfig& config) {
  auto cmd = std::make_shared<startTLSCommand>();
  cmd->tlsConfig = config;
  auto enc = beginCommand("STARTTLS", cmd);
  if (auto st = enc.flush(); !st) return st;
  // Half-way through the upgrade the stream is neither plain nor TLS: a
  // done ctx ends the connection, which ends the waits below.
  auto stop = ctx.OnDone([this, &ctx] { closeWithError(ctx.Err()); });
  if (auto st = cmd->awaitOutcome(util::Ctx::Background()); !st) return st;
  cmd->upgradeDone.Wait();
  if (!cmd->tlsConn) return util::Fail(cmd->upgradeErr);
  auto st = cmd->tlsConn->Handshake(ctx);
  if (!st) closeWithError(st.error());
  return st;
}

util::Status Client::upgradeStartTLS(startTLSCommand& cmd) {
  // What the server sent after the OK line belongs to the TLS layer.
  std::string early(br_->Buffered());
  if (!early.empty()) {
    std::string sink(early.size(), '\0');
    (void)br_->Read(std::span<char>(sink.data(), sink.size()));
  }
  std::shared_ptr<net::Conn> under = conn_;
  if (!early.empty()) under = std::make_shared<net::PrefixConn>(std::move(early), conn_);
  auto tls = net::TLSConn::Client(under, cmd.tlsConfig);
  if (!tls) {
    cmd.upgradeErr = tls.error();
    cmd.upgradeDone.Fire();
    return util::Fail(tls.error());
  }
  attachStream(*tls);
  {
    std::lock_guard lock(mutex_);
    tls_ = true;
  }
  cmd.tlsConn = *tls;
  cmd.upgradeDone.Fire();
  return {};
}

}  // namespace imapclient
