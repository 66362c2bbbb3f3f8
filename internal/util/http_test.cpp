#include "internal/util/http.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"

namespace util {
namespace {

using namespace std::chrono_literals;

// A cpp-httplib server on 127.0.0.1 and a free port, for the life of a test.
class TestServer {
 public:
  // Takes any Server, so a TLS server can be passed in as well.
  explicit TestServer(std::unique_ptr<httplib::Server> srv = std::make_unique<httplib::Server>()) : srv_(std::move(srv)) {}
  ~TestServer() {
    // stop ends listen_after_bind, so the join below can return.
    srv_->stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& operator*() { return *srv_; }
  httplib::Server* operator->() { return srv_.get(); }
  // Binds first so the port is known before the listening thread starts. The wait loop then keeps
  // a test's first request from being refused.
  void Start() {
    port_ = srv_->bind_to_any_port("127.0.0.1");
    // On failure this assertion returns from Start only, and fails the test.
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(1ms);
  }
  std::string URL(std::string_view path, std::string_view scheme = "http") const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
};

// What the server saw of the last request.
struct Seen {
  // Handlers run on the server's threads, which is why Record takes the lock.
  std::mutex mu;
  std::string method, target, body, content_type;
  std::multimap<std::string, std::string> headers;
  void Record(const httplib::Request& r) {
    std::lock_guard l(mu);
    method = r.method;
    target = r.target;
    body = r.body;
    content_type = r.has_header("Content-Type") ? r.get_header_value("Content-Type") : "<none>";
    headers.clear();
    // The multimap keeps repeated header lines, so both X-Multi lines can be counted.
    for (const auto& [k, v] : r.headers) headers.emplace(k, v);
  }
};

class HTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_->Get("/p", [this](const httplib::Request& r, httplib::Response& w) {
      seen_.Record(r);
      w.set_content("ok", "text/plain");
    });
    srv_->Post("/echo", [this](const httplib::Request& r, httplib::Response& w) {
      seen_.Record(r);
      w.set_content(R"({"ok":true})", "application/json");
    });
    srv_->Put("/echo", [this](const httplib::Request& r, httplib::Response& w) {
      seen_.Record(r);
      w.set_content(R"({"ok":true})", "application/json");
    });
    // /status/N answers with status N. A 404 gets a JSON object body and a 500 an HTML body, for
    // the JSON decoding cases.
    srv_->Get("/status/(\\d+)", [](const httplib::Request& r, httplib::Response& w) {
      w.status = std::stoi(r.matches[1]);
      if (w.status == 404) w.set_content(R"({"error":"not_found"})", "application/json");
      if (w.status == 500) w.set_content("<html>oops</html>", "text/html");
    });
    srv_->Get("/json", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(R"({"access_token":"at-1","token_type":"Bearer","nested":{"refresh_token":"rt-1",)"
                    R"("list":[{"id_token":"it"},{"code":"c","password":"pw","client_secret":"cs"}]},"email":"a@b"})",
                    "application/json");
    });
    srv_->Get("/array", [](const httplib::Request&, httplib::Response& w) { w.set_content("[1,2]", "application/json"); });
    // Sleeps 1500 ms before sending any head, longer than the 300 ms and 200 ms limits the tests
    // set.
    srv_->Get("/slow", [](const httplib::Request&, httplib::Response& w) {
      std::this_thread::sleep_for(1500ms);
      w.set_content("late", "text/plain");
    });
    srv_->Get("/stall-body", [](const httplib::Request&, httplib::Response& w) {
      // Sends "first" with the head, then stalls 1500 ms, so the time-out strikes while the body
      // is being read.
      w.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("first", 5);
          return true;
        }
        std::this_thread::sleep_for(1500ms);
        sink.done();
        return true;
      });
    });
    // 5000 bytes with a known length, against a 1000-byte cap.
    srv_->Get("/big", [](const httplib::Request&, httplib::Response& w) { w.set_content(std::string(5000, 'x'), "text/plain"); });
    srv_->Get("/big-chunked", [](const httplib::Request&, httplib::Response& w) {
      // 500-byte chunks up to 5000 bytes, so the cap is reached with no length known in advance.
      w.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 5000) {
          sink.done();
          return true;
        }
        std::string part(500, 'y');
        sink.write(part.data(), part.size());
        return true;
      });
    });
    srv_->Get("/to", [](const httplib::Request& r, httplib::Response& w) {
      w.set_redirect(r.get_param_value("u"));
    });
    // A 303 after a POST, which libcurl follows as a GET.
    srv_->Post("/to-get", [](const httplib::Request&, httplib::Response& w) { w.set_redirect("/p", 303); });
    srv_.Start();
  }

  // Default limits: 10 s connect, 60 s total, a 16 MiB body and 10 redirects.
  HTTPClient client_;
  TestServer srv_;
  Seen seen_;
};

TEST_F(HTTPTest, QuerySortedWithPlusAndTheCallersRecordUnchanged) {
  // The map puts a before b, and "x y" is sent as "x+y".
  HTTPRequest req{.URL = srv_.URL("/p"), .Query = Values{{"b", {"x y"}}, {"a", {"1", "2"}}}};
  auto res = MakeHTTPRequest(Ctx(), client_, req);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Response->StatusCode, 200);
  EXPECT_EQ(res.Body, "ok");
  EXPECT_EQ(seen_.method, "GET");  // an empty Method is GET
  EXPECT_EQ(seen_.target, "/p?a=1&a=2&b=x+y");
  EXPECT_EQ(req.URL, srv_.URL("/p"));

  // Sent twice, the query is still there once; a URL with "?" gets "&".
  ASSERT_FALSE(MakeHTTPRequest(Ctx(), client_, req).Err);
  EXPECT_EQ(seen_.target, "/p?a=1&a=2&b=x+y");
  req.URL = srv_.URL("/p?z=%2F");
  // Because the URL already has "?", the query is joined with "&". The &, = and / signs are
  // escaped, and é goes out byte by byte as %C3%A9.
  req.Query = Values{{"k", {"a&b=c/é"}}};
  ASSERT_FALSE(MakeHTTPRequest(Ctx(), client_, req).Err);
  EXPECT_EQ(seen_.target, "/p?z=%2F&k=a%26b%3Dc%2F%C3%A9");
}

TEST_F(HTTPTest, FormWinsOverJSONAndJSONTakesFirstValues) {
  // Both Form and JSON are set; the Form goes out, sorted, with "a b" as "a+b".
  HTTPRequest both{.URL = srv_.URL("/echo"),
                   .Method = "POST",
                   .Headers = {{"X-Multi", {"1", "2"}}, {"Authorization", {"Bearer t"}}},
                   .Form = Values{{"grant_type", {"authorization_code"}}, {"code", {"a b"}}},
                   .JSON = Values{{"ignored", {"x"}}}};
  auto res = MakeHTTPRequest(Ctx(), client_, both);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(seen_.body, "code=a+b&grant_type=authorization_code");
  EXPECT_EQ(seen_.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen_.headers.count("X-Multi"), 2u);
  EXPECT_EQ(seen_.headers.find("Authorization")->second, "Bearer t");

  // b sends its first value, and a, which has no values, sends "".
  HTTPRequest json{.URL = srv_.URL("/echo"), .Method = "PUT", .JSON = Values{{"b", {"1", "2"}}, {"a", {}}}};
  res = MakeHTTPRequest(Ctx(), client_, json);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(seen_.method, "PUT");
  EXPECT_EQ(seen_.body, R"({"a":"","b":"1"})");
  EXPECT_EQ(seen_.content_type, "<none>");  // a JSON body gets no content type from the routine
}

TEST_F(HTTPTest, StatusesOtherThan200) {
  auto res = MakeHTTPRequest(Ctx(), client_, {.URL = srv_.URL("/status/204")});
  EXPECT_EQ(res.Err.Message(), "invalid status code: 204");
  ASSERT_TRUE(res.Response);
  EXPECT_EQ(res.Response->StatusCode, 204);

  res = MakeHTTPRequest(Ctx(), client_, {.URL = srv_.URL("/status/500")});
  EXPECT_EQ(res.Err.Message(), "invalid status code: 500");
  EXPECT_EQ(res.Body, "<html>oops</html>");  // the body comes with the error
  EXPECT_EQ(res.Response->Get("content-type"), "text/html");

  auto js = MakeHTTPRequestJSON(Ctx(), client_, {.URL = srv_.URL("/status/404")});
  EXPECT_EQ(js.Err.Message(), "invalid status code: 404");
  ASSERT_TRUE(js.Data);
  EXPECT_EQ((*js.Data)["error"], "not_found");

  js = MakeHTTPRequestJSON(Ctx(), client_, {.URL = srv_.URL("/status/500")});
  EXPECT_EQ(js.Err.Message(), "invalid JSON response");
  EXPECT_FALSE(js.Data);
  js = MakeHTTPRequestJSON(Ctx(), client_, {.URL = srv_.URL("/array")});
  EXPECT_EQ(js.Err.Message(), "invalid JSON response");
}

TEST_F(HTTPTest, RefusedConnectionIsTheTransportError) {
  // A port that was free a moment ago.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  int port = ntohs(addr.sin_port);
  std::string url = fmt::format("http://127.0.0.1:{}/x", port);
  // An empty Form still makes a POST, so the message shows "Post".
  auto js = MakeHTTPRequestJSON(Ctx(), client_, {.URL = url, .Method = "POST", .Form = Values{}});
  ASSERT_TRUE(js.Err);
  EXPECT_FALSE(js.Data);
  EXPECT_EQ(js.Err.Message(), fmt::format("Post \"{}\": connect: Connection refused", url));
  EXPECT_EQ(js.Err.Errno(), ECONNREFUSED);
  EXPECT_TRUE(js.Err.Has(Tag::Network));
}

TEST_F(HTTPTest, TimeOutsAndCancellation) {
  // A total time-out of 300 ms, shorter than the server's 1500 ms stalls.
  HTTPClient quick{.Timeout = 300ms};
  auto res = MakeHTTPRequest(Ctx(), quick, {.URL = srv_.URL("/slow")});
  EXPECT_TRUE(res.Err.Has(Tag::Timeout)) << res.Err.Message();
  EXPECT_TRUE(res.Err.Has(Tag::Network));
  // No head arrived before the time-out, so there is no response.
  EXPECT_FALSE(res.Response);

  // Stalling after the head: a body read failure, with the response.
  res = MakeHTTPRequest(Ctx(), quick, {.URL = srv_.URL("/stall-body")});
  ASSERT_TRUE(res.Response);
  EXPECT_TRUE(res.Err.Message().starts_with("failed to read response body: ")) << res.Err.Message();
  EXPECT_TRUE(res.Err.Has(Tag::Timeout));
  EXPECT_EQ(res.Body, "first");

  // The context's deadline cuts the exchange short, whatever the client allows.
  auto [ctx, cancel] = Ctx().WithTimeout(200ms);
  auto start = Clock::now();
  res = MakeHTTPRequest(ctx, client_, {.URL = srv_.URL("/slow")});
  // Finishing well before the 1500 ms stall shows that the wakeup ended the wait.
  EXPECT_LT(Clock::now() - start, 1200ms);
  EXPECT_TRUE(res.Err.Is(ErrDeadlineExceeded())) << res.Err.Message();
  EXPECT_EQ(res.Err.Message(), fmt::format("Get \"{}\": context deadline exceeded", srv_.URL("/slow")));
  cancel();
}

TEST_F(HTTPTest, BodyCap) {
  HTTPClient capped{.MaxBodyBytes = 1000};
  // A known length and a chunked body hit the cap the same way.
  for (const char* path : {"/big", "/big-chunked"}) {
    auto res = MakeHTTPRequest(Ctx(), capped, {.URL = srv_.URL(path)});
    EXPECT_EQ(res.Err.Message(), "failed to read response body: response body larger than 1000 bytes") << path;
    EXPECT_TRUE(res.Response) << path;
    EXPECT_LE(res.Body.size(), 1000u);
  }
  // Exactly 5000 bytes fits, since only a total above the cap stops the transfer.
  auto ok = MakeHTTPRequest(Ctx(), HTTPClient{.MaxBodyBytes = 5000}, {.URL = srv_.URL("/big")});
  EXPECT_FALSE(ok.Err);
  EXPECT_EQ(ok.Body.size(), 5000u);
}

TEST_F(HTTPTest, OnlyHTTPAndHTTPSRedirectsIncluded) {
  auto res = MakeHTTPRequest(Ctx(), client_, {.URL = srv_.URL("/to"), .Query = Values{{"u", {"/p"}}}});
  EXPECT_FALSE(res.Err) << res.Err.Message();
  // The response URL is the one after the redirect.
  EXPECT_EQ(res.Response->URL, srv_.URL("/p"));
  EXPECT_EQ(res.Body, "ok");

  res = MakeHTTPRequest(Ctx(), client_, {.URL = srv_.URL("/to-get"), .Method = "POST", .Form = Values{{"a", {"1"}}}});
  EXPECT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(seen_.method, "GET");  // 303 after a POST

  // libcurl refuses the hop to any other scheme before a final block arrives, so there is neither
  // a response nor a body.
  for (std::string target : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
    res = MakeHTTPRequest(Ctx(), client_, {.URL = srv_.URL("/to"), .Query = Values{{"u", {target}}}});
    EXPECT_TRUE(res.Err) << target;
    EXPECT_FALSE(res.Response) << target;
    EXPECT_TRUE(res.Body.empty());
  }
  for (std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    res = MakeHTTPRequest(Ctx(), client_, {.URL = url});
    EXPECT_TRUE(res.Err.Message().find("unsupported protocol scheme") != std::string::npos) << res.Err.Message();
  }
  // Plain http to a remote host is refused before any connection.
  res = MakeHTTPRequest(Ctx(), client_, {.URL = "http://example.com/x"});
  EXPECT_EQ(res.Err.Message(), "Get \"http://example.com/x\": refusing plain http to remote host \"example.com\"");
  res = MakeHTTPRequest(Ctx(), client_, {.URL = "not a url"});
  EXPECT_TRUE(res.Err.Message().starts_with("parse \"not a url\": ")) << res.Err.Message();
}

TEST_F(HTTPTest, HeaderLineBreaksAreRefused) {
  // CR LF inside a value is refused before any connection.
  auto res = MakeHTTPRequest(Ctx(), client_, {.URL = srv_.URL("/p"), .Headers = {{"Authorization", {"Bearer x\r\nX-Evil: 1"}}}});
  EXPECT_EQ(res.Err.Message(), fmt::format("Get \"{}\": invalid header field value for \"Authorization\"", srv_.URL("/p")));
  EXPECT_FALSE(res.Response);
}

TEST_F(HTTPTest, TraceLinesRedactSecrets) {
  std::vector<std::string> lines;
  // Trace level for this request only; it is restored before the assertions, which can return
  // early.
  SetGlobalLevel(Level::Trace);
  Logger log(std::make_shared<LogOutput>([&](std::string_view l) { lines.emplace_back(l); }, LogOutput::Format::Json));
  Ctx ctx = Ctx().WithLogger(log);
  auto js = MakeHTTPRequestJSON(ctx, client_, {.URL = srv_.URL("/json"), .Query = Values{{"q", {"1"}}}});
  SetGlobalLevel(Level::Debug);
  ASSERT_FALSE(js.Err) << js.Err.Message();
  EXPECT_EQ((*js.Data)["access_token"], "at-1");  // the caller gets the real values
  // Three lines: the request, the response and the JSON data.
  ASSERT_EQ(lines.size(), 3u);
  // The method is logged as given, here empty, not as the GET it is sent as.
  EXPECT_EQ(lines[0], fmt::format(R"({{"level":"trace","url":"{}","method":"","message":"Make HTTP request"}})" "\n",
                                  srv_.URL("/json")));
  EXPECT_EQ(lines[1], fmt::format(R"({{"level":"trace","url":"{}","method":"","status_code":200,"message":"Got HTTP response"}})" "\n",
                                  srv_.URL("/json")));
  // Short secrets are searched with their quotes, so that "c" does not match other text in the
  // line.
  for (const char* secret : {"at-1", "rt-1", "\"it\"", "\"c\"", "\"pw\"", "\"cs\""}) {
    EXPECT_EQ(lines[2].find(secret), std::string::npos) << secret << " in " << lines[2];
  }
  // The logged URL includes the query.
  EXPECT_NE(lines[2].find(R"("url":")" + srv_.URL("/json?q=1") + "\""), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(R"("email":"a@b")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("token_type":"Bearer")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("message":"Got JSON data")"), std::string::npos);
}

// A throw-away CA-less certificate for 127.0.0.1, made with the openssl tool.
class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("morvane-http-test-{}", getpid());
    std::filesystem::create_directories(dir_);
    std::string cmd = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout '{0}/key.pem' -out '{0}/cert.pem' -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1",
        dir_.string());
    // The test fails here if the openssl tool cannot run.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(TLSTest, PeersAreAlwaysVerified) {
  TestServer plain;
  plain->Get("/p", [](const httplib::Request&, httplib::Response& w) { w.set_content("plain", "text/plain"); });
  plain.Start();
  TestServer srv(std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str()));
  srv->Get("/p", [](const httplib::Request&, httplib::Response& w) { w.set_content("secure", "text/plain"); });
  srv->Get("/down", [&](const httplib::Request&, httplib::Response& w) { w.set_redirect(plain.URL("/p")); });
  srv.Start();
  std::string url = srv.URL("/p", "https");

  // With the system's trust store, the self-signed certificate is refused and no response is made.
  auto res = MakeHTTPRequest(Ctx(), HTTPClient{}, {.URL = url});
  EXPECT_TRUE(res.Err);
  EXPECT_FALSE(res.Response);

  auto trusted = MakeHTTPRequest(Ctx(), HTTPClient{.CAFile = (dir_ / "cert.pem").string()}, {.URL = url});
  EXPECT_FALSE(trusted.Err) << trusted.Err.Message();
  EXPECT_EQ(trusted.Body, "secure");

  // Once on TLS, a redirect may not drop back to plain http.
  auto down = MakeHTTPRequest(Ctx(), HTTPClient{.CAFile = (dir_ / "cert.pem").string()}, {.URL = srv.URL("/down", "https")});
  EXPECT_NE(down.Err.Message().find("\"http\" not supported"), std::string::npos) << down.Err.Message();
  EXPECT_FALSE(down.Response);

  // The same server under a name its certificate does not hold.
  auto wrong_name = MakeHTTPRequest(Ctx(), HTTPClient{.CAFile = (dir_ / "cert.pem").string()},
                                    {.URL = fmt::format("https://localhost:{}/p", srv.port())});
  EXPECT_TRUE(wrong_name.Err);

  // Connected elsewhere, the URL's name is still the one verified.
  HTTPClient moved{.CAFile = (dir_ / "cert.pem").string(),
                   .ConnectTo = {fmt::format("127.0.0.1:443:127.0.0.1:{}", srv.port())}};
  auto connected = MakeHTTPRequest(Ctx(), moved, {.URL = "https://127.0.0.1/p"});
  EXPECT_FALSE(connected.Err) << connected.Err.Message();
  EXPECT_EQ(connected.Body, "secure");
  // The same mapping for localhost fails, since the certificate does not hold that name.
  moved.ConnectTo = {fmt::format("localhost:443:127.0.0.1:{}", srv.port())};
  EXPECT_TRUE(MakeHTTPRequest(Ctx(), moved, {.URL = "https://localhost/p"}).Err);
}

}  // namespace
}  // namespace util
