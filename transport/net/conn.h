// Stream connections for the mail protocols: TCP with a connect time-out,
// keepalive and read/write deadlines that any thread may re-arm, and the
// TLS client layer (tls.h) stacked on any connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/ctx.h"
#include "core/error.h"

namespace net {

using Deadline = std::optional<util::Clock::time_point>;

// "use of closed network connection": an operation on (or blocked in) a
// connection that was closed locally. Tagged Closed.
const util::Error& ErrClosed();
// "i/o timeout": a read or write deadline passed. Tagged Timeout and Network.
const util::Error& ErrTimeout();

// A byte stream. One thread may read while another writes; Close, and the
// deadline setters, may be called from any thread and wake blocked calls.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into buf; 0 means the stream has ended.
  virtual util::Result<size_t> Read(std::span<char> buf) = 0;
  // As Read, but calls before_wait (when given) once no byte is ready and
  // the call is about to wait for the peer (a socket first waits a
  // millisecond for more), so that a reader can hand on its work only when
  // it goes idle. The default cannot tell and calls it every time.
  virtual util::Result<size_t> ReadOrIdle(std::span<char> buf, const std::function<void()>& before_wait) {
    if (before_wait) before_wait();
    return Read(buf);
  }
  // Writes all of data, or fails.
  virtual util::Status Write(std::string_view data) = 0;
  // Closes the stream; blocked and later calls fail with ErrClosed. Closing
  // twice fails with ErrClosed.
  virtual util::Status Close() = 0;

  // Absent clears the deadline; a time already past fails blocked and later
  // calls at once with ErrTimeout until re-armed.
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }

  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// Splits "host:port" or "[v6-host]:port".
util::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// The inverse: brackets an IPv6 literal.
std::string JoinHostPort(std::string_view host, std::string_view port);
// True for a literal IPv4 or IPv6 address.
bool IsIPLiteral(std::string_view host);
// True when the connection's peer is 127.0.0.0/8 or ::1.
bool IsLoopbackPeer(const Conn& conn);

class TCPConn;

// Opens TCP connections.
struct Dialer {
  // Bounds name resolution and the connect; zero means no limit.
  util::Clock::duration Timeout = std::chrono::seconds(30);
  // Period of TCP keepalive probes; zero turns keepalive off.
  util::Clock::duration KeepAlive = std::chrono::seconds(15);

  // address is "host:port". Every resolved address is tried in turn.
  util::Result<std::shared_ptr<Conn>> Dial(const util::Ctx& ctx, std::string_view address) const;
};

// A connected TCP socket in non-blocking mode, waited on with poll so that
// deadlines and Close reach a blocked call.
class TCPConn : public Conn {
 public:
  // Takes ownership of a connected socket.
  explicit TCPConn(int fd);
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  util::Result<size_t> Read(std::span<char> buf) override { return ReadOrIdle(buf, nullptr); }
  util::Result<size_t> ReadOrIdle(std::span<char> buf, const std::function<void()>& before_wait) override;
  util::Status Write(std::string_view data) override;
  util::Status Close() override;
  void SetReadDeadline(Deadline d) override;
  void SetWriteDeadline(Deadline d) override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // Half-closes the sending side (tests of servers that read to the end).
  util::Status CloseWrite();

 private:
  struct Side {
    std::mutex mu;  // guards the fields below
    Deadline deadline;
    bool polling = false;  // a call waits in poll until polled_deadline
    Deadline polled_deadline;
    int wake = -1;  // eventfd that interrupts the side's poll
  };
  // Fails with ErrClosed or ErrTimeout when the side cannot go on.
  util::Status Check(Side& side, const char* op);
  // Waits until fd is ready for events or the side's deadline passes.
  util::Status WaitReady(Side& side, short events, const char* op);
  util::Error OpError(const char* op, const util::Error& cause) const;
  static void Arm(Side& side, Deadline d);

  int fd_;
  std::atomic<bool> closed_{false};
  Side rd_, wr_;
  std::string local_, remote_;
};

// A connection whose reads first yield bytes already taken from it (by a
// buffered reader, before a TLS upgrade); everything else goes through.
class PrefixConn : public Conn {
 public:
  PrefixConn(std::string prefix, std::shared_ptr<Conn> inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

  util::Result<size_t> Read(std::span<char> buf) override { return ReadOrIdle(buf, nullptr); }
  util::Result<size_t> ReadOrIdle(std::span<char> buf, const std::function<void()>& before_wait) override;
  util::Status Write(std::string_view data) override { return inner_->Write(data); }
  util::Status Close() override { return inner_->Close(); }
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  std::shared_ptr<Conn> inner_;
};

}  // namespace net
