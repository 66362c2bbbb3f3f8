/*
 * Checks the FNV-1a hash on known values. Also checks that the compiled-in method table agrees
 * with the page's table of hashed names, read from a JSON file whose path the build passes in as a
 * macro.
 */
#include "internal/services/bridge_methods.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

namespace services {
namespace {

TEST(FNV1a32, KnownValues) {
  static_assert(FNV1a32("") == 0x811c9dc5u);
  static_assert(FNV1a32("a") == 0xe40c292cu);
  static_assert(FNV1a32("foobar") == 0xbf9cf968u);
  // Bytes, not characters: UTF-8 text hashes as the page hashes it.
  EXPECT_EQ(FNV1a32("\xc3\xa9"), FNV1a32("\xa9", FNV1a32("\xc3")));
}

// The page's own table of hashed names: both sides must agree on every id.
TEST(BridgeMethods, IdentifiersMatchThePage) {
  std::ifstream in(MORVANE_METHOD_IDS_JSON);
  ASSERT_TRUE(in) << MORVANE_METHOD_IDS_JSON;
  // Each entry holds the full name, package path included, and its id. The sizes must match, so
  // neither side has a method the other lacks.
  auto ids = nlohmann::json::parse(in);
  ASSERT_EQ(ids.size(), BridgeMethods().size());
  for (const auto& e : ids) {
    std::string full = e["name"].get<std::string>();
    std::string prefix = std::string(BridgePackagePath()) + ".";
    ASSERT_TRUE(full.starts_with(prefix)) << full;
    // Stripping "<package path>." leaves "<Type>.<Method>", the form the table is searched by.
    const BridgeMethod* m = FindBridgeMethod(std::string_view(full).substr(prefix.size()));
    ASSERT_NE(m, nullptr) << full;
    EXPECT_EQ(m->ID, e["id"].get<uint32_t>()) << full;
    // Looking the id back up must give the very same table entry.
    EXPECT_EQ(FindBridgeMethod(m->ID), m);
  }
}

TEST(BridgeMethods, OnlyThePagesMethodsAreListed) {
  for (std::string_view name : {"AppService.Bootstrap", "AppService.SetDeviceID", "AppService.SendSettingsChangedEvent",
                                "AppService.OpenSaveFileDialog", "AppService.OpenOpenFilesDialog",
                                "AccountsService.GetOrCreateAccount", "AccountsService.ResetAccountsCache"}) {
    // None of these names may appear in the table.
    EXPECT_EQ(FindBridgeMethod(name), nullptr) << name;
  }
  // Zero is the default ID of an empty BridgeMethod, and no listed method hashes to it.
  EXPECT_EQ(FindBridgeMethod(uint32_t(0)), nullptr);
  ASSERT_EQ(BridgeEventNames().size(), 1u);
  EXPECT_EQ(BridgeEventNames()[0], "SettingsChangedEvent");
  const BridgeMethod* m = FindBridgeMethod("EmailsService.MoveAccountFolderEmails");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Args, 4);
}

}  // namespace
}  // namespace services
