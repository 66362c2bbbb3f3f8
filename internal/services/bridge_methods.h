// The bound methods of the bridge and their identifiers. The list is the
// page's (frontend/src/bridge/methods.json), compiled in at build time; an
// identifier is the 32-bit FNV-1a hash of "<package path>.<Type>.<Method>",
// as the page computes it. Two methods with one identifier fail the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace services {

// FNV-1a, 32 bits, over the bytes of the texts in order.
constexpr uint32_t FNV1a32(std::string_view text, uint32_t hash = 0x811c9dc5u) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x01000193u;
  }
  return hash;
}

struct ListedMethod {
  std::string_view name;  // "<Type>.<Method>"
  int args;               // not counting the call context
};

#include "internal/services/bridge_methods.inc"

struct BridgeMethod {
  std::string_view Name;  // "<Type>.<Method>"
  uint32_t ID = 0;
  int Args = 0;
};

constexpr uint32_t BridgeMethodID(std::string_view name) {
  return FNV1a32(name, FNV1a32(".", FNV1a32(kListedPackagePath)));
}

// Every listed method, in the list's order.
std::span<const BridgeMethod> BridgeMethods();
// nullptr when not listed.
const BridgeMethod* FindBridgeMethod(std::string_view name);
const BridgeMethod* FindBridgeMethod(uint32_t id);

constexpr std::string_view BridgePackagePath() { return kListedPackagePath; }
constexpr std::span<const std::string_view> BridgeEventNames() { return kListedEvents; }

}  // namespace services
