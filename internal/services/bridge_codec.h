// How a bound method's arguments are read from JSON and its result written
// back. The shared records use their field tables (internal/types/json.h);
// a type with another JSON form gets its own BridgeValue specialisation.
#pragma once

#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "internal/emails/sync/folder.h"
#include "internal/types/json.h"

namespace services {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A record type somewhere inside: its secret keys may carry handles.
template <class T>
struct HoldsRecord : std::bool_constant<types::JSONRecord<T>> {};
template <class T>
struct HoldsRecord<std::optional<T>> : HoldsRecord<T> {};
template <class T>
struct HoldsRecord<std::vector<T>> : HoldsRecord<T> {};
template <class V>
struct HoldsRecord<std::map<std::string, V>> : HoldsRecord<V> {};

template <class T>
struct BridgeValue {
  // Whether handles inside the argument are turned back into secrets:
  // only inside records, so a free-form value (usage-event data) cannot
  // carry a stored secret out of the back end.
  static constexpr bool kRevealSecrets = HoldsRecord<T>::value;

  static util::Status Decode(const types::JSON& j, T& out) {
    // Null is no value of a record, text or number; only an optional takes it.
    if (j.is_null() && !IsOptional<T>::value) return util::Failf("json: null is not a value of this argument");
    try {
      // Records name themselves in the message; anything else is "value".
      types::jsoncodec::Decode(j, out, types::JSONRecord<T> ? "" : "value");
    } catch (const types::jsoncodec::DecodeError& e) {
      return util::Fail(util::Error(e.message));
    }
    return {};
  }
  static types::JSON Encode(const T& v) { return types::ToJSON(v); }
};

// Any JSON value, taken as it came.
template <>
struct BridgeValue<types::JSON> {
  static constexpr bool kRevealSecrets = false;
  static util::Status Decode(const types::JSON& j, types::JSON& out) {
    out = j;
    return {};
  }
  static types::JSON Encode(const types::JSON& v) { return v; }
};

// A map from text to any JSON value (an object).
template <>
struct BridgeValue<std::map<std::string, types::JSON>> {
  static constexpr bool kRevealSecrets = false;
  static util::Status Decode(const types::JSON& j, std::map<std::string, types::JSON>& out) {
    if (!j.is_object()) {
      return util::Failf("json: cannot unmarshal {} into value of type map", types::jsoncodec::KindName(j));
    }
    for (const auto& [k, v] : j.items()) out[k] = v;
    return {};
  }
  static types::JSON Encode(const std::map<std::string, types::JSON>& m) {
    types::JSON j = types::JSON::object();
    for (const auto& [k, v] : m) j[k] = v;
    return j;
  }
};

// The UID-keyed maps have their own JSON forms (keys are decimal UIDs).
template <>
struct BridgeValue<emails::FetchPartsMap> {
  static constexpr bool kRevealSecrets = false;
  static util::Status Decode(const types::JSON& j, emails::FetchPartsMap& out) {
    if (j.is_null()) return util::Failf("json: null is not a value of this argument");
    auto m = emails::FetchPartsMapFromJSON(j);
    if (!m) return util::Fail(m.error());
    out = std::move(*m);
    return {};
  }
};
template <>
struct BridgeValue<emails::FetchPartsResp> {
  static types::JSON Encode(const emails::FetchPartsResp& v) { return emails::FetchPartsRespToJSON(v); }
};

// Results held by pointer: null when absent.
template <class T>
struct BridgeValue<std::shared_ptr<T>> {
  static types::JSON Encode(const std::shared_ptr<T>& v) {
    if (!v) return nullptr;
    return BridgeValue<std::remove_const_t<T>>::Encode(*v);
  }
};

// Several results travel as one array.
template <class... T>
struct BridgeValue<std::tuple<T...>> {
  static types::JSON Encode(const std::tuple<T...>& v) {
    types::JSON j = types::JSON::array();
    std::apply([&](const auto&... e) { (j.push_back(BridgeValue<std::decay_t<decltype(e)>>::Encode(e)), ...); }, v);
    return j;
  }
};
template <class A, class B>
struct BridgeValue<std::pair<A, B>> {
  static types::JSON Encode(const std::pair<A, B>& v) {
    types::JSON j = types::JSON::array();
    j.push_back(BridgeValue<A>::Encode(v.first));
    j.push_back(BridgeValue<B>::Encode(v.second));
    return j;
  }
};

}  // namespace services
