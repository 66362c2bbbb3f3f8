/*
 * Caches each message's encoded header record in folder_emails, keyed by account, folder and UID,
 * together with the account's reference rows and last-lookup times, all through statements
 * prepared once in Make. Writes take the DB's writer lease and reads take a reader lease, and
 * Store wraps the record and its reference rows in one transaction through StoreOn. Each read path
 * decodes blobs with DecodeEmail and collects the rows that fail. It hands them to DropUnreadable
 * only after its reader lease has left scope, because deleting takes the writer. With disabled_
 * set, most calls return empty or success without touching the database, but SearchReferences and
 * the lookup-time methods still run.
 */
#include "internal/caches/folder_emails.h"

#include "internal/caches/email_codec.h"

namespace caches {

// Prepares every statement against db before the cache is handed out. If any one fails to
// register, Make fails, so a returned cache has each of its StmtIDs set.
util::Result<std::unique_ptr<FolderEmailCache>> FolderEmailCache::Make(DB* db) {
  // Plain new rather than std::make_unique, because the constructor is private and only this class
  // can call it.
  std::unique_ptr<FolderEmailCache> c(new FolderEmailCache(db));
  auto st = RegisterStatements(db, {
      {&c->stmtStore_,
       "INSERT INTO folder_emails (account_name, folder_name, uid, message_id, data) VALUES (?, ?, ?, ?, ?)", "store"},
      {&c->stmtReplace_,
       "REPLACE INTO folder_emails (account_name, folder_name, uid, message_id, data) VALUES (?, ?, ?, ?, ?)", "store"},
      {&c->stmtGet_, "SELECT data FROM folder_emails WHERE account_name = ? AND folder_name = ? AND uid = ?", "get"},
      {&c->stmtDelete_, "DELETE FROM folder_emails WHERE account_name = ? AND folder_name = ? AND uid = ?",
       "deleteByUID"},
      {&c->stmtDeleteByFolder_, "DELETE FROM folder_emails WHERE account_name = ? AND folder_name = ?",
       "deleteByFolder"},
      {&c->stmtDeleteAcct_, "DELETE FROM folder_emails WHERE account_name = ?", "deleteAccount"},
      {&c->stmtGetAccountLookup_, "SELECT lookup_at FROM account_lookups WHERE account_name = ? AND lookup_key = ?",
       "getMessage"},
      {&c->stmtSetAccountLookup_,
       "INSERT OR REPLACE INTO account_lookups (account_name, lookup_key, lookup_at) VALUES (?, ?, ?)",
       "setAccountLookup"},
      {&c->stmtSetAccountReference_,
       "INSERT OR REPLACE INTO account_references (account_name, to_message_id, from_message_id) VALUES (?, ?, ?)",
       "setAccountReference"},
  });
  // On failure only the error is returned; the half-built cache is freed when c leaves scope.
  if (!st) return util::Fail(st.error());
  return c;
}

util::Status FolderEmailCache::Store(const util::Ctx& ctx, const types::Email& e) {
  if (disabled_) return {};
  // The email is encoded before the writer is requested, so encoding is done outside the lease.
  std::string blob = EncodeEmail(e);
  auto w = db_->Write(ctx);
  if (!w) return util::Fail(util::Error::Wrap(w.error(), "failed to begin transaction"));
  auto tx = w->Begin();
  if (!tx) return util::Fail(util::Error::Wrap(tx.error(), "failed to begin transaction"));
  // StoreOn runs on the lease w inside the transaction begun on it. An early return here skips
  // Commit, so the record and its reference rows are committed together or not at all, as the
  // duplicate-store test counts.
  if (auto r = StoreOn(*w, e, blob); !r) return r;
  return tx->Commit();
}

util::Status FolderEmailCache::StoreOn(Lease& w, const types::Email& e, std::string_view blob) {
  // This is a plain INSERT, so an existing account/folder/UID row fails it. Storing a/INBOX/7
  // twice returns "failed to store email a/INBOX/7: UNIQUE constraint failed: ...".
  if (auto r = w.Run(stmtStore_, e.AccountName, e.FolderName, e.UID, e.MessageID, Blob{blob}); !r) {
    return util::Fail(util::Error::Wrapf(r.error(), "failed to store email {}/{}/{}", e.AccountName, e.FolderName, e.UID));
  }
  // An empty Message-ID on either side would tie together every message
  // that lacks one, so such references are not recorded.
  if (e.References && !e.MessageID.empty()) {
    // Each reference becomes one row with to = ref and from = this record's Message-ID. The INSERT
    // OR REPLACE overwrites a conflicting row instead of failing the Store.
    for (const auto& ref : *e.References) {
      // Empty entries in References are skipped for the same reason an empty Message-ID is.
      if (ref.empty()) continue;
      if (auto r = w.Run(stmtSetAccountReference_, e.AccountName, ref, e.MessageID); !r) {
        return util::Fail(util::Error::Wrap(r.error(), "failed to set account reference"));
      }
    }
  }
  return {};
}

// Replace is a single REPLACE with no explicit transaction, and it writes no reference rows. A
// record that only ever went through Replace therefore has none.
util::Status FolderEmailCache::Replace(const util::Ctx& ctx, const types::Email& e) {
  if (disabled_) return {};
  std::string blob = EncodeEmail(e);
  auto w = db_->Write(ctx);
  // A failed lease and a failed statement both land in r, so both get the same "failed to replace
  // email" wrapping.
  util::Status r = w ? w->Run(stmtReplace_, e.AccountName, e.FolderName, e.UID, e.MessageID, Blob{blob})
                     : util::Status(util::Fail(w.error()));
  if (!r) {
    return util::Fail(util::Error::Wrapf(r.error(), "failed to replace email {}/{}/{}", e.AccountName, e.FolderName, e.UID));
  }
  return {};
}

util::Result<std::optional<types::Email>> FolderEmailCache::Get(const util::Ctx& ctx, std::string_view account,
                                                                std::string_view folder, imap::UID uid) {
  if (disabled_) return std::nullopt;
  // bad carries the decode error out of the block. The reader lease l is then released before
  // DropUnreadable needs the writer.
  util::Error bad;
  {
    auto l = db_->Read(ctx);
    if (!l) return util::Fail(util::Error::Wrap(l.error(), "failed to fetch email"));
    auto rows = l->Query(stmtGet_, account, folder, uid);
    if (!rows) return util::Fail(util::Error::Wrap(rows.error(), "failed to fetch email"));
    auto has = rows->Next();
    if (!has) return util::Fail(util::Error::Wrap(has.error(), "failed to fetch email"));
    // No row is a miss, not an error.
    if (!*has) return std::nullopt;
    auto e = DecodeEmail(rows->BlobView(0));
    // A blob that will not decode is not reported to the caller. The row is dropped and the call
    // answers as a miss, so the message is fetched again.
    if (e) return std::move(*e);
    bad = e.error();
  }
  DropUnreadable(ctx, account, {{std::string(folder), uid}}, bad);
  return std::nullopt;
}

util::Status FolderEmailCache::GetMany(const util::Ctx& ctx, std::string_view account, std::string_view folder,
                                       std::span<const imap::UID> uids, std::vector<std::optional<types::Email>>& out) {
  // out is cleared first, so earlier contents are replaced rather than appended to. An empty uids
  // list therefore leaves out empty.
  out.clear();
  // Nothing to look up takes no connection: a closed store is no error then.
  if (uids.empty()) return {};
  // When disabled, each UID gets a nullopt, so out stays one entry per UID.
  if (disabled_) {
    out.resize(uids.size());
    return {};
  }
  out.reserve(uids.size());
  std::vector<RowKey> bad;
  util::Error why;
  util::Status st;
  {
    auto fail = [](const util::Error& e) { return util::Fail(util::Error::Wrap(e, "failed to fetch email")); };
    auto l = db_->Read(ctx);
    if (!l) return fail(l.error());
    // A single read transaction covers all UIDs, so every lookup sees the same database state on
    // the same connection.
    auto tx = l->Begin();
    if (!tx) return fail(tx.error());
    // Each UID appends exactly one entry: the record, or nullopt for a miss or an unreadable blob.
    // For example, uids {3,1,2,1} in INBOX, where 3 is cached only in Sent and 2 is unreadable,
    // give {nullopt, rec1, nullopt, rec1}.
    for (imap::UID uid : uids) {
      auto rows = l->Query(stmtGet_, account, folder, uid);
      if (!rows) {
        // A query error stops the loop with out holding the earlier answers. Unreadable rows
        // already found are still dropped below before st is returned.
        st = fail(rows.error());
        break;
      }
      auto has = rows->Next();
      if (!has) {
        st = fail(has.error());
        break;
      }
      if (!*has) {
        out.emplace_back();
        continue;
      }
      auto e = DecodeEmail(rows->BlobView(0));
      if (!e) {
        bad.push_back({std::string(folder), uid});
        // Only the last decode error is kept, and it is logged for every dropped row.
        why = e.error();
        out.emplace_back();
        continue;
      }
      out.emplace_back(std::move(*e));
    }
  }
  // After the reader is given back: dropping takes the writer.
  if (!bad.empty()) DropUnreadable(ctx, account, bad, why);
  return st;
}

// Each row is logged, then deleted through Delete, which takes the writer once per row. A failed
// delete is only logged and the loop goes on, so this method never reports failure.
void FolderEmailCache::DropUnreadable(const util::Ctx& ctx, std::string_view account, const std::vector<RowKey>& rows,
                                      const util::Error& why) {
  // One unreadable record (damaged, or written in another format) would
  // otherwise fail its folder on every page: drop it, it is fetched again.
  for (const auto& k : rows) {
    ctx.Log()
        .Warn()
        .Err(util::Error::Wrap(why, "failed to unmarshal email"))
        .Str("account", account)
        .Str("folder", k.folder)
        .Uint("uid", k.uid)
        .Msg("Dropping unreadable cached email");
    if (auto r = Delete(ctx, account, k.folder, k.uid); !r) {
      ctx.Log().Warn().Err(r.error()).Msg("Failed to drop unreadable cached email");
    }
  }
}

// Deleting a row that is not there still succeeds.
util::Status FolderEmailCache::Delete(const util::Ctx& ctx, std::string_view account, std::string_view folder,
                                      imap::UID uid) {
  if (disabled_) return {};
  auto w = db_->Write(ctx);
  util::Status r = w ? w->Run(stmtDelete_, account, folder, uid) : util::Status(util::Fail(w.error()));
  if (!r) return util::Fail(util::Error::Wrap(r.error(), "failed to delete email"));
  return {};
}

namespace {

// Builds head, then n comma-separated placeholders, then tail. For n = 3 that is head + "?,?,?" +
// tail; n = 0 would leave an empty IN().
std::string InList(std::string_view head, size_t n, std::string_view tail) {
  std::string sql(head);
  sql.reserve(head.size() + n * 2 + tail.size());
  for (size_t i = 0; i < n; i++) sql += i == 0 ? "?" : ",?";
  sql += tail;
  return sql;
}

}  // namespace

// If the named index cannot be used, SQLite fails the statement rather than falling back to
// another plan.
std::string ByMessageIDsQuery(size_t n) {
  // folder_name and uid name the row to drop should its blob not read.
  // Without statistics the planner prices an IN list of more than one ID
  // above walking the whole account by primary key; the index is the
  // right path whatever the statistics say.
  return InList(
      "SELECT message_id, data, folder_name, uid FROM folder_emails INDEXED BY idx_folder_emails_message_id "
      "WHERE message_id IN(",
      n, ") AND account_name = ?");
}

// One row comes back per referring record and referred-to ID. A record that refers to two of the
// IDs therefore appears under both keys.
std::string ByReferencesQuery(size_t n) {
  // The referencing message must be the same account's: another account
  // may cache a message under the same Message-ID.
  return InList(
      "SELECT r.to_message_id, e.data, e.folder_name, e.uid FROM account_references AS r "
      "JOIN folder_emails AS e ON r.from_message_id = e.message_id AND e.account_name = r.account_name "
      "WHERE r.to_message_id IN(",
      n, ") AND r.account_name = ?");
}

util::Result<EmailsByMessageID> FolderEmailCache::QueryByIDs(const util::Ctx& ctx, std::string_view account,
                                                             const std::vector<std::string>& ids,
                                                             std::string (*query)(size_t)) {
  EmailsByMessageID out;
  // An empty Message-ID would match every message cached without one.
  std::vector<std::string_view> args;
  args.reserve(ids.size() + 1);
  for (const auto& id : ids) {
    // Empty IDs are removed before the placeholders are counted. {"", "<max@x>"} builds a query
    // with one ID placeholder.
    if (!id.empty()) args.push_back(id);
  }
  // When every ID is empty, no query runs and no lease is taken.
  if (args.empty()) return out;
  std::string sql = query(args.size());
  // The account is pushed after sql is sized from the ID count, matching its placeholder at
  // position n+1.
  args.push_back(account);

  std::vector<RowKey> bad;
  util::Error why;
  {
    auto l = db_->Read(ctx);
    if (!l) return util::Fail(l.error());
    // The SQL text varies with the number of IDs, so it is not one of the statements prepared in
    // Make.
    auto rows = l->QueryOnce(sql, args);
    if (!rows) return util::Fail(rows.error());
    for (;;) {
      auto has = rows->Next();
      if (!has) return util::Fail(has.error());
      if (!*has) break;
      auto e = DecodeEmail(rows->BlobView(1));
      if (!e) {
        // Columns 2 and 3, folder and UID, name the row to drop.
        bad.push_back({std::string(rows->Text(2)), imap::UID(rows->Int64(3))});
        why = e.error();
        continue;
      }
      out[std::string(rows->Text(0))].push_back(std::move(*e));
    }
  }
  if (!bad.empty()) DropUnreadable(ctx, account, bad, why);
  return out;
}

util::Result<EmailsByMessageID> FolderEmailCache::GetByMessageIDs(const util::Ctx& ctx, std::string_view account,
                                                                  const std::vector<std::string>& ids) {
  // When disabled, this returns an empty map without reading.
  if (disabled_) return EmailsByMessageID{};
  return QueryByIDs(ctx, account, ids, ByMessageIDsQuery);
}

util::Result<EmailsByMessageID> FolderEmailCache::SearchReferences(const util::Ctx& ctx, std::string_view account,
                                                                   const std::vector<std::string>& ids) {
  return QueryByIDs(ctx, account, ids, ByReferencesQuery);
}

util::Result<LookupTime> FolderEmailCache::GetLookup(const util::Ctx& ctx, std::string_view account, std::string key) {
  auto l = db_->Read(ctx);
  if (!l) return util::Fail(l.error());
  auto rows = l->Query(stmtGetAccountLookup_, account, key);
  if (!rows) return util::Fail(rows.error());
  auto has = rows->Next();
  if (!has) return util::Fail(has.error());
  // A missing row yields the zero time. There is no disabled_ check here.
  if (!*has) return LookupTime{};
  // Nanoseconds since the epoch, UTC.
  return LookupTime(std::chrono::nanoseconds(rows->Int64(0)));
}

util::Status FolderEmailCache::SetLookupNow(const util::Ctx& ctx, std::string_view account, std::string key) {
  // Cast to nanoseconds, so the int64 stored is exactly what GetLookup turns back into a
  // LookupTime.
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto w = db_->Write(ctx);
  if (!w) return util::Fail(w.error());
  // INSERT OR REPLACE, so setting the same account and key again overwrites the time rather than
  // adding a row.
  return w->Run(stmtSetAccountLookup_, account, key, int64_t(now.time_since_epoch().count()));
}

util::Result<LookupTime> FolderEmailCache::GetLastMessageIDLookupAt(const util::Ctx& ctx, std::string_view account,
                                                                    std::string_view id) {
  // Keys are prefixed by kind, so "messageid:<m@x>" and "reference:<m@x>" are separate rows for
  // the same ID.
  return GetLookup(ctx, account, "messageid:" + std::string(id));
}

util::Status FolderEmailCache::SetLastMessageIDLookupNow(const util::Ctx& ctx, std::string_view account,
                                                         std::string_view id) {
  return SetLookupNow(ctx, account, "messageid:" + std::string(id));
}

util::Result<LookupTime> FolderEmailCache::GetLastReferenceLookupAt(const util::Ctx& ctx, std::string_view account,
                                                                    std::string_view id) {
  return GetLookup(ctx, account, "reference:" + std::string(id));
}

util::Status FolderEmailCache::SetLastReferenceLookupNow(const util::Ctx& ctx, std::string_view account,
                                                         std::string_view id) {
  return SetLookupNow(ctx, account, "reference:" + std::string(id));
}

}  // namespace caches
