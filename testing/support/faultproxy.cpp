/*
 * Forwards each loopback connection to the target port on its own pump thread and applies the
 * first matching rule as bytes pass. The acceptor thread connects upstream for every accepted
 * client and records the Conn and its thread under mu_. Pump reads whichever side is readable and
 * asks match whether a rule fires on that direction's whole stream. It then forwards all, part or
 * none of the chunk and cuts, resets, stalls or holds. Add, ReleaseStalled and Resume run on the
 * test's thread and share rules_ and conns_ through mu_; pump reads the per-connection flags as
 * atomics.
 */
#include "testing/support/faultproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testsupport {

// One proxied connection, shared by its pump thread and the test's calls. Stalled stops all
// forwarding, and held with resume carries a Hold until Resume.
struct FaultProxy::Conn {
  int client = -1;
  int server = -1;
  std::atomic<bool> stalled{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> held{false}, resume{false};
  std::string withheld;  // a held chunk not yet passed on, and where to
  int withheldTo = -1;
  std::string toServer, toClient;  // every byte seen, for split patterns

  void Close(bool reset) {
    // The exchange lets Close run once when pump and ReleaseStalled race. Descriptors are only
    // shut down here, so pump's poll wakes on them while their numbers stay valid until the
    // destructor closes them.
    if (closed.exchange(true)) return;
    for (int fd : {client, server}) {
      if (reset) {
        // Linger on with a zero timeout makes closing the socket abort the connection with RST
        // instead of FIN.
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      shutdown(fd, SHUT_RDWR);
    }
  }
};

FaultProxy::FaultProxy(int targetPort) : target_(targetPort) {
  listen_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listen_ < 0) throw std::runtime_error("proxy: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into port_.
  a.sin_port = 0;
  if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 16) != 0) {
    throw std::runtime_error("proxy: bind");
  }
  socklen_t len = sizeof a;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultProxy::~FaultProxy() {
  // The acceptor is joined before mu_ is taken, so no connection or thread is added while threads_
  // is swapped out.
  stop_ = true;
  shutdown(listen_, SHUT_RDWR);
  acceptor_.join();
  close(listen_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Close(false);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  // Sockets are closed only after every pump thread has joined, so no thread polls a reused
  // descriptor number.
  for (auto& c : conns_) {
    close(c->client);
    close(c->server);
  }
}

void FaultProxy::Add(Rule r) {
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(r));
}

void FaultProxy::ReleaseStalled() {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) {
    // A stalled connection is ended with FIN on both sides rather than resumed.
    if (c->stalled) c->Close(false);
  }
}

void FaultProxy::Resume() {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) {
    // This only sets a flag. The pump thread writes the withheld chunk and clears the stall at the
    // top of its next loop, within about 100 ms.
    if (c->held) c->resume = true;
  }
}

namespace {
bool WriteAll(int fd, const char* data, size_t n) {
  size_t off = 0;
  while (off < n) {
    ssize_t w = write(fd, data + off, n - off);
    if (w <= 0) return false;
    off += size_t(w);
  }
  return true;
}
}  // namespace

void FaultProxy::acceptLoop() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    // The 100 ms timeout lets the loop notice stop_ even when no client arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) continue;
    int up = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(target_));
    // If the upstream connect fails, the client is closed at once, so it sees its connection end.
    if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(up);
      close(fd);
      continue;
    }
    auto c = std::make_shared<Conn>();
    c->client = fd;
    c->server = up;
    std::lock_guard lock(mu_);
    conns_.push_back(c);
    threads_.emplace_back([this, c] { pump(c); });
  }
}

bool FaultProxy::match(Direction d, std::string& seen, const char* data, size_t n, Rule& out, size_t& inside) {
  const size_t from = seen.size();
  seen.append(data, n);
  std::lock_guard lock(mu_);
  for (Rule& r : rules_) {
    if (r.times == 0 || r.direction != d) continue;
    // The search starts pattern-size-minus-one bytes before the new chunk, so a pattern split
    // across reads still matches, but an earlier hit is not found again. Example: with 10 bytes
    // seen and pattern "QUIT", the search starts at 7.
    size_t start = from >= r.pattern.size() ? from - r.pattern.size() + 1 : 0;
    size_t at = seen.find(r.pattern, start);
    if (at == std::string::npos) continue;
    // Rules are tried in the order they were added, and the first hit wins. Times counts down per
    // hit, and a rule at 0 is skipped.
    r.times--;
    out = r;
    // The bytes of this chunk before the middle of the pattern.
    const size_t mid = at + r.pattern.size() / 2;
    // Example: from is 100 and the pattern has 8 bytes. A hit at 96 gives mid 100 and inside 0; a
    // hit at 102 gives mid 106 and inside 6. If the middle lies in an earlier chunk, inside is 0.
    inside = mid > from ? mid - from : 0;
    return true;
  }
  return false;
}

void FaultProxy::pump(std::shared_ptr<Conn> c) {
  char buf[16384];
  while (!stop_ && !c->closed) {
    // The request is taken once. Withheld goes to the side recorded when the chunk was held, and
    // then forwarding goes on.
    if (c->resume.exchange(false)) {
      if (!c->withheld.empty() && !WriteAll(c->withheldTo, c->withheld.data(), c->withheld.size())) {
        c->Close(false);
        return;
      }
      c->withheld.clear();
      c->held = false;
      c->stalled = false;
    }
    pollfd p[2] = {{c->client, POLLIN, 0}, {c->server, POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    // Poll returned with data pending. The sleep keeps a stalled connection from spinning on
    // sockets it will not read.
    if (c->stalled) {
      // Stalled: read nothing, forward nothing, until released.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    for (int i = 0; i < 2; i++) {
      // Hangup and error are read too, so that read returns 0 or fails and the connection closes.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = i == 0 ? c->client : c->server;
      const int to = i == 0 ? c->server : c->client;
      ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0) {
        c->Close(false);
        return;
      }
      Rule r;
      size_t inside = 0;
      const Direction d = i == 0 ? Direction::ToServer : Direction::ToClient;
      const bool hit = match(d, i == 0 ? c->toServer : c->toClient, buf, size_t(n), r, inside);
      // Inside forwards only the bytes before the pattern's middle. No hit, or afterForwarding,
      // forwards the whole chunk. A Hold before forwarding keeps the chunk for Resume. Other
      // actions before forwarding drop it.
      if (hit && r.inside) {
        if (!WriteAll(to, buf, inside)) {
          c->Close(false);
          return;
        }
      } else if (!hit || r.afterForwarding) {
        if (!WriteAll(to, buf, size_t(n))) {
          c->Close(false);
          return;
        }
      } else if (r.action == Action::Hold) {
        c->withheld.assign(buf, size_t(n));
        c->withheldTo = to;
      }
      if (!hit) continue;
      if (r.action == Action::Hold) {
        // Before the count: a test that saw the rule fire may resume at once.
        c->held = true;
        c->stalled = true;
        fired_++;
        // The break skips the other direction's readiness in this round; the stall takes effect on
        // the next loop.
        break;
      }
      fired_++;
      if (r.action == Action::Stall) {
        c->stalled = true;
        break;
      }
      // Cut and Reset end this thread. The sockets are closed by the destructor.
      c->Close(r.action == Action::Reset);
      return;
    }
  }
}

}  // namespace testsupport
