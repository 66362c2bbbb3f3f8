// Making a new SMTP connection for a pool's wrapper: dial by the settings
// (implicit TLS, STARTTLS or plain), then AUTH with PLAIN or, through
// OAuth, XOAUTH2 or OAUTHBEARER.
#pragma once

#include "internal/emails/oauth/oauth.h"
#include "internal/emails/connections/pool.h"
#include "internal/emails/smtpclient/client.h"
#include "internal/types/settings.h"

namespace emails {

struct SMTPDialOptions {
  // Time-outs and trusted roots (tests trust their own CA here); Security
  // and the server name come from the settings.
  smtpclient::Options Client{};
  // The token source; null: an account signed in through OAuth fails to
  // dial.
  oauth::OAuth* OAuth = nullptr;
};

// Dials and authenticates; the connection is closed again when AUTH fails.
// Credentials never go over an unencrypted connection to a peer other than
// loopback. Credentials the server refused (535) fail tagged
// util::Tag::Refused.
util::Result<std::shared_ptr<smtpclient::Client>> DialSMTP(const util::Ctx& ctx,
                                                           const types::ConnectionSettings& conf,
                                                           const SMTPDialOptions& options);

// A pool's dial function over DialSMTP with these options.
SMTPDialFunc NewSMTPDialer(SMTPDialOptions options = {});

}  // namespace emails
