// The client's cost for numbers that arrive out of order, beside the same
// replies in ascending order as the reference: 900,000 UID FETCH replies
// and 300,000 one-number SEARCH responses over loopback from a peer that
// sends prepared bytes. The numbers have gaps, so that none join a range.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "imap/imapclient/client.h"
#include "imap/imapclient/fetch.h"
#include "imap/imapclient/search.h"
#include "testing/peer/peer.h"

namespace {

constexpr uint32_t kFetchReplies = 900000;
constexpr uint32_t kSearchResponses = 300000;

std::string FetchReplies(bool descending) {
  std::string out;
  out.reserve(size_t(kFetchReplies) * 32);
  for (uint32_t i = 1; i <= kFetchReplies; ++i) {
    uint32_t seq = descending ? kFetchReplies + 1 - i : i;
    out += "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(seq * 2) + ")\r\n";
  }
  return out;
}

std::string SearchResponses(bool descending) {
  std::string out;
  out.reserve(size_t(kSearchResponses) * 20);
  for (uint32_t i = 1; i <= kSearchResponses; ++i) {
    uint32_t n = descending ? kSearchResponses + 1 - i : i;
    out += "* SEARCH " + std::to_string(n * 2) + "\r\n";
  }
  return out;
}

std::atomic<bool> g_descending{false};

// Answers UID FETCH and UID SEARCH with the prepared replies in the order
// the running benchmark asks for, anything else with a bare OK.
testpeer::Server& Peer() {
  static testpeer::Server* s = new testpeer::Server([](testpeer::Session& ss) {
    static const std::string fetch[2] = {FetchReplies(false), FetchReplies(true)};
    static const std::string search[2] = {SearchResponses(false), SearchResponses(true)};
    ss.WriteLine("* OK [CAPABILITY IMAP4rev1] ready");
    while (auto line = ss.ReadLine()) {
      std::string tag = line->substr(0, line->find(' '));
      int order = g_descending ? 1 : 0;
      bool ok = true;
      if (line->find(" UID FETCH ") != std::string::npos) ok = ss.Write(fetch[order]);
      if (line->find(" UID SEARCH ") != std::string::npos) ok = ss.Write(search[order]);
      if (!ok || !ss.WriteLine(tag + " OK")) return;
    }
  });
  return *s;
}

std::shared_ptr<imapclient::Client> Client() {
  static std::shared_ptr<imapclient::Client> client = [] {
    auto c = imapclient::DialInsecure(util::Ctx::Background(), Peer().Address());
    if (!c || !(*c)->WaitGreeting(util::Ctx())) std::abort();
    return *c;
  }();
  return client;
}

void BM_UIDFetchReplies(benchmark::State& state, bool descending) {
  g_descending = descending;
  auto c = Client();
  imap::FetchOptions fo;
  fo.UID = true;
  imap::UIDSet all;
  all.AddRange(1, 0);
  for (auto _ : state) {
    auto cmd = c->Fetch(all, fo);
    uint32_t n = 0;
    while (auto msg = cmd->Next(util::Ctx())) {
      while (msg->Next(util::Ctx())) {
      }
      ++n;
    }
    if (!cmd->Close(util::Ctx()) || n != kFetchReplies) state.SkipWithError("FETCH failed");
  }
  state.SetItemsProcessed(state.iterations() * kFetchReplies);
}
BENCHMARK_CAPTURE(BM_UIDFetchReplies, ascending, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UIDFetchReplies, descending, true)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UIDSearchResponses(benchmark::State& state, bool descending) {
  g_descending = descending;
  auto c = Client();
  for (auto _ : state) {
    auto [data, err] = c->UIDSearch(imap::SearchCriteria{})->Wait(util::Ctx());
    uint64_t count = 0;
    if (err || !data.All || !data.All->numSet().Count(&count) || count != kSearchResponses) {
      state.SkipWithError("SEARCH failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kSearchResponses);
}
BENCHMARK_CAPTURE(BM_UIDSearchResponses, ascending, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UIDSearchResponses, descending, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
