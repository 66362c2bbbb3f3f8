// Passwords and refresh tokens never reach the page: every record leaving
// the back end (call results, error causes, events) carries an opaque
// handle in place of each, and a record coming back carries either that
// handle, turned back here into the stored secret, or a new secret the user
// typed. A handle this process did not issue is refused.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "internal/types/json.h"
#include "internal/util/window.h"

namespace services {

class SecretHandles {
 public:
  // Every handle begins with this; no typed secret is taken for one.
  static constexpr std::string_view kPrefix = "morvane-secret:";

  static bool IsHandle(std::string_view text) { return text.starts_with(kPrefix); }

  // The handle of secret, the same for the same secret for the life of the
  // process (so a record sent twice compares equal on the page); "" stays "".
  std::string Conceal(const std::string& secret);
  // The secret behind a handle issued here; any other text is a new secret
  // and comes back unchanged; an unknown handle is an error.
  util::Result<std::string> Reveal(const std::string& text) const;

  // Replaces the value of every secret key ("password", "oauthRefreshToken",
  // "refreshToken", "accessToken") at any depth, in place.
  void ConcealJSON(types::JSON& j);
  util::Status RevealJSON(types::JSON& j) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> by_secret_;
  std::unordered_map<std::string, std::string> by_handle_;
};

// The window shell the services are given in place of the real one: events
// leave with their secrets concealed; everything else goes straight to the
// real shell. Give it the dispatcher's SecretHandles, so a handle in an
// event is one the page may send back.
class ConcealingShell : public util::WindowShell {
 public:
  ConcealingShell(util::WindowShell& shell, std::shared_ptr<SecretHandles> secrets)
      : shell_(shell), secrets_(std::move(secrets)) {}

  std::shared_ptr<util::Window> NewWebviewWindow(const util::WebviewWindowOptions& opts) override {
    return shell_.NewWebviewWindow(opts);
  }
  bool IsDebugMode() const override { return shell_.IsDebugMode(); }
  util::Status InvokeSync(const util::Ctx& ctx, std::function<void()> fn) override {
    return shell_.InvokeSync(ctx, std::move(fn));
  }
  void EmitEvent(std::string_view name, const nlohmann::ordered_json& data) override;
  util::Result<std::string> SaveFileDialog(const util::SaveFileDialogOptions& opts) override {
    return shell_.SaveFileDialog(opts);
  }
  util::Result<std::vector<std::string>> OpenFilesDialog(const util::OpenFilesDialogOptions& opts) override {
    return shell_.OpenFilesDialog(opts);
  }
  void Quit() override { shell_.Quit(); }

 private:
  util::WindowShell& shell_;
  std::shared_ptr<SecretHandles> secrets_;
};

}  // namespace services
