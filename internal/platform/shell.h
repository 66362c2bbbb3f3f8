// The window shell as the application object drives it: the interface the
// services see plus the event loop and the shut-down hook.
#pragma once

#include <functional>

#include "core/error.h"
#include "internal/util/window.h"

namespace platform {

class ShellApp : public util::WindowShell {
 public:
  // Runs the event loop on the calling thread (it becomes the
  // user-interface thread) until Quit; the shut-down tasks run before it
  // returns. The error is the one the loop ended with.
  virtual util::Status Run() = 0;
  // Registers a task that runs once when the application quits.
  virtual void OnShutdown(std::function<void()> fn) = 0;
};

}  // namespace platform
