// The JSON form of the shared records. Each record lists its fields once
// (JSONFields below its definition); encoding and decoding both walk that
// list, so the two cannot drift apart.
//
// Encoding writes the fields in declaration order; a list or map that was
// never filled (an empty optional) is null, a filled but empty one is [] or
// {}; fields marked omit-empty are left out when empty.
//
// Dates are RFC 3339 text with the zone offset they were written in and the
// fractional seconds only when not zero ("2024-05-01T09:30:00.25+02:00");
// the zero date (imap::DateTime{}) is "0001-01-01T00:00:00Z" both ways.
//
// Decoding works onto an existing value, the way the settings file is read
// onto its defaults: a key that is present replaces the field, a missing key
// leaves it alone, unknown keys are ignored, null clears a list, map or
// optional record and leaves any other field alone. A value of the wrong type
// is an error naming the record and the field.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "imap/imap.h"
#include "core/error.h"

namespace types {

using JSON = nlohmann::ordered_json;

namespace jsonfield {

template <class C, class M, bool OmitWhenEmpty = false>
struct Field {
  static constexpr bool omit_empty = OmitWhenEmpty;
  std::string_view key;
  M C::*member;
};

template <class... Fields>
struct Record {
  std::string_view name;
  std::tuple<Fields...> fields;
};

template <class C, class M>
constexpr Field<C, M> F(std::string_view key, M C::*member) {
  return {key, member};
}
// Left out of the JSON form when empty.
template <class C, class M>
constexpr Field<C, M, true> OmitEmpty(std::string_view key, M C::*member) {
  return {key, member};
}
template <class... Fields>
constexpr Record<Fields...> Fields_(std::string_view name, Fields... f) {
  return {name, std::tuple<Fields...>(f...)};
}

}  // namespace jsonfield

// A record type: JSONFields(std::type_identity<T>) is found by lookup.
template <class T>
concept JSONRecord = requires { JSONFields(std::type_identity<T>{}); };

namespace jsoncodec {

// Thrown inside the decoder only; DecodeJSON turns it into an error value.
struct DecodeError {
  std::string message;
};

std::string_view KindName(const JSON& j);
[[noreturn]] void Mismatch(const JSON& j, std::string_view path, std::string_view want);

// Every overload is declared before any is defined, so nested lists, maps
// and optionals find each other.
template <JSONRecord T>
void Encode(JSON& j, const T& v);
template <class T>
void Encode(JSON& j, const std::vector<T>& v);
template <class V>
void Encode(JSON& j, const std::map<std::string, V>& m);
template <class T>
void Encode(JSON& j, const std::optional<T>& v);
template <JSONRecord T>
void Decode(const JSON& j, T& v, std::string_view path);
template <class T>
void Decode(const JSON& j, std::vector<T>& v, std::string_view path);
template <class V>
void Decode(const JSON& j, std::map<std::string, V>& m, std::string_view path);
template <class T>
void Decode(const JSON& j, std::optional<T>& v, std::string_view path);

inline void Encode(JSON& j, const std::string& v) { j = v; }
void Encode(JSON& j, const imap::DateTime& v);
inline void Encode(JSON& j, bool v) { j = v; }
inline void Encode(JSON& j, int64_t v) { j = v; }
inline void Encode(JSON& j, int v) { j = v; }
inline void Encode(JSON& j, uint32_t v) { j = v; }
// An error is written as its message; no error as null.
inline void Encode(JSON& j, const util::Error& e) {
  if (e) {
    j = e.Message();
  } else {
    j = nullptr;
  }
}

template <class T>
void Encode(JSON& j, const std::vector<T>& v) {
  j = JSON::array();
  for (const auto& e : v) {
    JSON item;
    Encode(item, e);
    j.push_back(std::move(item));
  }
}
template <class V>
void Encode(JSON& j, const std::map<std::string, V>& m) {
  j = JSON::object();
  for (const auto& [k, v] : m) Encode(j[k], v);
}
template <class T>
void Encode(JSON& j, const std::optional<T>& v) {
  if (v) {
    Encode(j, *v);
  } else {
    j = nullptr;
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return v.empty();
  }
}

template <JSONRecord T>
void Encode(JSON& j, const T& v) {
  constexpr auto rec = JSONFields(std::type_identity<T>{});
  j = JSON::object();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& value = v.*(field.member);
          if constexpr (std::decay_t<decltype(field)>::omit_empty) {
            if (IsEmpty(value)) return;
          }
          Encode(j[std::string(field.key)], value);
        };
        (one(f), ...);
      },
      rec.fields);
}

void Decode(const JSON& j, std::string& v, std::string_view path);
void Decode(const JSON& j, bool& v, std::string_view path);
void Decode(const JSON& j, int64_t& v, std::string_view path);
void Decode(const JSON& j, int& v, std::string_view path);
void Decode(const JSON& j, uint32_t& v, std::string_view path);
void Decode(const JSON& j, util::Error& v, std::string_view path);
void Decode(const JSON& j, imap::DateTime& v, std::string_view path);

template <class T>
void Decode(const JSON& j, std::vector<T>& v, std::string_view path) {
  if (j.is_null()) return;
  if (!j.is_array()) Mismatch(j, path, "list");
  std::vector<T> out;
  out.reserve(j.size());
  std::string item_path = std::string(path) + "[]";
  for (const auto& e : j) {
    T item{};
    Decode(e, item, item_path);
    out.push_back(std::move(item));
  }
  v = std::move(out);
}

// Keys already in the map and absent from the object stay.
template <class V>
void Decode(const JSON& j, std::map<std::string, V>& m, std::string_view path) {
  if (j.is_null()) return;
  if (!j.is_object()) Mismatch(j, path, "map");
  for (const auto& [k, e] : j.items()) {
    V item{};
    Decode(e, item, std::string(path) + "." + k);
    m[k] = std::move(item);
  }
}

template <class T>
void Decode(const JSON& j, std::optional<T>& v, std::string_view path) {
  if (j.is_null()) {
    v.reset();
    return;
  }
  if (!v) v.emplace();
  Decode(j, *v, path);
}

template <JSONRecord T>
void Decode(const JSON& j, T& v, std::string_view path) {
  constexpr auto rec = JSONFields(std::type_identity<T>{});
  if (j.is_null()) return;
  std::string base = path.empty() ? std::string(rec.name) : std::string(path);
  if (!j.is_object()) Mismatch(j, base, rec.name);
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          auto it = j.find(field.key);
          if (it == j.end()) return;
          Decode(*it, v.*(field.member), base + "." + std::string(field.key));
        };
        (one(f), ...);
      },
      rec.fields);
}

}  // namespace jsoncodec

// The JSON form of a record (or a list or map of records).
template <class T>
JSON ToJSON(const T& v) {
  JSON j;
  jsoncodec::Encode(j, v);
  return j;
}

// The JSON text of a record; invalid UTF-8 is replaced, never thrown on.
std::string DumpJSON(const JSON& j, int indent = -1);
template <class T>
std::string ToJSONText(const T& v, int indent = -1) {
  return DumpJSON(ToJSON(v), indent);
}

// Decodes j onto into (see the top of this file).
template <class T>
util::Status DecodeJSON(const JSON& j, T& into) {
  try {
    jsoncodec::Decode(j, into, "");
  } catch (const jsoncodec::DecodeError& e) {
    return util::Fail(util::Error(e.message));
  }
  return {};
}

util::Result<JSON> ParseJSONText(std::string_view text);

// A date as RFC 3339 text (see the top of this file), and back.
std::string FormatRFC3339Nano(const imap::DateTime& d);
util::Result<imap::DateTime> ParseRFC3339(std::string_view text);

// Parses text and decodes it onto base.
template <class T>
util::Result<T> ParseJSON(std::string_view text, T base = T{}) {
  auto j = ParseJSONText(text);
  if (!j) return util::Fail(j.error());
  if (auto st = DecodeJSON(*j, base); !st) return util::Fail(st.error());
  return base;
}

// nlohmann's own conversions for the records: `JSON j = settings;`.
template <JSONRecord T>
void to_json(JSON& j, const T& v) {
  jsoncodec::Encode(j, v);
}

}  // namespace types
