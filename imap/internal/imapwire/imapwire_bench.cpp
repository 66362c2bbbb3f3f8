// Decoder throughput over a stream of realistic FETCH responses (flags,
// internal date, envelope, body structure, a header literal), beside memchr
// over the same bytes as the physical reference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "imap/internal/imapwire/decoder.h"
#include "imap/internal/imapwire/walk.h"

namespace {

// The number of responses in the stream. BM_Decode must walk exactly this many for the run to
// count.
constexpr int kResponses = 100000;

// Picks one word uniformly at random. The list must not be empty, because size() - 1 would wrap
// around.
std::string Pick(std::mt19937& rng, std::initializer_list<const char*> words) {
  auto it = words.begin();
  std::advance(it, std::uniform_int_distribution<size_t>(0, words.size() - 1)(rng));
  return *it;
}

// One envelope address as a parenthesized list of name, NIL route, mailbox and host, with each
// part drawn from a few fixed choices.
std::string Address(std::mt19937& rng) {
  return "(\"" + Pick(rng, {"Ann Example", "=?UTF-8?Q?J=C3=B6rg_M=C3=BCller?=", "Bob", "Support Team"}) + "\" NIL \"" +
         Pick(rng, {"ann", "joerg.mueller", "bob", "support"}) + "\" \"" +
         Pick(rng, {"example.org", "mail.example.com", "lists.example.net"}) + "\")";
}

// Builds one untagged FETCH response. The header literal's count is taken from header.size(), so
// the declared length always matches the bytes that follow.
std::string Response(std::mt19937& rng, int i) {
  std::string header = "Received: from mx.example.org (mx.example.org [192.0.2.1])\r\n\tby mail.example.com with ESMTPS id " +
                       std::to_string(i) + "\r\nDate: Thu, 7 Mar 2024 09:05:00 +0100\r\nFrom: " +
                       Pick(rng, {"Ann <ann@example.org>", "Bob <bob@example.org>"}) +
                       "\r\nTo: team@example.com\r\nSubject: Weekly report " + std::to_string(i) +
                       "\r\nMessage-ID: <" + std::to_string(i) + ".abc@example.org>\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n";
  // Message numbers start at 1, UIDs at 1000 and sizes at 2000, with i % 50000 keeping the sizes
  // in range. Four addresses fill the from, sender, reply-to and to slots, and the fourth slot
  // holds two addresses.
  std::string r = "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(1000 + i) + " FLAGS (" +
                  Pick(rng, {"\\Seen", "\\Seen \\Flagged", "", "\\Answered \\Seen $Forwarded"}) +
                  ") INTERNALDATE \" 7-Mar-2024 09:05:00 +0100\" RFC822.SIZE " + std::to_string(2000 + i % 50000) +
                  " ENVELOPE (\"Thu, 7 Mar 2024 09:05:00 +0100\" \"Weekly report " + std::to_string(i) + "\" (" +
                  Address(rng) + ") (" + Address(rng) + ") (" + Address(rng) + ") (" + Address(rng) + Address(rng) +
                  ") NIL NIL \"<" + std::to_string(i - 1) + ".abc@example.org>\" \"<" + std::to_string(i) +
                  ".abc@example.org>\") BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL "
                  "\"quoted-printable\" 1234 40 NIL NIL NIL NIL)(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL "
                  "\"base64\" 5678 80 NIL NIL NIL NIL) \"alternative\" (\"boundary\" \"b1\") NIL NIL NIL) "
                  "BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
  return r;
}

// The stream is built once, on first use, and shared by both benchmarks. The fixed seed 42 gives
// the same bytes on every run.
const std::string& Stream() {
  static const std::string s = [] {
    std::mt19937 rng(42);
    std::string out;
    // 1600 bytes per response is the reservation estimate. It only affects reallocation, not the
    // result.
    out.reserve(size_t(kResponses) * 1600);
    for (int i = 0; i < kResponses; ++i) out += Response(rng, i);
    return out;
  }();
  return s;
}

void BM_Decode(benchmark::State& state) {
  const std::string& data = Stream();
  for (auto _ : state) {
    size_t pos = 0;
    // A new reader for each iteration starts at offset 0. The read callback copies as much as the
    // buffer holds and returns 0 once the data is exhausted, which the decoder reports as EOF.
    imapwire::BufferedReader r([&](std::span<char> buf) -> util::Result<size_t> {
      size_t n = std::min(buf.size(), data.size() - pos);
      std::memcpy(buf.data(), data.data() + pos, n);
      pos += n;
      return n;
    });
    imapwire::Decoder dec(&r, imapwire::ConnSide::Client);
    int n = 0;
    while (!dec.IsEOF()) {
      // A decode error aborts the benchmark with the decoder's message instead of reporting a
      // timing.
      if (!imapwire::WalkResponse(dec)) {
        state.SkipWithError(dec.Err().Message().c_str());
        return;
      }
      ++n;
    }
    // A count other than kResponses means the walk lost or merged responses, so the timing is
    // discarded.
    if (n != kResponses) state.SkipWithError("wrong response count");
    benchmark::DoNotOptimize(n);
  }
  // Reporting bytes makes the two benchmarks comparable as throughput over the same data.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// The physical reference: one pass of memchr for line ends over the same
// bytes, copied through the same 4096-byte reads.
void BM_MemchrReference(benchmark::State& state) {
  const std::string& data = Stream();
  for (auto _ : state) {
    char buf[4096];
    size_t lines = 0;
    for (size_t pos = 0; pos < data.size();) {
      size_t n = std::min(sizeof buf, data.size() - pos);
      std::memcpy(buf, data.data() + pos, n);
      pos += n;
      // Each memchr searches from p to the end of the current chunk, and ++p moves past the
      // newline just found. The count of newlines is only kept alive so the loop cannot be
      // optimized away.
      for (const char* p = buf; (p = static_cast<const char*>(std::memchr(p, '\n', size_t(buf + n - p)))); ++p) ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// Both benchmarks are reported in milliseconds per pass over the whole stream.
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrReference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
