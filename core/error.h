// Errors are values: a message, an optional cause, and tags that classify
// the failure (network, timeout, EOF, errno) for callers that must react to
// the kind rather than the text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace util {

// Kinds of failure, looked up through the whole cause chain.
enum class Tag : unsigned {
  None = 0,
  Network = 1u << 0,   // the peer or the network failed (reset, refused, unreachable)
  Timeout = 1u << 1,   // a deadline or time-out passed
  Eof = 1u << 2,       // the stream ended early
  Errno = 1u << 3,     // carries an errno value
  Canceled = 1u << 4,  // the call context was cancelled
  Closed = 1u << 5,    // the object was used after it was closed
  // A request reached the peer and no answer came: it may or may not have
  // taken effect, so repeating it blindly can do it twice.
  OutcomeUnknown = 1u << 6,
  // The server refused the credentials: the same ones would only be refused
  // again (and servers slow down or lock out repeated failures).
  Refused = 1u << 7,
};
constexpr Tag operator|(Tag a, Tag b) { return Tag(unsigned(a) | unsigned(b)); }

// Typed detail attached to an error (the protocol error of a NO reply, the
// folder error of a service call): found with Error::As<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // An empty error is "no error"; only results built from a real failure
  // carry one, so this exists for containers and late assignment.
  Error() = default;
  explicit Error(std::string message);

  // Formats a new error: Error::Format("bad value {}", v).
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // A distinct error value that callers compare against with Is (the
  // sentinel's identity, not its text, is compared).
  static Error Sentinel(std::string message);

  // "<prefix>: <cause text>", with the cause reachable.
  static Error Wrap(const Error& cause, std::string prefix);
  template <typename... Args>
  static Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
  }
  // An error whose whole text is given, with the cause still reachable.
  static Error WithCause(std::string text, const Error& cause);

  // An error from errno: "<op>: <strerror>", tagged Errno (and Network or
  // Timeout for the errno values that mean so).
  static Error FromErrno(std::string_view op, int err);

  explicit operator bool() const { return node_ != nullptr; }
  bool Empty() const { return node_ == nullptr; }

  // The whole text, causes included.
  const std::string& Message() const;
  const std::string& what() const { return Message(); }

  // The direct cause, or an empty error.
  Error Cause() const;
  // The innermost cause (this error when it has none).
  Error Root() const;

  // Tags are set on one link and seen through every wrapper above it.
  Error Tagged(Tag tags) const;
  bool Has(Tag tag) const;
  int Errno() const;  // 0 when no link carries one

  // True when this error or one of its causes is the sentinel.
  bool Is(const Error& sentinel) const;

  // Attach a typed detail to a copy of this link.
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;
  template <typename T>
  const T* As() const {
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
      if (auto* d = dynamic_cast<const T*>(n->detail.get())) return d;
    }
    return nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    unsigned tags = 0;
    int err_no = 0;
    std::shared_ptr<const ErrorDetail> detail;
    const void* id = nullptr;  // set for sentinels
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Data together with the error that ended its gathering: what a command
// collected before its reply failed, or all of it and no error. Unlike a
// Result, the value is there in both cases; a caller that needs it whole
// checks err first.
template <typename T>
struct Partial {
  T value;
  Error err;
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Go-style %q quoting of a byte string: double quotes, with \" \\ \n \r \t
// and \xNN for other control and non-UTF-8 bytes.
std::string Quote(std::string_view s);

}  // namespace util

template <>
struct fmt::formatter<util::Error> : fmt::formatter<std::string_view> {
  auto format(const util::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
