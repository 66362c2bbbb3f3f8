// The one HTTP request routine (avatars, OAuth, unsubscribe), over libcurl.
// Every request has a connect and a total time-out and a cap on the
// response body; only http and https are spoken, redirects included, and
// plain http only to this machine (localhost, 127.0.0.0/8, [::1]); TLS
// peers are always verified.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ctx.h"
#include "core/error.h"

namespace util {

// A multi-valued map of strings (query keys, form fields, headers).
using Values = std::map<std::string, std::vector<std::string>>;

// The URL form of v: keys sorted, keys and values percent-encoded, a blank
// as "+": {a: [1, 2], b: ["x y"]} is "a=1&a=2&b=x+y".
std::string EncodeValues(const Values& v);

struct HTTPRequest {
  std::string URL{};
  std::string Method{};  // empty means "GET"
  Values Headers{};      // every value of every key is sent
  std::optional<Values> Query{};  // appended to URL in URL form
  std::optional<Values> Form{};   // sent URL-encoded as the body
  // Sent as a JSON object of each key's first value (the empty string for a
  // key without values); only when Form is absent.
  std::optional<Values> JSON{};
  // Sent as it stands when neither Form nor JSON is set; its type goes in
  // Headers.
  std::optional<std::string> Body{};
};

// How requests are sent; the caller's choice, like a client object.
struct HTTPClient {
  std::chrono::milliseconds ConnectTimeout{10'000};
  std::chrono::milliseconds Timeout{60'000};  // the whole exchange, body included
  size_t MaxBodyBytes = 16 << 20;
  int MaxRedirects = 10;
  // A file of trust anchors to verify against instead of the system's
  // store (a private test server); verification itself is never off.
  std::string CAFile{};
  // Where connections go instead of the URL's host and port, in libcurl's
  // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" form; the URL, the Host
  // header and the name the certificate must hold stay as they are. For
  // tests that serve remote names from this machine.
  std::vector<std::string> ConnectTo{};
};

struct HTTPResponse {
  int StatusCode = 0;
  std::string URL{};  // where the answer came from, after redirects
  std::vector<std::pair<std::string, std::string>> Header{};  // as received

  // The first value of a header, names compared without case; "" when absent.
  std::string Get(std::string_view name) const;
};

struct HTTPResult {
  std::optional<HTTPResponse> Response{};  // set once an answer arrived
  std::string Body{};                      // what was read of it
  Error Err{};
};

// Sends req (which it does not change) and reads the whole answer.
// Errors: building the request or the transport failing ("Get \"<url>\":
// <cause>", tagged Network/Timeout/Eof/Errno as it applies), "failed to read
// response body: <cause>" with the response, and "invalid status code: <n>"
// with the response and the body for any status other than 200.
HTTPResult MakeHTTPRequest(const Ctx& ctx, const HTTPClient& client, const HTTPRequest& req);

struct HTTPJSONResult {
  std::optional<nlohmann::json> Data{};  // the answer's JSON object
  Error Err{};
};

// MakeHTTPRequest, then the body decoded as a JSON object. A failure before
// a body was read is returned as it is; a body that is not a JSON object
// gives "invalid JSON response"; otherwise the object comes with the
// request's error, if any (a 404 with a JSON body gives both).
HTTPJSONResult MakeHTTPRequestJSON(const Ctx& ctx, const HTTPClient& client, const HTTPRequest& req);

// A copy of v with the values of secret keys (access_token, refresh_token,
// id_token, client_secret, code, password) replaced, at any depth.
nlohmann::json RedactSecrets(const nlohmann::json& v);

}  // namespace util
