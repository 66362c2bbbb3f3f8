/*
 * Captures the call stack as text with demangled names, builds Panic exceptions that carry the
 * stack from where they were made, and recovers the message and stack of the exception currently
 * being handled.
 */
#include "core/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace util {

std::string CaptureStack(int skip) {
  void* frames[64];
  // At most 64 frames are captured; deeper frames are lost.
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  // If skip is at least the frame count, the result is empty.
  for (int i = skip; i < n; ++i) {
    std::string line = symbols ? symbols.get()[i] : "?";
    // "binary(mangled+0x1f) [0x...]": demangle the name between '(' and '+'.
    auto open = line.find('(');
    // The '+' is searched for only after '(', and at least one character must lie between them.
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> dem(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      // On demangling failure the raw line is kept, e.g. "bin(_Z3foov+0x1f) [0x...]" becomes
      // "bin(foo()+0x1f) [0x...]" only when status is 0.
      if (status == 0 && dem) line = line.substr(0, open + 1) + dem.get() + line.substr(plus);
    }
    out += line;
    out += '\n';
  }
  return out;
}

// Skipping 2 leaves out the frames of CaptureStack itself and of this constructor.
Panic::Panic(std::string message) : message_(std::move(message)), stack_(CaptureStack(2)) {}

void RaisePanic(std::string message) { throw Panic(std::move(message)); }

PanicText CurrentPanicText() {
  PanicText t{"unknown exception", ""};
  try {
    // Rethrows the active exception to sort it by type. Panic is caught first because it is also a
    // std::exception.
    throw;
  } catch (const Panic& p) {
    t.what = p.Message();
    t.stack = p.Stack();
  } catch (const std::exception& e) {
    t.what = e.what();
  } catch (...) {
  }
  return t;
}

}  // namespace util
