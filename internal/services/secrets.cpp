#include "internal/services/secrets.h"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/panic.h"

namespace services {

namespace {

// The access token of a sign-in is a secret too; the page has no use for it.
bool IsSecretKey(std::string_view key) {
  return key == "password" || key == "oauthRefreshToken" || key == "refreshToken" || key == "accessToken";
}

std::string NewHandle() {
  std::array<unsigned char, 16> raw{};
  // Without randomness a handle could be guessed: nothing sensible goes on.
  if (RAND_bytes(raw.data(), int(raw.size())) != 1) util::RaisePanic("no random bytes for a secret handle");
  std::string out(SecretHandles::kPrefix);
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// Calls fn(value) for the value of every secret key that holds a string.
// Explicit stack: the depth comes from outside.
template <class J, class F>
bool ForEachSecret(J& root, F&& fn) {
  std::vector<J*> stack{&root};
  while (!stack.empty()) {
    J* j = stack.back();
    stack.pop_back();
    if (j->is_object()) {
      for (auto it = j->begin(); it != j->end(); ++it) {
        if (it->is_string() && IsSecretKey(it.key())) {
          if (!fn(*it)) return false;
        } else if (it->is_structured()) {
          stack.push_back(&*it);
        }
      }
    } else if (j->is_array()) {
      for (auto& e : *j) {
        if (e.is_structured()) stack.push_back(&e);
      }
    }
  }
  return true;
}

}  // namespace

std::string SecretHandles::Conceal(const std::string& secret) {
  if (secret.empty()) return secret;
  std::lock_guard lock(mu_);
  if (auto it = by_secret_.find(secret); it != by_secret_.end()) return it->second;
  std::string handle = NewHandle();
  by_secret_.emplace(secret, handle);
  by_handle_.emplace(handle, secret);
  return handle;
}

util::Result<std::string> SecretHandles::Reveal(const std::string& text) const {
  if (!IsHandle(text)) return text;
  std::lock_guard lock(mu_);
  auto it = by_handle_.find(text);
  // The handle itself is not repeated: a forged one may be a pasted secret.
  if (it == by_handle_.end()) return util::Fail(util::Error("unknown secret handle"));
  return it->second;
}

void SecretHandles::ConcealJSON(types::JSON& j) {
  ForEachSecret(j, [&](types::JSON& v) {
    v = Conceal(v.get_ref<const std::string&>());
    return true;
  });
}

util::Status SecretHandles::RevealJSON(types::JSON& j) const {
  util::Error err;
  ForEachSecret(j, [&](types::JSON& v) {
    auto secret = Reveal(v.get_ref<const std::string&>());
    if (!secret) {
      err = secret.error();
      return false;
    }
    v = std::move(*secret);
    return true;
  });
  if (err) return util::Fail(err);
  return {};
}

void ConcealingShell::EmitEvent(std::string_view name, const nlohmann::ordered_json& data) {
  nlohmann::ordered_json out = data;
  secrets_->ConcealJSON(out);
  shell_.EmitEvent(name, out);
}

}  // namespace services
