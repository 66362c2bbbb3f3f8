// OAuth 2.0 sign-in with the two providers the program knows ("gmail",
// "outlook") and the access tokens the IMAP and SMTP logins draw from.
//
// A sign-in is an authorisation-code flow for native applications
// (RFC 8252): the browser comes back to a small HTTP server on 127.0.0.1,
// the code is exchanged for tokens (bound to the request by its state and a
// PKCE S256 verifier) and the profile gives the account's address. One
// sign-in is in flight at a time; a new one replaces it.
//
// Access tokens are cached per refresh token until shortly before the
// lifetime the provider gave them, or until cleared after a refused login.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/ctx.h"
#include "core/error.h"
#include "core/log.h"
#include "transport/sasl/sasl.h"
#include "internal/constants/constants.h"
#include "internal/util/http.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace oauth {

// One provider.
struct oauthService {
  std::string authEndpoint;
  std::string tokenEndpoint;
  std::string profileEndpoint;
  std::string scope;            // asked for at sign-in, blank-separated
  std::string emailTokenScope;  // sent with a refresh grant; empty: none
  // The client credentials are settings that may be missing; a sign-in or
  // refresh that needs a missing one fails with its "is not configured".
  util::Result<std::string> clientID = util::Failf("no client ID");
  util::Result<std::string> clientSecret = util::Failf("no client secret");
  bool includeClientSecret = false;  // with the code exchange and the refresh grant
  bool useFormBody = false;          // code exchange as a form body, else as JSON
  bool UseLegacyXOAuth2 = false;     // XOAUTH2 for IMAP and SMTP, else OAUTHBEARER
};

using oauthServices = std::map<std::string, oauthService, std::less<>>;

// The providers' published endpoints and scopes with the client credentials
// of the built-in settings.
oauthServices DefaultServices(const constants::BuiltInSettings& builtins);

// The result of a sign-in, handed to the page.
struct OAuthResponse {
  std::string Email;
  std::string Scope;
  std::string AccessToken;
  std::string RefreshToken;
};
void to_json(nlohmann::json& j, const OAuthResponse& r);

struct OAuthRequestURL {
  std::string ID;   // the request identifier, a version 4 UUID
  std::string URL;  // the provider's authorisation page, to open in the browser
};

// Called when a refresh answer carries a new refresh token in place of the
// one used, so that the caller can save it where the old one was kept.
using RefreshTokenRotated =
    std::function<void(const std::string& provider, const std::string& old_token, const std::string& new_token)>;

struct Options {
  oauthServices Services{};
  // Every exchange with a provider is bounded by these time-outs.
  util::HTTPClient HTTP{.ConnectTimeout = std::chrono::seconds(10), .Timeout = std::chrono::seconds(30),
                        .MaxBodyBytes = 1 << 20};
  // The clock that ages access tokens; the steady clock when absent.
  std::function<util::Clock::time_point()> Now{};
  // The redirect handler's logger; the context fallback logger when invalid.
  util::Logger Log{};
  RefreshTokenRotated OnRefreshTokenRotated{};
};

// An access token is refreshed this long before the provider said it
// expires (or half its lifetime, when that is shorter), so that a login never
// starts with a token about to lapse.
inline constexpr auto kExpiryMargin = std::chrono::seconds(60);

class OAuth {
 public:
  explicit OAuth(Options options);
  // Stops the loopback server, if it runs.
  ~OAuth();
  OAuth(const OAuth&) = delete;
  OAuth& operator=(const OAuth&) = delete;

  // Starts a sign-in: makes sure the loopback server runs, replaces any
  // sign-in in flight and returns its identifier and the authorisation URL.
  util::Result<OAuthRequestURL> GetOAuthRequestURL(const util::Ctx& ctx, std::string_view provider);

  // The result of the sign-in id: none while it is pending, the response
  // once (the sign-in is then forgotten), or the provider's refusal.
  util::Result<std::optional<OAuthResponse>> GetOAuthResponse(const util::Ctx& ctx, std::string_view id);

  // An access token for the refresh token, from the cache or a refresh grant.
  // Refreshes run one at a time; a waiting caller gives up with its context.
  util::Result<std::string> GetOAuthAccessToken(const util::Ctx& ctx, std::string_view provider,
                                                const std::string& refresh_token);
  void ClearOAuthAccessToken(const std::string& refresh_token);
  void ClearOAuthAccessTokens();
  // Replaces Options.OnRefreshTokenRotated (empty: none), for the owner of
  // the stored tokens that comes after the object is made.
  void SetOnRefreshTokenRotated(RefreshTokenRotated cb);

  // The provider's entry; null outside the table.
  const oauthService* Service(std::string_view provider) const;
  // "127.0.0.1:<port>" once the loopback server runs, else empty.
  std::string ResponseServerAddr();

 private:
  struct oauthRequest;
  struct cachedToken {
    std::string token;
    std::optional<util::Clock::time_point> refreshAt;
  };

  util::Status ensureResponseServer(const util::Ctx& ctx);
  void handleOAuthResponse(const httplib::Request& r, httplib::Response& w);
  // The code exchange and profile look-up of a redirect; the response or
  // the text of the 4xx/5xx answer.
  struct exchangeResult {
    std::optional<OAuthResponse> response;
    int status = 0;
    std::string message;
  };
  exchangeResult exchange(const util::Ctx& ctx, const util::Logger& log, const oauthService& svc,
                          const oauthRequest& req, const std::string& code);
  util::Clock::time_point now() const;

  const Options opts_;

  std::mutex serverMu_;  // over the loopback server's start
  std::unique_ptr<httplib::Server> server_;
  std::thread serverThread_;
  std::shared_ptr<std::atomic<bool>> serverDone_;  // the serving loop returned
  std::string responseServerAddr_;

  std::mutex requestMu_;  // the request lock
  std::shared_ptr<oauthRequest> inFlightRequest_;

  // The token lock: tokenMu_ guards the cache and the refreshing_ flag,
  // which is held across a refresh's (timed) exchange.
  std::mutex tokenMu_;
  std::condition_variable tokenFree_;
  bool refreshing_ = false;
  std::map<std::string, cachedToken> accessTokens_;
  // Refresh tokens the provider replaced, old to new: a login that still
  // holds the old one refreshes with the newest.
  std::map<std::string, std::string> rotated_;
  RefreshTokenRotated onRotated_;  // guarded by tokenMu_
};

// The process's OAuth state over the built-in provider table; its loopback
// server, once started, serves until the process ends.
OAuth& Default();

// The legacy XOAUTH2 mechanism: "user=" name ^A "auth=Bearer " token ^A ^A.
// A server's failure challenge becomes an error with a sasl::BearerError
// detail: "XOAUTH2 authentication error (<status>)".
std::unique_ptr<sasl::Client> NewXOAuth2Client(std::string username, std::string token);
using Xoauth2Error = sasl::BearerError;

}  // namespace oauth
