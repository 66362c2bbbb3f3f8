// OAuth login of an IMAP connection: an access token from the cache or a
// refresh, AUTHENTICATE with the provider's mechanism, and one redial and
// one more attempt when that fails.
#pragma once

#include <functional>
#include <memory>

#include "core/ctx.h"
#include "core/error.h"
#include "imap/imapclient/client.h"
#include "internal/emails/oauth/oauth.h"
#include "internal/types/settings.h"

namespace oauth {

// The SASL mechanism for an access token: XOAUTH2 for a provider that uses
// the legacy mechanism, else OAUTHBEARER with the host and port.
std::unique_ptr<sasl::Client> Mechanism(const oauthService& svc, const types::ConnectionSettings& conf,
                                        const std::string& token);

// One OAuth login on client with the settings' provider, refresh token and
// user name. A refused AUTHENTICATE clears the cached access token, so that
// the next attempt fetches a fresh one, and is returned unchanged; no token
// gives "failed to get access token: <cause>".
util::Status DoOAuthLogin(const util::Ctx& ctx, OAuth& o, imapclient::Client& client,
                          const types::ConnectionSettings& conf);

// Dials a new connection with the same operation and address as the first.
using IMAPRedialFunc = std::function<util::Result<std::shared_ptr<imapclient::Client>>(const util::Ctx&)>;

// DoOAuthLogin on client; when it fails, logs a warning, closes client,
// dials again and tries once more. Returns the authenticated client (the
// first or the new one). Errors: "failed imap redial: <cause>" and "failed
// imap oauth login (twice): <second attempt's error>". A connection whose
// login failed is closed, never left open.
util::Result<std::shared_ptr<imapclient::Client>> DoOAuthLoginWithRedial(const util::Ctx& ctx, OAuth& o,
                                                                         std::shared_ptr<imapclient::Client> client,
                                                                         const types::ConnectionSettings& conf,
                                                                         const IMAPRedialFunc& redial);

}  // namespace oauth
