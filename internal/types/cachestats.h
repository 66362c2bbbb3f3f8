// Statistics of the cache database for the settings window. Its JSON keys
// are the field names as they stand.
#pragma once

#include <cstdint>
#include <string>

#include "internal/types/json.h"

namespace types {

struct CacheStats {
  int64_t PageSize = 0;               // bytes
  int64_t PageCount = 0;
  int64_t DatabaseSize = 0;           // PageSize * PageCount, bytes
  std::string DatabaseSizeFormatted{};  // DatabaseSize in decimal units ("12 MB")
  std::string PageSizeFormatted{};      // PageSize in decimal units
  int64_t FreelistPages = 0;
  std::string SchemaVersion{};          // the schema version counter as text
  std::string DatabaseFilename{};       // the main database's file
};
constexpr auto JSONFields(std::type_identity<CacheStats>) {
  using namespace jsonfield;
  using C = CacheStats;
  return Fields_("CacheStats", F("PageSize", &C::PageSize), F("PageCount", &C::PageCount),
                 F("DatabaseSize", &C::DatabaseSize), F("DatabaseSizeFormatted", &C::DatabaseSizeFormatted),
                 F("PageSizeFormatted", &C::PageSizeFormatted), F("FreelistPages", &C::FreelistPages),
                 F("SchemaVersion", &C::SchemaVersion), F("DatabaseFilename", &C::DatabaseFilename));
}

}  // namespace types
