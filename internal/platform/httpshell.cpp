#include "internal/platform/httpshell.h"

#include <csignal>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

namespace platform {

namespace {

std::atomic<bool> gSignalled{false};

extern "C" void OnQuitSignal(int) { gSignalled.store(true); }

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Sends the bytes as they are. The library compresses a body set as content
// again on every request, at brotli's slowest level: seconds for the page's
// script and a tenth of one for a bridge reply, all for a loopback peer. A
// provider of known length is never compressed. The bytes must outlive the
// response: the page's files are embedded; a reply is moved in and owned.
void SendAsIs(httplib::Response& res, std::string_view bytes, std::string type, std::shared_ptr<const std::string> owner = {}) {
  res.set_content_provider(bytes.size(), std::move(type),
                           [bytes, owner = std::move(owner)](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(bytes.data() + offset, length);
                           });
}

void SendAsIs(httplib::Response& res, std::string body, std::string type) {
  auto owned = std::make_shared<const std::string>(std::move(body));
  SendAsIs(res, *owned, std::move(type), owned);
}

void Refuse(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  SendAsIs(res, std::string(text) + "\n", "text/plain; charset=utf-8");
}

// The loopback shell has no windows of its own: the browser shows the page.
class HTTPWindow : public util::Window {
 public:
  // There is no page runtime to wait for on this side of the browser.
  void OnRuntimeReady(std::function<void()> fn) override { fn(); }
  void OpenDevTools() override {}
  util::Result<std::optional<util::Screen>> GetScreen() override {
    std::lock_guard lock(mu_);
    if (closed_) return std::optional<util::Screen>();
    // The browser's screen is not known here; windows are placed by it.
    return std::optional<util::Screen>(
        util::Screen{.ID = "browser", .Name = "browser", .Width = 1920, .Height = 1080, .IsPrimary = true});
  }
  void Show() override {}
  void Focus() override {}
  void OnClosing(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    closing_.push_back(std::move(fn));
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::function<void()>> closing_;
};

}  // namespace

// One open event stream: events wait here until its connection thread
// writes them.
struct HTTPShell::Stream {
  std::deque<std::string> pending;
  bool closed = false;
};

util::Result<std::unique_ptr<HTTPShell>> HTTPShell::Start(const WebFiles* files, HTTPShellOptions opts) {
  std::unique_ptr<HTTPShell> s(new HTTPShell(files, std::move(opts)));
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return util::Fail(util::Error("http shell: no random token"));
  for (unsigned char c : raw) s->token_ += fmt::format("{:02x}", c);

  s->server_ = std::make_unique<httplib::Server>();
  // Event streams hold a worker each for as long as their page is open.
  s->server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  s->server_->set_payload_max_length(kMaxCallBytes);
  // A reply goes out as two writes, its head and its body: with Nagle's
  // algorithm the body waited for the peer's delayed ACK of the head, some
  // 40 ms a call on loopback.
  s->server_->set_tcp_nodelay(true);
  s->Routes();
  int port = s->server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return util::Fail(util::Error("http shell: cannot listen on 127.0.0.1"));
  s->port_ = port;
  s->host_ = fmt::format("127.0.0.1:{}", port);
  s->origin_ = "http://" + s->host_;
  s->listener_ = std::thread([srv = s->server_.get()] { srv->listen_after_bind(); });
  // A stop before the loop runs would be lost and leave it running for
  // ever: hand the shell out only once it serves.
  for (int i = 0; i < 10000 && !s->server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!s->server_->is_running()) return util::Fail(util::Error("http shell: the server did not start"));
  return s;
}

HTTPShell::HTTPShell(const WebFiles* files, HTTPShellOptions opts) : files_(files), opts_(std::move(opts)) {
  dialogsScripted_ = !opts_.DialogAnswers.empty();
  if (!opts_.Announce) {
    opts_.Announce = [](const std::string& title, const std::string& url) {
      fmt::print("Open {} in a browser: {}\n", title, url);
      std::fflush(stdout);
    };
  }
}

HTTPShell::~HTTPShell() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& st : streams_) st->closed = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (listener_.joinable()) listener_.join();
}

void HTTPShell::SetBridge(BridgeCall call) { bridge_ = std::move(call); }

std::string HTTPShell::PageURL(std::string_view path) const {
  return fmt::format("{}{}#token={}", origin_, path, token_);
}

void HTTPShell::Routes() {
  auto& srv = *server_;
  srv.set_default_headers({
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
  });

  srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // A page of another site reaching this port through a rebound DNS name
    // carries that name in Host.
    if (req.get_header_value("Host") != host_) {
      Refuse(res, 403, "forbidden host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!req.path.starts_with("/bridge/")) return httplib::Server::HandlerResponse::Unhandled;
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin_) {
      Refuse(res, 403, "forbidden origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!SameText(req.get_header_value(std::string(kTokenHeader).c_str()), token_)) {
      Refuse(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    res.set_header("Cache-Control", "no-store");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto notAllowed = [](const httplib::Request&, httplib::Response& res) { Refuse(res, 405, "method not allowed"); };

  srv.Post("/bridge/call", [this](const httplib::Request& req, httplib::Response& res) {
    if (!req.get_header_value("Content-Type").starts_with("application/json")) {
      return Refuse(res, 415, "expected application/json");
    }
    auto call = nlohmann::ordered_json::parse(req.body, nullptr, false);
    if (call.is_discarded() || !call.is_object() || !call.contains("id") || !call["id"].is_number_unsigned() ||
        call["id"].get<uint64_t>() > UINT32_MAX || !call.contains("args") || !call["args"].is_array()) {
      return Refuse(res, 400, "malformed call");
    }
    uint32_t id = call["id"].get<uint32_t>();
    {
      std::lock_guard lock(mu_);
      if (stopped_ || quitting_) return Refuse(res, 503, "shutting down");
      ++activeCalls_;
    }
    struct Finished {
      HTTPShell* shell;
      ~Finished() {
        {
          std::lock_guard lock(shell->mu_);
          --shell->activeCalls_;
        }
        shell->cv_.notify_all();
      }
    } finished{this};
    nlohmann::ordered_json reply =
        bridge_ ? bridge_(id, call["args"])
                : nlohmann::ordered_json{{"error", {{"message", fmt::format("unknown method: {}", id)}, {"kind", "TypeError"}}}};
    SendAsIs(res, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
  });
  srv.Get("/bridge/environment", [this](const httplib::Request&, httplib::Response& res) {
    SendAsIs(res, nlohmann::json{{"debug", opts_.Debug}}.dump(), "application/json");
  });
  srv.Get("/bridge/events", [this](const httplib::Request&, httplib::Response& res) {
    auto st = std::make_shared<Stream>();
    st->pending.push_back(": connected\n\n");
    {
      std::lock_guard lock(mu_);
      if (stopped_ || quitting_) return Refuse(res, 503, "shutting down");
      streams_.push_back(st);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, st](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(mu_);
          if (st->pending.empty() && !st->closed) {
            if (!cv_.wait_for(lock, opts_.Heartbeat, [&] { return !st->pending.empty() || st->closed; })) {
              st->pending.push_back(": ping\n\n");
            }
          }
          if (st->closed) return false;
          std::deque<std::string> out;
          out.swap(st->pending);
          lock.unlock();
          for (const auto& chunk : out) {
            // A page that went away ends its stream at the next write.
            if (!sink.write(chunk.data(), chunk.size())) return false;
          }
          return true;
        },
        [this, st](bool) {
          std::lock_guard lock(mu_);
          st->closed = true;
          std::erase(streams_, st);
        });
  });
  for (const char* path : {"/bridge/call", "/bridge/environment", "/bridge/events"}) {
    std::string p(path);
    if (p == "/bridge/call") {
      srv.Get(p, notAllowed);
    } else {
      srv.Post(p, notAllowed);
    }
    srv.Put(p, notAllowed);
    srv.Delete(p, notAllowed);
    srv.Patch(p, notAllowed);
    srv.Options(p, notAllowed);
  }

  // The page's files by their exact paths; nothing else is reachable.
  srv.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/bridge/")) return Refuse(res, 404, "not found");
    WebReply reply = ReplyWebFile(files_, req.path, req.get_header_value("Accept-Encoding"),
                                  req.get_header_value("If-None-Match"));
    if (reply.Status == 404) return Refuse(res, 404, "not found");
    res.status = reply.Status;
    for (auto& [name, value] : reply.Headers) res.set_header(name, value);
    if (reply.Status != 200) return;
    SendAsIs(res, reply.Body, std::string(reply.Type));
  });
  auto noFile = [](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/bridge/")) return Refuse(res, 404, "not found");
    Refuse(res, 405, "method not allowed");
  };
  srv.Post(R"(/.*)", noFile);
  srv.Put(R"(/.*)", noFile);
  srv.Delete(R"(/.*)", noFile);
  srv.Patch(R"(/.*)", noFile);
  srv.Options(R"(/.*)", noFile);
}

std::shared_ptr<util::Window> HTTPShell::NewWebviewWindow(const util::WebviewWindowOptions& opts) {
  auto w = std::make_shared<HTTPWindow>();
  {
    std::lock_guard lock(mu_);
    windows_.push_back(w);
  }
  opts_.Announce(opts.Title, PageURL(opts.URL));
  return w;
}

util::Status HTTPShell::InvokeSync(const util::Ctx& ctx, std::function<void()> fn) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  {
    std::lock_guard lock(mu_);
    if (quitting_) return util::Fail(util::Error("http shell: the application is quitting"));
    tasks_.push_back([fn = std::move(fn), done] {
      fn();
      std::lock_guard l(done->mu);
      done->done = true;
      done->cv.notify_all();
    });
  }
  cv_.notify_all();
  std::unique_lock lock(done->mu);
  if (!ctx.Wait(done->cv, lock, [&] { return done->done; })) return util::Fail(ctx.Err());
  return {};
}

void HTTPShell::EmitEvent(std::string_view name, const nlohmann::ordered_json& data) {
  std::string chunk = fmt::format("event: {}\ndata: {}\n\n", name,
                                  data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  {
    std::lock_guard lock(mu_);
    for (auto& st : streams_) st->pending.push_back(chunk);
  }
  cv_.notify_all();
}

std::optional<nlohmann::json> HTTPShell::NextDialogAnswer() {
  std::lock_guard lock(mu_);
  if (opts_.DialogAnswers.empty()) return std::nullopt;
  nlohmann::json a = std::move(opts_.DialogAnswers.front());
  opts_.DialogAnswers.erase(opts_.DialogAnswers.begin());
  return a;
}

util::Result<std::string> HTTPShell::SaveFileDialog(const util::SaveFileDialogOptions&) {
  auto a = NextDialogAnswer();
  if (!a) return std::string();
  if (a->is_object() && a->contains("error")) return util::Fail(util::Error((*a)["error"].get<std::string>()));
  if (!a->is_string()) return util::Fail(util::Error("http shell: a save dialog's answer must be a path"));
  return a->get<std::string>();
}

util::Result<std::vector<std::string>> HTTPShell::OpenFilesDialog(const util::OpenFilesDialogOptions&) {
  if (!dialogsScripted_) {
    return util::Fail(util::Error(
        "files cannot be attached in the browser window: the page cannot hand over a file's path; attach "
        "them in the desktop window (a display, without MORVANE_DEBUG_HTTP_SHELL)"));
  }
  auto a = NextDialogAnswer();
  if (!a) return std::vector<std::string>();
  if (a->is_object() && a->contains("error")) return util::Fail(util::Error((*a)["error"].get<std::string>()));
  std::vector<std::string> paths;
  if (!a->is_array()) return util::Fail(util::Error("http shell: an open dialog's answer must be a list of paths"));
  for (const auto& p : *a) {
    if (!p.is_string()) return util::Fail(util::Error("http shell: an open dialog's answer must be a list of paths"));
    paths.push_back(p.get<std::string>());
  }
  return paths;
}

void HTTPShell::Quit() {
  {
    std::lock_guard lock(mu_);
    quitting_ = true;
  }
  cv_.notify_all();
}

void HTTPShell::OnShutdown(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  shutdown_.push_back(std::move(fn));
}

void HTTPShell::OnQuitting(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  quitting_fns_.push_back(std::move(fn));
}

void HTTPShell::QuitOnSignals() {
  signals_ = true;
  std::signal(SIGINT, OnQuitSignal);
  std::signal(SIGTERM, OnQuitSignal);
}

util::Status HTTPShell::Run() {
  std::unique_lock lock(mu_);
  // Each task runs without the lock: it may post another.
  auto runTasks = [&] {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  };
  for (;;) {
    // A signal cannot notify a condition variable: look for it a few times a second.
    cv_.wait_for(lock, std::chrono::milliseconds(200),
                 [&] { return quitting_ || !tasks_.empty() || (signals_ && gSignalled.load()); });
    runTasks();
    if (signals_ && gSignalled.load()) quitting_ = true;
    if (quitting_) break;
  }
  // Calls still running run to their end within the bound (new ones are
  // refused now); one waiting for this thread is served meanwhile. Only
  // those still running then are cancelled, and waited for a little more
  // before the shut-down tasks close what they use. A call stuck past that
  // is left behind.
  auto drain = [&](std::chrono::steady_clock::time_point deadline) {
    while (activeCalls_ > 0) {
      runTasks();
      if (!cv_.wait_until(lock, deadline, [&] { return activeCalls_ == 0 || !tasks_.empty(); })) break;
    }
  };
  drain(std::chrono::steady_clock::now() + kQuitCallWait);
  {
    auto fns = std::move(quitting_fns_);
    lock.unlock();
    for (auto& fn : fns) fn();
    lock.lock();
  }
  drain(std::chrono::steady_clock::now() + kQuitCancelWait);
  // Every window closes: the pages' streams end, the shut-down tasks run.
  for (auto& st : streams_) st->closed = true;
  auto tasks = std::move(tasks_);
  auto shutdown = std::move(shutdown_);
  lock.unlock();
  cv_.notify_all();
  for (auto& t : tasks) t();
  for (auto& fn : shutdown) fn();
  return {};
}

}  // namespace platform
