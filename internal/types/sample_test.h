// Records with every field filled from their own JSONFields, for the tests
// that check a hand-kept field list (the page's copies, the cache codec)
// misses none.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "imap/imap.h"
#include "internal/types/json.h"

namespace types::testing {

// Every field gets a value unlike its default: text is the field's key (a
// swapped pair of keys then shows), numbers count up, lists and maps hold
// one entry, optionals are set. So no key is left out and no reader can
// pass by falling back on its default.
struct Filler {
  int64_t next = 1;

  void Fill(std::string& v, std::string_view key) { v = std::string(key); }
  void Fill(bool& v, std::string_view) { v = true; }
  void Fill(int64_t& v, std::string_view) { v = next++; }
  void Fill(int& v, std::string_view) { v = static_cast<int>(next++); }
  void Fill(uint32_t& v, std::string_view) { v = static_cast<uint32_t>(next++); }
  void Fill(util::Error& v, std::string_view key) { v = util::Error(std::string(key)); }
  void Fill(imap::DateTime& v, std::string_view) {
    using namespace std::chrono;
    v = imap::DateTime::At(sys_days(year(2024) / 5 / 1) + hours(7) + minutes(30) + milliseconds(250), 2 * 3600);
  }
  template <class T>
  void Fill(std::vector<T>& v, std::string_view key) {
    v.resize(1);
    Fill(v[0], key);
  }
  template <class V>
  void Fill(std::map<std::string, V>& m, std::string_view key) {
    Fill(m[std::string(key)], key);
  }
  template <class T>
  void Fill(std::optional<T>& v, std::string_view key) {
    v.emplace();
    Fill(*v, key);
  }
  template <JSONRecord T>
  void Fill(T& v, std::string_view = {}) {
    constexpr auto rec = JSONFields(std::type_identity<T>{});
    std::apply([&](const auto&... f) { (Fill(v.*(f.member), f.key), ...); }, rec.fields);
  }
};

// A record with every field filled.
template <class T>
T Sample() {
  T v{};
  Filler{}.Fill(v);
  return v;
}

}  // namespace types::testing
