/*
 * Tests the backend client against an in-process cpp-httplib server on the loopback address. Each
 * test swaps the versions or track responder before it calls, then reads back the last recorded
 * request to check its method, path, headers and body. The cases cover decoding, error statuses,
 * malformed bodies, a time-out, the single-event payload, and that nothing is sent without an API
 * key.
 */
#include "internal/backend/backend.h"

#include <httplib.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace backend {
namespace {

using namespace std::chrono_literals;

// A fake backend on 127.0.0.1 that records the last request.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each handler records the request before answering, so Last sees it even when the responder
    // fails or stalls.
    srv.Get("/api/v1/versions", [this](const httplib::Request& r, httplib::Response& w) { Record(r), versions(w); });
    srv.Post("/api/v1/track", [this](const httplib::Request& r, httplib::Response& w) { Record(r), track(w); });
    // Binding to any free port avoids clashes between runs; the chosen port then goes into
    // BaseURL.
    port = srv.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
    client.BaseURL = fmt::format("http://127.0.0.1:{}", port);
    client.APIKey = "test-key";
  }
  void TearDown() override {
    // stop ends listen_after_bind so that the join returns; it also runs after a test has already
    // stopped the server.
    srv.stop();
    thread.join();
  }
  void Record(const httplib::Request& r) {
    // Handlers run on the server thread, so last is shared and guarded by mu.
    std::lock_guard l(mu);
    last = r;
  }
  httplib::Request Last() {
    std::lock_guard l(mu);
    return last;
  }

  httplib::Server srv;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  httplib::Request last;
  // The default responders give an empty version list and a 200 track reply; tests reassign them
  // before their calls.
  std::function<void(httplib::Response&)> versions = [](httplib::Response& w) { w.set_content("[]", "application/json"); };
  std::function<void(httplib::Response&)> track = [](httplib::Response& w) { w.status = 200; };
  Client client;
  util::Ctx ctx;
};

TEST_F(BackendTest, VersionsWithTheThreeHeaders) {
  versions = [](httplib::Response& w) {
    w.set_content(R"([{"version":260115143610,"os":"windows","arch":"amd64","link":"https://x/m.exe",)"
                  R"("sha256sum":"ab"},{"version":1,"os":"linux","arch":"arm64","link":"","sha256sum":""}])",
                  "application/json");
  };
  auto got = GetVersions(ctx, client);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Version, 260115143610);
  EXPECT_EQ((*got)[0].OS, "windows");
  EXPECT_EQ((*got)[0].Arch, "amd64");
  EXPECT_EQ((*got)[0].Link, "https://x/m.exe");
  EXPECT_EQ((*got)[0].SHA256Sum, "ab");
  EXPECT_EQ((*got)[1].Arch, "arm64");

  auto r = Last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.get_header_value("Authorization"), "test-key");
  EXPECT_EQ(r.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r.get_header_value("User-Agent"), "Morvane/v2");
  // The request body is the JSON text null (cpp-httplib does not read a GET body; its length shows).
  EXPECT_EQ(r.get_header_value("Content-Length"), "4");

  versions = [](httplib::Response& w) { w.set_content("[]", "application/json"); };
  got = GetVersions(ctx, client);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST_F(BackendTest, VersionFailures) {
  // The status is checked before any body handling, so the error names the 500.
  versions = [](httplib::Response& w) { w.status = 500; };
  auto got = GetVersions(ctx, client);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "invalid backend response status: 500");

  versions = [](httplib::Response& w) { w.set_content("<html>", "text/html"); };
  got = GetVersions(ctx, client);
  ASSERT_FALSE(got);
  // The JSON parser's message is passed on, and it contains the word "parse".
  EXPECT_NE(got.error().Message().find("parse"), std::string::npos) << got.error().Message();

  // Valid JSON with a string where a number belongs fails in decoding instead.
  versions = [](httplib::Response& w) { w.set_content(R"([{"version":"x"}])", "application/json"); };
  EXPECT_FALSE(GetVersions(ctx, client));

  // Slower than the client's bound: a time-out, not a hang.
  versions = [](httplib::Response& w) {
    std::this_thread::sleep_for(3s);
    w.set_content("[]", "application/json");
  };
  Client quick = client;
  // A one-second bound against a three-second handler must end in an error tagged Timeout.
  quick.HTTP.Timeout = 1s;
  got = GetVersions(ctx, quick);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Has(util::Tag::Timeout)) << got.error().Message();
}

TEST_F(BackendTest, UsageEventIsOneEventWithItsDataUnchanged) {
  types::JSON data = {{"userAgent", "Mozilla/5.0"}};
  ASSERT_TRUE(SendAnalytics(ctx, client, "device-1", "app_start", data));
  auto r = Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/track");
  EXPECT_EQ(r.get_header_value("Authorization"), "test-key");
  EXPECT_EQ(r.body, R"({"events":[{"event_name":"app_start","data":{"userAgent":"Mozilla/5.0"}}]})");
  EXPECT_EQ(r.body.find("device-1"), std::string::npos) << "the device identifier is not sent";

  // 204 is a success status in HTTP, but the client accepts only 200.
  track = [](httplib::Response& w) { w.status = 204; };
  auto st = SendAnalytics(ctx, client, "d", "e", data);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "analytics request failed with status 204");
}

TEST_F(BackendTest, NothingLeavesWithoutAKeyOrAServer) {
  Client nokey = client;
  nokey.APIKey.clear();
  // This is the path recorded before the call; if it is unchanged afterwards, no request reached
  // the server.
  auto r0 = Last();
  auto got = GetVersions(ctx, nokey);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("backend API key is not configured"), std::string::npos);
  EXPECT_EQ(Last().path, r0.path) << "no request was made";

  // With the server stopped the connection fails, and the error keeps SendAnalytics' prefix.
  srv.stop();
  auto st = SendAnalytics(ctx, client, "d", "e", types::JSON::object());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to send analytics request: ")) << st.error().Message();
}

}  // namespace
}  // namespace backend
