// SASL client mechanisms for IMAP AUTHENTICATE and SMTP AUTH: PLAIN
// (RFC 4616), OAUTHBEARER (RFC 7628) and the older XOAUTH2. Each is driven
// the same way: Start gives the mechanism name and the initial response,
// Next answers each server challenge. The protocol clients do the base64.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace sasl {

struct StartResult {
  std::string Mechanism;
  // Absent when the mechanism starts without one.
  std::optional<std::string> InitialResponse;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual util::Result<StartResult> Start() = 0;
  // The response to a server challenge, or an error that ends the exchange
  // (the protocol client then cancels it).
  virtual util::Result<std::string> Next(std::string_view challenge) = 0;
};

// PLAIN: authorisation identity (usually empty), user name and password.
std::unique_ptr<Client> NewPlainClient(std::string identity, std::string username, std::string password);

// XOAUTH2 with a user name and an OAuth access token.
std::unique_ptr<Client> NewXOAuth2Client(std::string username, std::string token);

struct OAuthBearerOptions {
  std::string Username{};
  std::string Token{};
  std::string Host{};
  int Port = 0;
};
// OAUTHBEARER (RFC 7628).
std::unique_ptr<Client> NewOAuthBearerClient(OAuthBearerOptions opts);

// The JSON object a server sends as the challenge of a failed bearer-token
// exchange, as the detail of the error Next returns.
struct BearerError : util::ErrorDetail {
  std::string Mechanism;  // "XOAUTH2" or "OAUTHBEARER"
  std::string Status;
  std::string Schemes;
  std::string Scope;
};

// "unexpected server challenge": PLAIN got a challenge after its response.
const util::Error& ErrUnexpectedChallenge();

}  // namespace sasl
