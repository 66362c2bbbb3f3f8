/*
 * Builds JSON requests for the backend server and checks its replies. Default creates the
 * process's client once. SendAnalytics and GetVersions both go through DoBackendRequest, which
 * serialises the payload, refuses to send without an API key, adds the fixed headers and hands the
 * request to util::MakeHTTPRequest. The callers then turn a missing response, a non-200 status or
 * an unreadable body into an error.
 */
#include "internal/backend/backend.h"

#include <fmt/format.h>

#include "internal/constants/constants.h"

namespace backend {

const Client& Default() {
  // A function-local static is initialised once, on the first call, even when several threads call
  // at once.
  static const Client c = [] {
    Client out;
    if (!constants::Env().BackendAPIURL.empty()) out.BaseURL = constants::Env().BackendAPIURL;
    while (out.BaseURL.ends_with('/')) out.BaseURL.pop_back();
    out.APIKey = constants::BuiltIns()[constants::BuiltIn::BackendAPIKey];
    return out;
  }();
  return c;
}

util::HTTPResult DoBackendRequest(const util::Ctx& ctx, const Client& c, std::string_view method,
                                  std::string_view path, const types::JSON& payload) {
  util::HTTPResult res;
  std::string body;
  try {
    // dump throws on content it cannot serialise; that becomes an error result, and no request is
    // sent.
    body = payload.dump();
  } catch (const types::JSON::exception& e) {
    res.Err = util::Error::Wrap(util::Error(e.what()), "failed to marshal analytics payload");
    return res;
  }
  // No key, no request: the server would refuse it anyway, and the key must
  // not be replaced by anything guessable.
  auto key = constants::Get(constants::BuiltInSettings{{c.APIKey}}, constants::BuiltIn::BackendAPIKey);
  if (!key) {
    res.Err = util::Error::Wrap(key.error(), "failed to create analytics request");
    return res;
  }
  util::HTTPRequest req{.URL = c.BaseURL + std::string(path), .Method = std::string(method)};
  // The key is sent as the whole Authorization value, with no scheme added.
  req.Headers["Authorization"] = {*key};
  req.Headers["Content-Type"] = {"application/json"};
  req.Headers["User-Agent"] = {"Morvane/v2"};
  req.Body = std::move(body);
  return util::MakeHTTPRequest(ctx, c.HTTP, req);
}

util::Status SendAnalytics(const util::Ctx& ctx, const Client& c, std::string_view /*deviceID*/,
                           std::string_view name, const types::JSON& data) {
  types::JSON event = types::JSON::object();
  event["event_name"] = name;
  event["data"] = data;
  types::JSON payload = types::JSON::object();
  // The server takes a list of events; this sends a list of exactly one, with data passed through
  // unchanged.
  payload["events"] = types::JSON::array({event});
  util::HTTPResult res = DoBackendRequest(ctx, c, "POST", "/api/v1/track", payload);
  if (!res.Response) return util::Fail(util::Error::Wrap(res.Err, "failed to send analytics request"));
  // Only 200 counts as success, so any other status fails, 204 included.
  if (res.Response->StatusCode != 200) {
    return util::Failf("analytics request failed with status {}", res.Response->StatusCode);
  }
  return {};
}

util::Result<std::vector<Version>> GetVersions(const util::Ctx& ctx, const Client& c) {
  // The null payload is still serialised, so the GET carries the four-byte body "null".
  util::HTTPResult res = DoBackendRequest(ctx, c, "GET", "/api/v1/versions", nullptr);
  if (!res.Response) return util::Fail(res.Err);
  if (res.Response->StatusCode != 200) {
    return util::Failf("invalid backend response status: {}", res.Response->StatusCode);
  }
  if (res.Err) return util::Fail(res.Err);  // the body was cut short or too large
  std::vector<Version> out;
  try {
    // The body must be a JSON array of Version objects; a parse error and a field of the wrong
    // type both become plain errors.
    types::jsoncodec::Decode(types::JSON::parse(res.Body), out, "value");
  } catch (const types::JSON::exception& e) {
    return util::Fail(util::Error(e.what()));
  } catch (const types::jsoncodec::DecodeError& e) {
    return util::Fail(util::Error(e.message));
  }
  return out;
}

}  // namespace backend
