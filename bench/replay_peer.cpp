/*
 * Serves scripted IMAP replies on a loopback port the kernel picks. A background thread accepts
 * one connection at a time and runs Serve on it until it ends. Serve splits CRLF lines, answers by
 * the upper-cased command name, and hands FETCH and UID FETCH to the caller's Stream before the
 * tagged OK. Both loops poll with a 100 ms timeout, so they see stopping_, which the destructor
 * sets before joining.
 */
#include "bench/replay_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace bench {

ReplayPeer::ReplayPeer(Stream fetch) : fetch_(std::move(fetch)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("replay peer: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address keeps port 0, so bind takes an ephemeral port and getsockname reads back which one
  // it was, for Port().
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 4) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("replay peer: bind");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // A timeout or a poll error loops back to recheck stopping_ rather than blocking in accept.
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Serve(fd);
      ::close(fd);
    }
  });
}

ReplayPeer::~ReplayPeer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

bool ReplayPeer::SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a send to a closed socket return an error instead of raising SIGPIPE; a
    // partial send advances and sends the rest.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= size_t(w);
  }
  return true;
}

void ReplayPeer::Serve(int fd) {
  auto send = [fd](const std::string& s) { return SendAll(fd, s.data(), s.size()); };
  if (!send("* PREAUTH [CAPABILITY IMAP4rev1 LITERAL+] replay peer ready\r\n")) return;
  std::string buf;
  char chunk[4096];
  while (!stopping_) {
    size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 0) {
        if (stopping_) return;
        continue;
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, size_t(n));
    }
    std::string line = buf.substr(0, eol);
    buf.erase(0, eol + 2);
    std::string tag = line.substr(0, line.find(' '));
    // With no space the tag is the whole line: for "A1" the min keeps the start at 2, giving an
    // empty command and a plain OK, while "a1 uid fetch 1:*" gives tag "a1" and command "UID FETCH
    // 1:*".
    std::string cmd = line.substr(std::min(line.size(), tag.size() + 1));
    for (char& c : cmd) c = char(std::toupper(static_cast<unsigned char>(c)));
    bool ok = true;
    if (cmd.starts_with("FETCH ") || cmd.starts_with("UID FETCH ")) {
      ok = fetch_(fd) && send(tag + " OK FETCH completed\r\n");
    } else if (cmd.starts_with("SELECT ") || cmd.starts_with("EXAMINE ")) {
      ok = send("* 0 EXISTS\r\n* OK [UIDVALIDITY 1] ok\r\n" + tag + " OK [READ-WRITE] SELECT completed\r\n");
    } else if (cmd.starts_with("CAPABILITY")) {
      ok = send("* CAPABILITY IMAP4rev1 LITERAL+\r\n" + tag + " OK CAPABILITY completed\r\n");
    } else if (cmd.starts_with("LOGOUT")) {
      // The connection ends after LOGOUT whether or not the goodbye was written.
      send("* BYE replay peer closing\r\n" + tag + " OK LOGOUT completed\r\n");
      return;
    } else {
      ok = send(tag + " OK completed\r\n");
    }
    if (!ok) return;
  }
}

}  // namespace bench
