#include "internal/emails/smtpclient/client.h"

#include <algorithm>
#include <array>
#include <istream>

#include "core/textutil.h"
#include "core/base64.h"

namespace smtpclient {

namespace {

// RFC 5321 allows 512 octets for a reply line; servers send longer EHLO
// lines, so the bound is generous but a bound.
constexpr size_t kMaxLine = 8192;

bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// A path of MAIL FROM or RCPT TO must not close the angle brackets early or
// end the command line.
util::Status CheckPath(std::string_view what, std::string_view addr) {
  if (HasLineBreakOrNul(addr) || addr.find_first_of("<>") != addr.npos) {
    return util::Fail(util::Error::Format("smtp: {} address {} holds a forbidden character", what, util::Quote(addr)));
  }
  return {};
}

// The message with bare LF and CR turned into CRLF, leading dots doubled
// (RFC 5321 section 4.5.2), and the end-of-data line after it.
std::string DataBlock(std::istream& in) {
  std::string out;
  std::array<char, 65536> chunk;
  bool lineStart = true;
  bool lastCR = false;
  while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); i++) {
      char c = chunk[size_t(i)];
      if (lastCR) {
        lastCR = false;
        out += "\r\n";
        lineStart = true;
        if (c == '\n') continue;
      }
      if (c == '\r') {
        lastCR = true;
        continue;
      }
      if (c == '\n') {
        out += "\r\n";
        lineStart = true;
        continue;
      }
      if (lineStart && c == '.') out += '.';
      out += c;
      lineStart = false;
    }
  }
  if (lastCR) {
    out += "\r\n";
    lineStart = true;
  }
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

// An error that is the sentinel for Is and tells the cause's text.
util::Error Sentinel(const util::Error& sentinel, const util::Error& cause) {
  return util::Error::WithCause(fmt::format("{}: {}", sentinel.Message(), cause.Message()), sentinel);
}

bool Broken(const util::Error& e) {
  return e.Has(util::Tag::Network) || e.Has(util::Tag::Eof) || e.Has(util::Tag::Timeout) ||
         e.Has(util::Tag::Closed);
}

}  // namespace

const util::Error& ErrMayHaveBeenSent() {
  static const util::Error e = util::Error::Sentinel(
      "the connection failed after the whole message was handed to the server: it may have been sent");
  return e;
}

const util::Error& ErrNotSubmitted() {
  static const util::Error e =
      util::Error::Sentinel("the connection to the server was broken before the message was submitted");
  return e;
}

Client::Client(std::shared_ptr<net::Conn> conn, Options options)
    : conn_(std::move(conn)), options_(std::move(options)) {}

util::Result<std::shared_ptr<Client>> Client::Dial(const util::Ctx& ctx, const std::string& address,
                                                   const Options& options) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return util::Fail(hp.error());
  net::Dialer dialer;
  dialer.Timeout = options.DialTimeout;
  Options opts = options;
  if (opts.TLS.ServerName.empty()) opts.TLS.ServerName = hp->first;

  std::shared_ptr<net::Conn> conn;
  if (opts.Security == Security::TLS) {
    auto c = net::DialTLS(ctx, dialer, address, opts.TLS);
    if (!c) return util::Fail(c.error());
    conn = std::move(*c);
  } else {
    auto c = dialer.Dial(ctx, address);
    if (!c) return util::Fail(c.error());
    conn = std::move(*c);
  }
  auto client = std::make_shared<Client>(conn, opts);
  client->encrypted_ = opts.Security == Security::TLS;
  auto fail = [&](util::Error e) -> util::Result<std::shared_ptr<Client>> {
    (void)conn->Close();
    return util::Fail(std::move(e));
  };

  auto greeting = client->readReply(ctx, opts.CommandTimeout);
  if (!greeting) {
    util::Error err = greeting.error();
    // A port that speaks TLS from the first byte waits for a handshake, or
    // answers with a TLS record: no line of a greeting comes.
    if (opts.Security != Security::TLS && !ctx.Done() && client->linesRead_ == 0 &&
        (client->buf_.empty() || net::StartsTLSRecord(client->buf_))) {
      err = err.WithDetail(std::make_shared<net::NoGreeting>());
    }
    return fail(std::move(err));
  }
  if (greeting->Code != 220) return fail(ReplyFailure("greeting", *greeting));
  if (auto st = client->hello(ctx); !st) return fail(st.error());
  if (opts.Security == Security::StartTLS) {
    if (auto st = client->startTLS(ctx); !st) return fail(st.error());
  }
  return client;
}

util::Status Client::hello(const util::Ctx& ctx) {
  ext_.clear();
  auto r = cmd(ctx, "EHLO " + options_.LocalName, options_.CommandTimeout);
  if (!r) return util::Fail(r.error());
  if (r->Code != 250) {
    // An old server without ESMTP: HELO, and no extensions.
    auto h = cmd(ctx, "HELO " + options_.LocalName, options_.CommandTimeout);
    if (!h) return util::Fail(h.error());
    if (h->Code != 250) return util::Fail(ReplyFailure("HELO", *h));
    return {};
  }
  // The first line is the server's name; each further one an extension.
  for (size_t i = 1; i < r->Lines.size(); i++) {
    std::string line = textutil::ToUpperASCII(r->Lines[i]);
    size_t sp = line.find(' ');
    ext_.insert(line.substr(0, sp));
    if (line.starts_with("AUTH ") || line.starts_with("AUTH=")) {
      std::string_view rest = std::string_view(line).substr(5);
      while (!rest.empty()) {
        size_t e = rest.find(' ');
        if (e != 0) ext_.insert("AUTH " + std::string(rest.substr(0, e)));
        if (e == rest.npos) break;
        rest.remove_prefix(e + 1);
      }
    }
  }
  return {};
}

util::Status Client::startTLS(const util::Ctx& ctx) {
  // Asked for and not offered (or stripped by someone in the path): refused
  // rather than carrying on in the clear.
  if (!HasExtension("STARTTLS")) return util::Fail(util::Error("smtp: server does not offer STARTTLS"));
  auto r = cmd(ctx, "STARTTLS", options_.CommandTimeout);
  if (!r) return util::Fail(r.error());
  if (r->Code != 220) return util::Fail(ReplyFailure("STARTTLS", *r));
  // Bytes sent before the handshake would be read as if they came over TLS
  // (CVE-2011-0411 and its kin).
  if (!buf_.empty()) return util::Fail(util::Error("smtp: server sent data before the TLS handshake"));
  auto tls = net::TLSConn::Client(conn_, options_.TLS);
  if (!tls) return util::Fail(tls.error());
  conn_->SetDeadline(deadline(ctx, options_.CommandTimeout));
  if (auto st = (*tls)->Handshake(ctx); !st) return util::Fail(util::Error::Wrap(st.error(), "smtp: STARTTLS"));
  conn_ = std::move(*tls);
  encrypted_ = true;
  // What the server said in the clear is forgotten (RFC 3207 section 4.2).
  return hello(ctx);
}

bool Client::LoopbackPeer() const { return net::IsLoopbackPeer(*conn_); }

net::Deadline Client::deadline(const util::Ctx& ctx, std::chrono::seconds timeout) const {
  auto d = util::Clock::now() + timeout;
  if (auto cd = ctx.Deadline(); cd && *cd < d) d = *cd;
  return d;
}

util::Status Client::write(const util::Ctx& ctx, std::string_view bytes, std::chrono::seconds timeout) {
  if (ctx.Done()) return util::Fail(ctx.Err());
  conn_->SetWriteDeadline(deadline(ctx, timeout));
  auto sub = ctx.OnDone([c = conn_] { c->SetDeadline(util::Clock::now()); });
  return conn_->Write(bytes);
}

util::Result<std::string> Client::readLine() {
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != buf_.npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      linesRead_++;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buf_.size() > kMaxLine) return util::Fail(util::Error::Format("smtp: reply line longer than {} bytes", kMaxLine));
    std::array<char, 4096> chunk;
    auto n = conn_->Read(chunk);
    if (!n) return util::Fail(n.error());
    if (*n == 0) return util::Fail(util::Error("smtp: connection closed by the server").Tagged(util::Tag::Eof));
    buf_.append(chunk.data(), *n);
  }
}

util::Result<Reply> Client::readReply(const util::Ctx& ctx, std::chrono::seconds timeout) {
  if (ctx.Done()) return util::Fail(ctx.Err());
  conn_->SetReadDeadline(deadline(ctx, timeout));
  auto sub = ctx.OnDone([c = conn_] { c->SetDeadline(util::Clock::now()); });
  ReplyReader reader;
  for (;;) {
    auto line = readLine();
    if (!line) return util::Fail(line.error());
    auto done = reader.Add(*line);
    if (!done) return util::Fail(done.error());
    if (*done) return reader.Take();
  }
}

util::Result<Reply> Client::cmd(const util::Ctx& ctx, const std::string& line, std::chrono::seconds timeout) {
  if (auto st = write(ctx, line + "\r\n", timeout); !st) return util::Fail(st.error());
  return readReply(ctx, timeout);
}

util::Status Client::Auth(const util::Ctx& ctx, sasl::Client& mechanism) {
  auto start = mechanism.Start();
  if (!start) return util::Fail(start.error());
  std::string line = "AUTH " + start->Mechanism;
  if (start->InitialResponse) {
    // "=" is an initial response of no bytes (RFC 4954 section 4).
    line += start->InitialResponse->empty() ? " =" : " " + util::EncodeBase64(*start->InitialResponse, true);
  }
  auto r = cmd(ctx, line, options_.CommandTimeout);
  util::Error mechErr;
  while (r && r->Code == 334) {
    auto challenge = util::DecodeBase64Strict(r->Text());
    util::Result<std::string> answer = challenge ? mechanism.Next(*challenge) : util::Fail(challenge.error());
    if (!answer) {
      // Cancel the exchange; the server answers it with 501.
      mechErr = answer.error();
      r = cmd(ctx, "*", options_.CommandTimeout);
      continue;
    }
    r = cmd(ctx, util::EncodeBase64(*answer, true), options_.CommandTimeout);
  }
  if (!r) return util::Fail(r.error());
  if (r->Code != 235) {
    return util::Fail(ReplyFailure("AUTH " + start->Mechanism, *r, mechErr ? mechErr.Message() : ""));
  }
  return {};
}

util::Status Client::Noop(const util::Ctx& ctx) {
  auto r = cmd(ctx, "NOOP", options_.CommandTimeout);
  if (!r) return util::Fail(r.error());
  if (r->Code != 250) return util::Fail(ReplyFailure("NOOP", *r));
  return {};
}

util::Status Client::SendMail(const util::Ctx& ctx, const std::string& from, const std::vector<std::string>& to,
                              std::istream& message) {
  if (auto st = CheckPath("sender", from); !st) return st;
  if (to.empty()) return util::Fail(util::Error("smtp: no recipients"));
  for (const auto& rcpt : to) {
    if (auto st = CheckPath("recipient", rcpt); !st) return st;
  }
  std::string data = DataBlock(message);

  // A connection that went stale while idle shows here, before anything of
  // the message was accepted, so a new connection may safely try again.
  auto r = cmd(ctx, "MAIL FROM:<" + from + ">", options_.CommandTimeout);
  if (!r) return util::Fail(Broken(r.error()) ? Sentinel(ErrNotSubmitted(), r.error()) : r.error());
  if (r->Code == 421) return util::Fail(Sentinel(ErrNotSubmitted(), ReplyFailure("MAIL FROM", *r)));
  if (r->Code != 250) return util::Fail(ReplyFailure("MAIL FROM", *r));

  for (const auto& rcpt : to) {
    r = cmd(ctx, "RCPT TO:<" + rcpt + ">", options_.CommandTimeout);
    if (!r) return util::Fail(r.error());
    // 251: the server forwards it; any other refusal ends the transaction,
    // as a message to some of the recipients is not what was asked for.
    if (r->Code != 250 && r->Code != 251) {
      util::Error e = ReplyFailure("RCPT TO:<" + rcpt + ">", *r);
      (void)cmd(ctx, "RSET", options_.CommandTimeout);
      return util::Fail(e);
    }
  }
  r = cmd(ctx, "DATA", options_.CommandTimeout);
  if (!r) return util::Fail(r.error());
  if (r->Code != 354) return util::Fail(ReplyFailure("DATA", *r));

  // A write that fails leaves the end-of-data line unsent, so the server
  // cannot have taken the message; a lost reply after it can.
  if (auto st = write(ctx, data, options_.DataTimeout); !st) return st;
  r = readReply(ctx, options_.DataTimeout);
  if (!r) return util::Fail(Sentinel(ErrMayHaveBeenSent(), r.error()));
  if (r->Code != 250) return util::Fail(ReplyFailure("end of DATA", *r));
  return {};
}

util::Status Client::Close() {
  // No QUIT: Close may come from another thread while a command is in
  // flight (the account being dropped), and the server copes with a closed
  // connection as with any other.
  return conn_->Close();
}

}  // namespace smtpclient
