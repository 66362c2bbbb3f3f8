// The account's first page against a private Dovecot over implicit TLS,
// run by bench/account_firstpage.sh, one mode per process:
//
//   index ENV                 selects the folder once, so that Dovecot's
//                             indexing is not measured
//   cold ENV CACHE OUT        a new account on an empty cache file: the
//                             first page of "bench" (connect, login, SELECT,
//                             search, header and excerpt fetches, store);
//                             prints the milliseconds and writes the
//                             commands each connection sent to OUT
//   replay ENV OUT            the same command bytes, connection after
//                             connection, over bare TLS sockets: each
//                             command written once the previous one's
//                             tagged reply was read; prints milliseconds
//   warm ENV CACHE            a new account on the filled cache: the first
//                             page and how many connections it dialled
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "imap/imapclient/client.h"
#include "imap/imapclient/select.h"
#include "transport/net/conn.h"
#include "transport/net/tls.h"
#include "internal/caches/caches.h"
#include "internal/emails/account/account.h"
#include "testing/peer/testenv.h"

namespace {

constexpr const char* kUser = "user1";
constexpr const char* kFolder = "bench";
constexpr int kPage = 25;

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "account_bench: %s\n", what.c_str());
  std::exit(1);
}

types::ConnectionSettings Conn(const testpeer::TestEnv& env) {
  types::ConnectionSettings s;
  s.Username = kUser;
  s.Host = "localhost";
  s.Port = env.Port("DOVECOT_IMAPS_PORT");
  s.Password = env.Get("DOVECOT_PASSWORD");
  s.SSL = true;
  return s;
}

imapclient::Options Trusting(const testpeer::TestEnv& env) {
  imapclient::Options o;
  o.TLSConfig = net::TLSConfig{.RootCAs = env.File("DOVECOT_CA")};
  return o;
}

// The bytes one connection wrote, command by command. The debug copy holds
// both directions, one call per read or write; a write of the client starts
// with its tag and a command name.
struct Recorder {
  std::mutex mu;
  std::vector<std::vector<std::string>> conns;

  emails::IMAPDialFunc Dialer(const testpeer::TestEnv& env, std::string password) {
    return [this, &env, password](const util::Ctx& ctx, const types::ConnectionSettings& conf) {
      size_t index;
      {
        std::lock_guard lock(mu);
        conns.emplace_back();
        index = conns.size() - 1;
      }
      emails::IMAPDialOptions o;
      o.Client = Trusting(env);
      static const std::regex command("^T[0-9]+ (?!OK|NO|BAD)[A-Z]");
      o.Client.DebugWriter = [this, index, password](std::string_view bytes) -> util::Status {
        std::string s(bytes);
        if (!std::regex_search(s, command)) return {};
        for (size_t at; (at = s.find("<redacted>")) != std::string::npos;) s.replace(at, 10, password);
        std::lock_guard lock(mu);
        conns[index].push_back(std::move(s));
        return {};
      };
      return emails::DialIMAP(ctx, conf, o);
    };
  }
};

std::shared_ptr<caches::Caches> Open(const std::string& file) {
  auto c = caches::OpenCaches(file, util::Logger(), caches::Options{});
  if (!c) Die(c.error().Message());
  return *c;
}

types::AccountSettings Settings(const testpeer::TestEnv& env) {
  types::AccountSettings s;
  s.Name = "bench";
  s.IMAPSettings = Conn(env);
  s.Folders.Inbox = "INBOX";
  return s;
}

int Index(const testpeer::TestEnv& env) {
  util::Ctx ctx;
  auto c = imapclient::DialTLS(ctx, "localhost:" + env.Get("DOVECOT_IMAPS_PORT"), Trusting(env));
  if (!c) Die(c.error().Message());
  if (auto st = (*c)->Login(kUser, env.Get("DOVECOT_PASSWORD"))->Wait(util::Ctx()); !st) Die(st.error().Message());
  auto sel = (*c)->Select(kFolder)->Wait(util::Ctx());
  if (sel.err) Die(sel.err.Message());
  (void)(*c)->Close();
  return 0;
}

int Cold(const testpeer::TestEnv& env, const std::string& cache, const std::string& out) {
  util::Ctx ctx;
  Recorder rec;
  const auto start = Clock::now();
  emails::AccountOptions o;
  o.IMAPDial = rec.Dialer(env, env.Get("DOVECOT_PASSWORD"));
  o.Switches = {};
  auto account = emails::NewAccount(Settings(env), Open(cache), o);
  auto page = account->GetFolder(kFolder).PaginateEmails(ctx, false, kPage);
  const auto took = Clock::now() - start;
  if (!page) Die(page.error().Message());
  if (!page->Emails || page->Emails->size() != size_t(kPage)) Die("short first page");
  account->CloseConnections(ctx);
  std::ofstream(out) << nlohmann::json(rec.conns).dump();
  std::printf("%.3f\n", Ms(took));
  return 0;
}

int Replay(const testpeer::TestEnv& env, const std::string& in) {
  std::vector<std::vector<std::string>> conns = nlohmann::json::parse(std::ifstream(in));
  util::Ctx ctx;
  net::Dialer dialer;
  const auto start = Clock::now();
  for (const auto& cmds : conns) {
    auto tcp = dialer.Dial(ctx, "127.0.0.1:" + env.Get("DOVECOT_IMAPS_PORT"));
    if (!tcp) Die(tcp.error().Message());
    auto tls = net::TLSConn::Client(*tcp, net::TLSConfig{.ServerName = "localhost", .NextProtos = {"imap"},
                                                         .RootCAs = env.File("DOVECOT_CA")});
    if (!tls) Die(tls.error().Message());
    std::string buf(1 << 16, '\0');
    std::string pending;
    // Reads until a line that starts with want (the greeting: "* ").
    auto readUntil = [&](const std::string& want) {
      for (;;) {
        for (size_t nl; (nl = pending.find("\r\n")) != std::string::npos;) {
          bool done = pending.compare(0, want.size(), want) == 0;
          pending.erase(0, nl + 2);
          if (done) return;
        }
        auto n = (*tls)->Read(std::span<char>(buf.data(), buf.size()));
        if (!n) Die(n.error().Message());
        pending.append(buf.data(), *n);
      }
    };
    readUntil("* ");
    for (const std::string& c : cmds) {
      if (auto st = (*tls)->Write(c); !st) Die(st.error().Message());
      readUntil(c.substr(0, c.find(' ') + 1));
    }
    (void)(*tls)->Close();
  }
  std::printf("%.3f\n", Ms(Clock::now() - start));
  return 0;
}

int Warm(const testpeer::TestEnv& env, const std::string& cache) {
  util::Ctx ctx;
  int dials = 0;
  emails::AccountOptions o;
  o.IMAPDial = [&](const util::Ctx& c, const types::ConnectionSettings& conf) {
    dials++;
    emails::IMAPDialOptions d;
    d.Client = Trusting(env);
    return emails::DialIMAP(c, conf, d);
  };
  o.Switches = {};
  auto account = emails::NewAccount(Settings(env), Open(cache), o);
  const auto start = Clock::now();
  auto page = account->GetFolder(kFolder).PaginateEmails(ctx, false, kPage);
  const auto took = Clock::now() - start;
  if (!page) Die(page.error().Message());
  if (!page->Emails || page->Emails->size() != size_t(kPage)) Die("short warm page");
  std::printf("%8.3f ms   (%d connections dialled, aim < 5 ms with none)\n", Ms(took), dials);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) {
    // The runner starts every benchmark binary; this one needs the server
    // its script starts.
    std::printf("run by bench/account_firstpage.sh\n");
    return 0;
  }
  if (a.size() < 2) Die("usage: account_bench index|cold|replay|warm ENV ...");
  setenv("MORVANE_TESTENV_DOVECOT", a[1].c_str(), 1);
  auto env = testpeer::TestEnv::Load("dovecot");
  if (a[0] == "index") return Index(env);
  if (a[0] == "cold" && a.size() == 4) return Cold(env, a[2], a[3]);
  if (a[0] == "replay" && a.size() == 3) return Replay(env, a[2]);
  if (a[0] == "warm" && a.size() == 3) return Warm(env, a[2]);
  Die("usage: account_bench index|cold|replay|warm ENV ...");
}
