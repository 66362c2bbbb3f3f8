#include "internal/services/dispatcher.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "internal/types/errors.h"

namespace services {

namespace dispatch_detail {

std::string ArgError(size_t index, const util::Error& err) {
  return fmt::format("could not parse argument #{}: {}", index, err.Message());
}

CallError TypeError(std::string message) {
  return CallError{.Message = std::move(message), .Cause = std::nullopt, .Kind = std::string(kTypeError)};
}

}  // namespace dispatch_detail

namespace {

// The deepest nesting of j, walked without recursion: the depth comes from
// the page. Stops counting once past limit.
int Depth(const types::JSON& j, int limit) {
  int deepest = 0;
  std::vector<std::pair<const types::JSON*, int>> stack{{&j, 1}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d);
    if (deepest > limit) return deepest;
    for (const auto& e : *v) stack.emplace_back(&e, d + 1);
  }
  return deepest;
}

// A panic that escaped a bound method: its panic logger (where it has one)
// already wrote "Going to panic!" with the method's fields. The process
// cannot go on with an invariant broken, so it ends here, without running
// destructors under the other calls still in flight.
[[noreturn]] void Fatal(std::string_view method) {
  auto [what, stack] = util::CurrentPanicText();
  std::fprintf(stderr, "panic: %s: %s\n%s", std::string(method).c_str(), what.c_str(), stack.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

types::JSON CallError::ToJSON() const {
  types::JSON j = types::JSON::object();
  j["message"] = Message;
  if (Cause) j["cause"] = *Cause;
  j["kind"] = Kind;
  return j;
}

types::JSON ReplyJSON(const Reply& reply) {
  types::JSON j = types::JSON::object();
  if (reply) {
    j["result"] = *reply;
  } else {
    j["error"] = reply.error().ToJSON();
  }
  return j;
}

Dispatcher::Dispatcher(std::shared_ptr<SecretHandles> secrets) : secrets_(std::move(secrets)) {}

void Dispatcher::Add(const BridgeMethod* m, Invoker invoke) {
  if (bound_.contains(m->ID)) util::Panicf("bridge: {} is bound twice", m->Name);
  bound_.emplace(m->ID, std::make_pair(m, std::move(invoke)));
}

std::vector<const BridgeMethod*> Dispatcher::Bound() const {
  std::vector<const BridgeMethod*> out;
  for (const auto& m : BridgeMethods()) {
    if (bound_.contains(m.ID)) out.push_back(&m);
  }
  return out;
}

Reply Dispatcher::Failed(const util::Error& err) const {
  CallError e{.Message = err.Message(), .Cause = std::nullopt, .Kind = std::string(kRuntimeError)};
  if (const auto* rec = err.As<types::ErrorRecord>()) {
    types::JSON cause = rec->RecordJSON();
    // An account test's cause carries the settings, passwords included.
    secrets_->ConcealJSON(cause);
    e.Cause = std::move(cause);
  }
  return std::unexpected(std::move(e));
}

Reply Dispatcher::Call(const util::Ctx& ctx, uint32_t id, const types::JSON& args) const {
  auto it = bound_.find(id);
  if (it == bound_.end()) return std::unexpected(dispatch_detail::TypeError(fmt::format("unknown method: {}", id)));
  const auto& [m, invoke] = it->second;
  if (!args.is_array()) {
    return std::unexpected(
        dispatch_detail::TypeError(fmt::format("could not parse arguments: want an array, got {}",
                                               types::jsoncodec::KindName(args))));
  }
  if (int(args.size()) != m->Args) {
    return std::unexpected(
        dispatch_detail::TypeError(fmt::format("{} expects {} arguments, got {}", m->Name, m->Args, args.size())));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    // The array itself is one level.
    if (Depth(args[i], kMaxArgumentDepth - 1) > kMaxArgumentDepth - 1) {
      return std::unexpected(dispatch_detail::TypeError(dispatch_detail::ArgError(
          i, util::Error::Format("nested deeper than {} levels", kMaxArgumentDepth))));
    }
  }
  // Handles are revealed in a copy: the caller's JSON stays as the page sent it.
  types::JSON owned = args;
  try {
    return invoke(ctx, owned);
  } catch (...) {
    Fatal(m->Name);
  }
}

Reply Dispatcher::CallText(const util::Ctx& ctx, uint32_t id, std::string_view args) const {
  if (args.size() > kMaxArgumentBytes) {
    return std::unexpected(dispatch_detail::TypeError(
        fmt::format("could not parse arguments: {} bytes, more than {}", args.size(), kMaxArgumentBytes)));
  }
  auto j = types::ParseJSONText(args);
  if (!j) return std::unexpected(dispatch_detail::TypeError("could not parse arguments: " + j.error().Message()));
  return Call(ctx, id, *j);
}

void Dispatcher::Dispatch(uint32_t id, types::JSON args, std::function<void(Reply)> done) const {
  std::thread([this, id, args = std::move(args), done = std::move(done)] {
    Reply r = Call(util::Ctx::Background(), id, args);
    done(std::move(r));
  }).detach();
}

}  // namespace services
