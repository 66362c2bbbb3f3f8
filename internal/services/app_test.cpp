/*
 * Tests the application service against fakes: a loopback HTTP server answers the backend's
 * versions and track requests, a fake window shell records windows, dialogs and events, and the
 * Spawn and Exit options record a restart instead of performing it. Each test gets a new fixture
 * whose SetUp opens a cache database in a temporary directory, builds the service with fixed
 * platform names and a fixed restart command, then bootstraps it before any call. The values the
 * server handlers read or fill are guarded by mu, so a test changes them under that lock between
 * calls.
 */
#include "internal/services/app.h"

#include <atomic>
#include <fstream>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/panic.h"
#include "internal/services/dispatcher.h"
#include "internal/services/httpserver_test.h"
#include "internal/util/window_fake.h"
#include "testing/support/logcapture.h"
#include "testing/support/tempdir.h"

namespace services {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

class AppServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads versions and versionsStatus at each request, so assigning them under mu
    // changes what the next CheckUpdate or DoUpdate sees.
    server->Get("/api/v1/versions", [this](const httplib::Request&, httplib::Response& w) {
      std::lock_guard l(mu);
      w.status = versionsStatus;
      w.set_content(versions, "application/json");
    });
    // Each posted body is kept verbatim, so a test can compare the exact JSON the service sent.
    server->Post("/api/v1/track", [this](const httplib::Request& r, httplib::Response&) {
      std::lock_guard l(mu);
      tracked.push_back(r.body);
    });
    server.Start();
    // The database file lives in the temporary directory; ClearCacheAndRestart is expected to
    // remove it.
    auto c = caches::OpenCaches(dir.File("caches.db"), logs.Logger(), {});
    ASSERT_TRUE(c);
    store = *c;
    AppServiceOptions o;
    o.Backend.BaseURL = server.URL();
    o.Backend.APIKey = "k";
    // Releases below are matched against these fixed names, while the window addresses use the
    // real runtime names.
    o.OS = "windows";
    o.Arch = "amd64";
    o.Executable = "/opt/morvane/morvane";
    o.Args = {"morvane", "--flag"};
    // Exit returns here, so the test process survives a restart and can check what was spawned and
    // with which code.
    o.Spawn = [this](const std::string& path, const std::vector<std::string>& args) -> util::Status {
      spawned.push_back(path);
      spawnedArgs = args;
      return {};
    };
    o.Exit = [this](int code) { exits.push_back(code); };
    // GetCurrentVersion must show this number after a "2." prefix.
    svc = NewAppService(logs.Logger(), 260115143610, o);
    svc->Bootstrap(shell, store, dir.path().string());
    svc->SetDeviceID("device-1");
  }

  testsupport::TempDir dir;
  testsupport::LogCapture logs;
  util::Ctx ctx = logs.Ctx();
  util::FakeWindowShell shell;
  std::shared_ptr<caches::Caches> store;
  LoopbackServer server;
  std::mutex mu;
  int versionsStatus = 200;
  std::string versions = "[]";
  std::vector<std::string> tracked;
  std::vector<std::string> spawned;
  std::vector<std::string> spawnedArgs;
  std::vector<int> exits;
  std::unique_ptr<AppService> svc;
};

TEST_F(AppServiceTest, OneInstanceWindows) {
  struct Kind {
    std::string name;
    void (AppService::*open)(const util::Ctx&);
    std::string title, url, destroyed;
  };
  for (const Kind& k : {Kind{"settings", &AppService::OpenSettingsWindow, "Morvane v2 Settings",
                             "app=settings", "Settings window has been destroted, re-creating"},
                        Kind{"meta", &AppService::OpenMetaWindow, "Morvane v2 Meta", "app=meta",
                             "Meta window has been destroted, re-creating"}}) {
    SCOPED_TRACE(k.name);
    // Counting from before lets the second kind's checks ignore the windows the first kind left.
    size_t before = shell.Windows().size();
    (svc.get()->*k.open)(ctx);
    (svc.get()->*k.open)(ctx);
    auto ws = shell.Windows();
    ASSERT_EQ(ws.size(), before + 1) << "two requests, one window";
    // The window just created is the last one the fake shell holds.
    auto first = ws.back();
    EXPECT_EQ(first->options.Title, k.title);
    EXPECT_NE(first->options.URL.find(k.url), std::string::npos) << first->options.URL;
    EXPECT_EQ(first->shown, 1);
    EXPECT_EQ(first->focused, 1);

    // Closing sets the tracked closed flag, so the next request makes a new window and logs one
    // warning.
    first->Close();
    (svc.get()->*k.open)(ctx);
    ASSERT_EQ(shell.Windows().size(), before + 2);
    EXPECT_EQ(logs.Count({R"("level":"warn")", R"("component":"app")", k.destroyed}), 1);
  }

  // Destroyed without the closing handler (the shell lost it): the screen
  // query tells.
  auto w = shell.Windows().back();
  {
    std::lock_guard l(w->mu);
    w->destroyed = true;
  }
  svc->OpenMetaWindow(ctx);
  // Two windows per kind from the loop plus the one re-created here.
  EXPECT_EQ(shell.Windows().size(), 5u);

  // The shell cannot tell where the window is: a broken invariant.
  shell.Windows().back()->screen_error = util::Error("no display");
  // A failing screen query is not returned as an error; the service panics.
  EXPECT_THROW(svc->OpenMetaWindow(ctx), util::Panic);
}

TEST_F(AppServiceTest, ComposeAndDebugWindowAddresses) {
  svc->OpenSendWindow(ctx, {.Mode = "new"});
  svc->OpenSendWindow(ctx, {.Mode = "reply", .AccountName = "work", .FolderName = "INBOX/a b", .UID = 42});
  svc->OpenSendWindow(ctx, {.Mode = "reply", .UID = 0});
  svc->OpenDebugWindow(ctx, {.AccountName = "work", .UID = 7});
  auto ws = shell.Windows();
  ASSERT_EQ(ws.size(), 4u);
  EXPECT_EQ(ws[0]->options.Title, "Morvane v2 Send");
  // Keys come out in alphabetical order, and app, arch and os appear in each address shown here.
  EXPECT_EQ(ws[0]->options.URL, fmt::format("/index.html?app=send&arch={}&mode=new&os={}", util::RuntimeArch(),
                                            util::RuntimeOS()));
  // Values are form-encoded: "INBOX/a b" becomes INBOX%2Fa+b.
  EXPECT_EQ(ws[1]->options.URL,
            fmt::format("/index.html?accountName=work&app=send&arch={}&folderName=INBOX%2Fa+b&mode=reply&os={}&uid=42",
                        util::RuntimeArch(), util::RuntimeOS()));
  EXPECT_EQ(ws[2]->options.URL.find("uid"), std::string::npos) << "uid 0 adds no key";
  EXPECT_EQ(ws[3]->options.Title, "Morvane v2 Debugger");
  EXPECT_EQ(ws[3]->options.URL, fmt::format("/index.html?accountName=work&app=debug&arch={}&os={}&uid=7",
                                            util::RuntimeArch(), util::RuntimeOS()));
  // Every compose window is a new one.
  ws[0]->Close();
  // Compose windows have no one-instance rule, so this adds a fifth window rather than reusing
  // one.
  svc->OpenSendWindow(ctx, {.Mode = "new"});
  EXPECT_EQ(shell.Windows().size(), 5u);

  // The options' JSON leaves out what is empty.
  OpenSendWindowOptions o{.Mode = "new"};
  // OmitEmpty drops the empty account and folder names and the zero UID.
  EXPECT_EQ(types::ToJSON(o).dump(), R"({"mode":"new"})");
}

TEST_F(AppServiceTest, SettingsEventAndDialogs) {
  types::Settings s;
  s.System.ShareCrashAnalytics = true;
  svc->SendSettingsChangedEvent(s);
  auto events = shell.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "SettingsChangedEvent");
  EXPECT_EQ(events[0].data, types::ToJSON(s));

  // The fake answers the next save dialog with this path, which the service returns unchanged.
  shell.AnswerSaveDialog(std::string(dir.File("report.pdf")));
  types::BodyPart part;
  part.Description = "report.pdf";
  EXPECT_EQ(svc->OpenSaveFileDialog(part), dir.File("report.pdf"));
  auto saves = shell.SaveDialogs();
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_TRUE(saves[0].CanCreateDirectories);
  // The dialog proposes Downloads and takes the file name from the part's Description.
  EXPECT_EQ(saves[0].Directory, "Downloads");
  EXPECT_EQ(saves[0].Filename, "report.pdf");

  shell.AnswerOpenDialog(std::vector<std::string>{"/a", "/b"});
  EXPECT_EQ(svc->OpenOpenFilesDialog(), (std::vector<std::string>{"/a", "/b"}));
  auto opens = shell.OpenDialogs();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_TRUE(opens[0].CanChooseFiles);
  EXPECT_FALSE(opens[0].CanChooseDirectories);
  EXPECT_TRUE(opens[0].AllowsMultipleSelection);

  shell.AnswerOpenDialog(util::Fail(util::Error("no portal")));
  // A failing open dialog does not yield an empty list; it raises a panic.
  EXPECT_THROW(svc->OpenOpenFilesDialog(), util::Panic);
}

TEST_F(AppServiceTest, OpenLinkRefusesWhatAMessageMustNotOpen) {
  // A local file the program did not save: a link in a message could
  // otherwise open any document or program the user has.
  std::string other = dir.File("other.desktop");
  { std::ofstream(other) << "[Desktop Entry]\n"; }
  // None of these was passed to RememberSavedFile, so each must be refused, whether a plain path,
  // a file URL, a script scheme, a dash-led argument, a network share or a program.
  for (std::string link : std::vector<std::string>{other, "file://" + other, "javascript:alert(1)", "-x", "smb://host/share",
                           "/bin/sh"}) {
    SCOPED_TRACE(link);
    EXPECT_FALSE(svc->OpenLink(link));
  }
}

TEST_F(AppServiceTest, VersionAndUpdateCheck) {
  EXPECT_EQ(svc->GetCurrentVersion(), "2.260115143610");

  struct Case {
    std::string name, list;
    std::optional<int64_t> want;
    std::string logged;
    int warns;
  };
  const std::string ours = "260115143610";
  // Matching releases are read in order: one equal to ours ends the check with no update, a newer
  // one is returned, and each older one is warned about and skipped. In the first case the later,
  // newer entry is never reached; in "only older" both entries warn, hence 2.
  std::vector<Case> cases{
      {"first of ours is ours",
       R"([{"version":9,"os":"linux","arch":"amd64"},{"version":)" + ours +
           R"(,"os":"windows","arch":"amd64"},{"version":999999999999,"os":"windows","arch":"amd64"}])",
       std::nullopt, "Latest version is our version, no update needed", 0},
      {"newer", R"([{"version":999999999999,"os":"windows","arch":"amd64","link":"https://x/m","sha256sum":"ab"}])",
       999999999999, "New version found", 0},
      {"only older", R"([{"version":1,"os":"windows","arch":"amd64"},{"version":2,"os":"windows","arch":"amd64"}])",
       std::nullopt, "No app versions found!", 2},
      {"other platforms only", R"([{"version":999999999999,"os":"windows","arch":"arm64"}])", std::nullopt,
       "No app versions found!", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so each case's log counts start at zero.
    logs.Clear();
    {
      std::lock_guard l(mu);
      versions = c.list;
    }
    auto got = svc->CheckUpdate(ctx);
    ASSERT_TRUE(got) << got.error().Message();
    if (c.want) {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->Version, *c.want);
    } else {
      EXPECT_FALSE(got->has_value());
    }
    EXPECT_EQ(logs.Count({R"("method":"CheckUpdate")", c.logged}), 1);
    EXPECT_EQ(logs.Count({"Backend has an older latest version"}), c.warns);
  }

  // Version 0 (a build without its number): any release is newer.
  AppServiceOptions o;
  o.Backend.BaseURL = server.URL();
  o.Backend.APIKey = "k";
  o.OS = "windows";
  o.Arch = "amd64";
  auto zero = NewAppService(logs.Logger(), 0, o);
  {
    std::lock_guard l(mu);
    versions = R"([{"version":1,"os":"windows","arch":"amd64"}])";
  }
  auto got = zero->CheckUpdate(ctx);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Version, 1);

  {
    std::lock_guard l(mu);
    versionsStatus = 500;
  }
  got = svc->CheckUpdate(ctx);
  ASSERT_FALSE(got);
  // The backend's status error is wrapped with the context of the versions request.
  EXPECT_EQ(got.error().Message(), "failed to get versions from backend: invalid backend response status: 500");

  // Through the bridge: the record of an internal error, and a release as JSON.
  Dispatcher d(std::make_shared<SecretHandles>());
  RegisterAppService(d, *svc);
  // Call takes the numeric ID registered for the bridge name; CheckUpdate takes only the context,
  // so the arguments are an empty array.
  auto id = FindBridgeMethod("AppService.CheckUpdate")->ID;
  auto reply = d.Call(ctx, id, types::JSON::array());
  ASSERT_FALSE(reply);
  ASSERT_TRUE(reply.error().Cause);
  // A 500 reply is an internal error, recorded in the cause with isNetwork false.
  EXPECT_EQ((*reply.error().Cause)["isNetwork"], false);
  {
    std::lock_guard l(mu);
    versionsStatus = 200;
    versions = R"([{"version":999999999999,"os":"windows","arch":"amd64","link":"https://x/m","sha256sum":"ab"}])";
  }
  reply = d.Call(ctx, id, types::JSON::array());
  ASSERT_TRUE(reply);
  // The release travels as its record's JSON with every field the list gave.
  EXPECT_EQ(reply->dump(),
            R"({"version":999999999999,"os":"windows","arch":"amd64","link":"https://x/m","sha256sum":"ab"})");
}

TEST_F(AppServiceTest, UsageEventsOnlyWithConsent) {
  std::map<std::string, types::JSON> data{{"userAgent", "UA"}};
  // No way to read the consent yet: nothing is sent.
  EXPECT_TRUE(svc->TrackAnalytics(ctx, "open", data));

  types::Settings s;
  // The source captures s by reference and is read at each call, so changing ShareCrashAnalytics
  // below changes the next decision.
  svc->SetSettingsSource([&](const util::Ctx&) -> util::Result<types::Settings> { return s; });
  s.System.ShareCrashAnalytics = false;
  // Consent off: the call succeeds and nothing reaches the server.
  EXPECT_TRUE(svc->TrackAnalytics(ctx, "open", data));
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(tracked.empty());
  }

  s.System.ShareCrashAnalytics = true;
  EXPECT_TRUE(svc->TrackAnalytics(ctx, "open", data));
  std::lock_guard l(mu);
  ASSERT_EQ(tracked.size(), 1u);
  // One event is wrapped in an events array with its name and data.
  EXPECT_EQ(tracked[0], R"({"events":[{"event_name":"open","data":{"userAgent":"UA"}}]})");
}

TEST_F(AppServiceTest, UpdatesAreRefusedWithoutASigningKey) {
  {
    std::lock_guard l(mu);
    versions = R"([{"version":999999999999,"os":"windows","arch":"amd64","link":"https://x/m","sha256sum":"ab"}])";
  }
  // The fixture sets no UpdatePublicKey, so even a newer release is refused.
  auto st = svc->DoUpdate(ctx);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("no update signing key"), std::string::npos);
}

TEST_F(AppServiceTest, ClearCacheAndRestartWhileCallsRun) {
  // Statistics asked all the while the cache closes: each gets its answer
  // or an error, none crashes.
  std::atomic<bool> stop = false;
  std::atomic<int> ok = 0, failed = 0;
  std::vector<std::thread> readers;
  // Three readers ask for statistics in a loop while the cache is closed and deleted beneath them.
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) (svc->GetCacheStats(ctx) ? ok : failed)++;
    });
  }
  while (ok == 0) std::this_thread::sleep_for(1ms);
  svc->ClearCacheAndRestart(ctx);
  // Gives the readers time to hit the closed cache before they stop.
  std::this_thread::sleep_for(20ms);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(failed, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.File("caches.db")));

  // The restart uses the configured executable and arguments, then Exit(0) runs once.
  EXPECT_EQ(spawned, std::vector<std::string>{"/opt/morvane/morvane"});
  EXPECT_EQ(spawnedArgs, (std::vector<std::string>{"morvane", "--flag"}));
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(logs.Count({R"("component":"app")", "Restarting Morvane..."}), 1);
}

TEST(StartProcessTest, StartsWithoutAShell) {
  testsupport::TempDir dir;
  // A shell would split this name and run the second half.
  std::string marker = dir.File("a b;$(touch injected)");
  ASSERT_TRUE(StartProcess("/usr/bin/touch", {"touch", marker}));
  // The child is not waited for, so the file is polled for up to 500 times 10 ms.
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(marker));
  // A missing executable makes StartProcess return a failure.
  EXPECT_FALSE(StartProcess(dir.File("missing"), {"missing"}));
}

}  // namespace
}  // namespace services
