// NOOP round trips per second through one imapclient::Client from 4
// threads against the scripted peer, beside the same request and reply
// over raw sockets (one connection per thread, lockstep) as the reference:
// what the network and the peer cost without the client's pipeline.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <memory>
#include <string>

#include "imap/imapclient/client.h"
#include "transport/net/conn.h"
#include "testing/peer/peer.h"

namespace {

// Answers every command line by its tag.
testpeer::Server& Peer() {
  static testpeer::Server* s = new testpeer::Server([](testpeer::Session& ss) {
    ss.WriteLine("* OK [CAPABILITY IMAP4rev1] ready");
    while (auto line = ss.ReadLine()) {
      if (!ss.WriteLine(line->substr(0, line->find(' ')) + " OK")) return;
    }
  });
  return *s;
}

void BM_ClientNoop(benchmark::State& state) {
  static std::shared_ptr<imapclient::Client> client = [] {
    auto c = imapclient::DialInsecure(util::Ctx::Background(), Peer().Address());
    if (!c || !(*c)->WaitGreeting(util::Ctx())) std::abort();
    return *c;
  }();
  for (auto _ : state) {
    if (!client->Noop()->Wait(util::Ctx())) state.SkipWithError("NOOP failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientNoop)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);

void BM_RawSocketNoopReference(benchmark::State& state) {
  auto conn = net::Dialer{}.Dial(util::Ctx::Background(), Peer().Address());
  if (!conn) {
    state.SkipWithError("dial failed");
    return;
  }
  char buf[256];
  auto read_line = [&] {
    std::string line;
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
      auto n = (*conn)->Read(buf);
      if (!n || *n == 0) return false;
      line.append(buf, *n);
    }
    return true;
  };
  read_line();  // greeting
  uint64_t tag = 0;
  for (auto _ : state) {
    std::string cmd = "T";
    cmd.append(std::to_string(++tag)).append(" NOOP\r\n");
    if (!(*conn)->Write(cmd) || !read_line()) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
  (void)(*conn)->Close();
}
BENCHMARK(BM_RawSocketNoopReference)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
