// A cpp-httplib server on 127.0.0.1 and a free port for the life of a test,
// counting the requests it was sent.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace services::testing {

class LoopbackServer {
 public:
  LoopbackServer() {
    srv_.set_pre_routing_handler([this](const httplib::Request& r, httplib::Response&) {
      std::lock_guard l(mu_);
      paths_.push_back(r.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~LoopbackServer() { Stop(); }
  httplib::Server& operator*() { return srv_; }
  httplib::Server* operator->() { return &srv_; }
  void Start() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string URL(std::string_view path = "") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // The paths asked for so far, in order; cleared by Take.
  std::vector<std::string> Take() {
    std::lock_guard l(mu_);
    return std::exchange(paths_, {});
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

}  // namespace services::testing
