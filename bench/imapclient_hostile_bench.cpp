// What a hostile server can make one imapclient::Client hold: each case
// runs the client in a child process of its own against a scripted server
// in this process, and prints the child's peak RSS (VmHWM after exec) beside the same exchange
// with an ordinary server (the reference), with what the client reported.
//
//   case                 hostile KiB  reference KiB  outcome
//
// The cases: a 40 MB FLAGS line; a LIST of eight 32 MB literal names; 10,001
// mailboxes with a pair whose names read alike; a tagged reply before its
// command was sent; an ENABLED nobody asked for; and what one command may
// keep of many responses, each under the response bound: a LIST of
// 3,000,000 entries (reference: 10,000 folders), 24 SEARCH responses of
// 8 MB (reference: a SEARCH of 100,000 messages), five FETCH replies with a
// BODYSTRUCTURE of 100,000 parts (reference: 2,000 ordinary multipart
// messages) and five with 350,000 addresses (reference: 2,000 ordinary
// envelopes). Then what a FETCH keeps that its command did not ask for or
// before it knows who asked: 25,000 sections of 4,000 bytes nobody asked
// for in each of four replies to the account's header fetch, and six
// literals of 50 MB before a reply's UID (collected and streamed); what a
// streaming consumer's queue holds: 160 replies of 15 MB that the command
// asked for, taken at once or one a second; responses whose records cost
// far more than their bytes on the wire: a THREAD of 8 MB, a FETCH reply of
// 900,000 empty sections and one of 1,000,000 FLAGS items; and 28.5 MB
// of unknown responses and ENABLED lines nobody asked for, with the log
// lines they cost.
//
// The ordinary side, each of which must pass: the account's header fetch
// of 150,000 small messages and a flags fetch of 500,000, collected.
//
//   case                         KiB  outcome
//
// Not a Google Benchmark: peak memory is a figure per process.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "imap/imapclient/client.h"
#include "imap/imapclient/extensions.h"
#include "imap/imapclient/fetch.h"
#include "imap/imapclient/list.h"
#include "imap/imapclient/mailbox_name.h"
#include "imap/imapclient/search.h"
#include "imap/imapclient/select.h"
#include "imap/testing/header_replies.h"
#include "core/log.h"
#include "testing/peer/peer.h"

namespace {

using imapclient::testutil::AccountHeaderItems;
using imapclient::testutil::SmallHeaderReply;
using testpeer::Session;

constexpr size_t kChunk = 1 << 16;

// Writes n bytes made of unit repeated, in chunks; false once the client is
// gone.
bool WriteRepeated(Session& s, const std::string& unit, size_t n) {
  std::string chunk;
  while (chunk.size() + unit.size() <= kChunk) chunk += unit;
  size_t sent = 0;
  while (sent < n) {
    size_t k = std::min(chunk.size(), n - sent);
    if (!s.Write(std::string_view(chunk).substr(0, k))) return false;
    sent += k;
  }
  return true;
}

// Writes the lines line(0) .. line(n - 1), each with its CRLF, gathered into
// chunks; false once the client is gone.
bool WriteLines(Session& s, size_t n, const std::function<std::string(size_t)>& line) {
  std::string chunk;
  for (size_t i = 0; i < n; ++i) {
    chunk += line(i);
    chunk += "\r\n";
    if (chunk.size() >= kChunk) {
      if (!s.Write(chunk)) return false;
      chunk.clear();
    }
  }
  return chunk.empty() || s.Write(chunk);
}

std::string Greeting(bool literal_plus = true) {
  return literal_plus ? "* OK [CAPABILITY IMAP4rev1 ENABLE ID LITERAL+] ready" : "* OK [CAPABILITY IMAP4rev1 ENABLE ID] ready";
}

// The client's side of one case: what it reports.
using ClientRun = std::function<std::string(imapclient::Client&)>;

struct Figure {
  long kib = 0;
  std::string outcome;
};

// The client's side of each case, by name; the child process runs one.
std::map<std::string, std::pair<ClientRun, imapclient::Options>>& Clients() {
  static std::map<std::string, std::pair<ClientRun, imapclient::Options>> m;
  return m;
}

const char* g_self = nullptr;

// Runs the client named client in a child process (this program again,
// started afresh: a fork of a process with threads may inherit a held
// allocator lock) against a server playing handler; the child's peak RSS
// and the client's report.
Figure Run(const testpeer::Server::Handler& handler, const std::string& client) {
  testpeer::Server server(handler);
  const std::string addr = server.Address();
  std::string flag = "--client";
  std::vector<char*> argv = {const_cast<char*>(g_self), flag.data(), const_cast<char*>(client.c_str()),
                             const_cast<char*>(addr.c_str()), nullptr};
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execv(g_self, argv.data());
    _exit(127);
  }
  close(fds[1]);
  Figure f;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) f.outcome.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  f.kib = ru.ru_maxrss;
  if (auto nl = f.outcome.rfind('\n'); nl != std::string::npos) {
    f.kib = std::atol(f.outcome.c_str() + nl + 1);
    f.outcome.resize(nl);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) f.outcome += " (child failed)";
  (void)server.Finish();
  return f;
}

// The log lines the client wrote, and their bytes.
std::atomic<long> g_logLines{0}, g_logBytes{0};

int RunClient(const std::string& name, const std::string& addr) {
  auto it = Clients().find(name);
  if (it == Clients().end()) return 2;
  util::Logger log(std::make_shared<util::LogOutput>(
      [](std::string_view line) {
        ++g_logLines;
        g_logBytes += long(line.size()) + 1;
      },
      util::LogOutput::Format::Json));
  auto c = imapclient::DialInsecure(util::Ctx::Background().WithLogger(log), addr, it->second.second);
  std::string out = c ? it->second.first(**c) : "dial: " + c.error().Message();
  if (c) (void)(*c)->Close();
  // The peak of this image, after exec: the child's ru_maxrss would also
  // count what it shared with the parent before exec.
  long hwm = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "VmHWM: %ld kB", &hwm) == 1) break;
    }
    std::fclose(f);
  }
  out += "\n" + std::to_string(hwm);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

std::string Msg(const util::Error& e) { return e ? e.Message() : "ok"; }

std::string Shorten(std::string s) {
  if (s.size() > 150) s = s.substr(0, 147) + "...";
  return s;
}

void Print(const char* name, const Figure& hostile, const Figure& reference) {
  std::printf("%-22s %10ld %14ld  %s\n", name, hostile.kib, reference.kib, Shorten(hostile.outcome).c_str());
  std::fflush(stdout);
}

void PrintOrdinary(const char* name, const Figure& f) {
  std::printf("%-28s %10ld  %s\n", name, f.kib, Shorten(f.outcome).c_str());
  std::fflush(stdout);
}

// ---- the cases ----

void Flags() {
  auto server = [](size_t bytes) {
    return [bytes](Session& s) {
      s.WriteLine(Greeting());
      if (!s.ReadLine()) return;  // T1 SELECT INBOX
      if (!s.Write("* FLAGS (\\Seen") || !WriteRepeated(s, " \\a", bytes) || !s.Write(")\r\n")) return;
      s.WriteLine("T1 OK done");
      (void)s.ReadLine();
    };
  };
  auto client = [](imapclient::Client& c) {
    auto [data, err] = c.Select("INBOX")->Wait(util::Ctx());
    return Msg(err) + " (" + std::to_string(data.Flags.size()) + " flags)";
  };
  Clients()["flags"] = {client, {}};
  if (g_self) Print("FLAGS line of 40 MB", Run(server(40u << 20), "flags"), Run(server(12), "flags"));
}

void LongNames() {
  auto server = [](size_t bytes) {
    return [bytes](Session& s) {
      s.WriteLine(Greeting());
      if (!s.ReadLine()) return;  // T1 LIST "" "*"
      for (int i = 0; i < 8; ++i) {
        if (!s.Write("* LIST () \"/\" {" + std::to_string(bytes) + "}\r\n")) return;
        if (!WriteRepeated(s, std::string(1, char('a' + i)), bytes) || !s.Write("\r\n")) return;
      }
      s.WriteLine("T1 OK done");
      (void)s.ReadLine();
    };
  };
  auto client = [](imapclient::Client& c) {
    auto [entries, err] = c.List("", "*")->Collect(util::Ctx());
    return Msg(err) + " (" + std::to_string(entries.size()) + " entries)";
  };
  Clients()["names"] = {client, {}};
  if (g_self) Print("8 names of 32 MB", Run(server(32u << 20), "names"), Run(server(12), "names"));
}

void Colliding() {
  auto server = [](bool pair) {
    return [pair](Session& s) {
      s.WriteLine(Greeting());
      if (!s.ReadLine()) return;  // T1 LIST "" "*"
      for (int i = 0; i < 9999; ++i) s.WriteLine("* LIST () \"/\" box" + std::to_string(i));
      // The raw spelling first: it must not keep the text once the
      // spelling the encoder writes turns up.
      s.WriteLine(pair ? "* LIST () \"/\" \"Caf\xc3\xa9\"" : "* LIST () \"/\" box9999");
      s.WriteLine(pair ? "* LIST () \"/\" \"Caf&AOk-\"" : "* LIST () \"/\" box10000");
      s.WriteLine("T1 OK done");
      // The client selects "Caf\xc3\xa9" and then "Caf\xc3\xa9 (2)": the
      // first must reach "Caf&AOk-", the second the raw spelling.
      for (int i = 0; auto line = s.ReadLine(); ++i) {
        std::string tag = line->substr(0, line->find(' '));
        bool raw = line->ends_with("{5+}");
        if (raw) (void)s.ReadLine();
        bool utf7 = line->ends_with("\"Caf&AOk-\"");
        if (!raw && !utf7) {
          s.WriteLine(tag + " NO [NONEXISTENT] no such mailbox");
        } else if ((i == 0 && utf7) || (i == 1 && raw)) {
          s.WriteLine(tag + " OK [READ-WRITE] done");
        } else {
          s.WriteLine(tag + " NO the other mailbox of the pair");
        }
      }
    };
  };
  auto client = [](imapclient::Client& c) {
    auto [entries, err] = c.List("", "*")->Collect(util::Ctx());
    std::set<std::string> names;
    for (const auto& e : entries) names.insert(e.Mailbox);
    std::string out = Msg(err) + " (" + std::to_string(entries.size()) + " entries, " +
                      std::to_string(names.size()) + " names)";
    // Which mailbox each name of the pair reaches: the text the natural one.
    for (const char* n : {"Caf\xc3\xa9", "Caf\xc3\xa9 (2)"}) {
      auto sel = c.Select(n)->Wait(util::Ctx());
      out += std::string("; ") + n + ": " + Msg(sel.err);
    }
    return out;
  };
  imapclient::Options o;
  o.MailboxNames = std::make_shared<imapclient::MailboxNames>();
  Clients()["pair"] = {client, o};
  if (g_self) Print("10,001 mailboxes, pair", Run(server(true), "pair"), Run(server(false), "pair"));
}

void EarlyReply() {
  auto server = [](bool early) {
    return [early](Session& s) {
      s.WriteLine(Greeting(false));
      if (!s.ReadLine()) return;  // T1 ID ("name" {4}
      if (early) {
        s.WriteLine("T1 OK done");  // before the literal, so before the line end
      } else {
        s.WriteLine("+ go on");
        (void)s.ReadLine();
        s.WriteLine("T1 OK done");
      }
      (void)s.ReadLine();
    };
  };
  auto client = [](imapclient::Client& c) {
    imap::IDData d;
    d.Name = "a\r\nb";
    auto err = c.ID(d)->Wait(util::Ctx()).err;
    return Msg(err);
  };
  Clients()["early"] = {client, {}};
  if (g_self) Print("early tagged reply", Run(server(true), "early"), Run(server(false), "early"));
}

void UnaskedEnabled() {
  auto server = [](bool unasked) {
    return [unasked](Session& s) {
      s.WriteLine("* OK [CAPABILITY IMAP4rev1 ENABLE UTF8=ACCEPT LITERAL+] ready");
      if (!s.ReadLine()) return;  // T1 NOOP
      if (unasked) s.WriteLine("* ENABLED UTF8=ACCEPT");
      s.WriteLine("T1 OK");
      auto line = s.ReadLine();  // T2 EXAMINE
      if (!line) return;
      s.WriteLine(line->ends_with("\"&ZeVnLIqe-\"") ? "T2 OK [READ-ONLY] done" : "T2 NO no such mailbox");
      (void)s.ReadLine();
    };
  };
  auto client = [](imapclient::Client& c) {
    (void)c.Noop()->Wait(util::Ctx());
    imap::SelectOptions ro;
    ro.ReadOnly = true;
    return "EXAMINE: " + Msg(c.Select("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", ro)->Wait(util::Ctx()).err);
  };
  Clients()["enabled"] = {client, {}};
  if (g_self) Print("unasked ENABLED", Run(server(true), "enabled"), Run(server(false), "enabled"));
}

// A server that answers the first command with n untagged lines and OK.
testpeer::Server::Handler Flood(size_t n, std::function<std::string(size_t)> line) {
  return [n, line = std::move(line)](Session& s) {
    s.WriteLine(Greeting());
    if (!s.ReadLine()) return;
    if (!WriteLines(s, n, line)) return;
    s.WriteLine("T1 OK done");
    (void)s.ReadLine();
  };
}

void ListFlood() {
  auto line = [](size_t i) { return "* LIST (\\HasNoChildren) \"/\" folder" + std::to_string(i); };
  auto client = [](imapclient::Client& c) {
    auto [entries, err] = c.List("", "*")->Collect(util::Ctx());
    return Msg(err) + " (" + std::to_string(entries.size()) + " entries)";
  };
  Clients()["list"] = {client, {}};
  if (g_self) Print("LIST of 3,000,000", Run(Flood(3000000, line), "list"), Run(Flood(10000, line), "list"));
}

void SearchFlood() {
  // Every other UID: each number a range of its own.
  auto scattered = [](size_t /*responses*/, size_t per_response) {
    return [=](size_t r) {
      std::string l = "* SEARCH";
      for (size_t i = 0; i < per_response; ++i) l += " " + std::to_string(2 * (r * per_response + i) + 1);
      return l;
    };
  };
  auto client = [](imapclient::Client& c) {
    auto [data, err] = c.UIDSearch(imap::SearchCriteria{})->Wait(util::Ctx());
    size_t ranges = data.All ? data.All->numSet().Ranges().size() : 0;
    return Msg(err) + " (" + std::to_string(ranges) + " ranges)";
  };
  Clients()["search"] = {client, {}};
  // 8 MB of nine-byte numbers per response.
  if (g_self) {
    Print("24 SEARCH of 8 MB", Run(Flood(24, scattered(24, 900000)), "search"),
          Run(Flood(1, scattered(1, 100000)), "search"));
  }
}

// FETCH replies with UID, ENVELOPE and BODYSTRUCTURE, collected.
std::string FetchClient(imapclient::Client& c) {
  imap::FetchOptions o;
  o.UID = true;
  o.Envelope = true;
  o.BodyStructure = imap::FetchItemBodyStructure{.Extended = false};
  imap::UIDSet uids;
  uids.AddRange(1, 100000);
  auto [msgs, err] = c.Fetch(uids, o)->Collect(util::Ctx());
  return Msg(err) + " (" + std::to_string(msgs.size()) + " messages)";
}

std::string Repeat(const std::string& unit, size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

const char* kLeaf = "(\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 120 4)";
const char* kAddr = "(\"Ann Example\" NIL \"ann\" \"example.org\")";

std::string FetchLine(size_t i, const std::string& env_to, const std::string& body) {
  std::string uid = std::to_string(i + 1);
  return "* " + uid + " FETCH (UID " + uid + " ENVELOPE (\"Mon, 7 Mar 2024 09:05:00 +0100\" \"subject " + uid +
         "\" ((\"Bob\" NIL \"bob\" \"example.org\")) NIL NIL (" + env_to + ") NIL NIL NIL \"<" + uid +
         "@example.org>\") BODY " + body + ")";
}

void WideBodyStructure() {
  Clients()["fetch"] = {FetchClient, {}};
  if (!g_self) return;
  std::string wide = "(" + Repeat(kLeaf, 100000) + " \"mixed\")";
  std::string ordinary = "((" + std::string(kLeaf) + std::string(kLeaf) + " \"alternative\")" + kLeaf + kLeaf +
                         " \"mixed\")";
  auto hostile = [wide](size_t i) { return FetchLine(i, kAddr, wide); };
  auto reference = [ordinary](size_t i) { return FetchLine(i, kAddr, ordinary); };
  Print("BODYSTRUCTURE 100,000", Run(Flood(5, hostile), "fetch"), Run(Flood(2000, reference), "fetch"));
}

void AddressFlood() {
  if (!g_self) return;
  std::string many = Repeat(kAddr, 350000);
  std::string few = Repeat(kAddr, 10);
  auto hostile = [many](size_t i) { return FetchLine(i, many, kLeaf); };
  auto reference = [few](size_t i) { return FetchLine(i, few, kLeaf); };
  Print("350,000 addresses", Run(Flood(5, hostile), "fetch"), Run(Flood(2000, reference), "fetch"));
}

// ---- what a FETCH keeps ----

imap::UIDSet AllUIDs() {
  imap::UIDSet all;
  all.AddRange(1, 0);
  return all;
}

std::string Collected(imapclient::Client& c, const imap::FetchOptions& o) {
  auto [msgs, err] = c.Fetch(AllUIDs(), o)->Collect(util::Ctx());
  size_t sections = 0;
  int64_t bytes = 0;
  for (const auto& m : msgs) {
    sections += m.BodySection.size();
    for (const auto& b : m.BodySection) bytes += b.Bytes ? int64_t(b.Bytes->size()) : 0;
  }
  return Msg(err) + " (" + std::to_string(msgs.size()) + " messages, " + std::to_string(sections) +
         " sections of " + std::to_string(bytes) + " bytes)";
}

// Every message read with Next, its items one at a time; pause before each
// of the first slow messages.
std::string Streamed(imapclient::Client& c, const imap::FetchOptions& o, int slow = 0) {
  auto cmd = c.Fetch(AllUIDs(), o);
  size_t msgs = 0, sections = 0;
  while (auto m = cmd->Next(util::Ctx())) {
    if (int(msgs) < slow) std::this_thread::sleep_for(std::chrono::seconds(1));
    ++msgs;
    while (imapclient::FetchItemData* item = m->Next(util::Ctx())) {
      if (std::holds_alternative<imapclient::FetchItemDataBodySection>(*item)) ++sections;
    }
  }
  auto st = cmd->Close(util::Ctx());
  return Msg(st ? util::Error() : st.error()) + " (" + std::to_string(msgs) + " messages, " +
         std::to_string(sections) + " sections)";
}

void UnaskedSections() {
  auto client = [](imapclient::Client& c) { return Collected(c, AccountHeaderItems()); };
  Clients()["headers"] = {client, {}};
  if (!g_self) return;
  auto unasked = [](size_t i) {
    std::string s;
    for (int k = 1; k <= 25000; ++k) {
      s += " BODY[" + std::to_string(k) + "] {4000}\r\n" + std::string(4000, char('a' + i % 26));
    }
    return SmallHeaderReply(i + 1, s);
  };
  Print("25,000 unasked x 4", Run(Flood(4, unasked), "headers"),
        Run(Flood(4, [](size_t i) { return SmallHeaderReply(i + 1); }), "headers"));
}

void LiteralsBeforeTheUID() {
  imap::FetchOptions o;
  o.UID = true;
  o.BodySection.emplace_back();
  Clients()["before-uid"] = {[o](imapclient::Client& c) { return Collected(c, o); }, {}};
  Clients()["before-uid-streamed"] = {[o](imapclient::Client& c) { return Streamed(c, o); }, {}};
  if (!g_self) return;
  auto server = [](size_t size) {
    return [size](Session& s) {
      s.WriteLine(Greeting());
      if (!s.ReadLine()) return;
      for (int k = 0; k < 6; ++k) {
        if (!s.Write(k == 0 ? "* 1 FETCH (" : " ") || !s.Write("BODY[] {" + std::to_string(size) + "}\r\n") ||
            !WriteRepeated(s, "x", size)) {
          return;
        }
      }
      if (!s.Write(" UID 1)\r\n")) return;
      s.WriteLine("T1 OK done");
      (void)s.ReadLine();
    };
  };
  Print("6 x 50 MB before UID", Run(server(50u << 20), "before-uid"), Run(server(50u << 10), "before-uid"));
  Print("... streamed", Run(server(50u << 20), "before-uid-streamed"), Run(server(50u << 10), "before-uid-streamed"));
}

void QueuedReplies() {
  imap::FetchOptions o;
  o.UID = true;
  for (int k = 1; k <= 15; ++k) o.BodySection.emplace_back().Part = {k};
  Clients()["queue-fast"] = {[o](imapclient::Client& c) { return Streamed(c, o); }, {}};
  Clients()["queue-slow"] = {[o](imapclient::Client& c) { return Streamed(c, o, 20); }, {}};
  if (!g_self) return;
  // Fifteen sections asked for, each a quoted string of 1 MB: every field
  // under its cap, the reply under the response bound, held whole.
  auto reply = [](size_t size) {
    return [size](size_t i) {
      std::string uid = std::to_string(i + 1);
      std::string l = "* " + uid + " FETCH (UID " + uid;
      for (int k = 1; k <= 15; ++k) l += " BODY[" + std::to_string(k) + "] \"" + std::string(size, 'q') + "\"";
      return l + ")";
    };
  };
  Print("160 x 15 MB, at once", Run(Flood(160, reply(1000000)), "queue-fast"),
        Run(Flood(160, reply(1000)), "queue-fast"));
  Print("20 x 15 MB, 1 s each", Run(Flood(20, reply(1000000)), "queue-slow"),
        Run(Flood(20, reply(1000)), "queue-slow"));
}

void CostlyRecords() {
  Clients()["thread"] = {[](imapclient::Client& c) {
                           imapclient::ThreadOptions o;
                           o.Algorithm = "REFERENCES";
                           auto [threads, err] = c.Thread(o)->Wait(util::Ctx());
                           return Msg(err) + " (" + std::to_string(threads.size()) + " threads)";
                         },
                         {}};
  imap::FetchOptions flags;
  flags.UID = true;
  flags.Flags = true;
  Clients()["fetch-flags"] = {[flags](imapclient::Client& c) { return Collected(c, flags); }, {}};
  if (!g_self) return;
  auto threads = [](size_t n) {
    return [n](size_t) {
      std::string l = "* THREAD ";
      for (size_t i = 1; i <= n; ++i) l += "(" + std::to_string(i) + ")";
      return l;
    };
  };
  Print("THREAD of 8 MB", Run(Flood(1, threads(900000)), "thread"), Run(Flood(1, threads(10000)), "thread"));
  auto record = [](const std::string& item, size_t n) {
    return [item, n](size_t) {
      std::string l = "* 1 FETCH (UID 1 FLAGS ()";
      for (size_t i = 1; i <= n; ++i) l += " " + (item == "section" ? "BODY[" + std::to_string(i) + "] \"\"" : item);
      return l + ")";
    };
  };
  Print("900,000 empty sections", Run(Flood(1, record("section", 900000)), "fetch-flags"),
        Run(Flood(1, record("section", 0)), "fetch-flags"));
  Print("1,000,000 FLAGS items", Run(Flood(1, record("FLAGS ()", 1000000)), "fetch-flags"),
        Run(Flood(1, record("FLAGS ()", 0)), "fetch-flags"));
}

void LoggedWarnings() {
  // Closed here: the connection's warnings are reported at its end.
  Clients()["noop"] = {[](imapclient::Client& c) {
                         auto st = c.Noop()->Wait(util::Ctx());
                         (void)c.Close();
                         return Msg(st ? util::Error() : st.error()) + " (" + std::to_string(g_logLines.load()) +
                                " log lines, " + std::to_string(g_logBytes.load()) + " bytes)";
                       },
                       {}};
  if (!g_self) return;
  // 28.5 MB: unknown responses and ENABLED lines in turn.
  auto line = [](size_t i) { return i % 2 ? std::string("* ENABLED UTF8=ACCEPT") : std::string("* XVENDOR data"); };
  Print("28.5 MB of warnings", Run(Flood(1500000, line), "noop"), Run(Flood(10, line), "noop"));
}

// ---- the ordinary side ----

void OrdinaryCollects() {
  if (!g_self) return;
  std::printf("\n%-28s %10s  %s\n", "ordinary case", "KiB", "outcome");
  PrintOrdinary("150,000 header records",
                Run(Flood(150000, [](size_t i) { return SmallHeaderReply(i + 1); }), "headers"));
  PrintOrdinary("500,000 flag records", Run(Flood(500000, [](size_t i) {
                                              std::string uid = std::to_string(i + 1);
                                              return "* " + uid + " FETCH (UID " + uid + " FLAGS (\\Seen))";
                                            }),
                                            "fetch-flags"));
}

}  // namespace

void Cases() {
  Flags();
  LongNames();
  Colliding();
  EarlyReply();
  UnaskedEnabled();
  ListFlood();
  SearchFlood();
  WideBodyStructure();
  AddressFlood();
  UnaskedSections();
  LiteralsBeforeTheUID();
  QueuedReplies();
  CostlyRecords();
  LoggedWarnings();
  OrdinaryCollects();
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--client") {
    Cases();  // registers the clients only
    return RunClient(argv[2], argv[3]);
  }
  g_self = "/proc/self/exe";
  std::printf("%-22s %10s %14s  %s\n", "case", "hostile KiB", "reference KiB", "outcome");
  Cases();
  return 0;
}
