/*
 * Builds an authenticated SMTP connection from an account's connection settings. DialSMTP first
 * picks a SASL mechanism: PLAIN when a password is set, otherwise an OAuth mechanism built from a
 * fresh access token. Only then does it dial, with the security mode taken from the settings, and
 * it refuses to authenticate over plaintext unless the peer is loopback. NewSMTPDialer wraps
 * DialSMTP as a pool dial function that returns the generic SMTP client interface.
 */
#include "internal/emails/connections/smtpdial.h"

#include "internal/emails/connections/dial.h"
#include "internal/emails/oauth/login.h"
#include "internal/emails/smtpclient/reply.h"

namespace emails {

util::Result<std::shared_ptr<smtpclient::Client>> DialSMTP(const util::Ctx& ctx,
                                                           const types::ConnectionSettings& conf,
                                                           const SMTPDialOptions& options) {
  // The mechanism is chosen before dialling, so that an account without
  // credentials does not connect at all.
  std::unique_ptr<sasl::Client> mech;
  bool viaOAuth = false;
  // A non-empty password takes precedence, so an account with both a password and an OAuth
  // provider authenticates with PLAIN.
  if (!conf.Password.empty()) {
    mech = sasl::NewPlainClient("", conf.Username, conf.Password);
  } else if (!conf.OAuthProvider.empty()) {
    if (!options.OAuth) return util::Fail(util::Error("failed smtp oauth login: OAuth sign-in is not available"));
    oauth::OAuth& o = *options.OAuth;
    const oauth::oauthService* svc = o.Service(conf.OAuthProvider);
    if (!svc) return util::Fail(util::Error::Format("failed to get oauth access token: unknown provider {}",
                                                    util::Quote(conf.OAuthProvider)));
    // The token is fetched before any socket is opened, so a token failure never leaves a
    // connection behind.
    auto token = o.GetOAuthAccessToken(ctx, conf.OAuthProvider, conf.OAuthRefreshToken);
    if (!token) return util::Fail(util::Error::Wrap(token.error(), "failed to get oauth access token"));
    mech = oauth::Mechanism(*svc, conf, *token);
    viaOAuth = true;
  } else {
    return util::Fail(ErrNoAuthMethods());
  }

  smtpclient::Options copts = options.Client;
  // SSL is checked first, so settings with both SSL and StartTLS set use implicit TLS.
  copts.Security = conf.SSL        ? smtpclient::Security::TLS
                   : conf.StartTLS ? smtpclient::Security::StartTLS
                                   : smtpclient::Security::Plain;
  const std::string address = fmt::format("{}:{}", conf.Host, conf.Port);
  auto c = smtpclient::Client::Dial(ctx, address, copts);
  if (!c) return util::Fail(util::Error::Wrap(WithSecurityAdvice(c.error(), conf, "outgoing"), "failed smtp dial"));
  auto client = std::move(*c);
  ctx.Log().Debug().Msg("Connected");

  // The connection is closed before returning, so a refused plaintext dial does not leak the
  // socket.
  if (!client->Encrypted() && !client->LoopbackPeer()) {
    (void)client->Close();
    return util::Fail(util::Error::Format(
        "failed smtp login: refusing to send credentials over an unencrypted connection to {}; turn on SSL or "
        "STARTTLS",
        address));
  }
  if (auto st = client->Auth(ctx, *mech); !st) {
    if (viaOAuth) options.OAuth->ClearOAuthAccessToken(conf.OAuthRefreshToken);
    (void)client->Close();
    util::Error failed = util::Error::Wrap(st.error(), "failed smtp login");
    // 535: the credentials are invalid (RFC 4954), not a passing trouble.
    if (const auto* reply = st.error().As<smtpclient::ReplyError>(); reply && reply->Code == 535) {
      failed = failed.Tagged(util::Tag::Refused);
    }
    return util::Fail(failed);
  }
  ctx.Log().Debug().Msg("Authenticated");
  return client;
}

SMTPDialFunc NewSMTPDialer(SMTPDialOptions options) {
  // The options are moved into the closure, and every dial made through this function shares them,
  // including the same OAuth pointer.
  return [options = std::move(options)](const util::Ctx& ctx, const types::ConnectionSettings& conf)
             -> util::Result<std::shared_ptr<smtpinterface::SMTPClient>> {
    auto c = DialSMTP(ctx, conf, options);
    if (!c) return util::Fail(c.error());
    // The concrete client is upcast to the pool's interface type.
    return std::shared_ptr<smtpinterface::SMTPClient>(std::move(*c));
  };
}

}  // namespace emails
