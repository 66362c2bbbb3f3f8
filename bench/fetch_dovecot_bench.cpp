// UID FETCH 1:* of a whole seeded folder from a private Dovecot over
// implicit TLS, run by bench/fetch_dovecot.sh, one mode per process so that
// each prints its own peak memory:
//
//   prepare ENV OUT   selects the folder and fetches it once through
//                     imapclient (Dovecot builds its index and cache, which
//                     is not measured) and writes the FETCH command bytes
//                     the client sent to OUT
//   raw ENV CMD       a bare OpenSSL socket writes those bytes and reads
//                     until the tagged reply, counting the FETCH replies
//   stream ENV        imapclient, every message and item through Next()
//                     (section literals read), nothing kept
//   collect ENV       imapclient, FetchCommand::Collect into records
//
// Each measuring mode prints one line: seconds, messages, peak RSS in KiB,
// CPU seconds of the FETCH and, for stream, the peak RSS once a tenth of the
// messages was read (a stream's memory must not grow with the folder).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "imap/imapclient/client.h"
#include "imap/imapclient/fetch.h"
#include "imap/imapclient/select.h"
#include "testing/peer/testenv.h"

namespace {

constexpr const char* kUser = "user1";
constexpr const char* kFolder = "bench";

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fetch_dovecot_bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds of the whole process, every thread.
double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long PeakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

imap::FetchOptions Items() {
  imap::FetchOptions o;
  o.UID = o.Flags = o.Envelope = o.InternalDate = o.RFC822Size = true;
  o.BodyStructure = imap::FetchItemBodyStructure{true};
  imap::FetchItemBodySection fields;
  fields.Specifier = "HEADER";
  fields.HeaderFields = {"REFERENCES", "IN-REPLY-TO", "LIST-UNSUBSCRIBE", "LIST-UNSUBSCRIBE-POST"};
  fields.Peek = true;
  o.BodySection.push_back(fields);
  return o;
}

imap::UIDSet All() {
  imap::UIDSet s;
  s.AddRange(1, 0);
  return s;
}

std::shared_ptr<imapclient::Client> Open(const testpeer::TestEnv& env, imapclient::DebugSink debug = nullptr) {
  imapclient::Options o;
  o.TLSConfig = net::TLSConfig{.RootCAs = env.File("DOVECOT_CA")};
  o.DebugWriter = std::move(debug);
  auto c = imapclient::DialTLS(util::Ctx::Background(), "localhost:" + env.Get("DOVECOT_IMAPS_PORT"), o);
  if (!c) Die(c.error().Message());
  if (auto st = (*c)->Login(kUser, env.Get("DOVECOT_PASSWORD"))->Wait(util::Ctx()); !st) Die(st.error().Message());
  auto sel = (*c)->Select(kFolder)->Wait(util::Ctx());
  if (sel.err) Die(sel.err.Message());
  return *c;
}

int Prepare(const testpeer::TestEnv& env, const std::string& out) {
  std::string command;
  auto c = Open(env, [&](std::string_view bytes) -> util::Status {
    if (bytes.find(" UID FETCH ") != std::string_view::npos && bytes.size() < 4096) command.assign(bytes);
    return {};
  });
  auto [msgs, err] = c->Fetch(All(), Items())->Collect(util::Ctx());
  if (err) Die(err.Message());
  (void)c->Close();
  if (command.empty() || !command.ends_with("\r\n")) Die("the FETCH command was not seen whole");
  std::ofstream(out, std::ios::binary) << command;
  std::printf("%zu messages; command: %s", msgs.size(), command.c_str());
  return 0;
}

// The reference: TLS on a plain blocking socket, the command written once,
// the reply only framed (lines and literals) to count the FETCH replies and
// find the tagged one.
class RawTLS {
 public:
  RawTLS(const testpeer::TestEnv& env) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    std::string pem = env.File("DOVECOT_CA");
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), cert);
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(env.Port("DOVECOT_IMAPS_PORT")));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect failed");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssl_ = SSL_new(ctx_);
    SSL_set1_host(ssl_, "localhost");
    SSL_set_tlsext_host_name(ssl_, "localhost");
    static const unsigned char alpn[] = {4, 'i', 'm', 'a', 'p'};
    SSL_set_alpn_protos(ssl_, alpn, sizeof alpn);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) Die("TLS handshake failed");
  }
  ~RawTLS() {
    SSL_free(ssl_);
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  void Write(const std::string& s) {
    if (SSL_write(ssl_, s.data(), int(s.size())) != int(s.size())) Die("write failed");
  }

  // Reads responses until the one that starts with `until`; returns how
  // many untagged FETCH replies came before it.
  int64_t ReadUntil(const std::string& until) {
    int64_t fetches = 0;
    for (;;) {
      std::string_view line = Line();
      if (line.starts_with(until)) return fetches;
      if (line.starts_with("* ")) {
        size_t sp = line.find(' ', 2);
        if (sp != std::string_view::npos && line.substr(sp + 1).starts_with("FETCH ")) ++fetches;
      }
      // A literal at a line's end: skip its bytes and the rest of the line.
      while (line.ends_with("}\r\n")) {
        size_t open = line.rfind('{');
        if (open == std::string_view::npos) break;
        int64_t n = std::strtoll(line.data() + open + 1, nullptr, 10);
        Skip(n);
        line = Line();
      }
    }
  }

 private:
  void Fill() {
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    size_t have = buf_.size();
    buf_.resize(have + kChunk);
    int n = SSL_read(ssl_, buf_.data() + have, int(kChunk));
    if (n <= 0) Die("read failed");
    buf_.resize(have + size_t(n));
  }
  // A view valid until the next read from the socket.
  std::string_view Line() {
    size_t from = start_;
    for (;;) {
      size_t nl = buf_.find("\r\n", from);
      if (nl != std::string::npos) {
        std::string_view line(buf_.data() + start_, nl + 2 - start_);
        start_ = nl + 2;
        return line;
      }
      size_t searched = buf_.size() - start_;
      Fill();  // moves the unread bytes to the front
      from = searched > 0 ? searched - 1 : 0;
    }
  }
  void Skip(int64_t n) {
    while (n > 0) {
      if (start_ == buf_.size()) Fill();
      size_t take = size_t(std::min<int64_t>(n, int64_t(buf_.size() - start_)));
      start_ += take;
      n -= int64_t(take);
    }
  }

  static constexpr size_t kChunk = 1 << 16;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string buf_;
  size_t start_ = 0;
};

std::string Quoted(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

int Raw(const testpeer::TestEnv& env, const std::string& cmdFile) {
  std::stringstream ss;
  ss << std::ifstream(cmdFile, std::ios::binary).rdbuf();
  std::string command = ss.str();
  std::string tag = command.substr(0, command.find(' ') + 1);
  RawTLS c(env);
  c.ReadUntil("* OK");
  c.Write("L1 LOGIN " + Quoted(kUser) + " " + Quoted(env.Get("DOVECOT_PASSWORD")) + "\r\n");
  c.ReadUntil("L1 OK");
  c.Write(std::string("L2 SELECT ") + kFolder + "\r\n");
  c.ReadUntil("L2 OK");
  const double cpu = CPUSeconds();
  const auto start = Clock::now();
  c.Write(command);
  int64_t n = c.ReadUntil(tag);
  const double took = Seconds(Clock::now() - start);
  const double used = CPUSeconds() - cpu;
  c.Write("L3 LOGOUT\r\n");
  std::printf("%.4f %lld %ld %.4f\n", took, static_cast<long long>(n), PeakRSSKiB(), used);
  return 0;
}

int Stream(const testpeer::TestEnv& env) {
  auto c = Open(env);
  std::vector<char> buf(1 << 16);
  int64_t n = 0, bytes = 0;
  const double cpu = CPUSeconds();
  const auto start = Clock::now();
  auto cmd = c->Fetch(All(), Items());
  uint32_t total = c->Mailbox() ? c->Mailbox()->NumMessages : 0;
  long tenth = 0;
  while (auto msg = cmd->Next(util::Ctx())) {
    while (imapclient::FetchItemData* item = msg->Next(util::Ctx())) {
      for (imap::LiteralReader* lit = imapclient::itemLiteral(*item); lit;) {
        auto r = lit->Read(buf.data(), buf.size());
        if (!r || *r == 0) break;
        bytes += int64_t(*r);
      }
    }
    if (msg->Err()) Die(msg->Err().Message());
    if (++n == total / 10) tenth = PeakRSSKiB();
  }
  auto st = cmd->Close(util::Ctx());
  const double took = Seconds(Clock::now() - start);
  const double used = CPUSeconds() - cpu;
  if (!st) Die(st.error().Message());
  if (bytes == 0) Die("no header bytes read");
  std::printf("%.4f %lld %ld %.4f %ld\n", took, static_cast<long long>(n), PeakRSSKiB(), used, tenth);
  (void)c->Close();
  return 0;
}

int Collect(const testpeer::TestEnv& env) {
  auto c = Open(env);
  const double cpu = CPUSeconds();
  const auto start = Clock::now();
  auto [msgs, err] = c->Fetch(All(), Items())->Collect(util::Ctx());
  const double took = Seconds(Clock::now() - start);
  const double used = CPUSeconds() - cpu;
  if (err) Die(err.Message());
  std::printf("%.4f %zu %ld %.4f\n", took, msgs.size(), PeakRSSKiB(), used);
  (void)c->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) {
    // The runner starts every benchmark binary; this one needs the server
    // its script starts.
    std::printf("run by bench/fetch_dovecot.sh\n");
    return 0;
  }
  if (a.size() < 2) Die("usage: fetch_dovecot_bench prepare|raw|stream|collect ENV ...");
  setenv("MORVANE_TESTENV_DOVECOT", a[1].c_str(), 1);
  auto env = testpeer::TestEnv::Load("dovecot");
  if (a[0] == "prepare" && a.size() == 3) return Prepare(env, a[2]);
  if (a[0] == "raw" && a.size() == 3) return Raw(env, a[2]);
  if (a[0] == "stream") return Stream(env);
  if (a[0] == "collect") return Collect(env);
  Die("usage: fetch_dovecot_bench prepare|raw|stream|collect ENV ...");
}
