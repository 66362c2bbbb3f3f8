// The fault proxy for a test written outside C++ (the page's suites):
//
//   faultproxy PORT RULE...
//
// forwards connections on a port of its own to 127.0.0.1:PORT, breaking
// them as the rules say (see faultproxy.h), writes its own port as one
// line to standard output, and runs until its standard input closes, so
// that a test that dies leaves no proxy behind. A rule is
// DIRECTION:ACTION:WHEN:PATTERN: to-server or to-client; cut, reset, stall
// or hold; before or after (whether the chunk holding the pattern is
// passed on first); the pattern is the rest of the argument.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "testing/support/faultproxy.h"

namespace {

using testsupport::FaultProxy;

bool ParseRule(const std::string& arg, FaultProxy::Rule& r) {
  size_t a = arg.find(':');
  size_t b = a == std::string::npos ? a : arg.find(':', a + 1);
  size_t c = b == std::string::npos ? b : arg.find(':', b + 1);
  if (c == std::string::npos || c + 1 >= arg.size()) return false;
  const std::string dir = arg.substr(0, a), action = arg.substr(a + 1, b - a - 1), when = arg.substr(b + 1, c - b - 1);
  if (dir == "to-server") {
    r.direction = FaultProxy::Direction::ToServer;
  } else if (dir == "to-client") {
    r.direction = FaultProxy::Direction::ToClient;
  } else {
    return false;
  }
  if (action == "cut") {
    r.action = FaultProxy::Action::Cut;
  } else if (action == "reset") {
    r.action = FaultProxy::Action::Reset;
  } else if (action == "stall") {
    r.action = FaultProxy::Action::Stall;
  } else if (action == "hold") {
    r.action = FaultProxy::Action::Hold;
  } else {
    return false;
  }
  if (when != "before" && when != "after") return false;
  r.afterForwarding = when == "after";
  r.pattern = arg.substr(c + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "usage: faultproxy PORT DIRECTION:ACTION:WHEN:PATTERN...\n";
  if (argc < 3) {
    std::fputs(usage, stderr);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  if (port <= 0 || port > 65535) {
    std::fputs(usage, stderr);
    return 2;
  }
  FaultProxy proxy(port);
  for (int i = 2; i < argc; i++) {
    FaultProxy::Rule r;
    if (!ParseRule(argv[i], r)) {
      std::fprintf(stderr, "faultproxy: not a rule: %s\n%s", argv[i], usage);
      return 2;
    }
    proxy.Add(r);
  }
  std::printf("%d\n", proxy.Port());
  std::fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  proxy.ReleaseStalled();
  return 0;
}
