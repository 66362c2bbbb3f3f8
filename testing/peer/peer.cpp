#include "testing/peer/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace testpeer {

// ---- Session ----

Session::Session(int fd, std::chrono::milliseconds read_timeout) : fd_(fd) {
  // Converts the timeout, for example 2500 ms to 2 s plus 500000 us. SO_RCVTIMEO makes reads from
  // a silent client fail, which Fill treats as end of input, so a stuck test ends instead of
  // hanging.
  timeval tv{};
  tv.tv_sec = read_timeout.count() / 1000;
  tv.tv_usec = (read_timeout.count() % 1000) * 1000;
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Session::~Session() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  ::close(fd_);
}

bool Session::Fill() {
  if (eof_) return false;
  char tmp[16384];
  int n;
  if (ssl_) {
    n = SSL_read(ssl_, tmp, sizeof tmp);
  } else {
    do {
      n = int(::recv(fd_, tmp, sizeof tmp, 0));
    } while (n < 0 && errno == EINTR);
  }
  // A peer close (zero), a timeout and any error are all folded into end of input, and the reason
  // is not kept.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, size_t(n));
  return true;
}

std::optional<std::string> Session::ReadLine() {
  for (;;) {
    // Lines end only at CRLF; a bare LF stays inside the line.
    auto pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return line;
    }
    if (!Fill()) return std::nullopt;
  }
}

std::optional<std::string> Session::ReadBytes(size_t n) {
  while (buf_.size() < n) {
    if (!Fill()) return std::nullopt;
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

// Buffered data means the client has not reached EOF. Otherwise one more read decides, and any
// bytes it brings stay in buf_ for later reads.
bool Session::AtEOF() { return buf_.empty() && !Fill(); }

bool Session::Write(std::string_view bytes) {
  if (ssl_) {
    while (!bytes.empty()) {
      int n = SSL_write(ssl_, bytes.data(), int(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed client return an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

int Session::SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned inlen, void* arg) {
  auto* s = static_cast<Session*>(arg);
  s->alpn_offered_.clear();
  const unsigned char* chosen = nullptr;
  // The ALPN list is length-prefixed: one length byte, then that many name bytes. For example,
  // \x02h2\x04imap records {"h2","imap"}, and *out ends up just past the 4.
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    std::string p(reinterpret_cast<const char*>(in + i + 1), len);
    // Only the first "imap" is chosen, but every offered name is recorded for the test to inspect.
    if (p == "imap" && !chosen) chosen = in + i;
    s->alpn_offered_.push_back(std::move(p));
    i += 1 + len;
  }
  // NOACK lets the handshake continue without ALPN when imap is absent, instead of failing it.
  if (!chosen) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen + 1;
  *outlen = chosen[0];
  return SSL_TLSEXT_ERR_OK;
}

int Session::OnServerName(SSL* ssl, int*, void* arg) {
  auto* s = static_cast<Session*>(arg);
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) s->sni_ = name;
  return SSL_TLSEXT_ERR_OK;
}

bool Session::StartTLS(const KeyPair& cert) {
  // SSL reads the fd directly, so bytes already buffered before the handshake would be lost. The
  // step therefore fails instead.
  if (!buf_.empty()) {
    tls_error_ = "client sent bytes before the TLS handshake";
    return false;
  }
  ctx_ = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), int(cert.cert_pem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), int(cert.key_pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  SSL_CTX_use_certificate(ctx_, x);
  SSL_CTX_use_PrivateKey(ctx_, k);
  X509_free(x);
  EVP_PKEY_free(k);
  // Both callbacks receive this Session as arg, so they can fill sni_ and alpn_offered_ during
  // SSL_accept.
  SSL_CTX_set_alpn_select_cb(ctx_, &Session::SelectALPN, this);
  SSL_CTX_set_tlsext_servername_callback(ctx_, &Session::OnServerName);
  SSL_CTX_set_tlsext_servername_arg(ctx_, this);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  if (SSL_accept(ssl_) != 1) {
    char err[256];
    // Only the first queued OpenSSL error is kept in tls_error_. The rest of the queue is cleared
    // so it does not show up in a later handshake's message.
    ERR_error_string_n(ERR_get_error(), err, sizeof err);
    tls_error_ = err;
    ERR_clear_error();
    SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
  }
  return true;
}

// Uses shutdown rather than close, so the fd stays valid for the destructor, and a thread blocked
// reading it wakes up and sees end of input.
void Session::Close() { ::shutdown(fd_, SHUT_RDWR); }

// ---- Script ----

Script& Script::S(std::string line) {
  steps_.push_back({Step::kSend, std::move(line) + "\r\n"});
  return *this;
}
Script& Script::Raw(std::string bytes) {
  steps_.push_back({Step::kSend, std::move(bytes)});
  return *this;
}
Script& Script::C(std::string line) {
  steps_.push_back({Step::kExpect, std::move(line)});
  return *this;
}
Script& Script::StartTLS() {
  steps_.push_back({Step::kStartTLS, {}});
  return *this;
}
Script& Script::Sleep(std::chrono::milliseconds d) {
  steps_.push_back({Step::kSleep, {}, d});
  return *this;
}
Script& Script::Close() {
  steps_.push_back({Step::kClose, {}});
  return *this;
}
Script& Script::EOF_() {
  steps_.push_back({Step::kEOF, {}});
  return *this;
}

Script Script::Parse(std::string_view text) {
  Script s;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.starts_with("S: ")) {
      s.S(std::string(line.substr(3)));
    } else if (line.starts_with("C: ")) {
      s.C(std::string(line.substr(3)));
    } else if (line == "!starttls") {
      s.StartTLS();
    } else if (line.starts_with("!sleep ")) {
      // "!sleep 250" pauses 250 ms; std::stoi throws on a non-number.
      s.Sleep(std::chrono::milliseconds(std::stoi(std::string(line.substr(7)))));
    } else if (line == "!close") {
      s.Close();
    } else if (line == "!eof") {
      s.EOF_();
    } else {
      throw std::invalid_argument("testpeer: bad transcript line: " + std::string(line));
    }
  }
  return s;
}

// ---- Server ----

Server::Server(Script script, Options opts) : opts_(std::move(opts)), script_(std::move(script)) { Start(); }
Server::Server(Handler handler, Options opts) : opts_(std::move(opts)), handler_(std::move(handler)) { Start(); }

void Server::Start() {
  // A client that hangs up must not kill the test with SIGPIPE from a TLS write.
  signal(SIGPIPE, SIG_IGN);
  if (opts_.cert) {
    // Without a given certificate, a fresh CA issues a localhost certificate, and its PEM is kept
    // so the test can trust it through CAPEM.
    cert_ = *opts_.cert;
  } else {
    TestCA ca;
    cert_ = ca.IssueLocalhost();
    ca_pem_ = ca.CertPEM();
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address has port 0, so the kernel picks a free port; getsockname below reads which
  // one.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 128) != 0) {
    throw std::runtime_error(std::string("testpeer: listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

Server::~Server() {
  // shutdown makes the blocked accept4 fail, which ends AcceptLoop. The join then ensures no
  // session is added while the sessions are closed below.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    // Closing every session wakes script or handler threads blocked on reads, so the joins below
    // can finish.
    for (auto& s : sessions_) s->Close();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::string Server::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void Server::AddError(std::string e) {
  std::lock_guard lock(mu_);
  errors_.push_back(std::move(e));
}

std::vector<Session*> Server::Sessions() {
  std::lock_guard lock(mu_);
  std::vector<Session*> out;
  for (auto& s : sessions_) out.push_back(s.get());
  return out;
}

void Server::AcceptLoop() {
  while (!stopping_) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    accepted_++;
    std::lock_guard lock(mu_);
    sessions_.push_back(std::make_unique<Session>(fd, opts_.read_timeout));
    Session* s = sessions_.back().get();
    // The Session is owned by sessions_ and outlives this thread, because the destructor joins the
    // threads before any members are destroyed.
    threads_.emplace_back([this, s] {
      if (opts_.implicit_tls && !s->StartTLS(cert_)) {
        AddError("TLS handshake failed: " + s->Error());
        s->Close();
        return;
      }
      if (script_) {
        Play(*s);
      } else {
        handler_(*s);
      }
      s->Close();
    });
  }
}

void Server::Play(Session& s) {
  // i is the 1-based step number used in messages, so a failure at the third step is reported as
  // "step 3".
  size_t i = 0;
  for (const auto& step : script_->steps()) {
    ++i;
    switch (step.kind) {
      case Script::Step::kSend:
        if (!s.Write(step.text)) {
          AddError("step " + std::to_string(i) + ": cannot send " + step.text);
          return;
        }
        break;
      case Script::Step::kExpect: {
        auto line = s.ReadLine();
        if (!line) {
          AddError("step " + std::to_string(i) + ": expected client line \"" + step.text + "\", got end of input");
          return;
        }
        if (*line != step.text) {
          AddError("step " + std::to_string(i) + ": expected client line \"" + step.text + "\", got \"" + *line + "\"");
          return;
        }
        break;
      }
      case Script::Step::kStartTLS:
        if (!s.StartTLS(cert_)) {
          AddError("step " + std::to_string(i) + ": TLS handshake failed: " + s.Error());
          return;
        }
        break;
      case Script::Step::kSleep:
        std::this_thread::sleep_for(step.pause);
        break;
      case Script::Step::kClose:
        return;
      case Script::Step::kEOF:
        // A line here fails the step; end of input, a read error or the read timeout all count as
        // the client closing.
        if (auto line = s.ReadLine()) {
          AddError("step " + std::to_string(i) + ": expected the client to close, got \"" + *line + "\"");
          return;
        }
        break;
    }
  }
  // Anything the client sends after the script is a mismatch.
  while (auto line = s.ReadLine()) AddError("unexpected client line after the script: \"" + *line + "\"");
}

std::vector<std::string> Server::Finish() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are taken out under the lock and then joined without it, so session threads can
    // still call AddError, which needs mu_.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller's vector does not change with later AddError calls.
  return errors_;
}

}  // namespace testpeer
