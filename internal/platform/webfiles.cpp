#include "internal/platform/webfiles.h"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/textutil.h"

namespace platform {

std::string_view WebFileType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
  }};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& [e, t] : kTypes) {
      if (e == ext) return t;
    }
  }
  return "application/octet-stream";
}

namespace {

bool IsOWS(char c) { return c == ' ' || c == '\t'; }

bool SameASCIIFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A qvalue of zero ("0", "0.0", "0.000") refuses the coding; anything
// else, or no weight at all, accepts it.
bool Acceptable(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = textutil::Trim(params.substr(0, semi), textutil::kBlanks);
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view v = p.substr(2);
    if (v.empty() || v[0] != '0') return true;
    for (char c : v.substr(1)) {
      if (c != '.' && c != '0') return true;
    }
    return false;
  }
  return true;
}

// Accept-Encoding (RFC 9110 12.5.3): gzip named with a non-zero weight, or
// left unnamed under a "*" that allows it.
bool AcceptsGzip(std::string_view header) {
  std::optional<bool> named, star;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = textutil::Trim(item.substr(0, semi), textutil::kBlanks);
    std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
    if (SameASCIIFold(coding, "gzip") || SameASCIIFold(coding, "x-gzip")) {
      named = Acceptable(params);
    } else if (coding == "*") {
      star = Acceptable(params);
    }
  }
  if (named) return *named;
  return star.value_or(false);
}

// If-None-Match (RFC 9110 13.1.2): "*" or a list of entity tags compared
// weakly; a malformed list matches nothing, so the full answer is sent.
bool NoneMatchHits(std::string_view header, std::string_view etag) {
  size_t i = 0;
  auto skip = [&] {
    while (i < header.size() && (IsOWS(header[i]) || header[i] == ',')) ++i;
  };
  skip();
  if (i < header.size() && header[i] == '*') return true;
  while (i < header.size()) {
    if (header.substr(i, 2) == "W/") i += 2;
    if (i >= header.size() || header[i] != '"') return false;
    size_t end = header.find('"', i + 1);
    if (end == std::string_view::npos) return false;
    if (header.substr(i, end + 1 - i) == etag) return true;
    i = end + 1;
    skip();
  }
  return false;
}

}  // namespace

WebReply ReplyWebFile(const WebFiles* files, std::string_view path, std::string_view acceptEncoding,
                      std::string_view ifNoneMatch) {
  WebReply r;
  if (!files) return r;
  auto it = files->find(path);
  if (it == files->end()) return r;
  const WebFile& f = it->second;
  bool gzip = !f.Gzip.empty() && AcceptsGzip(acceptEncoding);
  r.Status = 200;
  r.Type = f.Type;
  r.Body = gzip ? f.Gzip : f.Body;
  // Caches keep one answer per coding the client accepts.
  if (!f.Gzip.empty()) r.Headers.emplace_back("Vary", "Accept-Encoding");
  if (gzip) r.Headers.emplace_back("Content-Encoding", "gzip");
  // The program's port, and so its origin, can come back in a later run
  // with another build: only names that carry their content's hash are
  // safe to keep without asking again.
  r.Headers.emplace_back("Cache-Control", path.starts_with("/assets/") ? "max-age=31536000, immutable" : "no-cache");
  if (!f.Hash.empty()) {
    // Each coding is its own representation with its own strong validator.
    std::string etag = fmt::format("\"{}{}\"", f.Hash, gzip ? ".gz" : "");
    if (NoneMatchHits(ifNoneMatch, etag)) {
      r.Status = 304;
      r.Body = {};
    }
    r.Headers.emplace_back("ETag", std::move(etag));
  }
  return r;
}

}  // namespace platform
