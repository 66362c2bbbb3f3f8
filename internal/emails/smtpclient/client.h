// A small SMTP submission client (RFC 5321, 3207, 4954) over the mail
// protocols' TCP and TLS connections: implicit TLS, STARTTLS or plain, EHLO,
// AUTH with a SASL mechanism, NOOP and one message per MAIL transaction.
// Every exchange is bounded by a time-out and by the call's context.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/ctx.h"
#include "core/error.h"
#include "transport/net/conn.h"
#include "transport/net/tls.h"
#include "transport/sasl/sasl.h"
#include "internal/emails/smtpclient/reply.h"
#include "internal/emails/smtpinterface/smtpinterface.h"

namespace smtpclient {

enum class Security {
  Plain,     // no encryption at all
  StartTLS,  // plain, then STARTTLS; a server that does not offer it is refused
  TLS,       // TLS from the first byte
};

struct Options {
  smtpclient::Security Security = smtpclient::Security::TLS;
  // ServerName defaults to the address's host; RootCAs empty: the system's.
  net::TLSConfig TLS{};
  std::chrono::seconds DialTimeout{30};
  // Each command's reply; the end of DATA gets DataTimeout, as servers scan
  // the message before they answer (RFC 5321 section 4.5.3.2 asks for ten
  // minutes).
  std::chrono::seconds CommandTimeout{60};
  std::chrono::seconds DataTimeout{600};
  // The name given in EHLO.
  std::string LocalName = "localhost";
};

// The message may have reached the server: the connection failed after the
// whole message and its end had been written. Never retried.
const util::Error& ErrMayHaveBeenSent();
// Nothing of the message was accepted: the connection was found broken (or
// the server closing) at MAIL FROM. A retry on a new connection is safe.
const util::Error& ErrNotSubmitted();

class Client : public smtpinterface::SMTPClient {
 public:
  // Connects to "host:port", reads the greeting, says EHLO and, for
  // StartTLS, upgrades the connection and says EHLO again.
  static util::Result<std::shared_ptr<Client>> Dial(const util::Ctx& ctx, const std::string& address,
                                                    const Options& options);

  // AUTH with the mechanism; the server's refusal is a ReplyError.
  util::Status Auth(const util::Ctx& ctx, sasl::Client& mechanism);

  util::Status Close() override;
  util::Status Noop(const util::Ctx& ctx) override;
  // MAIL FROM, one RCPT TO per recipient, DATA. from and every recipient
  // must be free of CR, LF, NUL, "<" and ">".
  util::Status SendMail(const util::Ctx& ctx, const std::string& from, const std::vector<std::string>& to,
                        std::istream& message) override;

  // True when the connection is TLS (implicit or upgraded).
  bool Encrypted() const { return encrypted_; }
  // True when the peer is a loopback address.
  bool LoopbackPeer() const;
  // The EHLO keywords, upper case (AUTH's mechanisms as "AUTH PLAIN" ...).
  bool HasExtension(const std::string& keyword) const { return ext_.contains(keyword); }

  Client(std::shared_ptr<net::Conn> conn, Options options);  // use Dial

 private:
  // Sends one command line (CRLF added) and reads its reply.
  util::Result<Reply> cmd(const util::Ctx& ctx, const std::string& line, std::chrono::seconds timeout);
  util::Result<Reply> readReply(const util::Ctx& ctx, std::chrono::seconds timeout);
  util::Status write(const util::Ctx& ctx, std::string_view bytes, std::chrono::seconds timeout);
  util::Result<std::string> readLine();
  util::Status hello(const util::Ctx& ctx);
  util::Status startTLS(const util::Ctx& ctx);
  net::Deadline deadline(const util::Ctx& ctx, std::chrono::seconds timeout) const;

  std::shared_ptr<net::Conn> conn_;
  Options options_;
  std::string buf_;  // read but not yet consumed
  size_t linesRead_ = 0;
  bool encrypted_ = false;
  std::set<std::string> ext_;
};

}  // namespace smtpclient
