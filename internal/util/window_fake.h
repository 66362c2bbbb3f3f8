// A window shell that records what it is asked, for tests of the code that
// makes windows.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/util/window.h"

namespace util {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(WebviewWindowOptions opts) : options(std::move(opts)) {}
  void OnRuntimeReady(std::function<void()> fn) override { ready.push_back(std::move(fn)); }
  void OpenDevTools() override { ++dev_tools_opened; }
  // What the shell does once the page has loaded.
  void FireRuntimeReady() {
    for (auto& fn : ready) fn();
  }

  WebviewWindowOptions options;
  std::vector<std::function<void()>> ready;
  int dev_tools_opened = 0;
};

class FakeWindowShell : public WindowShell {
 public:
  explicit FakeWindowShell(bool debug = false) : debug_(debug) {}
  std::shared_ptr<Window> NewWebviewWindow(const WebviewWindowOptions& opts) override {
    auto w = std::make_shared<FakeWindow>(opts);
    std::lock_guard lock(mu_);
    windows_.push_back(w);
    return w;
  }
  bool IsDebugMode() const override { return debug_; }

  std::vector<std::shared_ptr<FakeWindow>> Windows() const {
    std::lock_guard lock(mu_);
    return windows_;
  }

 private:
  bool debug_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
};

}  // namespace util
