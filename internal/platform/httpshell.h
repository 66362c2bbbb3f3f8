// The loopback HTTP window shell: serves the embedded page and the bridge
// (calls as POSTs, events as server-sent events) to a browser on
// 127.0.0.1, for tests and for machines without a display. Every request
// must name the shell's own Host; bridge requests also carry the
// per-process token and no foreign Origin. No CORS is offered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "internal/platform/shell.h"
#include "internal/platform/webfiles.h"

namespace httplib {
class Server;
}

namespace platform {

inline constexpr std::string_view kTokenHeader = "X-Morvane-Token";
inline constexpr size_t kMaxCallBytes = 32u << 20;

struct HTTPShellOptions {
  bool Debug = false;
  // Told of every window the shell makes: its title and the address to
  // open (token included). Default: a line on standard output.
  std::function<void(const std::string& title, const std::string& url)> Announce{};
  // Answers of the file dialogs, taken in order (a test's script); with
  // none left a dialog is cancelled. Each is a JSON value: a path text for
  // a save dialog, a list of paths for an open dialog, or {"error": text}.
  // Without a script an open dialog fails with a text that says why: a
  // browser page cannot hand the back end a file's path.
  std::vector<nlohmann::json> DialogAnswers{};
  // The interval of the keep-alive comment on event streams.
  std::chrono::milliseconds Heartbeat{15000};
};

class HTTPShell : public ShellApp {
 public:
  // Binds 127.0.0.1 on a free port and starts serving; the bridge answers
  // "unknown" calls until SetBridge.
  static util::Result<std::unique_ptr<HTTPShell>> Start(const WebFiles* files, HTTPShellOptions opts);
  ~HTTPShell() override;

  // Set once, before the first window is made.
  void SetBridge(BridgeCall call);

  const std::string& Origin() const { return origin_; }  // "http://127.0.0.1:<port>"
  const std::string& Token() const { return token_; }
  int Port() const { return port_; }
  // The address of a page path ("/index.html?...") with the token in the fragment.
  std::string PageURL(std::string_view path) const;

  // util::WindowShell
  std::shared_ptr<util::Window> NewWebviewWindow(const util::WebviewWindowOptions& opts) override;
  bool IsDebugMode() const override { return opts_.Debug; }
  util::Status InvokeSync(const util::Ctx& ctx, std::function<void()> fn) override;
  void EmitEvent(std::string_view name, const nlohmann::ordered_json& data) override;
  util::Result<std::string> SaveFileDialog(const util::SaveFileDialogOptions& opts) override;
  util::Result<std::vector<std::string>> OpenFilesDialog(const util::OpenFilesDialogOptions& opts) override;
  void Quit() override;

  // ShellApp
  util::Status Run() override;
  void OnShutdown(std::function<void()> fn) override;
  void OnQuitting(std::function<void()> fn) override;

  // Quits on SIGINT and SIGTERM while Run runs (the terminal's way to close
  // a shell without windows of its own).
  void QuitOnSignals();

 private:
  struct Stream;
  HTTPShell(const WebFiles* files, HTTPShellOptions opts);
  void Routes();
  std::optional<nlohmann::json> NextDialogAnswer();

  const WebFiles* files_;
  HTTPShellOptions opts_;
  bool dialogsScripted_ = false;  // the options came with answers
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  std::string token_;
  std::string host_;
  std::string origin_;
  int port_ = 0;
  BridgeCall bridge_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // for the user-interface thread
  bool quitting_ = false;
  bool stopped_ = false;
  int activeCalls_ = 0;
  std::vector<std::function<void()>> shutdown_;
  std::vector<std::function<void()>> quitting_fns_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<util::Window>> windows_;
  bool signals_ = false;
};

}  // namespace platform
