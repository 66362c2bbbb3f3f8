/*
 * Implements the OpenSSL client behind TLSConn. Client builds a verifying SSL context and session,
 * and the connection then drives OpenSSL through two memory BIOs while the inner Conn does all
 * socket I/O. Ciphertext OpenSSL produces is moved under mu_ into out_queue_ and sent by
 * FlushOutput under send_mu_, so a reader and a writer can both emit records in order. FeedInput
 * reads ciphertext from inner_ into the input BIO. Handshake runs DoHandshake once under hs_mu_
 * and caches the result; Read and Write call it first, and DialTLS chains Dial, Client and
 * Handshake under one deadline.
 */
#include "transport/net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>

namespace net {

namespace {

// Drains the calling thread's OpenSSL error queue and joins each code's text with "; ". It returns
// an empty string when the queue was empty, and each text is cut to fit 256 bytes.
std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// The system's bundle holds some 150 certificates: parsing it for every
// connection cost more than the handshake. It is read once per process and
// shared by every context (a store is reference-counted and locks itself).
util::Result<X509_STORE*> SystemRoots() {
  // A failure is cached as well, so every later call returns the same error without trying to load
  // the store again.
  static std::once_flag once;
  static X509_STORE* store = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    X509_STORE* s = X509_STORE_new();
    if (s && X509_STORE_set_default_paths(s) == 1) {
      store = s;
      return;
    }
    failure = OpenSSLErrors();
    X509_STORE_free(s);
  });
  if (!store) return util::Failf("tls: cannot load the system trust store: {}", failure);
  return store;
}

// An empty pem selects the shared system store. SSL_CTX_set1_cert_store takes its own reference to
// it, so freeing this context leaves the store intact for other contexts.
util::Status LoadRoots(SSL_CTX* ctx, const std::string& pem) {
  if (pem.empty()) {
    auto roots = SystemRoots();
    if (!roots) return util::Fail(roots.error());
    SSL_CTX_set1_cert_store(ctx, *roots);
    return {};
  }
  // A custom PEM goes into the new context's own store. The store keeps its own reference to each
  // added certificate, so the parsed copy is freed at once. Reading stops at the first block that
  // does not parse, and only a count of zero is an error.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM text leaves a "no start line" error
  if (count == 0) return util::Failf("tls: no certificates in RootCAs");
  return {};
}

// Enough of the peer's first bytes to tell text from a record and to quote
// a greeting's first line.
constexpr size_t kSeenBytes = 128;

// A failed handshake whose peer answered in text, not in TLS records.
util::Error NamePlainText(util::Error err, std::string_view seen) {
  // A reply counts as text only when it does not start a TLS record and its first five bytes are
  // printable ASCII, CR, LF or tab. For example, "* OK ready\r\n" gives FirstLine "* OK ready".
  // With no line end in the first 128 bytes, all of them are kept.
  if (seen.empty() || StartsTLSRecord(seen)) return err;
  std::string_view head = seen.substr(0, 5);
  for (char c : head) {
    if ((c < 0x20 || c > 0x7e) && c != '\r' && c != '\n' && c != '\t') return err;
  }
  auto detail = std::make_shared<PlainTextReply>();
  detail->FirstLine = std::string(seen.substr(0, seen.find_first_of("\r\n")));
  return err.WithDetail(std::move(detail));
}

}  // namespace

// One byte of 0x16 counts as a record start, because the version byte cannot be checked yet.
// "\x16\x03" also counts, but "* OK" does not, since '*' is 42.
bool StartsTLSRecord(std::string_view b) {
  if (b.empty()) return false;
  auto type = static_cast<unsigned char>(b[0]);
  return type >= 20 && type <= 24 && (b.size() < 2 || b[1] == 3);
}

util::Result<std::shared_ptr<TLSConn>> TLSConn::Client(std::shared_ptr<Conn> inner, const TLSConfig& config) {
  if (config.ServerName.empty()) return util::Failf("tls: a server name is required to verify the certificate");
  // Clearing the queue first means that OpenSSLErrors reports only what fails in this call.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return util::Failf("tls: {}", OpenSSLErrors());
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_guard(ctx, SSL_CTX_free);
  // TLS 1.2 is the minimum and renegotiation is refused. SSL_VERIFY_PEER with no callback makes
  // the handshake fail on any chain that does not verify against the loaded roots.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (auto st = LoadRoots(ctx, config.RootCAs); !st) return util::Fail(st.error());

  SSL* ssl = SSL_new(ctx);
  if (!ssl) return util::Failf("tls: {}", OpenSSLErrors());
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_guard(ssl, SSL_free);

  const std::string& name = config.ServerName;
  // An IP literal is matched against the certificate's IP addresses, and no SNI is sent for it. A
  // DNS name gets a host-name check that allows only whole-label wildcards, and it is also sent as
  // SNI.
  if (IsIPLiteral(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return util::Failf("tls: bad server address {}", name);
    }
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
      return util::Failf("tls: bad server name {}", name);
    }
  }
  if (!config.NextProtos.empty()) {
    std::string wire;
    // The ALPN wire format puts a length byte before each name, so {"imap"} becomes "\x04imap".
    // This is why a name must be 1 to 255 bytes long.
    for (const auto& p : config.NextProtos) {
      if (p.empty() || p.size() > 255) return util::Failf("tls: invalid ALPN protocol {}", util::Quote(p));
      wire.push_back(char(p.size()));
      wire += p;
    }
    // Returns 0 on success, unlike the rest of the API.
    if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), unsigned(wire.size())) != 0) {
      return util::Failf("tls: cannot set ALPN: {}", OpenSSLErrors());
    }
  }
  // Client mode is set, but nothing is sent until the first handshake step. The SSL keeps its own
  // reference to ctx, so ctx_guard frees only this function's reference.
  SSL_set_connect_state(ssl);
  return std::make_shared<TLSConn>(std::move(inner), ssl_guard.release());
}

// SSL_set_bio hands both BIOs to ssl_, so the destructor frees ssl_ alone.
TLSConn::TLSConn(std::shared_ptr<Conn> inner, SSL* ssl) : inner_(std::move(inner)), ssl_(ssl) {
  in_bio_ = BIO_new(BIO_s_mem());
  out_bio_ = BIO_new(BIO_s_mem());
  // An empty input BIO then reports "retry", which surfaces as SSL_ERROR_WANT_READ instead of a
  // false end of stream.
  BIO_set_mem_eof_return(in_bio_, -1);  // an empty input buffer means "want more", not EOF
  SSL_set_bio(ssl_, in_bio_, out_bio_);
}

TLSConn::~TLSConn() { SSL_free(ssl_); }

std::string TLSConn::NegotiatedProtocol() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

// Callers hold mu_. For SSL_ERROR_SSL, a failed chain check is reported through its verify-result
// text in place of the queued errors. Other codes, such as SSL_ERROR_SYSCALL, are reported by
// number along with ret.
util::Error TLSConn::SSLError(const char* op, int ret, int ssl_err) {
  if (ssl_err == SSL_ERROR_SSL) {
    long v = SSL_get_verify_result(ssl_);
    if (v != X509_V_OK) {
      ERR_clear_error();
      return util::Error::Format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v));
    }
    return util::Error::Format("tls: {}: {}", op, OpenSSLErrors());
  }
  ERR_clear_error();
  return util::Error::Format("tls: {}: error {} (ret {})", op, ssl_err, ret);
}

// Resetting the BIO after the copy queues each byte once. Because this runs under the same lock as
// every SSL call, the queue holds records in the order OpenSSL made them.
void TLSConn::TakeOutputLocked() {
  char* data = nullptr;
  long n = BIO_get_mem_data(out_bio_, &data);
  if (n > 0) {
    out_queue_.append(data, size_t(n));
    (void)BIO_reset(out_bio_);
  }
}

// send_mu_ is held across both the swap and the write, so two flushers cannot reorder chunks. mu_
// is released during the network write, so SSL calls can go on meanwhile. The loop repeats until
// the queue is empty, because more may be queued while a write is in progress.
util::Status TLSConn::FlushOutput() {
  std::lock_guard send(send_mu_);
  for (;;) {
    std::string chunk;
    {
      std::lock_guard lock(mu_);
      chunk.swap(out_queue_);
    }
    if (chunk.empty()) return {};
    if (auto st = inner_->Write(chunk); !st) return st;
  }
}

// The read happens without mu_, so a writer is not held up by a slow peer. seen keeps at most 128
// bytes: a first read of 200 bytes keeps 128 of them, and later reads add none.
util::Result<bool> TLSConn::FeedInput(const std::function<void()>& before_wait, std::string* seen) {
  char buf[16384];
  auto n = inner_->ReadOrIdle(buf, before_wait);
  if (!n) return util::Fail(n.error());
  if (*n == 0) return false;
  if (seen && seen->size() < kSeenBytes) seen->append(buf, std::min(*n, kSeenBytes - seen->size()));
  std::lock_guard lock(mu_);
  BIO_write(in_bio_, buf, int(*n));
  return true;
}

// Each step's output is flushed before its result is checked, so the ClientHello, and any record
// OpenSSL produces on failure, reach the peer. Only SSL_ERROR_WANT_READ leads to another step;
// every other error is final.
util::Status TLSConn::DoHandshake() {
  std::string seen;
  for (;;) {
    int r, e;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      r = SSL_do_handshake(ssl_);
      e = SSL_get_error(ssl_, r);
      TakeOutputLocked();
    }
    if (auto st = FlushOutput(); !st) return st;
    if (r == 1) return {};
    if (e != SSL_ERROR_WANT_READ) {
      std::lock_guard lock(mu_);
      return util::Fail(NamePlainText(SSLError("handshake", r, e), seen));
    }
    auto more = FeedInput(nullptr, &seen);
    if (!more) return util::Fail(more.error());
    // An end of stream during the handshake is tagged Eof and Network. It is named a plain-text
    // reply when the peer sent text before hanging up.
    if (!*more) {
      return util::Fail(NamePlainText(
          util::Error("tls: handshake: unexpected EOF").Tagged(util::Tag::Eof | util::Tag::Network), seen));
    }
  }
}

// hs_mu_ is held for the whole handshake, so concurrent callers wait and then get the cached
// result. hs_done_ is set even on failure, so a failed handshake fails every later Read, Write and
// Handshake.
util::Status TLSConn::Handshake(const util::Ctx& ctx) {
  std::lock_guard hs(hs_mu_);
  if (hs_done_) {
    if (hs_err_) return util::Fail(hs_err_);
    return {};
  }
  Deadline d = ctx.Deadline();
  if (d) inner_->SetDeadline(d);
  // Setting a past deadline is how a cancelled ctx interrupts a blocked call.
  auto sub = ctx.OnDone([this] { inner_->SetDeadline(util::Clock::now() - std::chrono::seconds(1)); });
  auto st = DoHandshake();
  sub.Reset();
  // Deadlines are cleared only when this call changed them, either from ctx's deadline or through
  // OnDone. Otherwise the caller's own deadlines stay in place.
  if (d || ctx.Done()) inner_->SetDeadline(std::nullopt);
  // When ctx is done, its own error (cancellation or expiry) replaces the I/O timeout that
  // interrupting the handshake caused.
  if (!st && ctx.Done()) st = util::Fail(util::Error::Wrap(ctx.Err(), "tls: handshake"));
  hs_done_ = true;
  if (!st) hs_err_ = st.error();
  return st;
}

util::Result<size_t> TLSConn::ReadOrIdle(std::span<char> buf, const std::function<void()>& before_wait) {
  // The handshake and the records OpenSSL sends on its own may wait on the
  // peer in ways the layer below cannot announce.
  bool handshaken;
  {
    // If another thread holds hs_mu_, the handshake is still running, and waiting for it means
    // waiting on the peer. So before_wait runs, just as it does before a first handshake.
    std::unique_lock lock(hs_mu_, std::try_to_lock);
    handshaken = lock.owns_lock() && hs_done_;
  }
  if (!handshaken && before_wait) before_wait();
  if (auto st = Handshake(util::Ctx::Background()); !st) return util::Fail(st.error());
  // An empty buffer returns 0, the same value as end of stream, but only after the handshake.
  if (buf.empty()) return size_t(0);
  std::lock_guard rd(read_mu_);
  // A read error is kept, and every later read fails with it without touching OpenSSL.
  if (read_err_) return util::Fail(read_err_);
  for (;;) {
    int r, e;
    bool output;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      // The length is capped at 2^30 because SSL_read takes an int.
      r = SSL_read(ssl_, buf.data(), int(std::min<size_t>(buf.size(), 1 << 30)));
      e = SSL_get_error(ssl_, r);
      TakeOutputLocked();
      output = !out_queue_.empty();
    }
    // SSL_read can produce records to send. before_wait runs before the flush because the flush
    // may block on the peer.
    if (output) {
      if (before_wait) before_wait();
      if (auto st = FlushOutput(); !st) return util::Fail(st.error());
    }
    if (r > 0) return size_t(r);
    // ZERO_RETURN means the peer's close_notify arrived, and the caller sees it as 0 bytes.
    if (e == SSL_ERROR_ZERO_RETURN) return size_t(0);
    if (e == SSL_ERROR_WANT_READ) {
      auto more = FeedInput(before_wait);
      if (!more) return util::Fail(more.error());
      // An inner end of stream with no close_notify is also reported as a plain 0.
      if (!*more) return size_t(0);
      continue;
    }
    std::lock_guard lock(mu_);
    read_err_ = SSLError("read", r, e);
    return util::Fail(read_err_);
  }
}

// All of data is encrypted under mu_ before anything is sent, so a large write holds its whole
// ciphertext in memory. The flush happens after mu_ is released, so a reader's SSL_read can run in
// the meantime.
util::Status TLSConn::Write(std::string_view data) {
  if (auto st = Handshake(util::Ctx::Background()); !st) return st;
  {
    std::lock_guard lock(mu_);
    while (!data.empty()) {
      ERR_clear_error();
      int r = SSL_write(ssl_, data.data(), int(std::min<size_t>(data.size(), 1 << 30)));
      if (r <= 0) return util::Fail(SSLError("write", r, SSL_get_error(ssl_, r)));
      data.remove_prefix(size_t(r));
    }
    TakeOutputLocked();
  }
  return FlushOutput();
}

// ctx2 carries the dialer's Timeout over resolve, connect and handshake together. With 30 s and a
// 10 s connect, the handshake has 20 s left.
util::Result<std::shared_ptr<TLSConn>> DialTLS(const util::Ctx& ctx, const Dialer& dialer, std::string_view address,
                                               TLSConfig config) {
  auto ctx2 = ctx;
  util::CancelFunc cancel;
  if (dialer.Timeout > util::Clock::duration::zero()) std::tie(ctx2, cancel) = ctx.WithTimeout(dialer.Timeout);
  if (config.ServerName.empty()) {
    auto hp = SplitHostPort(address);
    if (!hp) return util::Fail(hp.error());
    // With an empty ServerName, the host part of the address is used, so "localhost:993" verifies
    // against "localhost".
    config.ServerName = hp->first;
  }
  Dialer d = dialer;
  d.Timeout = util::Clock::duration::zero();  // ctx2 carries the one deadline
  auto raw = d.Dial(ctx2, address);
  if (!raw) {
    cancel();
    return util::Fail(raw.error());
  }
  auto tls = TLSConn::Client(*raw, config);
  if (!tls) {
    (void)(*raw)->Close();
    cancel();
    return util::Fail(tls.error());
  }
  auto st = (*tls)->Handshake(ctx2);
  cancel();
  if (!st) {
    (void)(*raw)->Close();
    return util::Fail(st.error());
  }
  return tls;
}

}  // namespace net
