/*
 * Implements SASL client mechanisms as small `Client` classes behind factory functions. `Start`
 * builds the whole initial response from the stored credentials in one step. `Next` never
 * continues an exchange: PLAIN fails on any challenge, and the two bearer mechanisms turn the
 * challenge into an error that carries a `BearerError` with the server's JSON fields. The classes
 * keep only their inputs, so `Start` returns the same result on every call.
 */
#include "transport/sasl/sasl.h"

#include <nlohmann/json.hpp>

namespace sasl {

// A single function-local instance, so `Is` comparisons against it match everywhere.
const util::Error& ErrUnexpectedChallenge() {
  static const util::Error e = util::Error::Sentinel("unexpected server challenge");
  return e;
}

namespace {

class PlainClient : public Client {
 public:
  PlainClient(std::string identity, std::string username, std::string password)
      : identity_(std::move(identity)), username_(std::move(username)), password_(std::move(password)) {}
  // Joins identity, user name and password with NUL bytes. With an empty identity the response
  // begins with a NUL, for example "\0user\0pass".
  util::Result<StartResult> Start() override {
    std::string ir = identity_;
    ir.push_back('\0');
    ir += username_;
    ir.push_back('\0');
    ir += password_;
    return StartResult{"PLAIN", std::move(ir)};
  }
  util::Result<std::string> Next(std::string_view) override { return util::Fail(ErrUnexpectedChallenge()); }

 private:
  std::string identity_, username_, password_;
};

// A failed bearer exchange: the challenge is a JSON error object.
util::Error BearerFailure(std::string_view mechanism, std::string_view challenge) {
  // Parsing with exceptions off returns a discarded value for bad input. That case, like valid
  // JSON that is not an object, ends as a decode error instead of throwing.
  auto j = nlohmann::json::parse(challenge, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return util::Error::Format("{}: cannot decode the server's error challenge", mechanism);
  }
  auto detail = std::make_shared<BearerError>();
  detail->Mechanism = mechanism;
  auto field = [&](const char* k) {
    auto it = j.find(k);
    if (it == j.end()) return std::string();
    // Missing keys give an empty string. Non-string values keep their JSON text, so {"status":401}
    // yields a Status of "401".
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  detail->Status = field("status");
  detail->Schemes = field("schemes");
  detail->Scope = field("scope");
  return util::Error::Format("{} authentication error ({})", mechanism, detail->Status).WithDetail(detail);
}

class XOAuth2Client : public Client {
 public:
  XOAuth2Client(std::string username, std::string token) : username_(std::move(username)), token_(std::move(token)) {}
  util::Result<StartResult> Start() override {
    // The "\x01" is a separate literal because "\x01auth" would read the following letter 'a' as a
    // further hex digit of the escape.
    return StartResult{"XOAUTH2", "user=" + username_ + "\x01" + "auth=Bearer " + token_ + "\x01\x01"};
  }
  util::Result<std::string> Next(std::string_view challenge) override {
    return util::Fail(BearerFailure("XOAUTH2", challenge));
  }

 private:
  std::string username_, token_;
};

// saslname of RFC 5801: ',' and '=' escaped.
std::string SASLName(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ',') {
      out += "=2C";
    } else if (c == '=') {
      out += "=3D";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

class OAuthBearerClient : public Client {
 public:
  explicit OAuthBearerClient(OAuthBearerOptions o) : o_(std::move(o)) {}
  util::Result<StartResult> Start() override {
    // Username is optional, giving "n,a=...," or "n,,". Host and port fields appear only when set;
    // for example Port 993 adds "port=993\x01".
    std::string ir = "n,";
    if (!o_.Username.empty()) ir += "a=" + SASLName(o_.Username);
    ir += ",\x01";
    if (!o_.Host.empty()) ir += "host=" + o_.Host + "\x01";
    if (o_.Port != 0) ir += "port=" + std::to_string(o_.Port) + "\x01";
    ir += "auth=Bearer " + o_.Token + "\x01\x01";
    return StartResult{"OAUTHBEARER", std::move(ir)};
  }
  util::Result<std::string> Next(std::string_view challenge) override {
    return util::Fail(BearerFailure("OAUTHBEARER", challenge));
  }

 private:
  OAuthBearerOptions o_;
};

}  // namespace

std::unique_ptr<Client> NewPlainClient(std::string identity, std::string username, std::string password) {
  return std::make_unique<PlainClient>(std::move(identity), std::move(username), std::move(password));
}

std::unique_ptr<Client> NewXOAuth2Client(std::string username, std::string token) {
  return std::make_unique<XOAuth2Client>(std::move(username), std::move(token));
}

std::unique_ptr<Client> NewOAuthBearerClient(OAuthBearerOptions opts) {
  return std::make_unique<OAuthBearerClient>(std::move(opts));
}

}  // namespace sasl
