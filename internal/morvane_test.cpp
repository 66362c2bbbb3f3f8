#include "internal/morvane.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/services/bridge_methods.h"
#include "internal/util/window_fake.h"
#include "testing/support/keyring.h"
#include "testing/support/logcapture.h"
#include "testing/support/tempdir.h"

namespace internal {
namespace {

// The recording shell with an event loop that ends at Quit.
class FakeShellApp : public platform::ShellApp {
 public:
  std::shared_ptr<util::Window> NewWebviewWindow(const util::WebviewWindowOptions& o) override {
    auto w = fake.NewWebviewWindow(o);
    std::lock_guard lock(mu_);
    made_ = true;
    cv_.notify_all();
    return w;
  }
  bool IsDebugMode() const override { return false; }
  util::Status InvokeSync(const util::Ctx& ctx, std::function<void()> fn) override {
    return fake.InvokeSync(ctx, std::move(fn));
  }
  void EmitEvent(std::string_view n, const nlohmann::ordered_json& d) override { fake.EmitEvent(n, d); }
  util::Result<std::string> SaveFileDialog(const util::SaveFileDialogOptions& o) override { return fake.SaveFileDialog(o); }
  util::Result<std::vector<std::string>> OpenFilesDialog(const util::OpenFilesDialogOptions& o) override {
    return fake.OpenFilesDialog(o);
  }
  void Quit() override {
    fake.Quit();
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  util::Status Run() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quit_; });
    lock.unlock();
    for (auto& fn : quitting_) fn();
    for (auto& fn : shutdown_) fn();
    return {};
  }
  void OnShutdown(std::function<void()> fn) override { shutdown_.push_back(std::move(fn)); }
  void OnQuitting(std::function<void()> fn) override { quitting_.push_back(std::move(fn)); }

  void WaitForWindow() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return made_; });
  }

  util::FakeWindowShell fake;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false, made_ = false;
  std::vector<std::function<void()>> shutdown_, quitting_;
};

// Options for an application in its own home, its shell and bridge kept.
MorvaneOptions TestOptions(const testsupport::TempDir& home, FakeShellApp*& shell, platform::BridgeCall* bridge) {
  MorvaneOptions opts;
  opts.Shell = [&shell, bridge](const platform::WebFiles*, platform::BridgeCall call) {
    auto s = std::make_unique<FakeShellApp>();
    shell = s.get();
    if (bridge) *bridge = std::move(call);
    return s;
  };
  std::string root = home.path().string();
  opts.Settings.Environment = [root](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return root;
    if (name == "XDG_CONFIG_HOME") return root + "/config";
    if (name == "XDG_CACHE_HOME") return root + "/cache";
    if (name == "XDG_DATA_HOME") return root + "/data";
    return std::nullopt;
  };
  opts.Settings.PublicSuffixListURL = "";
  return opts;
}

TEST(Morvane, ClosingTheMainWindowQuitsAndClosesTheCachesLast) {
  testsupport::UseTestKeyring();
  testsupport::TempDir home;
  testsupport::LogCapture logs;
  FakeShellApp* shell = nullptr;
  MorvaneOptions opts = TestOptions(home, shell, nullptr);
  auto m = NewMorvaneApp(logs.Logger(), nullptr, 260115143610, std::move(opts));
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(m->AppService->GetCurrentVersion(), "2.260115143610");
  EXPECT_TRUE(std::filesystem::exists(m->Caches->Path()));
  EXPECT_EQ(std::filesystem::path(m->Caches->Path()).filename(), "caches.db");

  std::thread loop([&] { EXPECT_TRUE(m->Run()); });
  shell->WaitForWindow();
  auto windows = shell->fake.Windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]->options.Title, "Morvane v2");
  EXPECT_TRUE(windows[0]->options.URL.starts_with("/index.html?app=emails&arch=")) << windows[0]->options.URL;
  // Run registers its closing handler just after making the window: a close
  // before that would quit nothing.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard lock(windows[0]->mu);
      if (!windows[0]->closing.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  windows[0]->Close();
  loop.join();
  EXPECT_EQ(shell->fake.Quits(), 1);

  auto lines = logs.Lines();
  ASSERT_GE(lines.size(), 2u);
  auto last = nlohmann::json::parse(lines.back());
  EXPECT_EQ(last["message"], "Closed caches");
  EXPECT_FALSE(last.contains("component"));
  // The start's early dials may read the settings as late as the quit.
  auto closing = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return nlohmann::json::parse(l)["message"] == "Emails window closed, quitting Morvane!";
  });
  ASSERT_NE(closing, lines.end());
  auto before = nlohmann::json::parse(*closing);
  EXPECT_EQ(before["level"], "warn");
  EXPECT_EQ(before["component"], "morvane");
  // The cache is closed: later use fails.
  EXPECT_FALSE(m->Caches->GetStats(util::Ctx::Background()));

  // A saved change of the settings goes to every window as the event, its
  // secrets as handles.
  auto s = m->SettingsService->GetSettings(util::Ctx::Background());
  ASSERT_TRUE(s);
  ASSERT_TRUE(m->SettingsService->PutSettings(util::Ctx::Background(), *s));
  auto events = shell->fake.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "SettingsChangedEvent");
}

// A quit while a call waits on a server that never answers: the call is
// cancelled through its context (not left to its own time limit) before the
// caches close.
TEST(Morvane, QuitCancelsRunningCallsBeforeTheCachesClose) {
  testsupport::UseTestKeyring();
  testsupport::TempDir home;
  testsupport::LogCapture logs;
  FakeShellApp* shell = nullptr;
  platform::BridgeCall bridge;
  auto m = NewMorvaneApp(logs.Logger(), nullptr, 260115143610, TestOptions(home, shell, &bridge));
  ASSERT_TRUE(shell && bridge);

  // Accepts connections (the kernel does) and never sends a greeting.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);

  auto s = m->SettingsService->GetSettings(util::Ctx::Background());
  ASSERT_TRUE(s);
  types::AccountSettings acc;
  acc.Name = "silent";
  acc.IMAPSettings = {.Username = "u", .Host = "127.0.0.1", .Port = ntohs(a.sin_port), .Password = "pw"};
  acc.SMTPSettings = acc.IMAPSettings;
  s->Accounts = std::vector<types::AccountSettings>{acc};
  ASSERT_TRUE(m->SettingsService->PutSettings(util::Ctx::Background(), *s));

  std::thread loop([&] { EXPECT_TRUE(m->Run()); });
  shell->WaitForWindow();
  nlohmann::ordered_json reply;
  std::thread call([&] {
    reply = bridge(services::BridgeMethodID("EmailsService.GetAccountFolderNames"),
                   nlohmann::ordered_json::array({"silent"}));
  });
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1) << "the call never dialled";
  // The kernel takes the connection before the dialler returns: quit once
  // the start's two early dials and the call all wait for the greeting, or
  // a "Connected" may come later.
  for (int i = 0; i < 3000 && logs.Count({"Connected"}) < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(logs.Count({"Connected"}), 3);

  shell->Quit();
  loop.join();
  call.join();
  close(silent);
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_NE(reply.dump().find("context canceled"), std::string::npos) << reply.dump();
  auto lines = logs.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(nlohmann::json::parse(lines.back())["message"], "Closed caches");
  EXPECT_EQ(logs.Count({"cache database is closed"}), 0);
}

}  // namespace
}  // namespace internal
