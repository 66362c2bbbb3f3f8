// TLS client connections over OpenSSL 3. The peer's certificate chain and
// host name are always verified: there is no switch that turns this off, so
// tests trust their own CA through RootCAs instead.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transport/net/conn.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace net {

struct TLSConfig {
  // The name the certificate must carry (a DNS name or an IP literal); it is
  // also sent as SNI when it is a DNS name. Required.
  std::string ServerName{};
  // ALPN protocols offered, in order of preference; empty offers none.
  std::vector<std::string> NextProtos{};
  // PEM certificates trusted as roots; empty means the system's trust store.
  std::string RootCAs{};
};

// The two ways the ends of a connection disagree on TLS from the first byte,
// as error details (util::Error::As). A TLS handshake that reads plain text
// back fails with PlainTextReply: the server greeted in the clear, so its
// port expects STARTTLS or no encryption. A protocol client that waits for a
// greeting in the clear and gets none (the connection ends or times out, or
// TLS records come) reports NoGreeting, as a port that expects TLS from the
// first byte makes it.
struct PlainTextReply : util::ErrorDetail {
  std::string FirstLine;  // what the server sent, up to its first line end
};
struct NoGreeting : util::ErrorDetail {};

// Whether bytes begin a TLS record (a content type of 20 to 24, then major
// version 3): what a server speaking TLS sends in place of a greeting.
bool StartsTLSRecord(std::string_view bytes);

// A TLS client stacked on another connection. The handshake runs once, on
// the first Read or Write or an explicit Handshake, whichever comes first;
// concurrent callers wait for it. One thread may read while another writes.
// Deadlines and Close go to the connection underneath.
class TLSConn : public Conn {
 public:
  // Prepares the client; nothing is sent yet.
  static util::Result<std::shared_ptr<TLSConn>> Client(std::shared_ptr<Conn> inner, const TLSConfig& config);
  ~TLSConn() override;

  // Runs the handshake if it has not run; returns its result. A done ctx
  // interrupts it through the deadlines of the connection underneath.
  util::Status Handshake(const util::Ctx& ctx);

  util::Result<size_t> Read(std::span<char> buf) override { return ReadOrIdle(buf, nullptr); }
  util::Result<size_t> ReadOrIdle(std::span<char> buf, const std::function<void()>& before_wait) override;
  util::Status Write(std::string_view data) override;
  util::Status Close() override { return inner_->Close(); }
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

  // The ALPN protocol the server chose; empty when none.
  std::string NegotiatedProtocol() const;

  TLSConn(std::shared_ptr<Conn> inner, SSL* ssl);  // use Client

 private:
  util::Status DoHandshake();
  // Moves what OpenSSL produced to the output queue; call with mu_ held.
  void TakeOutputLocked();
  // Sends the output queue in order.
  util::Status FlushOutput();
  // Feeds more ciphertext to OpenSSL; false at end of stream. The first
  // bytes the peer sent are kept in seen, when given.
  util::Result<bool> FeedInput(const std::function<void()>& before_wait = nullptr, std::string* seen = nullptr);
  util::Error SSLError(const char* op, int ret, int ssl_err);

  std::shared_ptr<Conn> inner_;
  SSL* ssl_;
  BIO* in_bio_;   // ciphertext from the peer, owned by ssl_
  BIO* out_bio_;  // ciphertext to the peer, owned by ssl_

  std::mutex hs_mu_;  // serialises the handshake
  bool hs_done_ = false;
  util::Error hs_err_;

  std::mutex mu_;      // guards ssl_ and out_queue_
  std::string out_queue_;
  std::mutex send_mu_;  // keeps records in order on the wire
  util::Error read_err_;
  std::mutex read_mu_;  // one reader at a time
};

// Dials address with the dialer and completes a TLS handshake, all within
// the dialer's time-out. ServerName defaults to the address's host.
util::Result<std::shared_ptr<TLSConn>> DialTLS(const util::Ctx& ctx, const Dialer& dialer, std::string_view address,
                                               TLSConfig config);

}  // namespace net
