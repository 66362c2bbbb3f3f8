// Making a new IMAP connection for a pool's wrapper: dial by the settings
// (implicit TLS, STARTTLS or plain), log in with the password or through
// OAuth, and wrap the client for the narrow interface.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "imap/imapclient/client.h"
#include "internal/emails/imapinterface/imapinterface.h"
#include "internal/emails/connections/pool.h"
#include "internal/types/settings.h"
#include "core/ctx.h"
#include "core/error.h"

namespace emails {

// The OAuth login of a dialled client (access token, then AUTHENTICATE with
// the provider's mechanism). The OAuth package supplies it; on a rejected
// token it clears the cached one, so that a retry fetches a fresh token.
using IMAPOAuthLoginFunc =
    std::function<util::Status(const util::Ctx&, imapinterface::IMAPClient&, const types::ConnectionSettings&)>;

// "no authentication methods configured"
const util::Error& ErrNoAuthMethods();

// A failed dial whose two ends disagree on TLS from the first byte, with the
// change of the account form that mends it ("Use SSL?", "Use TLS?" of the
// incoming or outgoing server, by server); any other error unchanged.
util::Error WithSecurityAdvice(const util::Error& err, const types::ConnectionSettings& conf,
                               std::string_view server);

struct IMAPDialOptions {
  // Client options to start from (tests trust their own CA here); the debug
  // copy is added when DebugIO is on.
  imapclient::Options Client{};
  // A copy of the whole exchange on standard output, secrets redacted
  // (MORVANE_DEBUG_IMAP_IO).
  bool DebugIO = false;
  // Empty: an account signed in through OAuth fails to dial.
  IMAPOAuthLoginFunc OAuthLogin{};
};

// The program's options: the client's defaults, the debug copy by the
// environment.
IMAPDialOptions DefaultIMAPDialOptions();

// Dials and logs in; the client is closed again when the login fails. A
// password the server refused fails tagged util::Tag::Refused.
util::Result<std::shared_ptr<imapinterface::IMAPClient>> DialIMAP(const util::Ctx& ctx,
                                                                  const types::ConnectionSettings& conf,
                                                                  const IMAPDialOptions& options);

// A pool's dial function over DialIMAP with these options; its clients
// share one imapclient::MailboxNames unless the options name one.
IMAPDialFunc NewIMAPDialer(IMAPDialOptions options = DefaultIMAPDialOptions());

}  // namespace emails
