/*
 * Implements the OAuth class: browser sign-in through a loopback redirect server, and a cache of
 * access tokens. GetOAuthRequestURL starts the server once and records one in-flight request with
 * a random id and PKCE verifier, then returns the provider's authorisation URL. The browser's
 * redirect reaches handleOAuthResponse on the server thread, which checks the state, calls
 * exchange for the tokens and profile address, and marks the request Done or Refused;
 * GetOAuthResponse collects that result once. GetOAuthAccessToken serves cached tokens keyed by
 * refresh token, runs one refresh grant at a time and follows rotated refresh tokens to their
 * newest successor. serverMu_, requestMu_ and tokenMu_ each guard one of these parts.
 */
#include "internal/emails/oauth/oauth.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <uuid.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/base64.h"

namespace oauth {

namespace {

using constants::BuiltIn;

// The completion page the browser shows after a sign-in.
constexpr std::string_view kCompletionPage = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Morvane Authentication</title>
<style>
body { background: #fff; font-family: sans-serif; }
.box { width: 600px; margin: 50px auto 0; }
</style>
</head>
<body>
<div class="box">
<h1>Morvane</h1>
<p>Authentication complete, please close this window &amp; return to the<br>Morvane app.</p>
</div>
</body>
</html>
)";

// A plain-text error answer: the message and a line end.
void Fail(httplib::Response& w, int status, std::string_view message) {
  w.status = status;
  // The nosniff header stops a browser from guessing another content type for the error text.
  w.set_header("X-Content-Type-Options", "nosniff");
  w.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

std::string Base64URL(const unsigned char* data, size_t n) {
  return util::EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(data), n));
}

// The 36-character lower-case text plus its terminator fills the 37-byte buffer; the id is both
// the request identifier and the state parameter.
util::Result<std::string> NewUUID() {
  uuid_t u;
  // uuid_generate_random reads the kernel's random source.
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text);
}

// A PKCE code verifier (RFC 7636): 32 random bytes, 43 characters.
util::Result<std::string> NewCodeVerifier() {
  std::array<unsigned char, 32> b;
  // RAND_bytes returns 1 only on success; any other value fails the sign-in before a request is
  // recorded.
  if (RAND_bytes(b.data(), int(b.size())) != 1) return util::Failf("failed to make a PKCE code verifier");
  return Base64URL(b.data(), b.size());
}

// Hashes the verifier text with SHA-256, so len is 32 and the challenge has the same 43-character
// form as the verifier; the exchange later sends the verifier itself, so the provider can match it
// to this challenge.
std::string CodeChallengeS256(std::string_view verifier) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), md, &len, EVP_sha256(), nullptr);
  return Base64URL(md, len);
}

// A string member of a token or profile answer.
std::optional<std::string> StringField(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  // A missing key and a non-string value both give nullopt, so a numeric token counts as absent.
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// expires_in in seconds; some endpoints send it as a string.
std::optional<int64_t> ExpiresIn(const nlohmann::json& obj) {
  // Traces: 3600 or "3600" gives 3600; 3600.9 gives 3600 (truncated); "", "-5" and "1e3" give
  // nullopt. The 12-digit cap keeps std::stoll far from overflow. A negative integer passes
  // through here and is dropped by the caller's check that the value is above zero.
  auto it = obj.find("expires_in");
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float() && std::isfinite(it->get<double>())) return int64_t(it->get<double>());
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    if (s.empty() || s.size() > 12 || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return std::stoll(s);
  }
  return std::nullopt;
}

// The query of a redirect, first value of each key, decoded as a form (a
// "+" is a blank, as providers encode error_description); the server's own
// parameters keep a "+" as it is.
std::map<std::string, std::string> RedirectParams(const std::string& target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  httplib::Params params;
  httplib::detail::parse_query_text(target.substr(q + 1), params);
  // try_emplace keeps the first of repeated keys: "?state=a&state=b" yields state "a". A target
  // with no '?' gives an empty map, which the state check then rejects.
  for (const auto& [k, v] : params) out.try_emplace(k, v);
  return out;
}

}  // namespace

// The JSON keys are camelCase, unlike the struct's members.
void to_json(nlohmann::json& j, const OAuthResponse& r) {
  j = nlohmann::json{
      {"email", r.Email}, {"scope", r.Scope}, {"accessToken", r.AccessToken}, {"refreshToken", r.RefreshToken}};
}

// The two entries differ in the code exchange: gmail sends the client secret in a JSON body, while
// outlook sends a form body without the secret. Outlook also sends emailTokenScope with each
// refresh and logs in with XOAUTH2.
oauthServices DefaultServices(const constants::BuiltInSettings& b) {
  oauthServices s;
  s["gmail"] = oauthService{
      .authEndpoint = "https://accounts.google.com/o/oauth2/auth",
      .tokenEndpoint = "https://accounts.google.com/o/oauth2/token",
      .profileEndpoint = "https://www.googleapis.com/userinfo/v2/me",
      .scope = "https://mail.google.com/ https://www.googleapis.com/auth/userinfo.email",
      .emailTokenScope = "",
      .clientID = constants::Get(b, BuiltIn::OAuthGmailClientID),
      .clientSecret = constants::Get(b, BuiltIn::OAuthGmailClientSecret),
      .includeClientSecret = true,
      .useFormBody = false,
      .UseLegacyXOAuth2 = false,
  };
  s["outlook"] = oauthService{
      .authEndpoint = "https://login.microsoftonline.com/consumers/oauth2/v2.0/authorize",
      .tokenEndpoint = "https://login.microsoftonline.com/consumers/oauth2/v2.0/token",
      .profileEndpoint = "https://graph.microsoft.com/v1.0/me",
      .scope = "offline_access https://graph.microsoft.com/User.Read https://graph.microsoft.com/IMAP.AccessAsUser.All "
               "https://graph.microsoft.com/SMTP.Send",
      .emailTokenScope = "https://outlook.office.com/IMAP.AccessAsUser.All https://outlook.office.com/SMTP.Send",
      .clientID = constants::Get(b, BuiltIn::OAuthOutlookClientID),
      .clientSecret = constants::Get(b, BuiltIn::OAuthOutlookClientSecret),
      .includeClientSecret = false,
      .useFormBody = true,
      .UseLegacyXOAuth2 = true,
  };
  return s;
}

// The sign-in in flight. Its fields are guarded by the request lock.
struct OAuth::oauthRequest {
  // Pending until a redirect arrives; Exchanging while exchange runs outside the lock; back to
  // Pending if that exchange fails; Done and Refused are final and read once by GetOAuthResponse.
  enum class Phase { Pending, Exchanging, Done, Refused };
  std::string id;  // also the state parameter
  std::string provider;
  std::string codeVerifier;
  std::string redirectURI;
  Phase phase = Phase::Pending;
  std::optional<OAuthResponse> response;
  util::Error refusal;
};

// The callback is copied out of the const options so that SetOnRefreshTokenRotated can replace it
// later under tokenMu_.
OAuth::OAuth(Options options) : opts_(std::move(options)), onRotated_(opts_.OnRefreshTokenRotated) {}

OAuth::~OAuth() {
  std::lock_guard lock(serverMu_);
  if (!server_) return;
  // A stop before the serving loop began would be lost, and the loop would
  // never end: wait for it to run (or to have failed) first.
  while (!server_->is_running() && !serverDone_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The thread is joined before server_ is destroyed, so the raw server pointer the thread holds
  // stays valid for its whole run.
  server_->stop();
  serverThread_.join();
}

util::Clock::time_point OAuth::now() const { return opts_.Now ? opts_.Now() : util::Clock::now(); }

const oauthService* OAuth::Service(std::string_view provider) const {
  auto it = opts_.Services.find(provider);
  return it == opts_.Services.end() ? nullptr : &it->second;
}

std::string OAuth::ResponseServerAddr() {
  std::lock_guard lock(serverMu_);
  return responseServerAddr_;
}

util::Status OAuth::ensureResponseServer(const util::Ctx& ctx) {
  // Under its own lock, so that two sign-ins starting together start one.
  std::lock_guard lock(serverMu_);
  if (!responseServerAddr_.empty()) return {};
  auto srv = std::make_unique<httplib::Server>();
  srv->set_read_timeout(10, 0);
  srv->set_write_timeout(10, 0);
  srv->set_keep_alive_timeout(5);
  // Request bodies are capped at 64 KiB (65536 bytes).
  srv->set_payload_max_length(64 << 10);
  // Every GET path reaches the handler; it answers 404 for anything but "/".
  srv->Get(".*", [this](const httplib::Request& r, httplib::Response& w) { handleOAuthResponse(r, w); });
  // Only this machine's browser may reach it.
  int port = srv->bind_to_any_port("127.0.0.1");
  if (port <= 0) return util::Failf("failed to listen on 127.0.0.1 for the oauth response");
  httplib::Server* s = srv.get();
  server_ = std::move(srv);
  // Shared with the thread so that the destructor can see a serving loop that returned without
  // ever running, for instance after a failed listen.
  serverDone_ = std::make_shared<std::atomic<bool>>(false);
  serverThread_ = std::thread([s, done = serverDone_] {
    s->listen_after_bind();
    done->store(true);
  });
  // The address is set last, so a non-empty address means a started server. A failed bind leaves
  // it empty, and the next sign-in tries again.
  responseServerAddr_ = "127.0.0.1:" + std::to_string(port);
  ctx.Log().Debug().Str("addr", responseServerAddr_).Msg("Started OAuth response server");
  return {};
}

util::Result<OAuthRequestURL> OAuth::GetOAuthRequestURL(const util::Ctx& ctx, std::string_view provider) {
  // The server is started under serverMu_ alone, before requestMu_ is taken, so the two locks are
  // never held together here.
  if (auto st = ensureResponseServer(ctx); !st) return util::Fail(st.error());
  std::string addr = ResponseServerAddr();

  std::lock_guard lock(requestMu_);
  const oauthService* svc = Service(provider);
  if (!svc) return util::Failf("no such oauth service");
  if (!svc->clientID) return util::Fail(svc->clientID.error());
  if (svc->includeClientSecret && !svc->clientSecret) return util::Fail(svc->clientSecret.error());

  // Each sign-in gets a fresh id and verifier.
  auto id = NewUUID();
  if (!id) return util::Fail(id.error());
  auto verifier = NewCodeVerifier();
  if (!verifier) return util::Fail(verifier.error());

  auto req = std::make_shared<oauthRequest>();
  req->id = *id;
  req->provider = std::string(provider);
  req->codeVerifier = *verifier;
  req->redirectURI = "http://" + addr;
  // This replaces any earlier sign-in: GetOAuthResponse fails for the old id, and a redirect that
  // still carries the old state fails the state check.
  inFlightRequest_ = req;

  util::Values query{
      {"client_id", {*svc->clientID}},
      {"code_challenge", {CodeChallengeS256(req->codeVerifier)}},
      {"code_challenge_method", {"S256"}},
      {"redirect_uri", {req->redirectURI}},
      {"response_type", {"code"}},
      {"scope", {svc->scope}},
      {"state", {req->id}},
  };
  return OAuthRequestURL{req->id, svc->authEndpoint + "?" + util::EncodeValues(query)};
}

void OAuth::handleOAuthResponse(const httplib::Request& r, httplib::Response& w) {
  if (r.path != "/") return Fail(w, 404, "Path not found");

  // The logger is chosen per redirect; when Options.Log is invalid, the context fallback logger is
  // used.
  const util::Logger& base = opts_.Log.Valid() ? opts_.Log : util::ContextFallbackLogger();
  std::shared_ptr<oauthRequest> req;
  const oauthService* svc = nullptr;
  util::Logger log;
  std::map<std::string, std::string> params;
  {
    std::lock_guard lock(requestMu_);
    req = inFlightRequest_;
    if (!req) return Fail(w, 404, "No such request");
    // A repeated or concurrent redirect for the same sign-in gets 409 once exchange has begun or
    // the result is final.
    if (req->phase != oauthRequest::Phase::Pending) return Fail(w, 409, "Response handled already");
    log = base.With("provider", req->provider);
    params = RedirectParams(r.target);
    auto param = [&](const char* k) -> const std::string* {
      auto it = params.find(k);
      return it == params.end() ? nullptr : &it->second;
    };
    // The redirect must carry the state of the sign-in in flight: anything
    // else did not come from the provider for this request.
    if (!param("state") || *param("state") != req->id) {
      log.Warn().Msg("OAuth response with a missing or wrong state");
      return Fail(w, 400, "Invalid state");
    }
    // A provider error ends the sign-in as Refused, and GetOAuthResponse returns the refusal to
    // the poller. error_description is appended after a colon when present.
    if (param("error")) {
      std::string reason = *param("error");
      if (param("error_description")) reason += ": " + *param("error_description");
      req->phase = oauthRequest::Phase::Refused;
      req->refusal = util::Error::Format("oauth sign-in refused: {}", reason);
      log.Warn().Str("error", reason).Msg("OAuth sign-in refused");
      return Fail(w, 400, "Authentication failed: " + reason);
    }
    svc = Service(req->provider);
    if (!svc) return Fail(w, 400, fmt::format("No such provider: {}", req->provider));
    // The exchange runs outside the lock, so that polling for the result
    // never waits on the provider; a second redirect meanwhile gets 409.
    req->phase = oauthRequest::Phase::Exchanging;
  }

  // The exchange is tied to no caller's context; only the time-outs in Options.HTTP bound it.
  util::Ctx ctx = util::Ctx::Background().WithLogger(log);
  // A redirect without code passes an empty string; params["code"] inserts that empty value into
  // the map.
  exchangeResult res = exchange(ctx, log, *svc, *req, params["code"]);

  std::lock_guard lock(requestMu_);
  // A new GetOAuthRequestURL may have replaced the request while the exchange ran without the
  // lock.
  bool current = inFlightRequest_ == req;
  if (!res.response) {
    // The sign-in stays pending, as long as no other replaced it.
    if (current) req->phase = oauthRequest::Phase::Pending;
    return Fail(w, res.status, res.message);
  }
  // The tokens of a replaced sign-in are dropped, and the browser gets 404.
  if (!current) return Fail(w, 404, "No such request");
  std::string email = res.response->Email;
  req->response = std::move(res.response);
  req->phase = oauthRequest::Phase::Done;
  log.Info().Str("email", email).Msg("Completed oauth response");
  w.status = 200;
  w.set_content(std::string(kCompletionPage), "text/html");
}

OAuth::exchangeResult OAuth::exchange(const util::Ctx& ctx, const util::Logger& log, const oauthService& svc,
                                      const oauthRequest& req, const std::string& code) {
  // Every failure from the provider exchange becomes a 500 whose message carries the error text;
  // the logged data passes through RedactSecrets first.
  auto unexpected = [&](const util::Error& err, const std::optional<nlohmann::json>& data) {
    auto ev = log.Error();
    // The provider's answer, without the tokens it may hold.
    if (data) ev.Json("data", util::RedactSecrets(*data));
    ev.Err(err).Msg("Unexpected oauth error");
    return exchangeResult{std::nullopt, 500, fmt::format("Unexpected error: {}", err.Message())};
  };

  util::Values fields{
      {"client_id", {svc.clientID.value_or("")}},
      {"code", {code}},
      {"code_verifier", {req.codeVerifier}},
      {"grant_type", {"authorization_code"}},
      {"redirect_uri", {req.redirectURI}},
  };
  // Missing credentials give empty strings here; exchange is reached only for requests that
  // GetOAuthRequestURL created after it checked them.
  if (svc.includeClientSecret) fields["client_secret"] = {svc.clientSecret.value_or("")};
  util::HTTPRequest tokenReq{.URL = svc.tokenEndpoint, .Method = "POST"};
  if (svc.useFormBody) {
    tokenReq.Form = std::move(fields);
  } else {
    tokenReq.JSON = std::move(fields);
  }
  auto tok = util::MakeHTTPRequestJSON(ctx, opts_.HTTP, tokenReq);
  // tok.Data may be present even when the call failed, so the provider's error body is still
  // logged.
  if (tok.Err) return unexpected(tok.Err, tok.Data);

  auto access = StringField(*tok.Data, "access_token");
  auto refresh = StringField(*tok.Data, "refresh_token");
  // Both tokens are required, since later logins refresh with the refresh token. An answer without
  // one fails the whole sign-in.
  if (!access || access->empty() || !refresh || refresh->empty()) {
    return unexpected(util::Error("token response lacks access_token or refresh_token"), tok.Data);
  }
  OAuthResponse resp{.Email = "",
                     .Scope = StringField(*tok.Data, "scope").value_or(""),
                     .AccessToken = *access,
                     .RefreshToken = *refresh};

  util::HTTPRequest profileReq{.URL = svc.profileEndpoint, .Method = "GET",
                               .Headers = {{"Authorization", {"Bearer " + resp.AccessToken}}}};
  auto prof = util::MakeHTTPRequestJSON(ctx, opts_.HTTP, profileReq);
  if (prof.Err) return unexpected(prof.Err, prof.Data);
  // "email" is tried before "mail"; the first string value found wins.
  for (const char* key : {"email", "mail"}) {
    if (auto v = StringField(*prof.Data, key)) {
      resp.Email = *v;
      break;
    }
  }
  // A profile with neither key gives 400, not 500, and the request returns to Pending.
  if (resp.Email.empty()) return exchangeResult{std::nullopt, 400, "No email returned from profile request"};
  return exchangeResult{std::move(resp), 200, ""};
}

util::Result<std::optional<OAuthResponse>> OAuth::GetOAuthResponse(const util::Ctx&, std::string_view id) {
  std::lock_guard lock(requestMu_);
  // Only the sign-in that the caller started answers: a replaced one is gone.
  if (!inFlightRequest_ || inFlightRequest_->id != id) return util::Failf("no in-flight oauth request found");
  switch (inFlightRequest_->phase) {
    case oauthRequest::Phase::Done: {
      // The response is moved out and the request dropped, so a second call with the same id fails
      // with "no in-flight oauth request found".
      auto resp = std::move(inFlightRequest_->response);
      inFlightRequest_.reset();
      return resp;
    }
    case oauthRequest::Phase::Refused: {
      util::Error err = inFlightRequest_->refusal;
      inFlightRequest_.reset();
      return util::Fail(err);
    }
    default:
      // Pending and Exchanging both give an empty optional, meaning "poll again".
      return std::optional<OAuthResponse>();
  }
}

util::Result<std::string> OAuth::GetOAuthAccessToken(const util::Ctx& ctx, std::string_view provider,
                                                     const std::string& refresh_token) {
  std::unique_lock lock(tokenMu_);
  // This waits while another caller is refreshing. A cancelled context returns its error instead
  // of the token.
  if (!ctx.Wait(tokenFree_, lock, [&] { return !refreshing_; })) return util::Fail(ctx.Err());
  if (auto it = accessTokens_.find(refresh_token); it != accessTokens_.end()) {
    // An entry without refreshAt, because the provider gave no usable expires_in, is served until
    // it is cleared.
    if (!it->second.refreshAt || now() < *it->second.refreshAt) {
      ctx.Log().Trace().Msg("Using cached access token");
      return it->second.token;
    }
  }
  // A refresh token the provider has replaced refreshes with its successor.
  std::string grant_token = refresh_token;
  // Follows the chain to its end: with A→B and B→C recorded, a caller holding A refreshes with C.
  for (auto it = rotated_.find(grant_token); it != rotated_.end(); it = rotated_.find(grant_token)) {
    grant_token = it->second;
  }

  const oauthService* svc = Service(provider);
  if (!svc) return util::Failf("no such oauth service");
  if (!svc->clientID) return util::Fail(svc->clientID.error());
  if (svc->includeClientSecret && !svc->clientSecret) return util::Fail(svc->clientSecret.error());

  // Hold the token lock across the exchange (bounded by the client's
  // time-outs): concurrent logins then find the token it fetches.
  refreshing_ = true;
  lock.unlock();
  // On every return path this guard retakes the lock if needed, clears refreshing_ and wakes all
  // waiters, which then usually find the new token in the cache.
  struct release {
    OAuth* o;
    std::unique_lock<std::mutex>& l;
    ~release() {
      if (!l.owns_lock()) l.lock();
      o->refreshing_ = false;
      o->tokenFree_.notify_all();
    }
  } rel{this, lock};

  util::Values form{
      {"client_id", {*svc->clientID}},
      {"grant_type", {"refresh_token"}},
      {"refresh_token", {grant_token}},
  };
  if (svc->includeClientSecret) form["client_secret"] = {*svc->clientSecret};
  if (!svc->emailTokenScope.empty()) form["scope"] = {svc->emailTokenScope};
  util::HTTPRequest req{.URL = svc->tokenEndpoint, .Method = "POST", .Form = std::move(form)};
  // The time is read before the request, so network delay shortens the cached lifetime rather than
  // lengthening it.
  auto got_at = now();
  auto res = util::MakeHTTPRequestJSON(ctx, opts_.HTTP, req);
  if (res.Err) return util::Fail(res.Err);
  auto access = StringField(*res.Data, "access_token");
  if (!access || access->empty()) return util::Failf("token response lacks access_token");

  cachedToken entry{*access, std::nullopt};
  if (auto secs = ExpiresIn(*res.Data); secs && *secs > 0) {
    auto lifetime = std::chrono::seconds(*secs);
    // Example: expires_in 3600 gives got_at + 3600 − 60 = got_at + 3540 s; expires_in 90 gives
    // min(60, 45) = 45, so got_at + 45 s.
    entry.refreshAt = got_at + lifetime - std::min<std::chrono::seconds>(kExpiryMargin, lifetime / 2);
  }
  std::optional<std::string> new_refresh = StringField(*res.Data, "refresh_token");
  bool rotated = new_refresh && !new_refresh->empty() && *new_refresh != grant_token;

  lock.lock();
  // The token is cached under the caller's refresh token. When the refresh token rotated, it is
  // also cached under the new one.
  accessTokens_[refresh_token] = entry;
  if (rotated) {
    rotated_[grant_token] = *new_refresh;
    rotated_.erase(*new_refresh);  // the newest has no successor, so chains never loop
    accessTokens_[*new_refresh] = entry;
  }
  ctx.Log().Trace().Msg("Fetched new access token");
  if (rotated && onRotated_) {
    RefreshTokenRotated cb = onRotated_;
    // The callback runs without tokenMu_ held, so it can call back into this object; the release
    // guard retakes the lock afterwards.
    lock.unlock();
    cb(std::string(provider), refresh_token, *new_refresh);
  }
  return *access;
}

void OAuth::SetOnRefreshTokenRotated(RefreshTokenRotated cb) {
  std::lock_guard lock(tokenMu_);
  onRotated_ = std::move(cb);
}

void OAuth::ClearOAuthAccessToken(const std::string& refresh_token) {
  std::lock_guard lock(tokenMu_);
  // The token fetched with it is also cached under the successors.
  std::string t = refresh_token;
  // Erases the token cached under each refresh token in the chain (A, then B, then C). The
  // rotation records stay, so the next refresh still uses the newest token.
  for (;;) {
    accessTokens_.erase(t);
    auto it = rotated_.find(t);
    if (it == rotated_.end()) break;
    t = it->second;
  }
}

void OAuth::ClearOAuthAccessTokens() {
  std::lock_guard lock(tokenMu_);
  // Only the access tokens go; rotated_ is kept, so old refresh tokens still map to their
  // successors.
  accessTokens_.clear();
}

OAuth& Default() {
  // Never destroyed: its server serves until the process ends.
  static OAuth* o = new OAuth(Options{.Services = DefaultServices(constants::BuiltIns())});
  return *o;
}

std::unique_ptr<sasl::Client> NewXOAuth2Client(std::string username, std::string token) {
  // Forwards to the sasl implementation, so callers need only this header.
  return sasl::NewXOAuth2Client(std::move(username), std::move(token));
}

}  // namespace oauth
