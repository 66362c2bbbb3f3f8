// The desktop window shell on a real X display (the "xvfb" fixture), with
// real WebKit views showing small pages of their own that drive the bridge.
#include "internal/platform/gtkshell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ctx.h"
#include "core/log.h"
#include "internal/services/app.h"
#include "internal/services/bridge_methods.h"
#include "internal/services/dispatcher.h"
#include "internal/util/window.h"
#include "testing/peer/testenv.h"
#include "testing/support/tempdir.h"

namespace platform {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Not a bound method: the pages report to the test through it.
constexpr uint32_t kReport = 7;
const uint32_t kVersion = services::BridgeMethodID("AppService.GetCurrentVersion");

constexpr const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>t</title>
<script src="/t.js"></script>
<script>window.inlineRan = true;</script>
</head><body style="margin:0;background:#2a6">
<h1>shell test</h1>
<iframe src="/frame.html"></iframe>
</body></html>)";

// A frame of the page: it tries the bridge with what it finds in its own window.
constexpr const char* kFrame = R"(<!doctype html><html><head><script src="/frame.js"></script></head><body></body></html>)";
constexpr const char* kFrameJS = R"(
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.morvane;
if (h) h.postMessage(JSON.stringify({op: "call", id: 7, args: ["frame", String(window.morvaneBridgeKey)], seq: 1,
                                     key: window.morvaneBridgeKey}));
parent.postMessage({frameRan: true, frameHasHandler: Boolean(h), frameKey: String(window.morvaneBridgeKey)}, "*");
)";

constexpr const char* kScriptTemplate = R"(
const VERSION = {};
const key = window.morvaneBridgeKey;
const handler = window.webkit.messageHandlers.morvane;
let seq = 0;
const pending = new Map();
window.morvaneBridge = {{ receive(raw) {{
  const m = typeof raw === "string" ? JSON.parse(raw) : raw;
  if (m.event) {{ report({{event: m.event, data: m.data}}); return; }}
  const p = pending.get(m.seq);
  if (p) {{ pending.delete(m.seq); p(m); }}
}} }};
function post(msg, withKey = true) {{
  const s = ++seq;
  return new Promise((resolve) => {{
    pending.set(s, resolve);
    handler.postMessage(JSON.stringify(withKey ? {{...msg, seq: s, key}} : {{...msg, seq: s}}));
  }});
}}
function report(v) {{ return post({{op: "call", id: 7, args: [location.search, v]}}); }}
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
let frame = null;
window.addEventListener("message", (e) => {{ frame = e.data; }});
window.addEventListener("pagehide", () => {{ report("pagehide"); }});

async function bridgeCase() {{
  const out = {{}};
  // Messages the shell cannot read are dropped or refused, and it goes on.
  handler.postMessage("not json");
  handler.postMessage(JSON.stringify({{op: 5, key, seq: 99}}));
  out.malformed = await post({{op: "call", id: "x", args: []}});
  out.version = await post({{op: "call", id: VERSION, args: []}});
  out.bad = await post({{op: "call", id: VERSION, args: [1]}});
  out.env = await post({{op: "environment"}});
  out.keyless = await Promise.race([post({{op: "call", id: VERSION, args: []}}, false), wait(1500).then(() => "no reply")]);
  out.inline = window.inlineRan === true;
  out.opened = window.open("morvane://app/index.html?case=none") !== null;
  for (let i = 0; i < 50 && !frame; i++) await wait(100);
  out.frame = frame;
  location.href = "https://example.invalid/";
  await wait(500);
  out.stayed = location.protocol === "morvane:";
  await report(out);
}}

// A message frame as the page makes it: sandboxed without scripts, filled
// from its parent. What it holds tries every way to navigate it.
function linksCase() {{
  const mail = document.createElement("iframe");
  mail.id = "mail";
  mail.setAttribute("sandbox", "allow-same-origin");
  mail.addEventListener("load", () => {{
    if (mail.contentDocument.getElementById("web")) report("frame-ready");
  }});
  mail.srcdoc = '<!doctype html><html><head><meta http-equiv="refresh" content="0;url=/refreshed"></head><body>' +
    '<a id="rel" href="relative/page">relative</a> <a id="frag" href="#part">fragment</a> ' +
    '<a id="file" href="file:///etc/passwd">file</a> <a id="top" target="_top" href="https://example.org/top">top</a> ' +
    '<form action="/submitted"><button id="submit">send</button></form> ' +
    '<a id="web" href="https://example.org/a?b=c">web</a> <a id="mail" href="mailto:ann@example.org">mail</a> ' +
    '<a id="inner" href="about:srcdoc#end">inner</a><div style="height:3000px"></div><p id="end">end</p></body></html>';
  document.body.append(mail);
  window.frameState = () => report({{url: mail.contentDocument && mail.contentDocument.URL,
    ours: Boolean(mail.contentDocument && mail.contentDocument.getElementById("web")), top: location.href}});
  window.innerState = () => report({{inner: mail.contentDocument && mail.contentDocument.URL,
    ours: Boolean(mail.contentDocument && mail.contentDocument.getElementById("web"))}});
}}

window.addEventListener("DOMContentLoaded", () => {{
  const c = new URLSearchParams(location.search).get("case");
  if (c === "bridge") bridgeCase();
  else if (c === "links") linksCase();
  else report("ready");
}});
)";

// What the pages reported, in order.
class Reports {
 public:
  void Add(json r) {
    std::lock_guard l(mu_);
    all_.push_back(std::move(r));
    cv_.notify_all();
  }
  // The first report whose page query holds `page` and whose value matches;
  // null after a generous bound.
  json WaitFor(const std::string& page, const std::function<bool(const json&)>& match,
               std::chrono::seconds bound = 60s) {
    std::unique_lock l(mu_);
    json found;
    cv_.wait_for(l, bound, [&] {
      for (const auto& r : all_) {
        if (r[0].get<std::string>().find(page) != std::string::npos && match(r[1])) {
          found = r[1];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<json> All() {
    std::lock_guard l(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> all_;
};

class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = testpeer::TestEnv::Load("xvfb");
    setenv("DISPLAY", env.Get("XVFB_DISPLAY").c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    script_ = fmt::format(kScriptTemplate, kVersion);
    files_ = {
        {"/index.html", {kIndex, "text/html; charset=utf-8"}},
        {"/t.js", {script_, "text/javascript; charset=utf-8"}},
        {"/frame.html", {kFrame, "text/html; charset=utf-8"}},
        {"/frame.js", {kFrameJS, "text/javascript; charset=utf-8"}},
    };
    app_ = services::NewAppService(util::DefaultLogger(), 42);
    services::RegisterAppService(dispatcher_, *app_);
    auto shell = GtkShell::Start(&files_, options_);
    ASSERT_TRUE(shell) << shell.error().Message();
    shell_ = std::move(*shell);
    shell_->SetBridge([this](uint32_t id, const json& args) -> json {
      if (id == kReport) {
        reports_.Add(args);
        return {{"result", nullptr}};
      }
      return services::ReplyJSON(dispatcher_.Call(util::Ctx::Background(), id, args));
    });
  }

  std::shared_ptr<util::Window> Open(const std::string& title, const std::string& page) {
    return util::MakeWindow(util::Ctx::Background(), *shell_,
                            {.Title = title, .App = "test", .Query = util::Values{{"case", {page}}}});
  }

  // Closes the window as its title-bar button would.
  void CloseByUser(const std::string& title) {
    auto [ctx, cancel] = util::Ctx::Background().WithTimeout(30s);
    auto st = shell_->InvokeSync(ctx, [title] {
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        if (gtk_window_get_title(w) && title == gtk_window_get_title(w)) gtk_window_close(w);
      }
      g_list_free(all);
    });
    cancel();
    EXPECT_TRUE(st) << st.error().Message();
  }

  // Runs the shell on this thread while drive runs on another; a driver
  // that fails quits the shell so that the test ends.
  void RunWith(std::function<void()> drive) {
    std::thread driver([&] {
      struct QuitAtEnd {
        GtkShell* s;
        ~QuitAtEnd() { s->Quit(); }
      } quitAtEnd{shell_.get()};
      drive();
    });
    auto st = shell_->Run();
    driver.join();
    EXPECT_TRUE(st) << st.error().Message();
  }

  // The hardware acceleration policy of the view in the window with this title.
  std::optional<WebKitHardwareAccelerationPolicy> Policy(const std::string& title) {
    std::optional<WebKitHardwareAccelerationPolicy> policy;
    auto [ctx, cancel] = util::Ctx::Background().WithTimeout(30s);
    auto st = shell_->InvokeSync(ctx, [&] {
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        if (!gtk_window_get_title(w) || title != gtk_window_get_title(w)) continue;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
        if (child && WEBKIT_IS_WEB_VIEW(child)) {
          policy = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(child)));
        }
      }
      g_list_free(all);
    });
    cancel();
    EXPECT_TRUE(st) << st.error().Message();
    return policy;
  }

  // Runs a script in the page of the window with this title, as the user's
  // own action (WebKit counts a script the application runs as a gesture),
  // and waits for it to end: what it started is then with the shell.
  void RunScript(const std::string& title, const std::string& script) {
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::string error;
    };
    auto done = std::make_shared<Done>();
    auto [ctx, cancel] = util::Ctx::Background().WithTimeout(30s);
    bool found = false;
    auto st = shell_->InvokeSync(ctx, [&] {
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        if (!gtk_window_get_title(w) || title != gtk_window_get_title(w)) continue;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
        if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
        found = true;
        webkit_web_view_evaluate_javascript(
            WEBKIT_WEB_VIEW(child), script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* res, gpointer p) {
              std::unique_ptr<std::shared_ptr<Done>> d(static_cast<std::shared_ptr<Done>*>(p));
              GError* err = nullptr;
              JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err);
              if (v) g_object_unref(v);
              std::lock_guard l((*d)->mu);
              if (err) (*d)->error = err->message;
              g_clear_error(&err);
              (*d)->done = true;
              (*d)->cv.notify_all();
            },
            new std::shared_ptr<Done>(done));
      }
      g_list_free(all);
    });
    cancel();
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(found) << title;
    std::unique_lock l(done->mu);
    ASSERT_TRUE(done->cv.wait_for(l, 60s, [&] { return done->done; })) << script;
    EXPECT_EQ(done->error, "") << script;
  }

  GtkShellOptions options_;
  std::string script_;
  WebFiles files_;
  std::unique_ptr<services::AppService> app_;
  services::Dispatcher dispatcher_{std::make_shared<services::SecretHandles>()};
  Reports reports_;
  std::unique_ptr<GtkShell> shell_;
};

TEST_F(GtkShellTest, PageCallsTheBridgeThroughWebKitAndCannotLeaveTheApp) {
  Open("bridge", "bridge");
  int shutdowns = 0;
  shell_->OnShutdown([&] { ++shutdowns; });
  json out;
  RunWith([&] { out = reports_.WaitFor("case=bridge", [](const json& v) { return v.is_object(); }); });
  ASSERT_TRUE(out.is_object()) << json(reports_.All()).dump();
  EXPECT_EQ(out["malformed"]["error"], (json{{"message", "malformed call"}, {"kind", "TypeError"}}));
  EXPECT_EQ(out["version"]["result"], "2.42");
  EXPECT_EQ(out["bad"]["error"]["kind"], "TypeError");
  EXPECT_EQ(out["bad"]["error"]["message"], "AppService.GetCurrentVersion expects 0 arguments, got 1");
  EXPECT_EQ(out["env"]["result"], (json{{"debug", false}}));
  // Without the key the shell does not answer.
  EXPECT_EQ(out["keyless"], "no reply");
  // The page's policy came with the page: no inline script ran.
  EXPECT_EQ(out["inline"], false);
  EXPECT_EQ(out["opened"], false);
  EXPECT_EQ(out["stayed"], true);
  // The frame ran and saw a handler, but was given no key, and its call
  // never reached the bridge.
  EXPECT_EQ(out["frame"]["frameRan"], true) << out.dump();
  EXPECT_EQ(out["frame"]["frameKey"], "undefined") << out.dump();
  for (const auto& r : reports_.All()) EXPECT_NE(r[0], "frame") << r.dump();
  EXPECT_EQ(shutdowns, 1);
}

// Links that the user clicks in a message frame never navigate it (WebKit
// runs none of the page's listeners there): a web or mail address goes to
// the link opener, everything else nowhere, and the frame keeps its message.
class GtkShellLinksTest : public GtkShellTest {
 protected:
  void SetUp() override {
    options_.OpenLink = [this](const std::string& uri) -> util::Status {
      std::lock_guard l(openedMu_);
      opened_.push_back(uri);
      return {};
    };
    GtkShellTest::SetUp();
  }
  std::vector<std::string> Opened() {
    std::lock_guard l(openedMu_);
    return opened_;
  }
  std::mutex openedMu_;
  std::vector<std::string> opened_;
};

TEST_F(GtkShellLinksTest, LinksInAMessageFrameOpenOutsideAndNeverNavigateIt) {
  Open("links", "links");
  json state, inner;
  RunWith([&] {
    ASSERT_FALSE(reports_.WaitFor("case=links", [](const json& v) { return v == "frame-ready"; }).is_null());
    // One click at a time, as a user clicks: each script ends after the
    // shell was asked about the navigation it started.
    for (const char* id : {"rel", "frag", "file", "top", "submit", "web", "mail"}) {
      RunScript("links", fmt::format("document.getElementById('mail').contentDocument.getElementById('{}').click(); true", id));
    }
    for (int i = 0; i < 600 && Opened().size() < 2; ++i) std::this_thread::sleep_for(50ms);
    RunScript("links", "frameState(); true");
    state = reports_.WaitFor("case=links", [](const json& v) { return v.is_object(); });
    // A link within the mail, as the page writes it, moves within the same document.
    RunScript("links", "document.getElementById('mail').contentDocument.getElementById('inner').click(); true");
    auto moved = [](const json& v) { return v.is_object() && v.contains("inner") && v["inner"] == "about:srcdoc#end"; };
    for (int i = 0; i < 50 && inner.is_null(); ++i) {
      RunScript("links", "innerState(); true");
      inner = reports_.WaitFor("case=links", moved, 1s);
    }
  });
  EXPECT_EQ(inner["inner"], "about:srcdoc#end") << inner.dump();
  EXPECT_EQ(inner["ours"], true) << inner.dump();
  EXPECT_EQ(Opened(), (std::vector<std::string>{"https://example.org/a?b=c", "mailto:ann@example.org"}));
  EXPECT_EQ(state["url"], "about:srcdoc") << state.dump();
  EXPECT_EQ(state["ours"], true) << state.dump();
  EXPECT_NE(state["top"].get<std::string>().find("case=links"), std::string::npos) << state.dump();
}

TEST(GraphicsDevice, FoundByItsDeviceNode) {
  struct Case {
    std::vector<std::string> nodes;
    bool want;
  } cases[] = {
      {{}, false},
      {{"dri/"}, false},
      {{"dri/by-path/"}, false},
      {{"dri/card0"}, true},
      {{"dri/renderD128"}, true},
      {{"nvidiactl"}, true},
      {{"null", "dri/by-path/x"}, false},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dev;
    for (const auto& n : c.nodes) {
      auto p = dev.path() / n;
      std::filesystem::create_directories(n.ends_with('/') ? p : p.parent_path());
      if (!n.ends_with('/')) std::ofstream(p).put('\n');
    }
    EXPECT_EQ(HasGraphicsDevice(dev.path().string()), c.want) << ::testing::PrintToString(c.nodes);
  }
  EXPECT_FALSE(HasGraphicsDevice("/nonexistent-dev"));
}

// Where OpenGL runs on the CPU the views paint without it, and the page
// runs as it does with it.
class GtkShellSoftwareTest : public GtkShellTest {
  void SetUp() override {
    options_.Accelerated = false;
    GtkShellTest::SetUp();
  }
};
class GtkShellAcceleratedTest : public GtkShellTest {
  void SetUp() override {
    options_.Accelerated = true;
    GtkShellTest::SetUp();
  }
};

TEST_F(GtkShellSoftwareTest, ViewsPaintWithoutOpenGL) {
  Open("soft", "soft");
  std::optional<WebKitHardwareAccelerationPolicy> policy;
  json ready;
  RunWith([&] {
    ready = reports_.WaitFor("case=soft", [](const json& v) { return v == "ready"; });
    policy = Policy("soft");
  });
  EXPECT_EQ(ready, "ready");
  EXPECT_EQ(policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

TEST_F(GtkShellAcceleratedTest, ViewsKeepWebKitsCompositingWithAGraphicsDevice) {
  Open("gpu", "gpu");
  std::optional<WebKitHardwareAccelerationPolicy> policy;
  json ready;
  RunWith([&] {
    ready = reports_.WaitFor("case=gpu", [](const json& v) { return v == "ready"; });
    policy = Policy("gpu");
  });
  EXPECT_EQ(ready, "ready");
  ASSERT_TRUE(policy);
  EXPECT_NE(*policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

TEST_F(GtkShellTest, EventsReachEveryWindowAndClosingFiresPagehideThenLastWindowQuits) {
  auto first = Open("first", "one");
  auto second = Open("second", "two");
  std::atomic<int> closing{0};
  first->OnClosing([&] { ++closing; });
  int shutdowns = 0;
  shell_->OnShutdown([&] { ++shutdowns; });
  bool quitByItself = false;
  std::thread driver([&] {
    // A failed step still ends the application.
    struct QuitAtEnd {
      GtkShell* s;
      ~QuitAtEnd() { s->Quit(); }
    } quitAtEnd{shell_.get()};
    auto isReady = [](const json& v) { return v == "ready"; };
    ASSERT_FALSE(reports_.WaitFor("case=one", isReady).is_null());
    ASSERT_FALSE(reports_.WaitFor("case=two", isReady).is_null());

    shell_->EmitEvent("SettingsChangedEvent", {{"currentAccount", "Work"}});
    auto isEvent = [](const json& v) { return v.is_object() && v.value("event", "") == "SettingsChangedEvent"; };
    for (const char* page : {"case=one", "case=two"}) {
      json ev = reports_.WaitFor(page, isEvent);
      EXPECT_EQ(ev["data"], (json{{"currentAccount", "Work"}})) << page;
    }

    // A page opened from another thread sits on the screen.
    auto screen = first->GetScreen();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(screen->has_value());
    EXPECT_EQ((*screen)->Width, 1280);

    CloseByUser("first");
    EXPECT_FALSE(reports_.WaitFor("case=one", [](const json& v) { return v == "pagehide"; }).is_null());
    for (int i = 0; i < 300; ++i) {
      auto s = first->GetScreen();
      if (!s || !s->has_value()) break;
      std::this_thread::sleep_for(100ms);
    }
    auto gone = first->GetScreen();
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
    EXPECT_EQ(closing.load(), 1);
    auto still = second->GetScreen();
    ASSERT_TRUE(still);
    EXPECT_TRUE(still->has_value());

    // The last window's close ends the application without a Quit.
    CloseByUser("second");
    quitByItself = true;
  });
  auto st = shell_->Run();
  driver.join();
  EXPECT_TRUE(st);
  EXPECT_TRUE(quitByItself);
  EXPECT_EQ(shutdowns, 1);
  EXPECT_EQ(shell_->OpenWindows(), 0u);
}

// The main window's close quits, as the program's does. The calls its page
// makes on pagehide (the last commits of pending actions) run to their end
// within the quit's bound; a call still running at the bound is cancelled
// then, and the shut-down tasks wait for it to return.
class GtkShellQuitTest : public GtkShellTest {
 protected:
  static constexpr auto kBound = 2s;
  void SetUp() override {
    options_.QuitCallWait = kBound;
    GtkShellTest::SetUp();
  }

  struct Quit {
    std::vector<std::string> order;
    std::chrono::steady_clock::duration took{};
  };
  // Closes the window while its pagehide call works for up to `work`,
  // unless cancelled first.
  Quit CloseWhileTheLastCallWorks(std::chrono::milliseconds work) {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false, entered = false;
    Quit q;
    shell_->OnQuitting([&] {
      std::lock_guard l(mu);
      cancelled = true;
      q.order.push_back("cancel");
      cv.notify_all();
    });
    shell_->OnShutdown([&] {
      std::lock_guard l(mu);
      q.order.push_back("shutdown");
    });
    shell_->SetBridge([&](uint32_t id, const json& args) -> json {
      if (id == kReport && args.size() > 1 && args[1] == "pagehide") {
        std::unique_lock l(mu);
        entered = true;
        cv.notify_all();
        q.order.push_back(cv.wait_for(l, work, [&] { return cancelled; }) ? "call cancelled" : "call done");
        return {{"result", nullptr}};
      }
      if (id == kReport) reports_.Add(args);
      return {{"result", nullptr}};
    });
    auto main = Open("main", "quit");
    main->OnClosing([this] { shell_->Quit(); });
    std::chrono::steady_clock::time_point closed;
    RunWith([&] {
      ASSERT_FALSE(reports_.WaitFor("case=quit", [](const json& v) { return v == "ready"; }).is_null());
      closed = std::chrono::steady_clock::now();
      CloseByUser("main");
      // The driver's own quit at its end must not come before the page's.
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return entered; }));
    });
    q.took = std::chrono::steady_clock::now() - closed;
    return q;
  }
};

TEST_F(GtkShellQuitTest, ACallTheClosingPageStartedRunsToItsEnd) {
  Quit q = CloseWhileTheLastCallWorks(200ms);
  EXPECT_EQ(q.order, (std::vector<std::string>{"call done", "cancel", "shutdown"}));
}

TEST_F(GtkShellQuitTest, ACallStuckPastTheBoundIsCancelledThen) {
  Quit q = CloseWhileTheLastCallWorks(60s);
  EXPECT_EQ(q.order, (std::vector<std::string>{"cancel", "call cancelled", "shutdown"}));
  EXPECT_GE(q.took, kBound);
  // Bounded: not the call's own minute.
  EXPECT_LT(q.took, 30s);
}

TEST_F(GtkShellTest, InvokeSyncRunsOnTheUserInterfaceThreadAndFailsOnceQuit) {
  Open("invoke", "invoke");
  std::thread::id ui = std::this_thread::get_id();
  std::thread::id ran;
  RunWith([&] {
    ASSERT_FALSE(reports_.WaitFor("case=invoke", [](const json& v) { return v == "ready"; }).is_null());
    auto st = shell_->InvokeSync(util::Ctx::Background(), [&] { ran = std::this_thread::get_id(); });
    EXPECT_TRUE(st);
  });
  EXPECT_EQ(ran, ui);
  // After the quit no window can be made or reached.
  auto late = shell_->NewWebviewWindow({.Title = "late", .URL = "/index.html"});
  auto screen = late->GetScreen();
  ASSERT_TRUE(screen);
  EXPECT_FALSE(screen->has_value());
}

// The file chooser a native dialog shows when no desktop portal is there.
GtkFileChooser* OpenChooser() {
  GtkFileChooser* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_FILE_CHOOSER(l->data);
    }
  }
  g_list_free(all);
  return found;
}

TEST_F(GtkShellTest, FileDialogsProposeASafeNameAndAnswerWithTheChosenPaths) {
  Open("dialogs", "dialogs");
  char tmpl[] = "/tmp/gtkshell-dialogs-XXXXXX";
  std::string dir = mkdtemp(tmpl);

  // Waits (bounded) for the dialog, then acts on it on the user-interface
  // thread once act finds it ready; a dialog never found ends the test.
  auto onChooser = [&](std::function<bool(GtkFileChooser*)> act) {
    for (int i = 0; i < 600; ++i) {
      bool done = false;
      auto [ctx, cancel] = util::Ctx::Background().WithTimeout(30s);
      (void)shell_->InvokeSync(ctx, [&] {
        if (GtkFileChooser* c = OpenChooser()) done = act(c);
      });
      cancel();
      if (done) return true;
      std::this_thread::sleep_for(100ms);
    }
    shell_->Quit();
    return false;
  };

  std::string proposed, folder, saved;
  std::vector<std::string> opened{"unset"};
  bool multiple = false;
  RunWith([&] {
    ASSERT_FALSE(reports_.WaitFor("case=dialogs", [](const json& v) { return v == "ready"; }).is_null());
    std::thread user([&] {
      EXPECT_TRUE(onChooser([&](GtkFileChooser* c) {
        // The folder shows once it is read.
        char* f = gtk_file_chooser_get_current_folder(c);
        folder = f ? f : "";
        g_free(f);
        if (folder.empty()) return false;
        char* name = gtk_file_chooser_get_current_name(c);
        proposed = name ? name : "";
        g_free(name);
        gtk_file_chooser_set_current_name(c, "saved.txt");
        gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_ACCEPT);
        return true;
      }));
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(onChooser([&](GtkFileChooser* c) {
        if (gtk_file_chooser_get_action(c) != GTK_FILE_CHOOSER_ACTION_OPEN) return false;
        multiple = gtk_file_chooser_get_select_multiple(c);
        gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_CANCEL);
        return true;
      }));
    });
    // A name from a message is only ever a name.
    auto path = shell_->SaveFileDialog({.CanCreateDirectories = true, .Directory = dir, .Filename = "../../x/report.pdf"});
    if (path) saved = *path;
    auto paths = shell_->OpenFilesDialog({.AllowsMultipleSelection = true});
    if (paths) opened = *paths;
    user.join();
  });
  EXPECT_EQ(proposed, "report.pdf");
  EXPECT_EQ(folder, dir);
  EXPECT_EQ(saved, dir + "/saved.txt");
  // A cancelled dialog answers with nothing.
  EXPECT_TRUE(multiple);
  EXPECT_TRUE(opened.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform
