/*
 * Provides TCP dialing, a non-blocking connection with deadlines, and address helpers. Dial
 * resolves the host and tries each address with a non-blocking connect, bounded by the earlier of
 * Timeout and the context's deadline. It wraps the connected socket in a TCPConn. A TCPConn has a
 * read side and a write side, each with a deadline, a mutex and an eventfd. Operations try the
 * socket first, then WaitReady polls the socket and the eventfd. Arm signals the eventfd when a
 * deadline moves earlier, and Close signals it to wake waiters. PrefixConn serves its buffered
 * bytes before reading its inner connection.
 */
#include "transport/net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/panic.h"

namespace net {

const util::Error& ErrClosed() {
  // The function-local static gives this error a single instance for the whole process.
  static const util::Error e =
      util::Error::Sentinel("use of closed network connection").Tagged(util::Tag::Closed);
  return e;
}

const util::Error& ErrTimeout() {
  static const util::Error e =
      util::Error::Sentinel("i/o timeout").Tagged(util::Tag::Timeout | util::Tag::Network);
  return e;
}

namespace {

// How long a read waits for the peer before it announces that it is idle.
constexpr int kIdleGraceMillis = 1;

// Formats an IPv4 or IPv6 address as host:port through JoinHostPort. Other families give "?".
std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  } else {
    return "?";
  }
  return JoinHostPort(host, std::to_string(port));
}

// Milliseconds until the deadline for poll: -1 without one, 0 once passed.
int PollTimeout(const Deadline& d) {
  if (!d) return -1;
  auto now = util::Clock::now();
  if (now >= *d) return 0;
  // Rounding up makes a wait of 0.2 ms poll for 1 ms instead of 0, which would return at once. Far
  // deadlines are capped at INT_MAX.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*d - now).count();
  return ms > INT_MAX ? INT_MAX : int(ms);
}

void Drain(int efd) {
  uint64_t v;
  // Reading resets the eventfd's counter. The descriptor is non-blocking, so the loop ends once it
  // is empty.
  while (::read(efd, &v, sizeof v) > 0) {
  }
}

void Signal(int efd) {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
}

}  // namespace

util::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto missing = [&] { return util::Failf("address {}: missing port in address", address); };
  // Bracketed form: "[::1]:993" gives "::1" and "993". A missing ']' or a missing ':' right after
  // it fails.
  if (!address.empty() && address.front() == '[') {
    auto end = address.find(']');
    if (end == std::string_view::npos) return util::Failf("address {}: missing ']' in address", address);
    if (end + 1 >= address.size() || address[end + 1] != ':') return missing();
    return std::pair{std::string(address.substr(1, end - 1)), std::string(address.substr(end + 2))};
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return missing();
  // A second colon without brackets is refused. "a:b:c" fails here, and so does a bare IPv6
  // address with a port.
  if (address.find(':') != colon) return util::Failf("address {}: too many colons in address", address);
  // Empty parts pass: ":993" gives host "" and port "993".
  return std::pair{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Any colon marks IPv6 and gets brackets: "::1" and "993" give "[::1]:993", which SplitHostPort
  // splits back.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool IsIPLiteral(std::string_view host) {
  // Copied because inet_pton needs a NUL-terminated string.
  std::string h(host);
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

bool IsLoopbackPeer(const Conn& conn) {
  auto hp = SplitHostPort(conn.RemoteAddr());
  if (!hp) return false;
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, hp->first.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, hp->first.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // For an IPv4-mapped address, byte 12 is the first IPv4 octet.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

// ---- Dialer ----

util::Result<std::shared_ptr<Conn>> Dialer::Dial(const util::Ctx& ctx, std::string_view address) const {
  auto hp = SplitHostPort(address);
  if (!hp) return util::Fail(util::Error::Wrap(hp.error(), "dial tcp"));
  auto [host, port] = *hp;
  // A context already done fails before any lookup.
  if (ctx.Done()) return util::Fail(util::Error::Wrapf(ctx.Err(), "dial tcp {}", address));

  Deadline deadline;
  if (Timeout > util::Clock::duration::zero()) deadline = util::Clock::now() + Timeout;
  // The earlier of Timeout and the context's deadline bounds all attempts. A Timeout of zero or
  // less sets no limit of its own.
  if (auto cd = ctx.Deadline(); cd && (!deadline || *cd < *deadline)) deadline = cd;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_ADDRCONFIG returns only the address families this host has configured.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return util::Fail(util::Error::Format("dial tcp: lookup {}: {}", host, gai_strerror(gai)).Tagged(util::Tag::Network));
  }
  // The guard frees the address list on every return below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  // A cancelled context interrupts the connect's poll.
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return util::Fail(util::Error::FromErrno("eventfd", errno));
  // Each exit below resets sub before closing wake.
  auto sub = ctx.OnDone([wake] { Signal(wake); });

  util::Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = util::Error::FromErrno("socket", errno);
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    // A non-blocking connect reports EINPROGRESS. The poll then waits for writability, a cancel
    // signal or the deadline.
    if (err == EINPROGRESS) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      int n = poll(p, 2, PollTimeout(deadline));
      while (n < 0 && errno == EINTR) n = poll(p, 2, PollTimeout(deadline));
      // Poll returning 0 means the deadline passed, which is reported like a kernel connect
      // timeout.
      if (n == 0) {
        err = ETIMEDOUT;
      } else if (p[1].revents) {
        ::close(fd);
        sub.Reset();
        ::close(wake);
        return util::Fail(util::Error::Wrapf(ctx.Err(), "dial tcp {}", address));
      } else {
        socklen_t len = sizeof err;
        // Once the socket is writable, SO_ERROR holds the connect's outcome, 0 on success.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err != 0) {
      ::close(fd);
      last = util::Error::Wrapf(util::Error::FromErrno("connect", err), "dial tcp {}", address);
      if (err == ETIMEDOUT) last = last.Tagged(util::Tag::Timeout);
      // After a failure, the next address is tried only while time remains. The last error is what
      // is returned.
      if (deadline && util::Clock::now() >= *deadline) break;
      continue;
    }
    int one = 1;
    // Small writes go out at once instead of being coalesced by Nagle's algorithm.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (KeepAlive > util::Clock::duration::zero()) {
      // Whole seconds, at least 1: a KeepAlive of 500 ms gives 1 s for both idle time and probe
      // interval.
      int secs = int(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(KeepAlive).count()));
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    sub.Reset();
    ::close(wake);
    return std::shared_ptr<Conn>(std::make_shared<TCPConn>(fd));
  }
  sub.Reset();
  ::close(wake);
  // When the loop ran no attempt, last is empty, so a message is made here.
  if (!last) last = util::Error::Format("dial tcp {}: no addresses", address);
  return util::Fail(last);
}

// ---- TCPConn ----

TCPConn::TCPConn(int fd) : fd_(fd) {
  int flags = fcntl(fd_, F_GETFL);
  // Non-blocking mode makes recv and send return EAGAIN, so all waiting goes through WaitReady's
  // poll.
  if (!(flags & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  rd_.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  wr_.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Deadlines and Close rely on these eventfds to wake a waiter, so failing to make them panics.
  if (rd_.wake < 0 || wr_.wake < 0) util::Panicf("net: eventfd: {}", std::strerror(errno));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The addresses are captured once for error text; a failed lookup leaves them empty.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = SockAddrText(ss);
  len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote_ = SockAddrText(ss);
}

TCPConn::~TCPConn() {
  ::close(fd_);
  ::close(rd_.wake);
  ::close(wr_.wake);
}

util::Error TCPConn::OpError(const char* op, const util::Error& cause) const {
  return util::Error::Wrapf(cause, "{} tcp {}->{}", op, local_, remote_);
}

void TCPConn::Arm(Side& side, Deadline d) {
  bool wake;
  {
    std::lock_guard lock(side.mu);
    side.deadline = d;
    // A waiter is woken only when it must give up sooner than it planned; a
    // later or cleared deadline is seen when its poll returns. This keeps
    // re-arming per response cheap.
    wake = side.polling && d && (!side.polled_deadline || *d < *side.polled_deadline);
  }
  // The signal is sent after the lock is released.
  if (wake) Signal(side.wake);
}

void TCPConn::SetReadDeadline(Deadline d) { Arm(rd_, d); }
void TCPConn::SetWriteDeadline(Deadline d) { Arm(wr_, d); }

util::Status TCPConn::Check(Side& side, const char* op) {
  // The check comes before the first syscall, so an expired deadline fails even when data is
  // ready.
  if (closed_.load()) return util::Fail(OpError(op, ErrClosed()));
  std::lock_guard lock(side.mu);
  if (side.deadline && util::Clock::now() >= *side.deadline) return util::Fail(OpError(op, ErrTimeout()));
  return {};
}

util::Status TCPConn::WaitReady(Side& side, short events, const char* op) {
  for (;;) {
    if (closed_.load()) return util::Fail(OpError(op, ErrClosed()));
    Deadline d;
    {
      std::lock_guard lock(side.mu);
      d = side.deadline;
      // Polling and polled_deadline tell Arm what this waiter sleeps until. Arm signals only when
      // the new deadline is earlier.
      side.polling = true;
      side.polled_deadline = d;
    }
    int timeout = PollTimeout(d);
    // The deadline has passed. It is checked again under the lock, because Arm may have moved it
    // later.
    if (timeout == 0 && d) {
      std::lock_guard lock(side.mu);
      side.polling = false;
      // Re-armed meanwhile to a later time: go on waiting.
      if (side.deadline && util::Clock::now() >= *side.deadline) return util::Fail(OpError(op, ErrTimeout()));
      continue;
    }
    pollfd p[2] = {{fd_, events, 0}, {side.wake, POLLIN, 0}};
    int n = poll(p, 2, timeout);
    // Errno is saved at once, before the later calls.
    int err = errno;
    {
      std::lock_guard lock(side.mu);
      side.polling = false;
    }
    if (n < 0) {
      if (err == EINTR) continue;
      return util::Fail(OpError(op, util::Error::FromErrno("poll", err)));
    }
    // Draining keeps the next poll from returning at once on an old signal.
    if (p[1].revents) Drain(side.wake);  // deadline moved or closed: look again
    if (closed_.load()) return util::Fail(OpError(op, ErrClosed()));
    // Only a ready socket returns. A wake alone loops to reread the deadline and the closed flag.
    if (p[0].revents) return {};
  }
}

util::Result<size_t> TCPConn::ReadOrIdle(std::span<char> buf, const std::function<void()>& before_wait) {
  // A zero-length read returns 0 at once, before the closed or deadline checks.
  if (buf.empty()) return size_t(0);
  if (auto st = Check(rd_, "read"); !st) return util::Fail(st.error());
  for (;;) {
    // Data already waiting needs no poll.
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // After Close, the shutdown makes recv return 0, which is reported as ErrClosed. Otherwise 0
    // is the peer's end of stream.
    if (n == 0 && closed_.load()) return util::Fail(OpError("read", ErrClosed()));  // our own shutdown
    if (n >= 0) return size_t(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      if (closed_.load()) return util::Fail(OpError("read", ErrClosed()));
      return util::Fail(OpError("read", util::Error::FromErrno("recv", errno)));
    }
    if (before_wait) {
      // A peer that streams leaves gaps of microseconds between packets:
      // announcing each costs the caller more than the gap lasts.
      pollfd p[2] = {{fd_, POLLIN, 0}, {rd_.wake, POLLIN, 0}};
      int ready = poll(p, 2, kIdleGraceMillis);
      // Data that arrives within the 1 ms grace, with no wake, is read without calling
      // before_wait.
      if (ready > 0 && p[0].revents && !p[1].revents) continue;
      before_wait();
    }
    if (auto st = WaitReady(rd_, POLLIN, "read"); !st) return util::Fail(st.error());
  }
}

util::Status TCPConn::Write(std::string_view data) {
  if (auto st = Check(wr_, "write"); !st) return st;
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer give EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // A partial send is continued with the rest until all is written, an error occurs or the
      // deadline passes.
      data.remove_prefix(size_t(n));
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      if (closed_.load()) return util::Fail(OpError("write", ErrClosed()));
      return util::Fail(OpError("write", util::Error::FromErrno("send", errno)));
    }
    if (auto st = WaitReady(wr_, POLLOUT, "write"); !st) return st;
  }
  return {};
}

util::Status TCPConn::Close() {
  // A second Close fails with ErrClosed.
  if (closed_.exchange(true)) return util::Fail(OpError("close", ErrClosed()));
  // The descriptor itself is released by the destructor, so that a thread
  // still inside poll or recv never sees its number reused.
  ::shutdown(fd_, SHUT_RDWR);
  // Both sides' waiters wake, see closed_ and fail.
  Signal(rd_.wake);
  Signal(wr_.wake);
  return {};
}

util::Status TCPConn::CloseWrite() {
  // Only the sending direction is shut, so reads go on and closed_ stays unset.
  if (::shutdown(fd_, SHUT_WR) != 0) return util::Fail(OpError("close", util::Error::FromErrno("shutdown", errno)));
  return {};
}

// ---- PrefixConn ----

util::Result<size_t> PrefixConn::ReadOrIdle(std::span<char> buf, const std::function<void()>& before_wait) {
  if (pos_ < prefix_.size()) {
    // Example: with a 10-byte prefix, pos_ 8 and a 4-byte buffer, 2 bytes are copied and the next
    // call reads the inner connection. Prefix and inner bytes never share one call.
    size_t n = std::min(buf.size(), prefix_.size() - pos_);
    std::memcpy(buf.data(), prefix_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  return inner_->ReadOrIdle(buf, before_wait);
}

}  // namespace net
