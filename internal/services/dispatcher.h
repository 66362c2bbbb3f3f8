// The bridge dispatcher: a call from a page (a method identifier and a JSON
// array of arguments) becomes a call on a bound service method, on a thread
// of its own; the result or the call error goes back as JSON.
//
// Services bind their methods once at start, before the first call:
//
//   d.Bind("SettingsService.GetSettings", &settings, &SettingsService::GetSettings);
//
// Only a method on the page's list (bridge_methods.h) with the list's
// argument count can be bound, so nothing else a service offers is reachable
// from a page. A method takes the call context first (or no context at all)
// and returns nothing, a value, util::Status or util::Result<T>; a pair or
// tuple is returned to the page as an array.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ctx.h"
#include "core/error.h"
#include "core/log.h"
#include "core/panic.h"
#include "internal/services/bridge_codec.h"
#include "internal/services/bridge_methods.h"
#include "internal/services/secrets.h"
#include "internal/types/json.h"

namespace services {

inline constexpr std::string_view kTypeError = "TypeError";
inline constexpr std::string_view kRuntimeError = "RuntimeError";

// A failed call as the page receives it.
struct CallError {
  std::string Message;
  std::optional<types::JSON> Cause;  // the error's own record, when it has one
  std::string Kind;                  // kTypeError or kRuntimeError

  // {"message", "cause" (only when there is one), "kind"}
  types::JSON ToJSON() const;
};

// The result value (null for a method without one), or the call error.
using Reply = std::expected<types::JSON, CallError>;

// {"result": <value>} or {"error": {...}}.
types::JSON ReplyJSON(const Reply& reply);

// Limits on what a page may send: argument texts beyond them are refused
// before anything is decoded.
inline constexpr size_t kMaxArgumentBytes = 32u << 20;
inline constexpr int kMaxArgumentDepth = 64;

class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<SecretHandles> secrets);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Binds a method of svc (which outlives the dispatcher) under its listed
  // name. Binding an unlisted name, with another argument count, or twice
  // is a programming error (a panic at start).
  template <class S, class M>
  void Bind(std::string_view name, S* svc, M method);

  // The bound methods, in the list's order.
  std::vector<const BridgeMethod*> Bound() const;

  // Serves one call on the calling thread. A panic inside the method ends
  // the process with exit code 1 (after the method's panic logger logged it).
  Reply Call(const util::Ctx& ctx, uint32_t id, const types::JSON& args) const;
  // The same with the arguments as JSON text, checked against the limits.
  Reply CallText(const util::Ctx& ctx, uint32_t id, std::string_view args) const;

  // Serves one call on a thread of its own and hands the reply to done
  // there; the page never cancels a call. The dispatcher lives as long as
  // the process, so no call outlives it.
  void Dispatch(uint32_t id, types::JSON args, std::function<void(Reply)> done) const;

 private:
  using Invoker = std::function<Reply(const util::Ctx&, types::JSON&)>;

  template <class T>
  Reply Shape(T&& value) const;
  Reply Failed(const util::Error& err) const;
  void Add(const BridgeMethod* m, Invoker invoke);

  template <class R, class... A, class F, size_t... I>
  Invoker MakeInvoker(F fn, std::index_sequence<I...>);

  std::shared_ptr<SecretHandles> secrets_;
  std::unordered_map<uint32_t, std::pair<const BridgeMethod*, Invoker>> bound_;
};

// ---------------------------------------------------------------------------

namespace dispatch_detail {

template <class M>
struct MethodTraits;
template <class S, class R, class... A>
struct MethodTraits<R (S::*)(const util::Ctx&, A...)> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
  static constexpr bool kCtx = true;
};
template <class S, class R, class... A>
struct MethodTraits<R (S::*)(const util::Ctx&, A...) const> : MethodTraits<R (S::*)(const util::Ctx&, A...)> {};
template <class S, class R, class... A>
struct MethodTraits<R (S::*)(A...)> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
  static constexpr bool kCtx = false;
};
template <class S, class R, class... A>
struct MethodTraits<R (S::*)(A...) const> : MethodTraits<R (S::*)(A...)> {};

template <class T>
struct IsExpected : std::false_type {};
template <class T>
struct IsExpected<std::expected<T, util::Error>> : std::true_type {};

std::string ArgError(size_t index, const util::Error& err);
CallError TypeError(std::string message);

}  // namespace dispatch_detail

template <class T>
Reply Dispatcher::Shape(T&& value) const {
  using V = std::decay_t<T>;
  if constexpr (dispatch_detail::IsExpected<V>::value) {
    if (!value) return Failed(value.error());
    if constexpr (std::is_void_v<typename V::value_type>) {
      return types::JSON(nullptr);
    } else {
      return Shape(std::move(*value));
    }
  } else {
    types::JSON j = BridgeValue<V>::Encode(value);
    secrets_->ConcealJSON(j);
    return j;
  }
}

template <class R, class... A, class F, size_t... I>
Dispatcher::Invoker Dispatcher::MakeInvoker(F fn, std::index_sequence<I...>) {
  return [this, fn](const util::Ctx& ctx, types::JSON& args) -> Reply {
    std::tuple<A...> values{};
    std::optional<CallError> bad;
    auto one = [&](auto index, auto& out) {
      if (bad) return;
      using T = std::decay_t<decltype(out)>;
      types::JSON& j = args[index.value];
      if constexpr (BridgeValue<T>::kRevealSecrets) {
        if (auto st = secrets_->RevealJSON(j); !st) {
          bad = dispatch_detail::TypeError(dispatch_detail::ArgError(index.value, st.error()));
          return;
        }
      }
      util::Status st;
      try {
        st = BridgeValue<T>::Decode(j, out);
      } catch (const types::JSON::exception& e) {
        // A decoder that let the JSON library throw: still the page's input.
        st = util::Fail(util::Error(e.what()));
      }
      if (!st) bad = dispatch_detail::TypeError(dispatch_detail::ArgError(index.value, st.error()));
    };
    (one(std::integral_constant<size_t, I>{}, std::get<I>(values)), ...);
    (void)one;  // unused for a method without arguments
    if (bad) return std::unexpected(std::move(*bad));
    if constexpr (std::is_void_v<R>) {
      fn(ctx, std::move(std::get<I>(values))...);
      return types::JSON(nullptr);
    } else {
      return Shape(fn(ctx, std::move(std::get<I>(values))...));
    }
  };
}

template <class S, class M>
void Dispatcher::Bind(std::string_view name, S* svc, M method) {
  using Tr = dispatch_detail::MethodTraits<M>;
  const BridgeMethod* m = FindBridgeMethod(name);
  if (!m) util::Panicf("bridge: {} is not on the page's method list", name);
  constexpr int n = int(std::tuple_size_v<typename Tr::Args>);
  if (m->Args != n) util::Panicf("bridge: {} takes {} arguments, the method list says {}", name, n, m->Args);
  auto call = [svc, method](const util::Ctx& ctx, auto&&... a) -> decltype(auto) {
    if constexpr (Tr::kCtx) {
      return (svc->*method)(ctx, std::forward<decltype(a)>(a)...);
    } else {
      return (svc->*method)(std::forward<decltype(a)>(a)...);
    }
  };
  Invoker inv = [&]<class... A>(std::tuple<A...>*) {
    return MakeInvoker<typename Tr::Result, A...>(call, std::index_sequence_for<A...>{});
  }(static_cast<typename Tr::Args*>(nullptr));
  Add(m, std::move(inv));
}

}  // namespace services
