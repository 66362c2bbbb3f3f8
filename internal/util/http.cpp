/*
 * Sends one HTTP request per call on a libcurl easy handle driven by its own multi handle, so the
 * caller's context can cut the wait short. Prepare checks the scheme, the loopback rule and the
 * header text, and encodes the query and the body. HeaderLines and SetOptions turn that into
 * handle options, and Perform runs the transfer while OnHeader and OnBody fill an Exchange.
 * TransferFailure and Send then rank the failure and build the HTTPResult. MakeHTTPRequestJSON
 * reuses Send, decodes the body and logs a copy with secret keys redacted.
 */
#include "internal/util/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "core/textutil.h"
#include "core/log.h"

namespace util {

namespace {

// The RFC 3986 unreserved set: letters, digits and - _ . ~ pass through QueryEscape unchanged.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Form-style escaping, byte by byte: a blank becomes "+", and any other byte outside the
// unreserved set becomes %XX in upper-case hex. So UTF-8 "é" (bytes C3 A9) becomes "%C3%A9".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High nibble first, then low nibble: '/' (0x2F) gives '2' then 'F'.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// "GET" -> "Get", as the operation of a request error.
std::string OpName(std::string_view method) {
  std::string out(method);
  for (size_t i = 0; i < out.size(); ++i) {
    // Only the first character is upper-cased, so "DELETE" becomes "Delete" and "post" becomes
    // "Post"; an empty method stays empty.
    out[i] = char(i == 0 ? std::toupper((unsigned char)out[i]) : std::tolower((unsigned char)out[i]));
  }
  return out;
}

// call_once runs the global setup once per process, even when several threads send their first
// request at the same time. Send calls it before it makes any handle; its result is not checked.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters let unique_ptr free handles and header lists with their matching libcurl cleanup
// call on every return path of Send.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks collect during one exchange.
struct Exchange {
  // The cap on the bytes OnBody keeps, copied from the client before the transfer.
  size_t max_body = 0;
  // Whether libcurl follows redirects. OnHeader needs it to tell a followed 3xx block from the
  // final answer.
  bool follow = true;
  std::string body;
  // Set only by OnBody when the cap stopped the transfer, so TransferFailure can tell that write
  // error from others.
  bool body_too_large = false;

  // The header block being read, and the last one that was an answer
  // rather than an interim (1xx) response or a redirect curl follows.
  int block_status = 0;
  std::vector<std::pair<std::string, std::string>> block_header;
  bool block_has_location = false;
  // Set once a final block has ended; Send builds a response only then.
  bool answered = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> header;
};

// libcurl calls this once per header line of every response in the exchange, redirects included,
// with status lines and the blank line that ends each block. A status line starts a new block, the
// blank line decides whether that block was the answer, and other lines with a colon are stored.
// Returning the full length tells libcurl to go on.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->block_status = 0;
    ex->block_header.clear();
    ex->block_has_location = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // Takes the three characters after the first blank: "HTTP/1.1 204 No Content" gives "204".
      // Non-digits are skipped, so a line with no code leaves 0.
      std::string_view code = line.substr(sp + 1, 3);
      int s = 0;
      for (char c : code) s = c >= '0' && c <= '9' ? s * 10 + (c - '0') : s;
      ex->block_status = s;
    }
  } else if (line.empty()) {
    int s = ex->block_status;
    bool interim = s >= 100 && s < 200;
    // A block is final unless it is 1xx, or a redirect that libcurl will follow (a Location header
    // while following is on). A block with no parsed status never counts. With following off, a
    // 302 is itself the answer.
    bool redirect = ex->follow && ex->block_has_location && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
    if (!interim && !redirect && s != 0) {
      ex->answered = true;
      ex->status = s;
      // The moved-from vector is left unspecified, which is why the clear below runs in every
      // case.
      ex->header = std::move(ex->block_header);
    }
    ex->block_header.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (textutil::EqualFoldASCII(name, "location")) ex->block_has_location = true;
    ex->block_header.emplace_back(std::string(name), std::string(value));
  }
  return size * n;
}

// Appends each chunk as long as the total stays within max_body. A chunk that would pass the cap
// is dropped whole, and returning 0 makes libcurl stop with CURLE_WRITE_ERROR. Example: cap 1000
// with 900 bytes kept, and a 500-byte chunk arrives; 1400 > 1000, so the body stays at 900 bytes.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->body.size() + len > ex->max_body) {
    ex->body_too_large = true;
    return 0;  // ends the transfer with a write error
  }
  ex->body.append(data, len);
  return len;
}

// CR, LF and NUL are refused because they would end the header line and start another.
bool ValidHeaderText(std::string_view s) {
  return std::ranges::none_of(s, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The failure of a finished transfer as an error with the tags callers
// classify by.
Error TransferError(CURL* easy, CURLcode code, const char* detail) {
  // libcurl's error buffer text is preferred; libcurl's generic message for the code is used only
  // when the buffer is empty.
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  long os_errno = 0;
  // The OS errno of the failing socket call; it stays 0 when libcurl recorded none.
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (os_errno) {
        // With an errno, the error carries it under the operation's name. A refused port gives
        // "connect: Connection refused".
        return Error::FromErrno(code == CURLE_COULDNT_CONNECT ? "connect" : code == CURLE_SEND_ERROR ? "write" : "read",
                                int(os_errno))
            .Tagged(Tag::Network);
      }
      return Error(text).Tagged(Tag::Network);
    case CURLE_OPERATION_TIMEDOUT:
      return Error(text).Tagged(Tag::Network | Tag::Timeout);
    case CURLE_PARTIAL_FILE:
      return Error("unexpected EOF").Tagged(Tag::Network | Tag::Eof);
    case CURLE_GOT_NOTHING:
      return Error("server closed the connection without an answer").Tagged(Tag::Network | Tag::Eof);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Error(text).Tagged(Tag::Network);
    // Any other code, a failed certificate check or a refused redirect scheme among them, comes
    // back without tags.
    default:
      return Error(text);
  }
}

// Where the query goes: after "?" or "&" as the URL already has them.
std::string WithQuery(const std::string& url, const std::string& query) {
  if (query.empty()) return url;
  auto q = url.find('?');
  if (q == std::string::npos) return url + "?" + query;
  // Examples: "u?" plus "a=1" gives "u?a=1", and "u?z=1" plus "a=1" gives "u?z=1&a=1".
  if (url.back() == '?' || url.back() == '&') return url + query;
  return url + "&" + query;
}

struct URLParts {
  std::string scheme;  // lower case
  std::string host;
};

// The scheme and host of a URL that libcurl can parse.
Result<URLParts> ParseURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Failf("out of memory");
  // CURLU_NON_SUPPORT_SCHEME lets URLs such as ftp: or file: parse, so Prepare can refuse them
  // with its own message instead of a parser error.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return Fail(Error(curl_url_strerror(rc)));
  }
  URLParts parts;
  char* part = nullptr;
  // Each string from curl_url_get belongs to the caller; it is freed with curl_free once copied.
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK || !part) return Failf("missing protocol scheme");
  parts.scheme = textutil::ToLowerASCII(part);
  curl_free(part);
  part = nullptr;
  // A missing host is not an error here; host just stays empty.
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
    parts.host = textutil::ToLowerASCII(part);
    curl_free(part);
  }
  return parts;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

// std::map walks its keys in sorted order, and each value of a key gives its own pair. A key with
// no values adds nothing, and an empty map gives "".
std::string EncodeValues(const Values& v) {
  std::string out;
  for (const auto& [k, vals] : v) {
    std::string key = QueryEscape(k);
    for (const auto& val : vals) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(val);
    }
  }
  return out;
}

std::string HTTPResponse::Get(std::string_view name) const {
  // A linear scan in received order, so the first of repeated headers wins.
  for (const auto& [k, v] : Header) {
    if (textutil::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

namespace {

// A request checked and encoded, as libcurl takes it.
struct Prepared {
  std::string method;
  std::string url;
  bool plain = false;  // http, which only goes to this machine
  bool has_content_type = false;
  // Set only for Form, JSON or Body. POSTFIELDS points into it, so it must stay put until the
  // transfer ends.
  std::optional<std::string> body;
};

// A failure of the request, named by its operation and URL.
Error RequestError(std::string_view method, const std::string& url, const Error& cause) {
  return Error::Wrapf(cause, "{} {}", OpName(method), Quote(url));
}

// Checks the URL and the header fields and encodes the body.
Result<Prepared> Prepare(const HTTPRequest& req) {
  Prepared p;
  p.method = req.Method.empty() ? "GET" : req.Method;
  // The query goes into a copy, so req is left unchanged and a second send does not add the query
  // twice.
  p.url = req.Query ? WithQuery(req.URL, EncodeValues(*req.Query)) : req.URL;
  auto fail = [&p](const Error& cause) { return Fail(RequestError(p.method, p.url, cause)); };
  auto parts = ParseURL(p.url);
  // A URL libcurl cannot parse gives "parse <url>: ...", without the method prefix that the other
  // failures get.
  if (!parts) return Fail(Error::Wrapf(parts.error(), "parse {}", Quote(p.url)));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return fail(Error::Format("unsupported protocol scheme {}", Quote(parts->scheme)));
  }
  // Plain HTTP only to this machine; everything remote goes over TLS.
  p.plain = parts->scheme == "http";
  if (p.plain && !IsLoopbackHost(parts->host)) {
    return fail(Error::Format("refusing plain http to remote host {}", Quote(parts->host)));
  }
  for (const auto& [k, vals] : req.Headers) {
    // A name must be non-empty, hold no CR, LF or NUL, and have no colon, which would split it
    // into another name and value.
    if (k.empty() || !ValidHeaderText(k) || k.find(':') != std::string::npos) {
      return fail(Error::Format("invalid header field name {}", Quote(k)));
    }
    for (const auto& v : vals) {
      if (!ValidHeaderText(v)) return fail(Error::Format("invalid header field value for {}", Quote(k)));
    }
    // Remembered so that HeaderLines does not blank out a Content-Type the caller set.
    if (textutil::EqualFoldASCII(k, "content-type")) p.has_content_type = true;
  }
  // Form wins over JSON, and JSON wins over Body; only one of them is sent.
  if (req.Form) {
    p.body = EncodeValues(*req.Form);
  } else if (req.JSON) {
    nlohmann::json obj = nlohmann::json::object();
    // A key with values takes the first one, and a key without values takes "". So {b: [1, 2], a:
    // []} gives {"a":"","b":"1"}, since the json object keeps its keys sorted.
    for (const auto& [k, vals] : *req.JSON) obj[k] = vals.empty() ? std::string() : vals.front();
    // Indent -1 gives the compact form, and the replace handler substitutes invalid UTF-8 instead
    // of throwing.
    p.body = obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if (req.Body) {
    p.body = req.Body;
  }
  return p;
}

using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) {
  // On failure curl_slist_append returns null; the line is then dropped and the list is kept as it
  // was. On success, release and reset hand the returned head to the unique_ptr without freeing
  // the old pointer, which is still part of that list.
  if (curl_slist* next = curl_slist_append(list.get(), line.c_str())) {
    list.release();
    list.reset(next);
  }
}

// The header lines sent: the request's own, then the ones that keep
// libcurl from adding its own.
Slist HeaderLines(const HTTPRequest& req, const Prepared& p) {
  Slist headers;
  for (const auto& [k, vals] : req.Headers) {
    // A header with an empty value is written "Name;", the form libcurl sends as an empty header.
    // An empty value after "Name:" would instead remove the header.
    for (const auto& v : vals) Append(headers, v.empty() ? k + ";" : k + ": " + v);
  }
  if (req.Form) {
    Append(headers, "Content-Type: application/x-www-form-urlencoded");
  } else if (p.body && !p.has_content_type) {
    Append(headers, "Content-Type:");  // libcurl would otherwise call a JSON body a form
  }
  // An empty "Expect:" stops libcurl from adding Expect: 100-continue to larger bodies and waiting
  // for that interim answer.
  Append(headers, "Expect:");
  return headers;
}

// The handle's options for one exchange. What they point at (the request,
// the lists, ex, errbuf) must outlive the transfer.
void SetOptions(CURL* e, const HTTPClient& client, const Prepared& p, curl_slist* headers, curl_slist* connect_to,
                Exchange& ex, char* errbuf) {
  curl_easy_setopt(e, CURLOPT_URL, p.url.c_str());
  // This limits the first request; the redirect list below limits each later hop.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may go anywhere over https, and stay plain only when the
  // request started plain (on this machine).
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, p.plain ? "http,https" : "https");
  // follow is false when MaxRedirects is 0. A 3xx then arrives as the answer and is reported with
  // its status.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, ex.follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, long(client.MaxRedirects));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // Both the peer check and the host-name check are on; CAFile only changes the trust anchors.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!client.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, client.CAFile.c_str());
  if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(client.ConnectTimeout.count()));
  // Both values are in milliseconds; to libcurl, 0 means no limit on the whole transfer.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(client.Timeout.count()));
  // Keeps libcurl from using signals, which matters when several threads send requests.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // errbuf must hold CURL_ERROR_SIZE bytes; libcurl writes its detailed message there.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (p.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(p.body->size()));
    // POSTFIELDS does not copy the body. The explicit size lets it hold NUL bytes, and Prepared
    // must outlive Perform.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, p.body->data());
    // POST as POST, so that 301/302/303 turn it into a GET as browsers do.
    if (p.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, p.method.c_str());
  } else if (p.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (p.method == "HEAD") {
    // NOBODY makes the request a HEAD, and no body is read.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, p.method.c_str());
  }
}

// How a transfer ended: libcurl's code, or cancelled when the context was
// done first.
struct Outcome {
  CURLcode code = CURLE_OK;
  bool cancelled = false;
};

// Runs the transfer, waking up as soon as the context is done.
Outcome Perform(const Ctx& ctx, CURLM* m, CURL* e, char* errbuf) {
  // The multi handle is new for each request and holds only e. The subscription wakes
  // curl_multi_poll when the context ends, so the end is seen within one turn of the loop rather
  // than after up to 1000 ms.
  curl_multi_add_handle(m, e);
  DoneSubscription wake = ctx.OnDone([m] { curl_multi_wakeup(m); });
  Outcome out;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      // A multi-level failure is reported as CURLE_FAILED_INIT, with the multi message in errbuf
      // for TransferError to prefer.
      out.code = CURLE_FAILED_INIT;
      snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      // The result comes from the DONE message; if none arrives, code stays CURLE_OK.
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) out.code = msg->data.result;
      }
      break;
    }
    // This is checked after perform, so a transfer that finished in the same turn still returns
    // its result.
    if (ctx.Done()) {
      out.cancelled = true;
      break;
    }
    // Waits for socket activity, the wakeup, or at most 1000 ms.
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  // The wakeup callback holds m, so it is dropped here; Send destroys m after Perform returns.
  wake.Reset();
  curl_multi_remove_handle(m, e);
  return out;
}

// What failed the transfer, if anything: the context's end comes before
// the size cap and libcurl's own error.
Error TransferFailure(const Ctx& ctx, const HTTPClient& client, CURL* e, const Outcome& out, const Exchange& ex,
                      const char* errbuf) {
  // A libcurl failure that comes with the context ending is reported as the context's error, such
  // as a deadline cutting a transfer short.
  if (out.cancelled || (out.code != CURLE_OK && ctx.Done())) return ctx.Err();
  // A write error counts as the cap only when OnBody set the flag; otherwise it goes on to
  // TransferError.
  if (out.code == CURLE_WRITE_ERROR && ex.body_too_large) {
    return Error::Format("response body larger than {} bytes", client.MaxBodyBytes);
  }
  if (out.code != CURLE_OK) return TransferError(e, out.code, errbuf);
  return Error();
}

// The request routine; *body_failed tells a failure while reading the body
// from the others.
HTTPResult Send(const Ctx& ctx, const HTTPClient& client, const HTTPRequest& req, bool* body_failed) {
  *body_failed = false;
  Logger log = ctx.Log().With("url", req.URL).With("method", req.Method);
  log.Trace().Msg("Make HTTP request");

  HTTPResult res;
  // Prepare's errors already carry the method and URL, so they are returned without the prefix
  // that fail adds.
  auto p = Prepare(req);
  if (!p) {
    res.Err = p.error();
    return res;
  }
  auto fail = [&](const Error& cause) {
    res.Err = RequestError(p->method, p->url, cause);
    return res;
  };
  // A context that is already done fails before any handle is made.
  if (ctx.Done()) return fail(ctx.Err());

  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(Error("out of memory"));
  CURL* e = easy.get();

  Slist headers = HeaderLines(req, *p);
  Slist connect_to;
  for (const auto& c : client.ConnectTo) Append(connect_to, c);
  Exchange ex;
  ex.max_body = client.MaxBodyBytes;
  ex.follow = client.MaxRedirects > 0;
  // errbuf, the header lists and ex live on this frame until Perform returns, as SetOptions
  // requires.
  char errbuf[CURL_ERROR_SIZE] = {0};
  SetOptions(e, client, *p, headers.get(), connect_to.get(), ex, errbuf);

  const Outcome out = Perform(ctx, multi.get(), e, errbuf);
  // Any final header block gives a response, even when the transfer later failed during the body.
  if (ex.answered) {
    HTTPResponse resp;
    resp.StatusCode = ex.status;
    resp.Header = std::move(ex.header);
    char* effective = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) resp.URL = effective;
    res.Response = std::move(resp);
  }
  Error failure = TransferFailure(ctx, client, e, out, ex, errbuf);
  if (!res.Response) {
    // With no response, the result is the transfer's failure, or "no answer" when libcurl reported
    // success without a final block.
    if (failure) return fail(failure);
    return fail(Error("no answer"));
  }
  log.Trace().Int("status_code", res.Response->StatusCode).Msg("Got HTTP response");
  // Whatever part of the body arrived goes with the result, also on a failure or a status other
  // than 200.
  res.Body = std::move(ex.body);
  if (failure) {
    *body_failed = true;
    res.Err = Error::Wrap(failure, "failed to read response body");
    return res;
  }
  // Only 200 counts as success; a 204 or 201 comes back with its response, its body and an error.
  if (res.Response->StatusCode != 200) res.Err = Error::Format("invalid status code: {}", res.Response->StatusCode);
  return res;
}

}  // namespace

HTTPResult MakeHTTPRequest(const Ctx& ctx, const HTTPClient& client, const HTTPRequest& req) {
  bool body_failed = false;
  return Send(ctx, client, req, &body_failed);
}

nlohmann::json RedactSecrets(const nlohmann::json& v) {
  static constexpr std::string_view kSecret[] = {"access_token", "refresh_token", "id_token",
                                                 "client_secret", "code", "password"};
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, item] : v.items()) {
      // Keys are matched without case, and a secret's whole value is replaced, even when it is an
      // object or array.
      bool secret = std::ranges::any_of(kSecret, [&](std::string_view s) { return textutil::EqualFoldASCII(k, s); });
      out[k] = secret ? nlohmann::json("[redacted]") : RedactSecrets(item);
    }
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    // Arrays are walked so that objects inside them are redacted too; scalars come back unchanged.
    for (const auto& item : v) out.push_back(RedactSecrets(item));
    return out;
  }
  return v;
}

HTTPJSONResult MakeHTTPRequestJSON(const Ctx& ctx, const HTTPClient& client, const HTTPRequest& req) {
  bool body_failed = false;
  HTTPResult res = Send(ctx, client, req, &body_failed);
  // With no response, or a body that failed to read, only the error is returned.
  if (!res.Response || body_failed) return {std::nullopt, res.Err};
  // With exceptions off, bad JSON gives a discarded value instead of throwing.
  nlohmann::json data = nlohmann::json::parse(res.Body, nullptr, false);
  // Only an object is accepted, so "[1,2]" fails as well; the status error is dropped in this
  // case.
  if (data.is_discarded() || !data.is_object()) return {std::nullopt, Error("invalid JSON response")};
  // The query is added the same way as in Prepare, so the log line shows the URL actually sent.
  std::string url = req.Query ? WithQuery(req.URL, EncodeValues(*req.Query)) : req.URL;
  ctx.Log().Trace().Str("url", url).Json("data", RedactSecrets(data)).Msg("Got JSON data");
  // The request error comes along, so a 404 whose body is a JSON object returns both.
  return {std::move(data), res.Err};
}

}  // namespace util
