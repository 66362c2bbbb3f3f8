// FETCH throughput of imapclient over loopback, beside Python's imaplib
// reading the very same bytes from the same replay peer:
//   1. 1,000,000 flags-only replies, collected (aim >= 500k messages/s);
//   2. 100,000 header replies (envelope, multipart body structure, a
//      300-byte header literal), collected (aim >= 150k messages/s);
//   3. one 200 MB literal, streamed (aim >= 1 GB/s).
// imaplib only splits the replies into lines and literals; imapclient
// also parses every item into records, and for the collected scenarios the
// memory of those records is part of the figure (printed on its own too).
#include <chrono>
#include <cstdio>
#include <random>
#include <sys/resource.h>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/replay_peer.h"
#include "imap/imapclient/fetch.h"

namespace {

using Clock = std::chrono::steady_clock;

// Scenario sizes. The literal is 200,000,000 bytes, so the row's "200 MB" and the GB/s figure are
// both decimal.
constexpr int kFlagReplies = 1000000;
constexpr int kHeaderReplies = 100000;
constexpr int64_t kLiteralSize = 200 * 1000 * 1000;

// Builds the flags replies: sequence number i, UID 1000 + i, and flags cycling by i % 5, so reply
// 1 carries "\\Seen \\Flagged" and reply 5 carries "\\Seen". The 48 bytes per reply is only an
// estimate; longer numbers and flag sets simply grow the string.
std::string FlagsStream() {
  static const char* flags[] = {"\\Seen", "\\Seen \\Flagged", "", "\\Answered \\Seen", "\\Seen $Forwarded"};
  std::string s;
  s.reserve(size_t(kFlagReplies) * 48);
  for (int i = 1; i <= kFlagReplies; ++i) {
    s += fmt::format("* {} FETCH (UID {} FLAGS ({}))\r\n", i, 1000 + i, flags[i % 5]);
  }
  return s;
}

// The fixed seed makes every run produce the same header replies. pick draws uniformly from its
// list, and address builds one address structure: name, NIL route, mailbox, host.
std::string HeaderStream() {
  std::mt19937 rng(42);
  auto pick = [&](std::initializer_list<const char*> words) {
    auto it = words.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, words.size() - 1)(rng));
    return std::string(*it);
  };
  auto address = [&] {
    return "(\"" + pick({"Ann Example", "=?UTF-8?Q?J=C3=B6rg_M=C3=BCller?=", "Bob", "Support Team"}) + "\" NIL \"" +
           pick({"ann", "joerg.mueller", "bob", "support"}) + "\" \"" +
           pick({"example.org", "mail.example.com", "lists.example.net"}) + "\")";
  };
  std::string s;
  s.reserve(size_t(kHeaderReplies) * 1500);
  for (int i = 1; i <= kHeaderReplies; ++i) {
    // References and List-Unsubscribe vary with i, so no two header literals are identical.
    std::string header = fmt::format(
        "References: <{}.abc@example.org> <{}.def@example.org>\r\n"
        "List-Unsubscribe: <https://lists.example.org/unsubscribe?u={}&list=weekly>, "
        "<mailto:unsubscribe-{}@lists.example.org>\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n",
        i - 2, i - 1, i, i);
    // Truncating or padding to 298 bytes and adding CRLF gives every literal exactly 300 bytes.
    header.resize(298, 'x');
    header += "\r\n";
    // The envelope's four lists are from, sender, reply-to and a two-address to, followed by cc
    // and bcc as NIL. "{{{}}}" prints as a literal marker such as {300}, followed by the header
    // bytes themselves.
    s += fmt::format(
        "* {} FETCH (UID {} FLAGS ({}) INTERNALDATE \" 7-Mar-2024 09:05:00 +0100\" RFC822.SIZE {} ENVELOPE "
        "(\"Thu, 7 Mar 2024 09:05:00 +0100\" \"Weekly report {}\" ({}) ({}) ({}) ({}{}) NIL NIL "
        "\"<{}.abc@example.org>\" \"<{}.abc@example.org>\") BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" "
        "\"utf-8\") NIL NIL \"quoted-printable\" 1234 40 NIL NIL NIL NIL)(\"text\" \"html\" (\"charset\" \"utf-8\") "
        "NIL NIL \"base64\" 5678 80 NIL NIL NIL NIL) \"alternative\" (\"boundary\" \"b1\") NIL NIL NIL) "
        "BODY[HEADER.FIELDS (REFERENCES LIST-UNSUBSCRIBE LIST-UNSUBSCRIBE-POST)] {{{}}}\r\n{})\r\n",
        i, 1000 + i, pick({"\\Seen", "\\Seen \\Flagged", "", "\\Answered \\Seen $Forwarded"}), 2000 + i % 50000, i,
        address(), address(), address(), address(), address(), i - 1, i, header.size(), header);
  }
  return s;
}

// bytes counts literal payload only, and only the literal scenario reports it as a rate.
struct Figure {
  int64_t messages = 0;
  int64_t bytes = 0;  // literal bytes
  double seconds = 0;
  double cpu = 0;  // CPU seconds of the reading process (the peer's thread included for imapclient)
};

// Sums user and system time of the whole process, whole seconds and microseconds added separately.
double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The same FETCH through imaplib, timed inside Python.
Figure Imaplib(uint16_t port, const char* scenario) {
  std::string cmd =
      fmt::format("/usr/bin/python3 {}/bench/imaplib_fetch.py {} {}", MORVANE_SOURCE_DIR, port, scenario);
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  int rc = p ? ::pclose(p) : -1;
  if (rc != 0) {
    fmt::print(stderr, "imaplib run failed ({}): {}\n", rc, out);
    return {};
  }
  auto j = nlohmann::json::parse(out);
  return {j["messages"].get<int64_t>(), j["literal_bytes"].get<int64_t>(), j["seconds"].get<double>(),
          j["cpu_seconds"].get<double>()};
}

// Dials loopback without TLS and waits for the greeting; any failure ends the process, since no
// figure could follow.
std::shared_ptr<imapclient::Client> Connect(uint16_t port) {
  auto c = imapclient::DialInsecure(util::Ctx::Background(), fmt::format("127.0.0.1:{}", port));
  if (!c) {
    fmt::print(stderr, "dial: {}\n", c.error().Message());
    std::exit(1);
  }
  if (auto st = (*c)->WaitGreeting(util::Ctx()); !st) {
    fmt::print(stderr, "greeting: {}\n", st.error().Message());
    std::exit(1);
  }
  return *c;
}

// Names every UID, the open range 1:* that the Dovecot benchmark describes.
imap::UIDSet All() {
  imap::UIDSet s;
  s.AddRange(1, 0);
  return s;
}

// The clock starts after Connect, so dialing and the greeting are not measured. The figure covers
// the FETCH, the parse and building every record. Literal bytes are summed after the timing ends.
Figure Collect(uint16_t port, const imap::FetchOptions& options) {
  auto c = Connect(port);
  auto start = Clock::now();
  double cpu = CPUSeconds();
  auto [msgs, err] = c->Fetch(All(), options)->Collect(util::Ctx());
  // Errors are printed but the partial figure is still returned and shown.
  Figure f{int64_t(msgs.size()), 0, std::chrono::duration<double>(Clock::now() - start).count(), CPUSeconds() - cpu};
  if (err) fmt::print(stderr, "collect: {}\n", err.Message());
  for (const auto& m : msgs) {
    for (const auto& s : m.BodySection) f.bytes += s.Bytes ? int64_t(s.Bytes->size()) : 0;
  }
  (void)c->Close();
  return f;
}

// Walks message by message and item by item, draining each literal into one reused 1 MiB buffer so
// nothing accumulates. Time and CPU are taken after Close, so the tagged completion is included.
Figure Stream(uint16_t port, const imap::FetchOptions& options) {
  auto c = Connect(port);
  std::vector<char> buf(1 << 20);
  auto start = Clock::now();
  double cpu = CPUSeconds();
  auto cmd = c->Fetch(All(), options);
  Figure f;
  while (auto msg = cmd->Next(util::Ctx())) {
    ++f.messages;
    // itemLiteral gives null for items without a literal, and those are skipped.
    while (imapclient::FetchItemData* item = msg->Next(util::Ctx())) {
      imap::LiteralReader* lit = imapclient::itemLiteral(*item);
      while (lit) {
        auto n = lit->Read(buf.data(), buf.size());
        // A read error or a zero-byte read ends this literal.
        if (!n || *n == 0) break;
        f.bytes += int64_t(*n);
      }
    }
  }
  auto st = cmd->Close(util::Ctx());
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.cpu = CPUSeconds() - cpu;
  if (!st) fmt::print(stderr, "stream: {}\n", st.error().Message());
  (void)c->Close();
  return f;
}

// Example: 1,000,000 messages in 1.6 s prints "625k msg/s", and 200,000,000 bytes in 0.15 s prints
// "1.33 GB/s".
void Row(const std::string& name, const Figure& ours, const Figure& ref, bool bytes, const std::string& aim) {
  auto rate = [&](const Figure& f) {
    if (f.seconds <= 0) return std::string("failed");
    if (bytes) return fmt::format("{:.2f} GB/s", double(f.bytes) / f.seconds / 1e9);
    return fmt::format("{:.0f}k msg/s", double(f.messages) / f.seconds / 1e3);
  };
  fmt::print("{:<44} {:>14} {:>18}   {:<14} ({} in {:.2f} s, {:.2f} s CPU; imaplib {} in {:.2f} s, {:.2f} s CPU)\n",
             name, rate(ours), rate(ref), aim, bytes ? ours.bytes : ours.messages, ours.seconds, ours.cpu,
             bytes ? ref.bytes : ref.messages, ref.seconds, ref.cpu);
}

}  // namespace

// With an argument (flags, headers or literal) only that scenario runs.
int main(int argc, char** argv) {
  // Without an argument every scenario runs; otherwise only the exact name given.
  auto want = [&](const char* name) { return argc < 2 || std::string(argv[1]) == name; };
  fmt::print("UID FETCH from a replay peer on 127.0.0.1; the same bytes read by Python's imaplib as the reference\n");
  fmt::print("{:<44} {:>14} {:>18}   {:<14}\n", "scenario", "imapclient", "imaplib (python3)", "aim");

  if (want("flags")) {
    std::string data = FlagsStream();
    // data is declared before peer, so it outlives the callback that sends it.
    bench::ReplayPeer peer([&](int fd) { return bench::ReplayPeer::SendAll(fd, data.data(), data.size()); });
    imap::FetchOptions o;
    o.Flags = true;
    // imapclient runs first, then imaplib connects to the same peer for the same bytes.
    Figure ours = Collect(peer.Port(), o);
    Figure ref = Imaplib(peer.Port(), "flags");
    Row("1,000,000 flags-only replies, collected", ours, ref, false, ">= 500k msg/s");
    // What the records themselves cost on this machine: a collected reply
    // is a FetchMessageBuffer, and a million of them is memory the kernel
    // must hand out page by page.
    auto start = Clock::now();
    {
      std::vector<imapclient::FetchMessageBuffer> records;
      for (int i = 0; i < kFlagReplies; ++i) {
        // Capacity grows eightfold from 8, so a million records need seven reserves (8 up to
        // 2,097,152) and growth costs little. The block scope puts their destruction inside the
        // timing.
        if (records.size() == records.capacity()) records.reserve(std::max<size_t>(8, records.capacity() * 8));
        records.emplace_back().Flags = {"\\Seen"};
      }
    }
    fmt::print("  (writing the {} records alone, {} bytes each, no I/O or parsing: {:.2f} s)\n", kFlagReplies,
               sizeof(imapclient::FetchMessageBuffer), std::chrono::duration<double>(Clock::now() - start).count());
  }
  if (want("headers")) {
    std::string data = HeaderStream();
    bench::ReplayPeer peer([&](int fd) { return bench::ReplayPeer::SendAll(fd, data.data(), data.size()); });
    imap::FetchOptions o;
    // These options ask for exactly the items each header reply carries.
    o.Flags = o.Envelope = o.InternalDate = o.RFC822Size = true;
    o.BodyStructure = imap::FetchItemBodyStructure{true};
    imap::FetchItemBodySection fields;
    fields.Specifier = "HEADER";
    fields.HeaderFields = {"REFERENCES", "LIST-UNSUBSCRIBE", "LIST-UNSUBSCRIBE-POST"};
    // Peek requests BODY.PEEK[...]; the reply still names the section BODY[...].
    fields.Peek = true;
    o.BodySection.push_back(fields);
    Figure ours = Collect(peer.Port(), o);
    Figure ref = Imaplib(peer.Port(), "headers");
    Row("100,000 header replies, collected", ours, ref, false, ">= 150k msg/s");
  }
  if (want("literal")) {
    // A newline every 77 bytes (offsets 0, 77, 154, ...) makes the literal look like lines of
    // text.
    std::string chunk(1 << 20, 'x');
    for (size_t i = 0; i < chunk.size(); i += 77) chunk[i] = '\n';
    bench::ReplayPeer peer([&](int fd) {
      std::string head = fmt::format("* 1 FETCH (UID 1 BODY[] {{{}}}\r\n", kLiteralSize);
      if (!bench::ReplayPeer::SendAll(fd, head.data(), head.size())) return false;
      // Sends 190 full 1,048,576-byte chunks, then 770,560 bytes, for exactly kLiteralSize. A
      // failed send stops the peer early.
      for (int64_t left = kLiteralSize; left > 0; left -= int64_t(chunk.size())) {
        if (!bench::ReplayPeer::SendAll(fd, chunk.data(), size_t(std::min<int64_t>(left, int64_t(chunk.size()))))) {
          return false;
        }
      }
      // The closing parenthesis ends the FETCH reply that the literal opened.
      return bench::ReplayPeer::SendAll(fd, ")\r\n", 3);
    });
    imap::FetchOptions o;
    imap::FetchItemBodySection whole;
    // No specifier, so the whole message is requested, as the BODY[] in the peer's reply.
    whole.Peek = true;
    o.BodySection.push_back(whole);
    Figure ours = Stream(peer.Port(), o);
    Figure ref = Imaplib(peer.Port(), "literal");
    Row("one 200 MB literal, streamed", ours, ref, true, ">= 1 GB/s");
  }
  return 0;
}
