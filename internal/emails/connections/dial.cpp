#include "internal/emails/connections/dial.h"

#include <cstdio>

#include "imap/imapclient/mailbox_name.h"
#include "transport/net/tls.h"
#include "internal/constants/constants.h"
#include "internal/emails/imapinterface/clientwrapper.h"

namespace emails {

namespace {

using DialOp = util::Result<std::shared_ptr<imapclient::Client>> (*)(const util::Ctx&, std::string_view,
                                                                      std::optional<imapclient::Options>);

DialOp DialOpFor(const types::ConnectionSettings& conf) {
  if (conf.SSL) return &imapclient::DialTLS;
  if (conf.StartTLS) return &imapclient::DialStartTLS;
  return &imapclient::DialInsecure;
}

util::Status StdoutSink(std::string_view bytes) {
  // The client serialises its debug writes; flushing keeps the copy in step
  // with the log lines on stderr.
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
    return util::Fail(util::Error("failed to write the IMAP debug copy to standard output"));
  }
  std::fflush(stdout);
  return {};
}

// A client whose login failed is closed before it is given up: the server
// would otherwise keep a half-open session until its own time-out.
void Abandon(const util::Ctx& ctx, imapinterface::IMAPClient& c) {
  if (auto st = c.Close(); !st) ctx.Log().Debug().Err(st.error()).Msg("Failed to close abandoned connection");
}

// A NO to LOGIN or AUTHENTICATE is a refusal of the credentials (a bare NO,
// as RFC 3501 has it, or one of RFC 5530's codes for it); [UNAVAILABLE] and
// the like are passing troubles worth another try, and a NO in place of a
// literal's "+" came before the credentials were whole.
bool LoginRefused(const util::Error& err) {
  const imap::Error* e = err.As<imap::Error>();
  if (!e || e->Type != "NO" || err.As<imapclient::LiteralRefused>()) return false;
  return e->Code.empty() || e->Code == "AUTHENTICATIONFAILED" || e->Code == "AUTHORIZATIONFAILED" ||
         e->Code == "EXPIRED";
}

}  // namespace

util::Error WithSecurityAdvice(const util::Error& err, const types::ConnectionSettings& conf,
                               std::string_view server) {
  if (const auto* plain = err.As<net::PlainTextReply>(); plain && conf.SSL) {
    // Enough of a greeting to recognise it; Dovecot's lists every capability.
    constexpr size_t kQuoted = 60;
    std::string greeting = plain->FirstLine;
    if (greeting.size() > kQuoted) greeting = greeting.substr(0, kQuoted) + "...";
    return util::Error::Wrapf(err,
                              "the server at {}:{} answered in plain text ({}): this port expects STARTTLS, not SSL "
                              "from the first byte; untick \"Use SSL?\" and tick \"Use TLS?\" for the {} server",
                              conf.Host, conf.Port, util::Quote(greeting), server);
  }
  if (err.As<net::NoGreeting>() && !conf.SSL) {
    return util::Error::Wrapf(err,
                              "the server at {}:{} sent no greeting, as a port that expects SSL from the first "
                              "byte does; tick \"Use SSL?\"{} for the {} server",
                              conf.Host, conf.Port, conf.StartTLS ? " in place of \"Use TLS?\"" : "", server);
  }
  return err;
}

const util::Error& ErrNoAuthMethods() {
  static const util::Error e = util::Error::Sentinel("no authentication methods configured");
  return e;
}

IMAPDialOptions DefaultIMAPDialOptions() {
  IMAPDialOptions o;
  o.DebugIO = constants::On(constants::Env().DebugIMAPIO);
  return o;
}

util::Result<std::shared_ptr<imapinterface::IMAPClient>> DialIMAP(const util::Ctx& ctx,
                                                                  const types::ConnectionSettings& conf,
                                                                  const IMAPDialOptions& options) {
  imapclient::Options copts = options.Client;
  if (options.DebugIO) copts.DebugWriter = StdoutSink;
  const DialOp dial = DialOpFor(conf);
  const std::string address = fmt::format("{}:{}", conf.Host, conf.Port);

  auto dialed = [&]() -> util::Result<std::shared_ptr<imapinterface::IMAPClient>> {
    auto c = dial(ctx, address, copts);
    if (!c) return util::Fail(c.error());
    ctx.Log().Debug().Msg("Connected");
    return std::make_shared<imapinterface::IMAPClientWrapper>(std::move(*c));
  };

  std::shared_ptr<imapinterface::IMAPClient> client;
  auto dialFailed = [&](const util::Error& err, const char* what) {
    return util::Fail(util::Error::Wrap(WithSecurityAdvice(err, conf, "incoming"), what));
  };
  if (!conf.Password.empty()) {
    auto c = dialed();
    if (!c) return dialFailed(c.error(), "failed imap dial");
    client = std::move(*c);
    if (auto st = client->Login(ctx, conf.Username, conf.Password)->Wait(); !st) {
      Abandon(ctx, *client);
      if (st.error().Is(imapclient::ErrCleartextCredentials())) {
        // Only this machine is reached without encryption: a password sent
        // in the clear to another host could be read on the way.
        return util::Fail(util::Error::WithCause(
            fmt::format("failed imap login: refusing to send the password over an unencrypted connection to {}; "
                        "turn on \"Use SSL?\" or \"Use TLS?\" (STARTTLS) for the incoming server",
                        address),
            st.error()));
      }
      util::Error failed = util::Error::WithCause(fmt::format("failed imap password login: {} {}@{}:{}",
                                                              st.error().Message(), conf.Username, conf.Host,
                                                              conf.Port),
                                                  st.error());
      if (LoginRefused(st.error())) failed = failed.Tagged(util::Tag::Refused);
      return util::Fail(failed);
    }
  } else if (!conf.OAuthProvider.empty() && !conf.OAuthRefreshToken.empty()) {
    const IMAPOAuthLoginFunc& login = options.OAuthLogin;
    if (!login) return util::Fail(util::Error("failed imap oauth login: OAuth sign-in is not available"));
    auto c = dialed();
    if (!c) return dialFailed(c.error(), "failed imap dial");
    client = std::move(*c);
    if (auto st = login(ctx, *client, conf); !st) {
      ctx.Log().Warn().Err(st.error()).Msg("OAuth login failed, recreating client");
      Abandon(ctx, *client);
      auto again = dialed();
      if (!again) return dialFailed(again.error(), "failed imap redial");
      client = std::move(*again);
      if (auto st2 = login(ctx, *client, conf); !st2) {
        Abandon(ctx, *client);
        util::Error failed = util::Error::Wrap(st2.error(), "failed imap oauth login (twice)");
        if (LoginRefused(st2.error())) failed = failed.Tagged(util::Tag::Refused);
        return util::Fail(failed);
      }
    }
  } else {
    return util::Fail(ErrNoAuthMethods());
  }
  ctx.Log().Debug().Msg("Authenticated");
  return client;
}

IMAPDialFunc NewIMAPDialer(IMAPDialOptions options) {
  // A name learnt from LIST on one connection must select the same mailbox
  // on every other connection of the account.
  if (!options.Client.MailboxNames) options.Client.MailboxNames = std::make_shared<imapclient::MailboxNames>();
  return [options = std::move(options)](const util::Ctx& ctx, const types::ConnectionSettings& conf) {
    return DialIMAP(ctx, conf, options);
  };
}

}  // namespace emails
