// The program as a process: exit codes, the log lines of a start and a quit.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/support/keyring.h"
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
    std::string outFile = home_ + "/out.txt", errFile = home_ + "/err.txt", inFile = home_ + "/in.txt";
    std::ofstream(inFile) << input;
    pid_t pid = fork();
    if (pid == 0) {
      freopen(inFile.c_str(), "r", stdin);
      freopen(outFile.c_str(), "w", stdout);
      freopen(errFile.c_str(), "w", stderr);
      std::vector<std::string> envs = {"HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/config",
                                       "XDG_CACHE_HOME=" + home_ + "/cache", "XDG_DATA_HOME=" + home_ + "/data",
                                       "MORVANE_DEBUG_FAKE_IMAP=1", "MORVANE_DEBUG_HTTP_SHELL=1", "MORVANE_PROFILE=test"};
      for (const char* keep : {"PATH", "DBUS_SESSION_BUS_ADDRESS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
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
    if (stopAfterFirstLine) {
      // Wait (bounded) for the main window's address, then quit as a terminal would.
      for (int i = 0; i < 600 && Read(outFile).find("#token=") == std::string::npos; ++i) usleep(100000);
      kill(pid, SIGTERM);
    }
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

}  // namespace
