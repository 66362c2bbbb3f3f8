// The program as a process: exit codes, the log lines of a start and a quit.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/peer/testenv.h"
#include "testing/support/keyring.h"
#include "testing/support/xscreen.h"
#include "testing/support/tempdir.h"

namespace {

struct Ran {
  int exitCode = -1;
  std::string out, err;
};

// Runs the program with a private home (so its own directories), the given
// extra environment and input; stop, when set, is called with the pid and
// what the program has written to stdout so far once a line appeared there.
class Program {
 public:
  Program() {
    // The child inherits the private keyring's session bus.
    testsupport::UseTestKeyring();
    home_ = dir_.path().string();
    // A cached public-suffix list, so the program fetches none (tests stay on loopback).
    std::filesystem::path cache = dir_.path() / "cache" / "com.daskor.morvane-test";
    std::filesystem::create_directories(cache);
    std::filesystem::copy_file("/usr/share/publicsuffix/public_suffix_list.dat", cache / "public_suffix_list.dat");
  }

  Ran Run(std::vector<std::string> args, std::vector<std::string> env, const std::string& input = "",
          bool stopAfterFirstLine = false) {
    return Run(std::move(args), std::move(env), input, stopAfterFirstLine ? During(StopAfterFirstLine) : nullptr);
  }

  // The program's files and the pid while it runs.
  struct Running {
    pid_t pid;
    std::string out, err;
  };
  using During = std::function<void(const Running&)>;

  // Wait (bounded) for the main window's address, then quit as a terminal would.
  static void StopAfterFirstLine(const Running& r) {
    for (int i = 0; i < 600 && Read(r.out).find("#token=") == std::string::npos; ++i) usleep(100000);
    kill(r.pid, SIGTERM);
  }

  // The desktop window shell on the given display in place of the HTTP shell.
  void UseDisplay(const std::string& display) { display_ = display; }

  // A settings file with one account, so the main window shows the board.
  void WriteSettings(const std::string& json) {
    std::filesystem::path config = dir_.path() / "config" / "com.daskor.morvane-test";
    std::filesystem::create_directories(config);
    std::ofstream(config / "settings.json") << json;
  }

  Ran Run(std::vector<std::string> args, std::vector<std::string> env, const std::string& input, During during) {
    std::string outFile = home_ + "/out.txt", errFile = home_ + "/err.txt", inFile = home_ + "/in.txt";
    std::ofstream(inFile) << input;
    pid_t pid = fork();
    if (pid == 0) {
      freopen(inFile.c_str(), "r", stdin);
      freopen(outFile.c_str(), "w", stdout);
      freopen(errFile.c_str(), "w", stderr);
      std::vector<std::string> envs = {"HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/config",
                                       "XDG_CACHE_HOME=" + home_ + "/cache", "XDG_DATA_HOME=" + home_ + "/data",
                                       "MORVANE_DEBUG_FAKE_IMAP=1", "MORVANE_PROFILE=test"};
      if (display_.empty()) {
        envs.push_back("MORVANE_DEBUG_HTTP_SHELL=1");
      } else {
        envs.push_back("DISPLAY=" + display_);
      }
      for (const char* keep : {"PATH", "DBUS_SESSION_BUS_ADDRESS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                               "NO_AT_BRIDGE"}) {
        if (const char* v = getenv(keep)) envs.push_back(std::string(keep) + "=" + v);
      }
      envs.insert(envs.end(), env.begin(), env.end());
      std::vector<char*> argv{const_cast<char*>(MORVANE_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(MORVANE_BINARY, argv.data(), envp.data());
      _exit(127);
    }
    if (during) during(Running{pid, outFile, errFile});
    int status = 0;
    waitpid(pid, &status, 0);
    Ran r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = Read(outFile);
    r.err = Read(errFile);
    return r;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  testsupport::TempDir dir_;
  std::string home_;
  std::string display_;
};

std::vector<nlohmann::json> JSONLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_discarded()) lines.push_back(j);
  }
  return lines;
}

TEST(Program, UnknownFlagPrintsUsageAndExits2) {
  Program p;
  for (std::vector<std::string> args : {std::vector<std::string>{"-nope"}, {"--debugger=maybe"}}) {
    Ran r = p.Run(args, {});
    EXPECT_EQ(r.exitCode, 2) << args[0];
    EXPECT_NE(r.err.find("Usage of"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-debugger"), std::string::npos) << r.err;
  }
}

TEST(Program, StartsServesAndClosesCachesLastOnQuit) {
  Program p;
  Ran r = p.Run({}, {}, "", true);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("http://127.0.0.1:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/index.html?app=emails&arch="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("#token="), std::string::npos) << r.out;
  auto lines = JSONLines(r.err);
  ASSERT_FALSE(lines.empty()) << r.err;
  bool created = false;
  for (auto& l : lines) {
    if (l.value("message", "") == "Morvane v2 app created") {
      created = true;
      EXPECT_EQ(l["log_level"], "debug");
      EXPECT_GT(l["version"].get<int64_t>(), 260000000000);
      EXPECT_TRUE(l.contains("commit"));
      EXPECT_TRUE(l.contains("time"));
    }
  }
  EXPECT_TRUE(created) << r.err;
  EXPECT_EQ(lines.back().value("message", ""), "Closed caches") << r.err;
}

TEST(Program, PrettyLogsWriteNothingToStandardError) {
  Program p;
  Ran r = p.Run({}, {"MORVANE_DEBUG_PRETTY_LOGS=1"}, "", true);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Closed caches"), std::string::npos) << r.out;
}

TEST(Program, DebuggerAnswersCommandsOnStandardInput) {
  Program p;
  const std::string script =
      "\n"
      "nope a b\n"
      "get-cached-uids Work\n"
      "get-cached-uids Work INBOX extra\n"
      "get-cached-uids Work INBOX\n"
      "get-cached-email Work INBOX x\n"
      "fetch-email Work INBOX\n"
      "fetch-email Work INBOX 1\n"
      "search-references\n"
      "find-message-ids Work <a@b>\n"
      "settings\n"
      "settings-reapply\n"
      "print-secret-constants\n"
      "quit\n"
      "settings\n";
  Ran r = p.Run({"-debugger"}, {"MORVANE_BACKEND_API_KEY=Bearer s3cret-key"}, script);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  std::vector<nlohmann::json> answers;
  for (auto& l : JSONLines(r.err)) {
    if (l.value("component", "") == "") answers.push_back(l);
  }
  auto msg = [](const nlohmann::json& l) { return l.value("message", ""); };
  ASSERT_GE(answers.size(), 14u) << r.err;
  size_t i = 0;
  while (i < answers.size() && msg(answers[i]) != "Morvane v2 debugger started") ++i;
  ASSERT_LT(i + 13, answers.size()) << r.err;
  EXPECT_EQ(msg(answers[++i]), "Unknown command: ");
  EXPECT_EQ(msg(answers[++i]), "Unknown command: nope");
  EXPECT_EQ(msg(answers[++i]), "Invalid arguments");
  EXPECT_EQ(msg(answers[++i]), "Invalid arguments");
  EXPECT_EQ(msg(answers[++i]), "UIDs data");
  EXPECT_EQ(answers[i]["uid_validity"], 0);
  EXPECT_TRUE(answers[i]["uids"].is_null());
  ++i;  // the cached e-mail for UID 0: none
  EXPECT_TRUE(answers[i]["email"].is_null()) << answers[i];
  EXPECT_EQ(answers[i]["level"], "debug");
  EXPECT_EQ(msg(answers[++i]), "Invalid arguments");
  EXPECT_EQ(msg(answers[++i]), "Unknown account");
  EXPECT_EQ(msg(answers[++i]), "Invalid arguments");
  EXPECT_EQ(msg(answers[++i]), "Unknown account");
  ++i;
  EXPECT_TRUE(answers[i].contains("settings")) << answers[i];
  EXPECT_EQ(msg(answers[++i]), "Settings reapplied");
  ++i;
  EXPECT_EQ(answers[i]["BACKEND_API_KEY"]["set"], true) << answers[i];
  EXPECT_EQ(answers[i]["BACKEND_API_KEY"]["length"], 17);
  EXPECT_EQ(answers[i]["OAUTH_GMAIL_CLIENT_ID"]["set"], false);
  // "quit" ends the console: the line after it is not read; the cache closes.
  EXPECT_EQ(msg(answers.back()), "Closed caches");
  EXPECT_EQ(i + 2, answers.size()) << r.err;
}


// How varied a screenshot is: its number of distinct colours and the share
// of its most common colour.
std::pair<size_t, double> Variety(const testsupport::XScreen::Shot& s) {
  std::map<uint32_t, size_t> counts;
  for (size_t i = 0; i + 2 < s.rgb.size(); i += 3) ++counts[uint32_t(s.rgb[i]) << 16 | s.rgb[i + 1] << 8 | s.rgb[i + 2]];
  size_t most = 0;
  for (auto& [c, n] : counts) most = std::max(most, n);
  return {counts.size(), s.rgb.empty() ? 1.0 : double(most) / double(s.rgb.size() / 3)};
}

// The board asked the back end for the messages of this many folders.
size_t FoldersLoaded(const std::string& err) {
  std::set<std::string> folders;
  for (auto& l : JSONLines(err)) {
    if (l.value("method", "") == "GetAccountFolderEmails" && l.contains("folder")) folders.insert(l["folder"]);
  }
  return folders.size();
}

// Pixels whose colour is not a grey: the loading notice and a blank page have
// none, a view's accent has many.
size_t Coloured(const testsupport::XScreen::Shot& s) {
  size_t n = 0;
  for (size_t i = 0; i + 2 < s.rgb.size(); i += 3) {
    auto [lo, hi] = std::minmax({s.rgb[i], s.rgb[i + 1], s.rgb[i + 2]});
    if (hi - lo > 60) ++n;
  }
  return n;
}

// The settings window's view is a module of its own, loaded after the page's
// first script: the desktop shell's scheme must serve it to the page's
// dynamic import, else the window stays on the loading notice.
TEST(Program, DesktopSettingsWindowLoadsItsView) {
  auto x = testpeer::TestEnv::Load("xvfb");
  testsupport::XScreen screen(x.Get("XVFB_DISPLAY"));
  ASSERT_TRUE(screen.Open());
  Program p;
  p.UseDisplay(x.Get("XVFB_DISPLAY"));

  size_t coloured = 0;
  bool closed = false;
  Ran r = p.Run({}, {"MORVANE_DEBUG_START_APP=settings"}, "", [&](const Program::Running& run) {
    unsigned long win = 0;
    for (int i = 0; i < 1200 && !win; ++i) {
      win = screen.Find("Morvane v2");
      if (!win) usleep(100000);
    }
    ASSERT_NE(win, 0u) << Program::Read(run.err);
    // Generous: the first start of a view under load is slow.
    testsupport::XScreen::Shot shot, before;
    for (int i = 0; i < 90; ++i) {
      shot = screen.Take();
      coloured = Coloured(shot);
      if (coloured > 100 && shot.rgb == before.rgb) break;
      before = shot;
      sleep(1);
    }
    EXPECT_TRUE(testsupport::XScreen::SavePNG(shot, "morvane-settings.png"));
    screen.Close(win);
    closed = true;
  });
  ASSERT_TRUE(closed);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The tabs, with the current one in the accent colour.
  EXPECT_GT(coloured, 100u);
}

TEST(Program, DesktopWindowShowsTheBoardAndClosingItQuits) {
  auto x = testpeer::TestEnv::Load("xvfb");
  testsupport::XScreen screen(x.Get("XVFB_DISPLAY"));
  ASSERT_TRUE(screen.Open());
  Program p;
  p.UseDisplay(x.Get("XVFB_DISPLAY"));
  // In fake-mail mode any account reads the fake store.
  p.WriteSettings(R"({"accounts":[{"name":"Demo",
    "imapSettings":{"username":"demo@example.com","host":"imap.example.com","port":993,"ssl":true},
    "smtpSettings":{"username":"demo@example.com","host":"smtp.example.com","port":465,"ssl":true}}],
    "currentAccount":"Demo"})");

  size_t colours = 0;
  double common = 1;
  bool closed = false;
  Ran r = p.Run({}, {}, "", [&](const Program::Running& run) {
    // Generous bounds: the first start of a view under load is slow.
    unsigned long win = 0;
    for (int i = 0; i < 1200 && (!win || FoldersLoaded(Program::Read(run.err)) < 2); ++i) {
      if (!win) win = screen.Find("Morvane v2");
      usleep(100000);
    }
    ASSERT_NE(win, 0u) << Program::Read(run.err);
    // The board paints its columns once their messages arrive: wait until
    // the screen holds still (no loading spinner) and is varied.
    testsupport::XScreen::Shot shot, before;
    for (int i = 0; i < 90; ++i) {
      shot = screen.Take();
      std::tie(colours, common) = Variety(shot);
      if (colours > 200 && common < 0.9 && shot.rgb == before.rgb) break;
      before = shot;
      sleep(1);
    }
    EXPECT_TRUE(testsupport::XScreen::SavePNG(shot, "morvane-window.png"));
    screen.Close(win);
    closed = true;
  });
  ASSERT_TRUE(closed);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_GE(FoldersLoaded(r.err), 2u) << r.err;
  // Not a blank window, nor the loading notice on the page's background.
  EXPECT_GT(colours, 200u);
  EXPECT_LT(common, 0.9);
  auto lines = JSONLines(r.err);
  ASSERT_FALSE(lines.empty());
  bool quitting = false;
  for (auto& l : lines) quitting = quitting || l.value("message", "") == "Emails window closed, quitting Morvane!";
  EXPECT_TRUE(quitting) << r.err;
  EXPECT_EQ(lines.back().value("message", ""), "Closed caches") << r.err;
}

}  // namespace
