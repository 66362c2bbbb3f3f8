// Schema migrations: SQL files built into the program, applied once each in
// name order and recorded in the table "migrations".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/caches/db.h"
#include "core/ctx.h"
#include "core/error.h"

namespace caches {

struct MigrationFile {
  std::string name;  // file name without the directory
  std::string_view sql;
};

// The files of the built-in "migrations" directory, in file-name order.
const std::vector<MigrationFile>& EmbeddedMigrations();

// Applies every file not yet recorded, each in a transaction of its own, so
// a file is applied whole or not at all. Errors are returned unchanged.
util::Status RunMigrations(const util::Ctx& ctx, Lease& writer, const std::vector<MigrationFile>& files);

}  // namespace caches
