/*
 * Logs an IMAP client in with an OAuth access token: the token is fetched for the settings'
 * provider and refresh token, the provider's service picks XOAUTH2 or OAUTHBEARER, and a refused
 * AUTHENTICATE clears the cached token. DoOAuthLoginWithRedial closes a client whose login failed,
 * dials a new one and tries once more.
 */
#include "internal/emails/oauth/login.h"

namespace oauth {

std::unique_ptr<sasl::Client> Mechanism(const oauthService& svc, const types::ConnectionSettings& conf,
                                        const std::string& token) {
  if (svc.UseLegacyXOAuth2) return NewXOAuth2Client(conf.Username, token);
  return sasl::NewOAuthBearerClient({.Username = conf.Username, .Token = token, .Host = conf.Host,
                                     .Port = int(conf.Port)});
}

util::Status DoOAuthLogin(const util::Ctx& ctx, OAuth& o, imapclient::Client& client,
                          const types::ConnectionSettings& conf) {
  // The token is fetched before the service lookup, so an unknown provider fails only after this
  // call.
  auto token = o.GetOAuthAccessToken(ctx, conf.OAuthProvider, conf.OAuthRefreshToken);
  if (!token) return util::Fail(util::Error::Wrap(token.error(), "failed to get access token"));
  const oauthService* svc = o.Service(conf.OAuthProvider);
  if (!svc) return util::Failf("failed to get access token: no such oauth service");
  auto mech = Mechanism(*svc, conf, *token);
  if (auto st = client.Authenticate(ctx, *mech); !st) {
    // Only a refused AUTHENTICATE clears the cache; token or service failures leave it alone.
    o.ClearOAuthAccessToken(conf.OAuthRefreshToken);
    return st;
  }
  return {};
}

util::Result<std::shared_ptr<imapclient::Client>> DoOAuthLoginWithRedial(const util::Ctx& ctx, OAuth& o,
                                                                         std::shared_ptr<imapclient::Client> client,
                                                                         const types::ConnectionSettings& conf,
                                                                         const IMAPRedialFunc& redial) {
  auto st = DoOAuthLogin(ctx, o, *client, conf);
  if (st) return client;
  ctx.Log().Warn().Err(st.error()).Msg("OAuth login failed, recreating client");
  (void)client->Close();
  client.reset();

  auto again = redial(ctx);
  if (!again) return util::Fail(util::Error::Wrap(again.error(), "failed imap redial"));
  ctx.Log().Debug().Msg("Connected");
  // again holds a shared pointer to the new client, hence the double dereference.
  st = DoOAuthLogin(ctx, o, **again, conf);
  if (!st) {
    (void)(*again)->Close();
    return util::Fail(util::Error::Wrap(st.error(), "failed imap oauth login (twice)"));
  }
  return *again;
}

}  // namespace oauth
