// A scripted protocol peer on 127.0.0.1 for client tests: it accepts
// connections, optionally speaks TLS (from the first byte, or after a
// STARTTLS step), and either plays a transcript (expecting client lines
// exactly and sending server lines) or runs a handler for free-form servers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/peer/certs.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace testpeer {

// The server side of one accepted connection.
class Session {
 public:
  Session(int fd, std::chrono::milliseconds read_timeout);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One line without its CRLF; nullopt at end of input, on error or time-out.
  std::optional<std::string> ReadLine();
  // Exactly n bytes (a literal's body).
  std::optional<std::string> ReadBytes(size_t n);
  // True once the client has closed its side (nothing more arrives).
  bool AtEOF();
  bool Write(std::string_view bytes);
  bool WriteLine(std::string_view line) { return Write(std::string(line) + "\r\n"); }
  // Runs a TLS server handshake with the certificate. Bytes the client sent
  // before it count as an error (they would have been read as plain text).
  bool StartTLS(const KeyPair& cert);
  // Stops the connection (both directions).
  void Close();

  // What the client offered in its TLS ClientHello.
  std::string ServerName() const { return sni_; }
  std::vector<std::string> OfferedALPN() const { return alpn_offered_; }
  std::string Error() const { return tls_error_; }

  int fd() const { return fd_; }

 private:
  bool Fill();
  static int SelectALPN(SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned, void*);
  static int OnServerName(SSL*, int*, void*);

  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
  bool eof_ = false;
  std::string sni_;
  std::vector<std::string> alpn_offered_;
  std::string tls_error_;
};

// A transcript: the lines of one connection in order. Built step by step or
// parsed from text where every line starts with
//   "S: " a line the server sends (CRLF added),
//   "C: " a line the client must send, byte for byte,
//   "!starttls"  the TLS handshake (the peer's certificate),
//   "!sleep N"   a pause of N milliseconds,
//   "!close"     the server closes the connection,
//   "!eof"       the client must close its side next.
// After the last step the peer waits for the client to close and reports
// any further line as unexpected.
class Script {
 public:
  static Script Parse(std::string_view text);
  Script& S(std::string line);
  Script& Raw(std::string bytes);  // sent as is, no CRLF
  Script& C(std::string line);
  Script& StartTLS();
  Script& Sleep(std::chrono::milliseconds d);
  Script& Close();
  Script& EOF_();

  struct Step {
    enum Kind { kSend, kExpect, kStartTLS, kSleep, kClose, kEOF } kind;
    std::string text;
    std::chrono::milliseconds pause{0};
  };
  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

class Server {
 public:
  using Handler = std::function<void(Session&)>;

  struct Options {
    // Certificate for TLS (implicit or STARTTLS); made by a fresh CA when absent.
    std::optional<KeyPair> cert;
    bool implicit_tls = false;
    std::chrono::milliseconds read_timeout{10000};
  };

  // Plays the script on every accepted connection.
  explicit Server(Script script) : Server(std::move(script), Options()) {}
  explicit Server(Handler handler) : Server(std::move(handler), Options()) {}
  Server(Script script, Options opts);
  Server(Handler handler, Options opts);
  ~Server();

  std::string Address() const;  // "127.0.0.1:port"
  uint16_t Port() const { return port_; }
  // The CA that signed the certificate when the server made its own.
  const std::string& CAPEM() const { return ca_pem_; }
  const KeyPair& Cert() const { return cert_; }

  // Waits for every session to end and returns the transcript mismatches
  // (empty when every client did exactly what the script said).
  std::vector<std::string> Finish();
  void AddError(std::string e);
  int Accepted() const { return accepted_.load(); }
  // Sessions seen so far (for their TLS details); valid until Finish.
  std::vector<Session*> Sessions();

 private:
  void Start();
  void AcceptLoop();
  void Play(Session& s);

  Options opts_;
  std::optional<Script> script_;
  Handler handler_;
  KeyPair cert_;
  std::string ca_pem_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::vector<std::thread> threads_;
  std::vector<std::string> errors_;
  bool finished_ = false;
};

}  // namespace testpeer
