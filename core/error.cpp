/*
 * Builds and inspects error chains. Each Error points at an immutable shared Node holding text,
 * tags, errno, detail and a link to its cause. Constructors make fresh nodes, while Tagged and
 * WithDetail copy a single node and change the copy. Has, Errno and Is walk the cause links from
 * the outermost link inward. Quote renders bytes as a double-quoted string with escapes.
 */
#include "core/error.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace util {

namespace {
// Message returns this by reference for an empty error, so it needs static storage.
const std::string kEmpty;
}

Error::Error(std::string message) {
  auto n = std::make_shared<Node>();
  n->text = std::move(message);
  node_ = std::move(n);
}

Error Error::Sentinel(std::string message) {
  // The identity is a number of its own, not this node's address: Tagged and
  // WithDetail copy it onto new nodes, and once this first node is freed its
  // address may be handed to the next sentinel.
  static std::atomic<uintptr_t> next_id{1};
  auto n = std::make_shared<Node>();
  n->text = std::move(message);
  // Ids start at 1, so a sentinel never gets the null id that ordinary nodes carry, which Is
  // treats as having no identity.
  n->id = reinterpret_cast<const void*>(next_id.fetch_add(1));
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Wrap(const Error& cause, std::string prefix) {
  // Wrapping an empty error yields only the prefix, with no cause and no ": " separator.
  if (!cause) return Error(std::move(prefix));
  auto n = std::make_shared<Node>();
  n->text = std::move(prefix);
  n->text += ": ";
  // The cause's full message is copied in, so Message on a chain is a single string with no walk.
  // For example, wrapping "reset" with "read" gives "read: reset".
  n->text += cause.Message();
  n->cause = cause.node_;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::WithCause(std::string text, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = cause.node_;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::FromErrno(std::string_view op, int err) {
  auto n = std::make_shared<Node>();
  n->text = fmt::format("{}: {}", op, std::strerror(err));
  n->err_no = err;
  unsigned tags = unsigned(Tag::Errno);
  // Connection errnos are tagged Network, and ETIMEDOUT is tagged both Network and Timeout. Every
  // other errno is tagged only Errno.
  switch (err) {
    case ECONNREFUSED: case ECONNRESET: case ECONNABORTED: case ENETUNREACH:
    case ENETDOWN: case ENETRESET: case EHOSTUNREACH: case EHOSTDOWN: case EPIPE:
    case ENOTCONN: case EADDRNOTAVAIL:
      tags |= unsigned(Tag::Network);
      break;
    case ETIMEDOUT:
      tags |= unsigned(Tag::Network) | unsigned(Tag::Timeout);
      break;
    default:
      break;
  }
  n->tags = tags;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

const std::string& Error::Message() const { return node_ ? node_->text : kEmpty; }

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

Error Error::Root() const {
  if (!node_) return Error();
  auto n = node_;
  while (n->cause) n = n->cause;
  return Error(n);
}

Error Error::Tagged(Tag tags) const {
  if (!node_) return Error();
  // Copies the whole node, cause pointer and sentinel id included, so a tagged sentinel still
  // matches Is and the original node is left unchanged.
  auto n = std::make_shared<Node>(*node_);
  n->tags |= unsigned(tags);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

bool Error::Has(Tag tag) const {
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n->tags & unsigned(tag)) return true;
  }
  return false;
}

int Error::Errno() const {
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    // The outermost nonzero errno wins over any deeper one.
    if (n->err_no) return n->err_no;
  }
  return 0;
}

bool Error::Is(const Error& sentinel) const {
  // An empty sentinel matches only an empty error. Otherwise a link matches either by node pointer
  // or by the shared sentinel id.
  if (!sentinel.node_) return !node_;
  const void* id = sentinel.node_->id;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == sentinel.node_.get()) return true;
    if (id && n->id == id) return true;
  }
  return false;
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  if (!node_) return Error();
  auto n = std::make_shared<Node>(*node_);
  n->detail = std::move(detail);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            // Other control bytes and DEL become \xNN in lower-case hex; for example, byte 0x1b
            // gives \x1b.
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(char(c));
          }
      }
      ++i;
      continue;
    }
    // A valid UTF-8 sequence is copied; any other byte is escaped.
    size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len && i + len <= s.size();
    // Every following byte must match 10xxxxxx, and a sequence cut short by the end of s fails
    // too.
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      // Rejects overlong forms, values above U+10FFFF and surrogates. For example, C0 80 decodes
      // to 0 in two bytes, so it is overlong and comes out as \xc0 then \x80.
      bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
      if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only the lead byte is escaped here; the next byte is examined again as a possible start of
      // a sequence.
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace util
