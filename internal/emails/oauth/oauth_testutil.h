// A mock OAuth provider on 127.0.0.1 (authorisation, token and profile
// endpoints) and a browser that follows its redirects, for the tests of the
// sign-in, the token cache and the IMAP login.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/emails/oauth/oauth.h"

namespace oauth::testutil {

using namespace std::chrono_literals;

// What the token endpoint received.
struct TokenCall {
  std::string contentType;
  std::map<std::string, std::string> fields;  // from a form or a JSON body
};

inline std::string S256(const std::string& verifier) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), md, &len, EVP_sha256(), nullptr);
  std::string b64(64, '\0');
  b64.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, int(len))));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b64;
}

class MockProvider {
 public:
  // A refresh answer: the status and the JSON body.
  struct Answer {
    int status = 200;
    nlohmann::json body;
  };

  MockProvider() {
    srv_.Get("/auth", [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard l(mu_);
      challenge_ = r.get_param_value("code_challenge");
      code_ = "code-" + std::to_string(++codes_);
      w.status = 302;
      w.set_header("Location", r.get_param_value("redirect_uri") + "/?" +
                                   httplib::detail::params_to_query_str(
                                       {{"code", code_}, {"state", r.get_param_value("state")}}));
    });
    srv_.Post("/token", [this](const httplib::Request& r, httplib::Response& w) { token(r, w); });
    srv_.Get("/me", [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard l(mu_);
      if (r.get_header_value("Authorization") != "Bearer " + signInAccess) {
        w.status = 401;
        w.set_content(R"({"error":"invalid_token"})", "application/json");
        return;
      }
      w.set_content(profile.dump(), "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~MockProvider() {
    Release();
    srv_.stop();
    thread_.join();
  }

  std::string URL(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  // A provider entry whose endpoints are this mock's.
  oauthService Service(oauthService base) const {
    base.authEndpoint = URL("/auth");
    base.tokenEndpoint = URL("/token");
    base.profileEndpoint = URL("/me");
    return base;
  }

  // Queues the answers of the next refresh grants; when none is queued a
  // refresh gets a numbered access token.
  void QueueRefresh(Answer a) {
    std::lock_guard l(mu_);
    refreshAnswers_.push_back(std::move(a));
  }

  // Makes refresh grants wait for Release; WaitRefreshing returns once one waits.
  void HoldRefreshes() {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  void WaitRefreshing() {
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, 30s, [&] { return holding_ > 0; }));
  }
  void Release() {
    std::lock_guard l(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  std::vector<TokenCall> Calls(std::string_view grant) {
    std::lock_guard l(mu_);
    std::vector<TokenCall> out;
    for (const auto& c : calls_) {
      if (c.fields.contains("grant_type") && c.fields.at("grant_type") == grant) out.push_back(c);
    }
    return out;
  }

  // Sign-in settings, read under the mock's lock by its handlers.
  std::mutex mu_;
  std::string signInAccess = "signin-access";
  std::string signInRefresh = "signin-refresh";
  nlohmann::json profile = {{"email", "someone@example.com"}};
  std::optional<Answer> codeAnswer;  // replaces the normal code-exchange answer
  std::string lastVerifierOK;        // "yes" when the last exchange's PKCE verifier matched

 private:
  void token(const httplib::Request& r, httplib::Response& w) {
    TokenCall call;
    call.contentType = r.get_header_value("Content-Type");
    if (call.contentType == "application/x-www-form-urlencoded") {
      httplib::Params p;
      httplib::detail::parse_query_text(r.body, p);
      for (const auto& [k, v] : p) call.fields[k] = v;
    } else {
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      if (j.is_object()) {
        for (const auto& [k, v] : j.items()) call.fields[k] = v.is_string() ? v.get<std::string>() : v.dump();
      }
    }
    std::unique_lock l(mu_);
    calls_.push_back(call);
    Answer a;
    if (call.fields["grant_type"] == "authorization_code") {
      lastVerifierOK = S256(call.fields["code_verifier"]) == challenge_ ? "yes" : "no";
      if (codeAnswer) {
        a = *codeAnswer;
      } else if (call.fields["code"] != code_ || lastVerifierOK != "yes") {
        a = {400, {{"error", "invalid_grant"}}};
      } else {
        a.body = {{"access_token", signInAccess}, {"refresh_token", signInRefresh}, {"scope", "mail"},
                  {"expires_in", 3600}};
      }
    } else {
      ++holding_;
      cv_.notify_all();
      cv_.wait(l, [&] { return !hold_; });
      --holding_;
      if (!refreshAnswers_.empty()) {
        a = refreshAnswers_.front();
        refreshAnswers_.pop_front();
      } else {
        a.body = {{"access_token", "access-" + std::to_string(++refreshes_)}, {"expires_in", 3600}};
      }
    }
    w.status = a.status;
    w.set_content(a.body.dump(), "application/json");
  }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::condition_variable cv_;
  std::string challenge_, code_;
  int codes_ = 0, refreshes_ = 0, holding_ = 0;
  bool hold_ = false;
  std::deque<Answer> refreshAnswers_;
  std::vector<TokenCall> calls_;
};

// What the browser got at the end of its redirects.
struct Page {
  int status = 0;
  std::string contentType;
  std::string body;
};

// Fetches url with GET and follows redirects, as the user's browser would
// (a redirect URI without a path is asked for as "/").
inline Page Browse(std::string url) {
  for (int hops = 0; hops < 5; ++hops) {
    EXPECT_TRUE(url.starts_with("http://")) << url;
    auto rest = url.substr(7);
    auto slash = rest.find_first_of("/?");
    std::string hostport = rest.substr(0, slash);
    std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (target.starts_with("?")) target = "/" + target;
    httplib::Client c("http://" + hostport);
    c.set_url_encode(false);  // send the target as given, as a browser does
    c.set_connection_timeout(10);
    c.set_read_timeout(30);
    auto res = c.Get(target);
    if (!res) {
      ADD_FAILURE() << "GET " << url << ": " << httplib::to_string(res.error());
      return {};
    }
    if (res->status == 302) {
      url = res->get_header_value("Location");
      continue;
    }
    return {res->status, res->get_header_value("Content-Type"), res->body};
  }
  ADD_FAILURE() << "too many redirects";
  return {};
}

// The query values of a URL.
inline std::map<std::string, std::string> QueryOf(const std::string& url) {
  httplib::Params p;
  auto q = url.find('?');
  if (q != std::string::npos) httplib::detail::parse_query_text(url.substr(q + 1), p);
  return {p.begin(), p.end()};
}

// Client credentials as the built-in settings would give them.
inline constants::BuiltInSettings TestBuiltIns() {
  return constants::ReadBuiltIns([](std::string_view name) -> std::optional<std::string> {
    if (name == "MORVANE_OAUTH_GMAIL_CLIENT_ID") return "gmail-client-id";
    if (name == "MORVANE_OAUTH_GMAIL_CLIENT_SECRET") return "gmail-client-secret";
    if (name == "MORVANE_OAUTH_OUTLOOK_CLIENT_ID") return "outlook-client-id";
    return std::nullopt;
  });
}

// The built-in provider table with its endpoints on the mock.
inline oauthServices MockServices(const MockProvider& m) {
  oauthServices s = DefaultServices(TestBuiltIns());
  for (auto& [k, v] : s) v = m.Service(v);
  return s;
}

}  // namespace oauth::testutil
