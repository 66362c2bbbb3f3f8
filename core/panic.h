// A panic is a broken invariant: an exception carrying the stack captured
// where it was raised. Never raised for outside input.
#pragma once

#include <exception>
#include <string>

#include <fmt/format.h>

namespace util {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const { return message_; }
  // The stack where the panic was raised, one frame a line.
  const std::string& Stack() const { return stack_; }

 private:
  std::string message_;
  std::string stack_;
};

[[noreturn]] void RaisePanic(std::string message);

template <typename... Args>
[[noreturn]] void Panicf(fmt::format_string<Args...> f, Args&&... args) {
  RaisePanic(fmt::format(f, std::forward<Args>(args)...));
}

// What the exception being handled says: its message ("unknown exception"
// for one that is not a std::exception) and, for a Panic, the stack where it
// was raised (else empty). Call only from inside a catch block.
struct PanicText {
  std::string what;
  std::string stack;
};
PanicText CurrentPanicText();

// The current stack as text, one frame a line (skipping `skip` frames).
std::string CaptureStack(int skip = 1);

}  // namespace util
