/*
 * Brings a database's schema up to date on the caller's writer lease. Applied file names are
 * recorded in the migrations table. The given files are sorted by name, and each one not yet
 * applied runs statement by statement inside its own transaction, together with the row that
 * records it.
 */
#include "internal/caches/migrations.h"

#include <algorithm>
#include <set>

namespace caches {

namespace {

// A migration file holds no ";" but at statement ends, so the pieces
// between them are its statements; pieces of only white space or comments
// prepare to nothing and are skipped by Exec.
util::Status ExecPieces(Lease& w, std::string_view sql) {
  while (true) {
    size_t semi = sql.find(';');
    // When no ';' is left, substr takes the rest of the text, so a last statement without a ';'
    // still runs.
    std::string_view piece = sql.substr(0, semi);
    if (auto r = w.Exec(piece); !r) return r;
    if (semi == std::string_view::npos) return {};
    sql.remove_prefix(semi + 1);
  }
}

}  // namespace

util::Status RunMigrations(const util::Ctx& ctx, Lease& w, const std::vector<MigrationFile>& files) {
  const util::Logger& log = ctx.Log();
  if (auto r = w.Exec("CREATE TABLE IF NOT EXISTS migrations (filename TEXT NOT NULL)"); !r) return r;

  std::set<std::string, std::less<>> applied;
  {
    auto rows = w.QueryOnce("SELECT filename FROM migrations", {});
    if (!rows) return util::Fail(rows.error());
    for (;;) {
      auto more = rows->Next();
      if (!more) return util::Fail(more.error());
      if (!*more) break;
      applied.emplace(rows->Text(0));
    }
  }

  std::vector<const MigrationFile*> ordered;
  for (const auto& f : files) ordered.push_back(&f);
  // Sorting pointers by name makes the order in which the files were passed irrelevant.
  std::ranges::sort(ordered, {}, &MigrationFile::name);

  for (const MigrationFile* f : ordered) {
    if (applied.contains(f->name)) {
      log.Debug().Msgf("Migration already run: {}", f->name);
      continue;
    }
    auto tx = w.Begin();
    if (!tx) return util::Fail(tx.error());
    log.Debug().Msgf("Running migration: {}", f->name);
    // A failure returns before Commit, which leaves nothing of the file's earlier statements, as
    // the runner tests check.
    if (auto r = ExecPieces(w, f->sql); !r) return r;
    {
      // The record is written in the same transaction, so a file counts as applied exactly when
      // its statements are committed.
      auto ins = w.QueryOnce("INSERT INTO migrations (filename) VALUES ($1)", {f->name});
      if (!ins) return util::Fail(ins.error());
      // Stepping the insert is what executes it.
      if (auto r = ins->Next(); !r) return util::Fail(r.error());
    }
    if (auto r = tx->Commit(); !r) return r;
    log.Info().Msgf("Migration complete: {}", f->name);
  }
  return {};
}

}  // namespace caches
