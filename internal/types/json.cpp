#include "internal/types/json.h"

#include <limits>

#include <fmt/format.h>

namespace types {

namespace jsoncodec {

std::string_view KindName(const JSON& j) {
  switch (j.type()) {
    case JSON::value_t::null: return "null";
    case JSON::value_t::string: return "string";
    case JSON::value_t::boolean: return "bool";
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned:
    case JSON::value_t::number_float: return "number";
    case JSON::value_t::array: return "array";
    case JSON::value_t::object: return "object";
    default: return "value";
  }
}

void Mismatch(const JSON& j, std::string_view path, std::string_view want) {
  std::string got(KindName(j));
  if (j.is_number()) got += " " + j.dump();
  throw DecodeError{fmt::format("json: cannot unmarshal {} into {} of type {}", got, path, want)};
}

void Decode(const JSON& j, std::string& v, std::string_view path) {
  if (j.is_null()) return;
  if (!j.is_string()) Mismatch(j, path, "string");
  v = j.get_ref<const std::string&>();
}

void Decode(const JSON& j, bool& v, std::string_view path) {
  if (j.is_null()) return;
  if (!j.is_boolean()) Mismatch(j, path, "bool");
  v = j.get<bool>();
}

namespace {

// Integers only: 1.5 or 1e3 is not an integer field's value, and neither is
// a number out of the field's range.
template <class Int>
void DecodeInt(const JSON& j, Int& v, std::string_view path, std::string_view want) {
  if (j.is_null()) return;
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<Int>::max())) Mismatch(j, path, want);
    v = Int(u);
    return;
  }
  if (j.is_number_integer()) {
    auto i = j.get<int64_t>();
    if constexpr (std::is_signed_v<Int>) {
      if (i < int64_t(std::numeric_limits<Int>::min()) || i > int64_t(std::numeric_limits<Int>::max())) {
        Mismatch(j, path, want);
      }
    } else {
      if (i < 0 || uint64_t(i) > uint64_t(std::numeric_limits<Int>::max())) Mismatch(j, path, want);
    }
    v = Int(i);
    return;
  }
  Mismatch(j, path, want);
}

}  // namespace

void Decode(const JSON& j, int64_t& v, std::string_view path) { DecodeInt(j, v, path, "int64"); }
void Decode(const JSON& j, int& v, std::string_view path) { DecodeInt(j, v, path, "int"); }
void Decode(const JSON& j, uint32_t& v, std::string_view path) { DecodeInt(j, v, path, "uint32"); }

void Decode(const JSON& j, util::Error& v, std::string_view path) {
  if (j.is_null()) {
    v = util::Error();
    return;
  }
  if (!j.is_string()) Mismatch(j, path, "error text");
  v = util::Error(j.get<std::string>());
}

}  // namespace jsoncodec

std::string DumpJSON(const JSON& j, int indent) {
  return j.dump(indent, ' ', false, JSON::error_handler_t::replace);
}

util::Result<JSON> ParseJSONText(std::string_view text) {
  try {
    return JSON::parse(text);
  } catch (const JSON::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string_view what = e.what();
    if (auto close = what.find("] "); what.starts_with('[') && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return util::Fail(util::Error(fmt::format("invalid JSON: {}", what)));
  }
}

}  // namespace types
