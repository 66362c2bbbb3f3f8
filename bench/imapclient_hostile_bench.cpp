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
// envelopes). Not a Google Benchmark: peak memory is a figure per process.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "imap/imapclient/client.h"
#include "imap/imapclient/extensions.h"
#include "imap/imapclient/fetch.h"
#include "imap/imapclient/list.h"
#include "imap/imapclient/mailbox_name.h"
#include "imap/imapclient/search.h"
#include "imap/imapclient/select.h"
#include "testing/peer/peer.h"

namespace {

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

int RunClient(const std::string& name, const std::string& addr) {
  auto it = Clients().find(name);
  if (it == Clients().end()) return 2;
  auto c = imapclient::DialInsecure(util::Ctx::Background(), addr, it->second.second);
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
  auto scattered = [](size_t responses, size_t per_response) {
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
