/*
 * Tests the page addresses MakeWindow builds and the fixed background and title-bar options it
 * passes to the shell. It also checks that developer tools open only in debug mode, and only after
 * the runtime-ready event. The fake shell keeps each window it created, so the tests can inspect
 * its options.
 */
#include "internal/util/window.h"

#include <gtest/gtest.h>

#include "internal/util/window_fake.h"

namespace util {
namespace {

TEST(MakeWindow, PageAddresses) {
  // The platform names depend on the build, so the expected addresses splice them in.
  std::string os(RuntimeOS()), arch(RuntimeArch());
  struct Case {
    WindowOptions opts;
    std::string want;
  } cases[] = {
      {{.Title = "Morvane v2", .App = "emails"}, "/index.html?app=emails&arch=" + arch + "&os=" + os},
      {{.Title = "Morvane v2 Send",
        .App = "send",
        .CompactTitleBar = true,
        .Query = Values{{"uid", {"42"}}, {"mode", {"reply-all"}}, {"folderName", {"Archive/2024 & more"}},
                        {"accountName", {"me@example.com"}}}},
       "/index.html?accountName=me%40example.com&app=send&arch=" + arch +
           "&folderName=Archive%2F2024+%26+more&mode=reply-all&os=" + os + "&uid=42"},
      // An extra "app" key comes after the route.
      {{.App = "meta", .Query = Values{{"app", {"evil"}}}}, "/index.html?app=meta&app=evil&arch=" + arch + "&os=" + os},
      {{.App = "settings", .Query = Values{}}, "/index.html?app=settings&arch=" + arch + "&os=" + os},
  };
  // Each case uses a fresh shell, so Windows()[0] is the window just made. In the second case the
  // keys come out sorted and the values URL-encoded: "@" as %40, "/" as %2F, a space as + and "&"
  // as %26.
  for (const auto& c : cases) {
    FakeWindowShell shell;
    auto w = MakeWindow(Ctx(), shell, c.opts);
    ASSERT_EQ(shell.Windows().size(), 1u);
    // MakeWindow must hand back the very window the shell created.
    EXPECT_EQ(shell.Windows()[0], w);
    EXPECT_EQ(shell.Windows()[0]->options.URL, c.want);
    EXPECT_EQ(shell.Windows()[0]->options.Title, c.opts.Title);
  }
}

TEST(MakeWindow, RunningPlatformSpellings) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(RuntimeOS(), "linux");
  EXPECT_EQ(RuntimeArch(), "amd64");
#endif
  EXPECT_NE(RuntimeOS(), "unknown");
  EXPECT_NE(RuntimeArch(), "unknown");
}

TEST(MakeWindow, BackgroundAndTitleBarPresets) {
  FakeWindowShell shell;
  MakeWindow(Ctx(), shell, {.App = "emails"});
  MakeWindow(Ctx(), shell, {.App = "send", .CompactTitleBar = true});
  auto ws = shell.Windows();
  for (const auto& w : ws) {
    EXPECT_EQ(w->options.BackgroundColour, (RGBA{27, 38, 54, 255}));
    EXPECT_EQ(w->options.Background, BackgroundType::Transparent);
    EXPECT_TRUE(w->options.Mac.TranslucentBackdrop);
    EXPECT_EQ(w->options.Mac.InvisibleTitleBarHeight, 50);
    EXPECT_TRUE(w->options.Mac.TitleBar.AppearsTransparent);
    EXPECT_TRUE(w->options.Mac.TitleBar.HideTitle);
    EXPECT_TRUE(w->options.Mac.TitleBar.FullSizeContent);
    EXPECT_TRUE(w->options.Mac.TitleBar.HideToolbarSeparator);
  }
  // The two windows differ only in toolbar style, which CompactTitleBar selects.
  EXPECT_EQ(ws[0]->options.Mac.TitleBar.ToolbarStyle, MacToolbarStyle::Automatic);
  EXPECT_EQ(ws[1]->options.Mac.TitleBar.ToolbarStyle, MacToolbarStyle::UnifiedCompact);
}

TEST(MakeWindow, DevToolsOnlyInDebugModeOnceReady) {
  std::vector<std::string> lines;
  Ctx ctx = Ctx().WithLogger(Logger(std::make_shared<LogOutput>([&](std::string_view l) { lines.emplace_back(l); },
                                                                LogOutput::Format::Json)));
  FakeWindowShell debug(true), plain(false);
  MakeWindow(ctx, debug, {.App = "emails"});
  MakeWindow(ctx, plain, {.App = "emails"});
  auto dw = debug.Windows()[0];
  auto pw = plain.Windows()[0];
  // Nothing has opened before the runtime-ready event, which shows that opening is deferred rather
  // than done at creation.
  EXPECT_EQ(dw->dev_tools_opened, 0);
  dw->FireRuntimeReady();
  pw->FireRuntimeReady();
  EXPECT_EQ(dw->dev_tools_opened, 1);
  EXPECT_EQ(pw->dev_tools_opened, 0);
  // Each MakeWindow call logs one debug line, in call order, so the debug shell's line with
  // "debug":true comes first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format(R"({{"level":"debug","url":"/index.html?app=emails&arch={}&os={}","debug":true,"message":"Making new window"}})" "\n",
                                  RuntimeArch(), RuntimeOS()));
  EXPECT_NE(lines[1].find(R"("debug":false)"), std::string::npos);
}

}  // namespace
}  // namespace util
