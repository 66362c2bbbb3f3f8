// A replay peer for client benchmarks: an IMAP-shaped server on 127.0.0.1
// that greets with PREAUTH, answers every command with OK, and answers a
// FETCH (or UID FETCH) by writing canned untagged bytes before its tagged
// OK. Connections are served one after another, so two clients measured in
// turn see the same stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace bench {

class ReplayPeer {
 public:
  // Writes the untagged replies of one FETCH to fd; false when the client
  // went away.
  using Stream = std::function<bool(int fd)>;

  explicit ReplayPeer(Stream fetch);
  ~ReplayPeer();
  ReplayPeer(const ReplayPeer&) = delete;
  ReplayPeer& operator=(const ReplayPeer&) = delete;

  uint16_t Port() const { return port_; }

  // Writes all of data, or fails.
  static bool SendAll(int fd, const char* data, size_t n);

 private:
  void Serve(int fd);

  Stream fetch_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace bench
