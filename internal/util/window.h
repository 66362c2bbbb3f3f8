// The one factory through which every window is made, over the small part
// of the window shell it needs. It also fixes each window's page address.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ctx.h"
#include "internal/util/http.h"

namespace util {

struct RGBA {
  uint8_t Red = 0, Green = 0, Blue = 0, Alpha = 0;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

enum class BackgroundType { Solid, Transparent, Translucent };

// macOS title-bar options; other platforms ignore them.
enum class MacToolbarStyle { Automatic, Unified, UnifiedCompact };
struct MacTitleBar {
  bool AppearsTransparent = false;
  bool HideTitle = false;
  bool FullSizeContent = false;
  bool UseToolbar = false;
  bool HideToolbarSeparator = false;
  MacToolbarStyle ToolbarStyle = MacToolbarStyle::Automatic;
  friend bool operator==(const MacTitleBar&, const MacTitleBar&) = default;
};
struct MacWindowOptions {
  bool TranslucentBackdrop = false;
  int InvisibleTitleBarHeight = 0;
  MacTitleBar TitleBar;
  friend bool operator==(const MacWindowOptions&, const MacWindowOptions&) = default;
};

// What the shell is asked to create; size, position and everything else are
// the shell's defaults.
struct WebviewWindowOptions {
  std::string Title{};
  std::string URL{};  // the page address, "/index.html?..."
  RGBA BackgroundColour{};
  BackgroundType Background = BackgroundType::Solid;
  MacWindowOptions Mac{};
};

class Window {
 public:
  virtual ~Window() = default;
  // Runs fn once the window's page runtime is ready.
  virtual void OnRuntimeReady(std::function<void()> fn) = 0;
  virtual void OpenDevTools() = 0;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual std::shared_ptr<Window> NewWebviewWindow(const WebviewWindowOptions& opts) = 0;
  virtual bool IsDebugMode() const = 0;
};

struct WindowOptions {
  std::string Title{};
  std::string App{};               // the route: the page's root view
  bool CompactTitleBar = false;  // the compact title-bar preset (macOS only)
  std::optional<Values> Query{};   // extra page-address keys
};

// The operating system and processor the program runs on, spelled as the
// page and the update server expect ("linux", "windows", "darwin";
// "amd64", "arm64", ...).
std::string_view RuntimeOS();
std::string_view RuntimeArch();

// "/index.html?" and the query: "app", "arch", "os" and the extra keys, in
// URL form with the keys sorted (an extra "app" comes after the route).
std::string PageAddress(const WindowOptions& opts);

// Creates the window with the page address and the program's background;
// in the shell's debug mode its developer tools open once the page runtime
// is ready.
std::shared_ptr<Window> MakeWindow(const Ctx& ctx, WindowShell& shell, const WindowOptions& opts);

}  // namespace util
