// A window shell that records what it is asked, for tests of the code that
// makes windows, sends events and opens dialogs. The user-interface thread
// is the caller's: InvokeSync runs its function at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/util/window.h"

namespace util {

// Records what the code under test asks of one window. Tests read the public fields and drive
// events with FireRuntimeReady and Close.
class FakeWindow : public Window {
 public:
  explicit FakeWindow(WebviewWindowOptions opts) : options(std::move(opts)) {}
  // Handlers are stored, not run; FireRuntimeReady later runs them in the order they were
  // registered.
  void OnRuntimeReady(std::function<void()> fn) override { ready.push_back(std::move(fn)); }
  void OpenDevTools() override { ++dev_tools_opened; }
  Result<std::optional<Screen>> GetScreen() override {
    std::lock_guard lock(mu);
    // A set screen_error takes precedence over the destroyed state. Otherwise a closed window
    // reports no screen, and an open one reports a fixed 1920x1080 primary screen.
    if (screen_error) return Fail(screen_error);
    if (destroyed) return std::optional<Screen>();
    return std::optional<Screen>(Screen{.ID = "1", .Name = "fake", .Width = 1920, .Height = 1080, .IsPrimary = true});
  }
  void Show() override {
    std::lock_guard lock(mu);
    ++shown;
  }
  void Focus() override {
    std::lock_guard lock(mu);
    ++focused;
  }
  void OnClosing(std::function<void()> fn) override {
    std::lock_guard lock(mu);
    closing.push_back(std::move(fn));
  }

  // What the shell does once the page has loaded.
  void FireRuntimeReady() {
    for (auto& fn : ready) fn();
  }
  // The user closes the window: the closing handlers run and the window is gone.
  void Close() {
    // The handlers are copied under the lock and run after it is released. A handler can therefore
    // call Show, Focus or GetScreen without deadlocking on the non-recursive mu.
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      destroyed = true;
      fns = closing;
    }
    for (auto& fn : fns) fn();
  }

  WebviewWindowOptions options;
  std::vector<std::function<void()>> ready;
  int dev_tools_opened = 0;

  // Guards shown, focused, destroyed, screen_error and closing, which the methods below touch
  // under it.
  std::mutex mu;
  int shown = 0;
  int focused = 0;
  bool destroyed = false;
  Error screen_error;  // set to make GetScreen fail
  std::vector<std::function<void()>> closing;
};

// Creates FakeWindows and keeps each one. It records every event, dialog request, InvokeSync call
// and Quit, and answers dialogs with values the test sets beforehand. All recorded state sits
// behind mu_, and the accessors return copies.
class FakeWindowShell : public WindowShell {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json data;
  };

  explicit FakeWindowShell(bool debug = false) : debug_(debug) {}
  std::shared_ptr<Window> NewWebviewWindow(const WebviewWindowOptions& opts) override {
    auto w = std::make_shared<FakeWindow>(opts);
    std::lock_guard lock(mu_);
    windows_.push_back(w);
    return w;
  }
  bool IsDebugMode() const override { return debug_; }
  Status InvokeSync(const Ctx& ctx, std::function<void()> fn) override {
    // A context that has already ended fails at once: fn does not run and the call is not counted.
    if (ctx.Done()) return Fail(ctx.Err());
    {
      std::lock_guard lock(mu_);
      ++invoked_;
    }
    // fn runs outside the lock, so it may call back into other shell methods without deadlocking.
    fn();
    return {};
  }
  void EmitEvent(std::string_view name, const nlohmann::ordered_json& data) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), data});
  }
  Result<std::string> SaveFileDialog(const SaveFileDialogOptions& opts) override {
    std::lock_guard lock(mu_);
    save_dialogs_.push_back(opts);
    // Every dialog gets the same stored answer until the test sets another one.
    return save_answer_;
  }
  Result<std::vector<std::string>> OpenFilesDialog(const OpenFilesDialogOptions& opts) override {
    std::lock_guard lock(mu_);
    open_dialogs_.push_back(opts);
    return open_answer_;
  }
  void Quit() override {
    std::lock_guard lock(mu_);
    ++quits_;
  }

  // What the next dialogs answer ("" and {} are a cancel).
  void AnswerSaveDialog(Result<std::string> answer) {
    std::lock_guard lock(mu_);
    save_answer_ = std::move(answer);
  }
  void AnswerOpenDialog(Result<std::vector<std::string>> answer) {
    std::lock_guard lock(mu_);
    open_answer_ = std::move(answer);
  }

  std::vector<std::shared_ptr<FakeWindow>> Windows() const {
    std::lock_guard lock(mu_);
    return windows_;
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<SaveFileDialogOptions> SaveDialogs() const {
    std::lock_guard lock(mu_);
    return save_dialogs_;
  }
  std::vector<OpenFilesDialogOptions> OpenDialogs() const {
    std::lock_guard lock(mu_);
    return open_dialogs_;
  }
  int Invoked() const {
    std::lock_guard lock(mu_);
    return invoked_;
  }
  int Quits() const {
    std::lock_guard lock(mu_);
    return quits_;
  }

 private:
  bool debug_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::vector<Event> events_;
  std::vector<SaveFileDialogOptions> save_dialogs_;
  std::vector<OpenFilesDialogOptions> open_dialogs_;
  // Until a test sets an answer, both dialogs return a cancel: an empty path or an empty list.
  Result<std::string> save_answer_ = std::string();
  Result<std::vector<std::string>> open_answer_ = std::vector<std::string>();
  int invoked_ = 0;
  int quits_ = 0;
};

}  // namespace util
