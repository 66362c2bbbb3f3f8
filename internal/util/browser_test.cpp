/*
 * Runs OpenInBrowser against a private desktop set up for this process, whose default handler for
 * http, https, mailto and plain text is a script that records its arguments. Refusals check each
 * error's text; accepted cases check that the handler got exactly one argument equal to the
 * address, special characters intact.
 */
#include "internal/util/browser.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace util {
namespace {

namespace fs = std::filesystem;

// A private desktop whose default handler for web, mail and text is a
// recorder script: it writes how many arguments it got and the first one.
class RecorderDesktop : public ::testing::Environment {
 public:
  // Named by process ID so concurrent runs of the test binary keep separate recordings.
  static fs::path Dir() { return fs::temp_directory_path() / fmt::format("morvane-browser-test-{}", getpid()); }
  void SetUp() override {
    fs::path d = Dir();
    fs::create_directories(d / "data/applications");
    fs::create_directories(d / "config");
    {
      std::ofstream s(d / "record.sh");
      // The script writes a temporary file and then renames it, so "out" appears only once it is
      // complete and Recorded never reads half a recording.
      s << "#!/bin/sh\nprintf '%s\\n%s\\n' \"$#\" \"$1\" > \"" << (d / "out.tmp").string() << "\"\nmv \""
        << (d / "out.tmp").string() << "\" \"" << (d / "out").string() << "\"\n";
    }
    fs::permissions(d / "record.sh", fs::perms::owner_all);
    {
      std::ofstream s(d / "data/applications/morvane-recorder.desktop");
      // %u passes one URI per argument; text/plain covers the .txt file opened in the acceptance
      // test.
      s << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << (d / "record.sh").string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;text/plain;\n";
    }
    {
      std::ofstream s(d / "config/mimeapps.list");
      s << "[Default Applications]\n";
      for (const char* t : {"x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto", "text/plain"}) {
        s << t << "=morvane-recorder.desktop\n";
      }
    }
    // Pointing every XDG data and config directory here hides the user's own associations, leaving
    // this entry as the only default.
    setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (d / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (d / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (d / "config").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override { fs::remove_all(Dir()); }
};
// Registered during static initialisation, so SetUp runs before any test and TearDown removes the
// directory after all of them.
const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new RecorderDesktop);

// Waits for the recorder's output and takes it.
std::vector<std::string> Recorded() {
  fs::path out = RecorderDesktop::Dir() / "out";
  // Polls up to 500 times at 10 ms, about five seconds, because the handler runs without
  // OpenInBrowser waiting for it.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream s(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  // Removing the output lets the next case wait for its own recording only.
  fs::remove(out);
  return lines;
}

TEST(OpenInBrowser, Refusals) {
  fs::path dir = RecorderDesktop::Dir();
  struct Case {
    std::string address, why;
  } cases[] = {
      {"", "empty"},
      {"-https://example.com", "starts with \"-\""},
      {"--help", "starts with \"-\""},
      {"https://example.com/\nX", "control character"},
      {"https://example.com/\x7f", "control character"},
      {"https://exa\tmple.com", "control character"},
      {"file:///etc/passwd", "only http, https and mailto"},
      {"javascript:alert(1)", "only http, https and mailto"},
      {"ftp://example.com/x", "only http, https and mailto"},
      {"example.com", "only http, https and mailto"},
      {"relative/path.txt", "only http, https and mailto"},
      {"http:example.com", "not a web address"},
      {"https://", "not a web address"},
      {"/no/such/file", "not an existing regular file"},
      {dir.string(), "not an existing regular file"},  // a directory
      {"/dev/null", "not an existing regular file"},
  };
  for (const auto& c : cases) {
    auto st = OpenInBrowser(c.address);
    ASSERT_FALSE(st.has_value()) << c.address;
    EXPECT_NE(st.error().Message().find(c.why), std::string::npos) << st.error().Message();
    EXPECT_TRUE(st.error().Message().starts_with("refusing to open")) << st.error().Message();
  }
}

TEST(OpenInBrowser, AddressArrivesWholeAsOneArgument) {
  // Spaces, &, ; and $( ) in the name would split the argument or run a command if a shell handled
  // it.
  fs::path file = RecorderDesktop::Dir() / "a b&c;$(x).txt";
  std::ofstream(file) << "hello";
  struct Case {
    std::string address, want;
  } cases[] = {
      {"https://example.com/a b?x=1&y=$(touch pwned);z", "https://example.com/a b?x=1&y=$(touch pwned);z"},
      {"HTTP://example.com/'\"`", "HTTP://example.com/'\"`"},
      {"mailto:a@example.com?subject=hi&body=x y", "mailto:a@example.com?subject=hi&body=x y"},
      // GIO hands a local file to the handler as its path.
      {file.string(), file.string()},
  };
  for (const auto& c : cases) {
    auto st = OpenInBrowser(c.address);
    ASSERT_TRUE(st.has_value()) << c.address << ": " << st.error().Message();
    auto got = Recorded();
    ASSERT_EQ(got.size(), 2u) << c.address;
    // The script's $# shows that nothing split the address.
    EXPECT_EQ(got[0], "1") << c.address;
    EXPECT_EQ(got[1], c.want);
  }
  // A shell expanding $(touch pwned) would have created this file in the working directory.
  EXPECT_FALSE(fs::exists("pwned"));
}

}  // namespace
}  // namespace util
