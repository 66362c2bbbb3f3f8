/*
 * Builds the page address each window loads from the route, the build's operating system and
 * processor names, and optional extra query keys. It then creates the webview window through the
 * shell with a fixed background and macOS title-bar preset. In the shell's debug mode, a hook
 * opens developer tools once the page runtime is ready.
 */
#include "internal/util/window.h"

#include "core/log.h"

namespace util {

// The preprocessor chooses the name at compile time, so it names the build target, not the machine
// the program is run on.
std::string_view RuntimeOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string_view RuntimeArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string PageAddress(const WindowOptions& opts) {
  // Values maps each key to a list, and the base keys fill their lists first. Extra values are
  // appended after them, so an extra "app" of "evil" with the route "meta" gives
  // "app=meta&app=evil".
  Values q{{"app", {opts.App}}, {"os", {std::string(RuntimeOS())}}, {"arch", {std::string(RuntimeArch())}}};
  if (opts.Query) {
    for (const auto& [k, vals] : *opts.Query) {
      auto& dst = q[k];
      dst.insert(dst.end(), vals.begin(), vals.end());
    }
  }
  return "/index.html?" + EncodeValues(q);
}

std::shared_ptr<Window> MakeWindow(const Ctx& ctx, WindowShell& shell, const WindowOptions& opts) {
  std::string url = PageAddress(opts);
  bool debug = shell.IsDebugMode();
  ctx.Log().Debug().Str("url", url).Bool("debug", debug).Msg("Making new window");

  WebviewWindowOptions w;
  w.Title = opts.Title;
  w.URL = url;
  w.BackgroundColour = {27, 38, 54, 255};
  w.Background = BackgroundType::Transparent;
  w.Mac.TranslucentBackdrop = true;
  w.Mac.InvisibleTitleBarHeight = 50;
  w.Mac.TitleBar = {.AppearsTransparent = true,
                    .HideTitle = true,
                    .FullSizeContent = true,
                    .UseToolbar = true,
                    .HideToolbarSeparator = true,
                    .ToolbarStyle = opts.CompactTitleBar ? MacToolbarStyle::UnifiedCompact : MacToolbarStyle::Automatic};
  std::shared_ptr<Window> win = shell.NewWebviewWindow(w);
  if (debug && win) {
    // The handler holds only a weak pointer, so the window does not keep itself alive through its
    // own callback. If the window is gone when the handler runs, the handler does nothing.
    std::weak_ptr<Window> weak = win;
    win->OnRuntimeReady([weak] {
      if (auto w = weak.lock()) w->OpenDevTools();
    });
  }
  return win;
}

}  // namespace util
