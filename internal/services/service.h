// What every service shares: its logger carries "component", and a bound
// method that logs runs with its own logger attached to the call context
// (so everything below it logs with the call's fields) and under the panic
// logger.
#pragma once

#include <string_view>
#include <utility>

#include "core/ctx.h"
#include "core/log.h"
#include "internal/util/logpanic.h"

namespace services {

// The values of "component", one per service.
inline constexpr std::string_view kComponentApp = "app";
inline constexpr std::string_view kComponentSettings = "settings";
inline constexpr std::string_view kComponentAccounts = "accounts";
inline constexpr std::string_view kComponentEmails = "emails";
inline constexpr std::string_view kComponentContacts = "contacts";

// A service's logger: the base logger with "component".
inline util::Logger NewServiceLogger(const util::Logger& base, std::string_view component) {
  return base.With("component", component);
}

// The method skeleton: body runs with a context carrying method_log (the
// service logger with the method's fields), under util::LogPanic, so a
// panic below is logged with those fields before it goes on up.
//
//   return RunMethod(ctx, log_.With("method", "SyncAccountFolderEmails").With("account", a),
//                    [&](const util::Ctx& mctx) { ... });
template <typename F>
decltype(auto) RunMethod(const util::Ctx& ctx, util::Logger method_log, F&& body) {
  util::Ctx mctx = ctx.WithLogger(std::move(method_log));
  return util::LogPanic(mctx, [&]() -> decltype(auto) { return std::forward<F>(body)(mctx); });
}

}  // namespace services
