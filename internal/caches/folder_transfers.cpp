/*
 * Keeps unfinished moves and copies in the folder_transfers table, one row per account, source
 * folder and original UID, through three statements that Make prepares once. Store and Delete each
 * take a writer through BoundedWrite, so a locked database fails them within half a second rather
 * than after the database's busy time-out. Each of them applies its whole batch in one
 * transaction. Get reads with an unbounded reader and returns the folder's rows sorted by UID.
 * Make must succeed before any other call, because the statement IDs stay zero until it does.
 */
#include "internal/caches/folder_transfers.h"

#include <algorithm>
#include <chrono>
#include <tuple>

namespace caches {

namespace {

// A record that cannot be written soon is kept in memory by the caller: a
// move must not wait the database's long busy time-out (another instance
// of the program may hold the lock) once or more for each of its records.
constexpr auto kWriteBound = std::chrono::milliseconds(500);

// The writer for one record write, within kWriteBound of now; bounded is
// the context the lease runs on, which must outlive it.
util::Result<Lease> BoundedWrite(DB* db, const util::Ctx& ctx, util::Ctx& bounded, util::CancelFunc& cancel) {
  // The timed context and its cancel function land in the caller's variables, which are declared
  // before the lease, so they are destroyed after it.
  std::tie(bounded, cancel) = ctx.WithTimeout(kWriteBound);
  auto w = db->Write(bounded);
  if (!w) return util::Fail(w.error());
  // Whatever time Write used is gone from the 500 ms: if taking the writer took 120 ms, busy waits
  // inside the lease are bounded to about 380 ms.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*bounded.Deadline() - util::Clock::now());
  // The 1 ms floor keeps the bound positive when the deadline has already passed by the time the
  // writer is held.
  w->BoundBusyWait(std::max(left, std::chrono::milliseconds(1)));
  return w;
}

}  // namespace

util::Result<std::unique_ptr<FolderTransferCache>> FolderTransferCache::Make(DB* db) {
  // The constructor is private, hence the plain new; if registering fails, the half-made cache is
  // freed here.
  std::unique_ptr<FolderTransferCache> c(new FolderTransferCache(db));
  auto st = RegisterStatements(
      db, {
              {&c->stmtStore_,
               "INSERT OR REPLACE INTO folder_transfers (account_name, folder_name, uid, target_name, message_id, "
               "size, internal_date, target_uid_validity, target_uid_next, copied) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               "storeTransfer"},
              {&c->stmtGet_,
               "SELECT uid, target_name, message_id, size, internal_date, target_uid_validity, target_uid_next, "
               "copied FROM folder_transfers WHERE account_name = ? AND folder_name = ? ORDER BY uid",
               "getTransfers"},
              {&c->stmtDelete_, "DELETE FROM folder_transfers WHERE account_name = ? AND folder_name = ? AND uid = ?",
               "deleteTransfer"},
          });
  if (!st) return util::Fail(st.error());
  return c;
}

util::Status FolderTransferCache::Store(const util::Ctx& ctx, std::string_view account, std::string_view folder,
                                        std::span<const FolderTransfer> transfers) {
  // An empty batch returns before any writer is taken, so it cannot fail on a lock.
  if (transfers.empty()) return {};
  util::Ctx bounded;
  util::CancelFunc cancel;
  auto w = BoundedWrite(db_, ctx, bounded, cancel);
  if (!w) return util::Fail(util::Error::Wrap(w.error(), "failed to store transfers"));
  auto tx = w->Begin();
  if (!tx) return util::Fail(util::Error::Wrap(tx.error(), "failed to store transfers"));
  // A failing row returns before Commit, so none of the batch's earlier rows is committed.
  for (const FolderTransfer& t : transfers) {
    // Because the statement is INSERT OR REPLACE, a second Store for the same UID replaces the
    // record, as the test does to flip Copied.
    if (auto r = w->Run(stmtStore_, account, folder, uint32_t(t.UID), t.Target, t.MessageID, t.Size, t.InternalDate,
                        t.TargetUIDValidity, uint32_t(t.TargetUIDNext), t.Copied);
        !r) {
      return util::Fail(util::Error::Wrap(r.error(), "failed to store transfers"));
    }
  }
  if (auto r = tx->Commit(); !r) return util::Fail(util::Error::Wrap(r.error(), "failed to store transfers"));
  return {};
}

util::Result<std::vector<FolderTransfer>> FolderTransferCache::Get(const util::Ctx& ctx, std::string_view account,
                                                                   std::string_view folder) {
  auto l = db_->Read(ctx);
  if (!l) return util::Fail(util::Error::Wrap(l.error(), "failed to fetch transfers"));
  auto rows = l->Query(stmtGet_, account, folder);
  if (!rows) return util::Fail(util::Error::Wrap(rows.error(), "failed to fetch transfers"));
  std::vector<FolderTransfer> out;
  for (;;) {
    auto has = rows->Next();
    if (!has) return util::Fail(util::Error::Wrap(has.error(), "failed to fetch transfers"));
    if (!*has) break;
    FolderTransfer t;
    // Columns are read as 64-bit integers and narrowed; the test round-trips TargetUIDValidity
    // 4294967295 and TargetUIDNext 4294967290 this way.
    t.UID = imap::UID(rows->Int64(0));
    t.Target = std::string(rows->Text(1));
    t.MessageID = std::string(rows->Text(2));
    t.Size = rows->Int64(3);
    t.InternalDate = rows->Int64(4);
    t.TargetUIDValidity = uint32_t(rows->Int64(5));
    t.TargetUIDNext = imap::UID(rows->Int64(6));
    // Copied is stored as a boolean and read back as true for any non-zero value.
    t.Copied = rows->Int64(7) != 0;
    out.push_back(std::move(t));
  }
  return out;
}

util::Status FolderTransferCache::Delete(const util::Ctx& ctx, std::string_view account, std::string_view folder,
                                         std::span<const imap::UID> uids) {
  // UIDs that have no record delete nothing and are not an error; the test passes 99 alongside 7.
  if (uids.empty()) return {};
  util::Ctx bounded;
  util::CancelFunc cancel;
  auto w = BoundedWrite(db_, ctx, bounded, cancel);
  if (!w) return util::Fail(util::Error::Wrap(w.error(), "failed to delete transfers"));
  auto tx = w->Begin();
  if (!tx) return util::Fail(util::Error::Wrap(tx.error(), "failed to delete transfers"));
  for (imap::UID u : uids) {
    if (auto r = w->Run(stmtDelete_, account, folder, uint32_t(u)); !r) {
      return util::Fail(util::Error::Wrap(r.error(), "failed to delete transfers"));
    }
  }
  if (auto r = tx->Commit(); !r) return util::Fail(util::Error::Wrap(r.error(), "failed to delete transfers"));
  return {};
}

}  // namespace caches
