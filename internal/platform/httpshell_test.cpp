/*
 * Drives the loopback shell end to end with a real httplib client on its port: page files, bridge
 * calls, event streams, quitting and scripted dialogs. The fixture starts one shell per test over
 * three in-memory files, with an echoing bridge, a collecting Announce and three dialog answers.
 * Each request goes through the shell's pre-routing checks (Host, then Origin and token for bridge
 * paths) before its handler. Tests that need the user-interface loop run Run on a thread of their
 * own and end it with Quit, which must come before the shell is destroyed so that thread can be
 * joined.
 */
#include "internal/platform/httpshell.h"

#include <httplib.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Stands for the build's gzip form: served as it is, never decoded here.
constexpr std::string_view kPackedScript = "\x1f\x8b packed run()";

// Each test gets its own shell on a fresh free port, so no state such as consumed dialog answers
// or open streams carries over between tests.
class HTTPShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // index.html has validator d1 and no packed form, app.js has validator a7 plus packed bytes,
    // and no-app.js has neither, so it is served with no ETag.
    files_ = {{"/index.html", {"<html>page</html>", WebFileType("/index.html"), {}, "d1"}},
              {"/assets/app.js", {"run()", WebFileType("/assets/app.js"), kPackedScript, "a7"}},
              {"/no-app.js", {"none()", WebFileType("/no-app.js")}}};
    HTTPShellOptions opts;
    // Collects "title url" instead of printing, so the window test can compare the exact address
    // handed out.
    opts.Announce = [this](const std::string& title, const std::string& url) { announced_.push_back(title + " " + url); };
    // Taken in this order by the dialog test: a save path, an open list, then an error object;
    // being non-empty also makes open dialogs scripted.
    opts.DialogAnswers = {"/tmp/saved.txt", nlohmann::json::array({"/a", "/b"}), {{"error", "no portal"}}};
    // An idle event stream writes a ping every 100 ms instead of every 15 s.
    opts.Heartbeat = std::chrono::milliseconds(100);
    auto s = HTTPShell::Start(&files_, std::move(opts));
    // Start fails if no random token can be drawn, no port can be bound, or the server is not
    // running after about ten seconds.
    ASSERT_TRUE(s) << s.error().Message();
    shell_ = std::move(*s);
    // Echoes the id and arguments back, so tests can compare reply bodies byte for byte.
    shell_->SetBridge([](uint32_t id, const nlohmann::ordered_json& args) {
      return nlohmann::ordered_json{{"result", {{"id", id}, {"args", args}}}};
    });
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", shell_->Port());
    c.set_read_timeout(10, 0);
    return c;
  }
  // Bridge paths need the token header as well as the right Host; page paths need only the Host.
  httplib::Headers Bridge() const { return {{"X-Morvane-Token", shell_->Token()}}; }

  WebFiles files_;
  std::vector<std::string> announced_;
  std::unique_ptr<HTTPShell> shell_;
};

TEST_F(HTTPShellTest, ServesFilesByExactPathWithThePolicy) {
  auto c = Client();
  auto r = c.Get("/index.html");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<html>page</html>");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->get_header_value("Content-Security-Policy"), kContentSecurityPolicy);
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));

  // Paths that leave the built files, or name none of them.
  for (const char* path : {"/", "/assets/", "/../index.html", "/assets/../../etc/passwd", "/%2e%2e/etc/passwd",
                           "/assets/%2e%2e/index.html/", "/etc/passwd", "/index.html/"}) {
    // Every one of these reaches the catch-all GET handler, and ReplyWebFile matches only exact
    // file paths, so each gets 404 whatever its dots or escapes.
    auto bad = c.Get(path);
    ASSERT_TRUE(bad) << path;
    EXPECT_EQ(bad->status, 404) << path;
  }
  // POST on a page path lands in noFile: it is not under /bridge/, so the answer is 405 rather
  // than 404.
  auto post = c.Post("/index.html", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
}

// The build compressed each text file once: a client that accepts gzip gets
// those bytes, any other the file as it is, and nothing is compressed again
// per request (the library would otherwise brotli every text body).
TEST_F(HTTPShellTest, ServesTheBuildsGzipFormOrTheFileAsItIs) {
  auto c = Client();
  // The body is compared as the bytes on the wire, not as the client would decode them.
  c.set_decompress(false);
  struct Case {
    const char* accept;  // null: no Accept-Encoding at all
    bool gzip;
  };
  // Matching is case-insensitive and takes x-gzip and a bare "*" as gzip, while a q of zero for
  // gzip, or for "*", rules gzip out even when another entry would allow it.
  const std::vector<Case> cases = {
      {"gzip, deflate, br, zstd", true}, {"br", false},          {nullptr, false},       {"", false},
      {"identity", false},               {"GZIP;q=0.5", true},   {"x-gzip", true},       {"*", true},
      {"gzip;q=0, *", false},            {"*;q=0", false},       {"br;q=1, gzip; q=0.000", false},
  };
  for (const auto& tc : cases) {
    httplib::Headers h;
    if (tc.accept) h.emplace("Accept-Encoding", tc.accept);
    const std::string name = tc.accept ? tc.accept : "(none)";
    auto r = c.Get("/assets/app.js", h);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, 200) << name;
    EXPECT_EQ(r->body, tc.gzip ? std::string(kPackedScript) : "run()") << name;
    EXPECT_EQ(r->get_header_value("Content-Encoding"), tc.gzip ? "gzip" : "") << name;
    // Each coding has its own validator, so a cached gzip body is never revalidated as the plain
    // one.
    EXPECT_EQ(r->get_header_value("ETag"), tc.gzip ? "\"a7.gz\"" : "\"a7\"") << name;
    EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding") << name;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript; charset=utf-8") << name;
    // A hashed asset is cacheable for a year in both codings.
    EXPECT_EQ(r->get_header_value("Cache-Control"), "max-age=31536000, immutable") << name;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), kContentSecurityPolicy) << name;
  }
  // A file the build left as it is, under a name that is kept for good by no
  // hash: checked again on each use, and never coded.
  for (const char* path : {"/index.html", "/no-app.js"}) {
    auto r = c.Get(path, {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_FALSE(r->has_header("Content-Encoding")) << path;
    EXPECT_FALSE(r->has_header("Vary")) << path;
    // no-cache makes the browser revalidate these on each use with their ETag.
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache") << path;
  }
  auto page = c.Get("/index.html", {{"Accept-Encoding", "br"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<html>page</html>");
  EXPECT_EQ(page->get_header_value("ETag"), "\"d1\"");
  auto bare = c.Get("/no-app.js");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->body, "none()");
  // A file built without a validator answers with no ETag at all.
  EXPECT_FALSE(bare->has_header("ETag"));
}

// If-None-Match that names the validator of the form the client would get
// is answered 304 without a body; each coding has a validator of its own.
TEST_F(HTTPShellTest, RevalidationByStrongValidator) {
  auto c = Client();
  c.set_decompress(false);
  struct Case {
    const char* path;
    const char* accept;
    const char* noneMatch;
    int status;
  };
  // Weak and listed tags match, and "*" matches any file that has a validator; an unquoted,
  // half-quoted or prefix tag does not, and no-app.js has no validator, so "*" still gets 200.
  const std::vector<Case> cases = {
      {"/assets/app.js", "", "\"a7\"", 304},
      {"/assets/app.js", "gzip", "\"a7.gz\"", 304},
      {"/assets/app.js", "gzip", "\"a7\"", 200},
      {"/assets/app.js", "", "\"a7.gz\"", 200},
      {"/assets/app.js", "", "W/\"a7\"", 304},
      {"/assets/app.js", "", "\"old\", \"a7\"", 304},
      {"/assets/app.js", "", "\"old\",\"other\"", 200},
      {"/assets/app.js", "", "*", 304},
      {"/assets/app.js", "", "a7", 200},
      {"/assets/app.js", "", "\"a7", 200},
      {"/assets/app.js", "", "\"a\"", 200},
      {"/index.html", "gzip", "\"d1\"", 304},
      {"/no-app.js", "", "*", 200},
  };
  for (const auto& tc : cases) {
    const std::string name = fmt::format("{} [{}] [{}]", tc.path, tc.accept, tc.noneMatch);
    auto r = c.Get(tc.path, {{"Accept-Encoding", tc.accept}, {"If-None-Match", tc.noneMatch}});
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, tc.status) << name;
    if (tc.status == 304) {
      EXPECT_EQ(r->body, "") << name;
      // A 304 keeps the validator and caching headers even though it has no body.
      EXPECT_TRUE(r->has_header("ETag")) << name;
      EXPECT_TRUE(r->has_header("Cache-Control")) << name;
    } else {
      EXPECT_FALSE(r->body.empty()) << name;
    }
  }
  // A missing file answers 404 even to "*", since there is nothing to match.
  auto missing = c.Get("/assets/gone.js", {{"If-None-Match", "*"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// A reply is on loopback and read at once: coding it per call (the library
// would brotli it at its slowest level) only delays the page.
TEST_F(HTTPShellTest, BridgeRepliesAreSentUncoded) {
  auto c = Client();
  c.set_decompress(false);
  auto headers = Bridge();
  headers.emplace("Accept-Encoding", "gzip, deflate, br, zstd");
  // A reply of several kilobytes with every coding offered still goes out plain, because SendAsIs
  // uses a provider of known length.
  const std::string args(4000, 'x');
  auto call = c.Post("/bridge/call", headers, R"({"id":3,"args":[")" + args + R"("]})", "application/json");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 200);
  EXPECT_FALSE(call->has_header("Content-Encoding"));
  // The reply is dumped without indentation, and ordered_json keeps the key order the bridge
  // built.
  EXPECT_EQ(call->body, R"({"result":{"id":3,"args":[")" + args + R"("]}})");
  auto env = c.Get("/bridge/environment", headers);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->status, 200);
  EXPECT_FALSE(env->has_header("Content-Encoding"));
  EXPECT_EQ(nlohmann::json::parse(env->body, nullptr, false).is_object(), true);
}

TEST_F(HTTPShellTest, BridgeCallNeedsTokenHostAndOwnOrigin) {
  auto c = Client();
  const std::string body = R"({"id":7,"args":[1,"two"]})";
  auto ok = c.Post("/bridge/call", Bridge(), body, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"result":{"id":7,"args":[1,"two"]}})");
  EXPECT_EQ(ok->get_header_value("Cache-Control"), "no-store");

  auto withOrigin = Bridge();
  withOrigin.emplace("Origin", shell_->Origin());
  auto same = c.Post("/bridge/call", withOrigin, body, "application/json");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200);

  struct Case {
    const char* name;
    httplib::Headers headers;
  };
  std::string wrong = shell_->Token();
  // Flipping one character keeps the length, so the byte comparison in SameText is what refuses
  // it; the short token below is refused by the length check.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const std::vector<Case> refused = {
      {"no token", {}},
      {"wrong token", {{"X-Morvane-Token", wrong}}},
      {"short token", {{"X-Morvane-Token", shell_->Token().substr(1)}}},
      {"foreign origin", {{"X-Morvane-Token", shell_->Token()}, {"Origin", "http://evil.example"}}},
      {"other port origin", {{"X-Morvane-Token", shell_->Token()}, {"Origin", "http://127.0.0.1:1"}}},
      {"null origin", {{"X-Morvane-Token", shell_->Token()}, {"Origin", "null"}}},
      {"rebound host", {{"X-Morvane-Token", shell_->Token()}, {"Host", "evil.example"}}},
      {"localhost host", {{"X-Morvane-Token", shell_->Token()}, {"Host", fmt::format("localhost:{}", shell_->Port())}}},
  };
  for (const auto& tc : refused) {
    auto r = c.Post("/bridge/call", tc.headers, body, "application/json");
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, 403) << tc.name;
    // No "result" in the body shows the bridge was never reached.
    EXPECT_EQ(r->body.find("result"), std::string::npos) << tc.name;
  }
  // Host is checked on the page's files too.
  auto page = c.Get("/index.html", {{"Host", "evil.example"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  // No CORS: a preflight is refused and answers no Allow-Origin.
  auto pre = c.Options("/bridge/call", Bridge());
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 405);
  EXPECT_FALSE(pre->has_header("Access-Control-Allow-Origin"));
}

TEST_F(HTTPShellTest, MalformedCalls) {
  auto c = Client();
  struct Case {
    std::string body, type;
    int status;
  };
  // The content type is checked before parsing; an id that is a string, negative or above
  // UINT32_MAX, and args that are missing or not an array, each give 400.
  const std::vector<Case> cases = {
      {R"({"id":1,"args":[]})", "text/plain", 415},
      {"not json", "application/json", 400},
      {R"([1,[]])", "application/json", 400},
      {R"({"id":"1","args":[]})", "application/json", 400},
      {R"({"id":-1,"args":[]})", "application/json", 400},
      {R"({"id":4294967296,"args":[]})", "application/json", 400},
      {R"({"id":1,"args":{}})", "application/json", 400},
      {R"({"id":1})", "application/json", 400},
  };
  for (const auto& tc : cases) {
    auto r = c.Post("/bridge/call", Bridge(), tc.body, tc.type);
    ASSERT_TRUE(r) << tc.body;
    EXPECT_EQ(r->status, tc.status) << tc.body;
  }
  auto get = c.Get("/bridge/call", Bridge());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  // One byte over kMaxCallBytes (32 MiB) is refused with 413 by the server's payload limit before
  // the handler runs.
  auto big = c.Post("/bridge/call", Bridge(), std::string(kMaxCallBytes + 1, ' '), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  auto env = c.Get("/bridge/environment", Bridge());
  ASSERT_TRUE(env);
  // Debug defaults to false in the options.
  EXPECT_EQ(env->body, R"({"debug":false})");
}

TEST_F(HTTPShellTest, EventsReachEveryStreamUntilQuit) {
  std::vector<std::string> got[2];
  std::thread readers[2];
  for (int i = 0; i < 2; ++i) {
    readers[i] = std::thread([&, i] {
      auto c = Client();
      // The call blocks until the stream ends; returning true from the receiver keeps reading each
      // chunk.
      c.Get("/bridge/events", Bridge(), [&](const char* data, size_t n) {
        got[i].emplace_back(data, n);
        return true;
      });
    });
  }
  // Both streams are open once each has its greeting.
  for (int tries = 0; tries < 1200 && (got[0].empty() || got[1].empty()); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_FALSE(got[0].empty() || got[1].empty());
  // No loop is needed to emit: the chunk is queued on each open stream and the providers' waits
  // are woken.
  shell_->EmitEvent("SettingsChangedEvent", {{"theme", "dark"}});
  // Run is needed here for InvokeSync, whose task runs on the loop thread.
  std::thread loop([&] { EXPECT_TRUE(shell_->Run()); });
  for (int tries = 0; tries < 200; ++tries) {
    std::string all0, all1;
    for (auto& s : got[0]) all0 += s;
    for (auto& s : got[1]) all1 += s;
    if (all0.find("SettingsChangedEvent") != std::string::npos && all1.find("SettingsChangedEvent") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  bool ran = false;
  // Blocks until the loop has run the task, so ran is set by the time it returns.
  ASSERT_TRUE(shell_->InvokeSync(util::Ctx::Background(), [&] { ran = true; }));
  EXPECT_TRUE(ran);
  // With no calls active, Run marks every stream closed; each provider then returns false and the
  // readers' Get calls return.
  shell_->Quit();
  loop.join();
  for (auto& r : readers) r.join();
  for (auto& g : got) {
    std::string all;
    for (auto& s : g) all += s;
    // Each stream starts with the greeting comment pushed when it opened.
    EXPECT_TRUE(all.starts_with(": connected\n\n")) << all;
    EXPECT_NE(all.find("event: SettingsChangedEvent\ndata: {\"theme\":\"dark\"}\n\n"), std::string::npos) << all;
  }
}

// A quit lets a call in flight finish before the shut-down tasks close what
// it uses, and refuses calls that come after it.
TEST_F(HTTPShellTest, QuitWaitsForCallsInFlightAndRefusesNewOnes) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::vector<std::string> order;
  shell_->SetBridge([&](uint32_t, const nlohmann::ordered_json&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // Holds the call active until released; the wait gives mu up so the test thread can set
    // release.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    order.push_back("call");
    return nlohmann::ordered_json{{"result", 1}};
  });
  shell_->OnShutdown([&] {
    std::lock_guard lock(mu);
    order.push_back("shutdown");
  });
  // The program cancels its calls here: a call that ends within the bound
  // is never cancelled.
  shell_->OnQuitting([&] {
    std::lock_guard lock(mu);
    order.push_back("cancel");
  });
  std::thread loop([&] { EXPECT_TRUE(shell_->Run()); });
  int status = 0;
  std::thread caller([&] {
    auto r = Client().Post("/bridge/call", Bridge(), R"({"id":7,"args":[]})", "application/json");
    status = r ? r->status : -1;
  });
  {
    std::unique_lock lock(mu);
    // Waiting until the call is inside the bridge makes sure it was counted as active before Quit.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  shell_->Quit();
  auto late = Client().Post("/bridge/call", Bridge(), R"({"id":7,"args":[]})", "application/json");
  ASSERT_TRUE(late);
  // After Quit the shell is quitting, so a new call is refused before it reaches the bridge.
  EXPECT_EQ(late->status, 503);
  // Room for the loop to reach its shut-down, which must still wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(mu);
    // Nothing has run yet: the held call keeps Run in its first drain, before the quitting and
    // shut-down callbacks.
    EXPECT_TRUE(order.empty());
    release = true;
  }
  cv.notify_all();
  caller.join();
  loop.join();
  EXPECT_EQ(status, 200);
  // The call ends and empties the first drain, the quitting callback runs, the second drain
  // returns at once, then the shut-down task runs.
  EXPECT_EQ(order, (std::vector<std::string>{"call", "cancel", "shutdown"}));
}

TEST_F(HTTPShellTest, WindowsAnnouncedAndDialogsScripted) {
  // Announce receives PageURL of the window's path, with the token after "#token=".
  shell_->NewWebviewWindow({.Title = "Morvane v2", .URL = "/index.html?app=emails&arch=amd64&os=linux"});
  ASSERT_EQ(announced_.size(), 1u);
  EXPECT_EQ(announced_[0], fmt::format("Morvane v2 {}/index.html?app=emails&arch=amd64&os=linux#token={}",
                                       shell_->Origin(), shell_->Token()));
  // 32 random bytes, two hex digits each.
  EXPECT_EQ(shell_->Token().size(), 64u);

  // Answers are consumed in order; the third is an error object, so that dialog fails with its
  // text.
  EXPECT_EQ(shell_->SaveFileDialog({}).value(), "/tmp/saved.txt");
  EXPECT_EQ(shell_->OpenFilesDialog({}).value(), (std::vector<std::string>{"/a", "/b"}));
  auto failed = shell_->SaveFileDialog({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no portal");
  // Script used up: the user cancelled.
  EXPECT_EQ(shell_->OpenFilesDialog({}).value(), std::vector<std::string>{});
}

// Without a script a browser page has no way to choose files: attaching says
// so instead of doing nothing.
TEST(HTTPShellUnscripted, OpenDialogSaysWhyNothingOpens) {
  // No DialogAnswers means open dialogs are not scripted, so OpenFilesDialog fails before looking
  // for an answer.
  WebFiles files;
  HTTPShellOptions opts;
  opts.Announce = [](const std::string&, const std::string&) {};
  auto s = HTTPShell::Start(&files, std::move(opts));
  ASSERT_TRUE(s) << s.error().Message();
  auto chosen = (*s)->OpenFilesDialog({});
  ASSERT_FALSE(chosen);
  EXPECT_NE(chosen.error().Message().find("cannot be attached in the browser window"), std::string::npos)
      << chosen.error().Message();
  EXPECT_NE(chosen.error().Message().find("desktop window"), std::string::npos);
}

}  // namespace
}  // namespace platform
