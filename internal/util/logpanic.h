// The panic logger that service methods run their body under.
#pragma once

#include <utility>

#include "core/ctx.h"

namespace util {

// Logs the exception being handled and raises it again: "Going to panic!"
// at error level through the context's logger with "error" (the panic's
// message), the stack on standard error (where a util::Panic was raised,
// else here), then 100 ms for the line to be written. Call only from inside
// a catch block.
[[noreturn]] void ReportPanicAndRethrow(const Ctx& ctx);

// Runs fn. A panic escaping it (a util::Panic, or any other exception,
// which in this code base is a bug too) is reported as above and goes on
// up; without one, fn's result is returned untouched.
template <typename F>
decltype(auto) LogPanic(const Ctx& ctx, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    ReportPanicAndRethrow(ctx);
  }
}

}  // namespace util
