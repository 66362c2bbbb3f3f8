// The window shell as the services see it (windows, the user-interface
// thread, events to every page, the native file dialogs, the debug flag),
// and the one factory through which every window is made, which also fixes
// each window's page address.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ctx.h"
#include "core/error.h"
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

// The display a window is on.
struct Screen {
  std::string ID{};
  std::string Name{};
  int Width = 0, Height = 0;
  bool IsPrimary = false;
  friend bool operator==(const Screen&, const Screen&) = default;
};

class Window {
 public:
  virtual ~Window() = default;
  // Runs fn once the window's page runtime is ready.
  virtual void OnRuntimeReady(std::function<void()> fn) = 0;
  virtual void OpenDevTools() = 0;
  // The screen the window is on; none once the window was closed and
  // destroyed; an error when the shell cannot tell.
  virtual Result<std::optional<Screen>> GetScreen() = 0;
  virtual void Show() = 0;
  // Call on the user-interface thread only (WindowShell::InvokeSync).
  virtual void Focus() = 0;
  // Runs fn when the user closes the window.
  virtual void OnClosing(std::function<void()> fn) = 0;
};

// The native save-file dialog.
struct SaveFileDialogOptions {
  bool CanCreateDirectories = false;
  std::string Directory{};  // where it starts; empty for the shell's choice
  std::string Filename{};   // the proposed name
};

// The native open-file dialog.
struct OpenFilesDialogOptions {
  bool CanChooseFiles = true;
  bool CanChooseDirectories = false;
  bool AllowsMultipleSelection = false;
  bool CanCreateDirectories = false;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual std::shared_ptr<Window> NewWebviewWindow(const WebviewWindowOptions& opts) = 0;
  virtual bool IsDebugMode() const = 0;
  // Runs fn on the user-interface thread and waits for it to finish, or
  // for ctx to end (then fn may still run later, so it owns what it uses).
  virtual Status InvokeSync(const Ctx& ctx, std::function<void()> fn) = 0;
  // Sends the named event with its one data item to the page of every window.
  virtual void EmitEvent(std::string_view name, const nlohmann::ordered_json& data) = 0;
  // The chosen path; empty when the user cancelled; an error when the
  // dialog could not be shown.
  virtual Result<std::string> SaveFileDialog(const SaveFileDialogOptions& opts) = 0;
  // The chosen paths; empty when the user cancelled.
  virtual Result<std::vector<std::string>> OpenFilesDialog(const OpenFilesDialogOptions& opts) = 0;
  // Ends the event loop: every window closes.
  virtual void Quit() = 0;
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
