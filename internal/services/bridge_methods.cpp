/*
 * Builds, at compile time, a table that pairs each listed method's name and argument count with
 * its hashed identifier. A static_assert stops the build when two entries collide. Look-ups by
 * name or by identifier scan that table and return pointers into it, so the pointers stay valid
 * for the whole program.
 */
#include "internal/services/bridge_methods.h"

#include <array>

namespace services {

namespace {

constexpr size_t kCount = std::size(kListedMethods);

constexpr std::array<BridgeMethod, kCount> MakeTable() {
  std::array<BridgeMethod, kCount> out{};
  for (size_t i = 0; i < kCount; ++i) {
    // Entries keep the list's order, so BridgeMethods() yields the methods in that order.
    out[i] = {kListedMethods[i].name, BridgeMethodID(kListedMethods[i].name), kListedMethods[i].args};
  }
  return out;
}

constexpr std::array<BridgeMethod, kCount> kTable = MakeTable();

constexpr bool Distinct() {
  for (size_t i = 0; i < kCount; ++i) {
    for (size_t j = i + 1; j < kCount; ++j) {
      if (kTable[i].ID == kTable[j].ID || kTable[i].Name == kTable[j].Name) return false;
    }
  }
  return true;
}
// A page call must reach exactly one method.
static_assert(Distinct(), "two bridge methods share a name or an identifier: rename one in methods.json");

}  // namespace

std::span<const BridgeMethod> BridgeMethods() { return kTable; }

// A miss gives nullptr. Names are distinct, so the first match is the only one.
const BridgeMethod* FindBridgeMethod(std::string_view name) {
  for (const auto& m : kTable) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

const BridgeMethod* FindBridgeMethod(uint32_t id) {
  for (const auto& m : kTable) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

}  // namespace services
