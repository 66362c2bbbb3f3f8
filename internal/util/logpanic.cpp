/*
 * Reports the exception being handled through the context's logger and standard error, then raises
 * it again unchanged.
 */
#include "internal/util/logpanic.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "core/panic.h"

namespace util {

void ReportPanicAndRethrow(const Ctx& ctx) {
  auto [what, stack] = CurrentPanicText();
  if (stack.empty()) stack = CaptureStack(2);
  ctx.Log().Error().Str("error", what).Msg("Going to panic!");
  std::fprintf(stderr, "%s", stack.c_str());
  std::fflush(stderr);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A bare throw raises the handled exception object again, so callers still catch its original
  // type.
  throw;
}

}  // namespace util
