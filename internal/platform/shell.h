// The window shell as the application object drives it: the interface the
// services see plus the event loop and the shut-down hook.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "internal/util/window.h"

namespace platform {

// The page's policy, sent with every file of the page. Remote images are
// allowed because a message's images show once the user allows them; each
// message frame starts with a narrower policy of its own.
// How long quitting lets bridge calls still running (a closing page's last
// commits) go on before it cancels them; and how long it then waits for the
// cancelled ones to return before the shut-down tasks close what they use.
inline constexpr std::chrono::milliseconds kQuitCallWait{3000};
inline constexpr std::chrono::milliseconds kQuitCancelWait{1000};

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: http: https:; "
    "font-src 'self'; connect-src 'self'; frame-src 'self' about:; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// One bridge call: the method identifier and the argument array; the answer
// is the reply object ({"result": ...} or {"error": {...}}).
using BridgeCall = std::function<nlohmann::ordered_json(uint32_t id, const nlohmann::ordered_json& args)>;

class ShellApp : public util::WindowShell {
 public:
  // Runs the event loop on the calling thread (it becomes the
  // user-interface thread) until Quit; the shut-down tasks run before it
  // returns. The error is the one the loop ended with.
  virtual util::Status Run() = 0;
  // Registers a task that runs once when the application quits.
  virtual void OnShutdown(std::function<void()> fn) = 0;
  // Registers a task that runs once when quitting has let the bridge calls
  // still running go on for kQuitCallWait (it cancels those left), before
  // the shut-down tasks.
  virtual void OnQuitting(std::function<void()> fn) = 0;
};

}  // namespace platform
