// The desktop window shell: a GtkApplication whose windows each hold a
// WebKitGTK view. The page is served from the embedded files on the
// "morvane" URI scheme with the page's policy; the bridge runs over a
// script-message handler (calls on threads of their own, replies and events
// evaluated in the page); only the top frame of the app's own origin is
// answered, and the page can neither navigate away nor open windows. No
// link navigates a view or any frame in it: a clicked web or mail address
// goes to the user's browser.
//
// Every GTK call happens on the thread that called Start, which must be the
// one that calls Run (the user-interface thread); the other methods may be
// called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "internal/platform/shell.h"
#include "internal/platform/webfiles.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GtkFileChooserNative GtkFileChooserNative;
typedef struct _WebKitNavigationAction WebKitNavigationAction;

namespace platform {

// Pages live at "morvane://app/index.html?...".
inline constexpr std::string_view kAppScheme = "morvane";
inline constexpr std::string_view kAppOrigin = "morvane://app";
// The page's script-message handler.
inline constexpr std::string_view kBridgeHandler = "morvane";

struct GtkShellOptions {
  // Debug mode: the views' developer tools can be opened.
  bool Debug = false;
  std::string ApplicationID = "com.daskor.morvane";
  // How long a closing window waits for its page's pagehide work.
  std::chrono::milliseconds CloseFlushWait{3000};
  // How long quitting lets bridge calls still running go on before it
  // cancels them (see kQuitCallWait).
  std::chrono::milliseconds QuitCallWait{kQuitCallWait};
  // Whether the views composite through OpenGL; unset: only where a
  // graphics device exists (HasGraphicsDevice).
  std::optional<bool> Accelerated;
  // Opens a web or mail address the user clicked in a view in the user's
  // browser, on a thread of its own; unset: such a link opens nowhere.
  std::function<util::Status(const std::string& uri)> OpenLink;
};

// Whether devDir holds a GPU's device node (a DRM node, or the NVIDIA
// driver's control node). Without one OpenGL can only be emulated on the
// CPU (Mesa's llvmpipe under Xvfb, VNC or a bare virtual machine), where
// WebKit's GPU compositing and painting cost seconds of shader compiling and
// rasterising at start that plain CPU painting does not.
bool HasGraphicsDevice(const std::string& devDir = "/dev");

class GtkShell : public ShellApp {
 public:
  // Opens the display and registers the application; the calling thread
  // becomes the user-interface thread. An error when there is no display.
  static util::Result<std::unique_ptr<GtkShell>> Start(const WebFiles* files, GtkShellOptions opts);
  // Waits for the bridge calls still running.
  ~GtkShell() override;

  // Set once, before the first window is made.
  void SetBridge(BridgeCall call);

  // util::WindowShell
  std::shared_ptr<util::Window> NewWebviewWindow(const util::WebviewWindowOptions& opts) override;
  bool IsDebugMode() const override { return opts_.Debug; }
  util::Status InvokeSync(const util::Ctx& ctx, std::function<void()> fn) override;
  void EmitEvent(std::string_view name, const nlohmann::ordered_json& data) override;
  util::Result<std::string> SaveFileDialog(const util::SaveFileDialogOptions& opts) override;
  util::Result<std::vector<std::string>> OpenFilesDialog(const util::OpenFilesDialogOptions& opts) override;
  void Quit() override;

  // ShellApp: also quits on SIGINT and SIGTERM while it runs.
  util::Status Run() override;
  void OnShutdown(std::function<void()> fn) override;
  void OnQuitting(std::function<void()> fn) override;

  // The number of windows not yet destroyed (user-interface thread only).
  size_t OpenWindows() const;

  struct Win;

 private:
  GtkShell(const WebFiles* files, GtkShellOptions opts);
  bool OnUIThread() const { return std::this_thread::get_id() == ui_; }
  // Runs fn on the user-interface thread later, in the order of posting.
  void Post(std::function<void()> fn);
  // Runs fn there and waits for it; false when the shell quit first or ctx
  // ended.
  bool CallOnUI(const util::Ctx& ctx, std::function<void()> fn);
  bool Quitting();

  void CreateWidgets(const std::shared_ptr<Win>& w, const util::WebviewWindowOptions& opts);
  void OnMessage(const std::shared_ptr<Win>& w, const std::string& text);
  bool DecideNavigation(WebKitNavigationAction* action);
  void OpenLink(std::string uri);
  void Deliver(uint64_t winID, const nlohmann::ordered_json& message);
  void BeginClose(const std::shared_ptr<Win>& w);
  void FinishClose(const std::shared_ptr<Win>& w);
  void Forget(const std::shared_ptr<Win>& w);
  void TearDown();
  util::Result<std::vector<std::string>> RunDialog(std::function<GtkFileChooserNative*()> make);
  void ShutDown();

  const WebFiles* files_;
  GtkShellOptions opts_;
  std::thread::id ui_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::string key_;  // the bridge key only the app's own top frames learn
  BridgeCall bridge_;

  // User-interface thread only.
  std::map<uint64_t, std::shared_ptr<Win>> windows_;
  uint64_t nextWin_ = 1;
  bool torndown_ = false;
  bool shutDown_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool quitting_ = false;
  int calls_ = 0;  // bridge calls running on their threads
  std::vector<std::function<void()>> shutdown_;
  std::vector<std::function<void()>> quittingFns_;
};

}  // namespace platform
