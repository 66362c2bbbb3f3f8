// A TCP proxy on 127.0.0.1 that forwards to a local server and breaks the
// connection where a test says: when a byte pattern passes in one
// direction, it cuts the connection (FIN), resets it (RST) or stalls it
// (stops forwarding both ways, sockets left open) or holds it (a stall
// that Resume ends, the withheld chunk then passed on), before or after the
// chunk holding the pattern is passed on. For tests of what a client does
// when a command was sent but its reply never came, or of what happens
// while a command is in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FaultProxy {
 public:
  enum class Direction { ToServer, ToClient };
  enum class Action { Cut, Reset, Stall, Hold };
  struct Rule {
    Direction direction = Direction::ToServer;
    std::string pattern;
    Action action = Action::Cut;
    // Pass the chunk holding the pattern on first (the peer sees the
    // command, or the reply is withheld when false).
    bool afterForwarding = true;
    int times = 1;  // how many connections it breaks
    // Pass on the chunk up to the middle of the pattern first: a reply or
    // a message cut inside. Overrides afterForwarding.
    bool inside = false;
  };

  // Listens at once; forwards each connection to 127.0.0.1:targetPort.
  explicit FaultProxy(int targetPort);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int Port() const { return port_; }
  void Add(Rule r);
  // How many times a rule fired.
  int Fired() const { return fired_.load(); }
  // Closes every stalled or held connection.
  void ReleaseStalled();
  // Lets every held connection go on, the withheld chunk first.
  void Resume();

 private:
  struct Conn;
  void acceptLoop();
  void pump(std::shared_ptr<Conn> c);
  // The action to take for this chunk, if a rule matches: checked on the
  // direction's whole stream so that a pattern split across reads is seen.
  bool match(Direction d, std::string& seen, const char* data, size_t n, Rule& out, size_t& inside);

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> fired_{0};
  std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testsupport
