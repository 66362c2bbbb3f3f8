// The cache store against the raw SQLite C API doing the same work on the
// same schema, side by side:
// - a page of 50 headers stored as the folder engine stores them (one
//   call, one transaction), against the same inserts in one raw
//   transaction; aim: at most 2x, and at most one fsync per page; the
//   per-record calls other callers use are shown beside them;
// - Get of 10,000 random UIDs out of 100,000 rows, each read on its own and
//   all in one read transaction (GetMany);
// - a 100,000-UID list stored and read back (aim: a few ms);
// - GetByMessageIDs with 1,000 IDs over 200,000 rows.
// A VFS shim counts the fsyncs of both sides.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/caches/caches.h"
#include "internal/caches/codec.h"
#include "internal/caches/email_codec.h"
#include "internal/caches/migrations.h"

namespace {

namespace fs = std::filesystem;

// ---- a VFS over the default one that counts xSync calls

std::atomic<int64_t> g_syncs{0};
// The default VFS, looked up on first use; every counting file forwards its calls to this VFS's
// file methods.
sqlite3_vfs* g_real = nullptr;
// A copy of the default VFS with its name, per-file size and xOpen replaced, registered once by
// CountingVFS.
sqlite3_vfs g_counting;

// SQLite allocates szOsFile bytes for each open file. The counting VFS asks for this header plus
// the default VFS's size, so the real file's struct lives right after it. pMethods must come first
// because SQLite reads it as the sqlite3_file base.
struct CountingFile {
  const sqlite3_io_methods* pMethods;
  sqlite3_file* real;
};
// Recovers the inner file that Open placed behind the header.
sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real; }

// Every method except Sync only forwards to the same slot of the real file.
int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return Real(f)->pMethods->xRead(Real(f), b, n, o); }
int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return Real(f)->pMethods->xWrite(Real(f), b, n, o);
}
int Truncate(sqlite3_file* f, sqlite3_int64 s) { return Real(f)->pMethods->xTruncate(Real(f), s); }
// The one method that adds work. It counts each xSync from both the store and the raw side into
// the shared counter, which the fsyncs_per_page counters read.
int Sync(sqlite3_file* f, int flags) {
  g_syncs++;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* s) { return Real(f)->pMethods->xFileSize(Real(f), s); }
int Lock(sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); }
int Unlock(sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); }
int CheckReserved(sqlite3_file* f, int* r) { return Real(f)->pMethods->xCheckReservedLock(Real(f), r); }
int FileControl(sqlite3_file* f, int op, void* a) { return Real(f)->pMethods->xFileControl(Real(f), op, a); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceChars(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
// The shared-memory methods are needed because both sides run in WAL mode.
int ShmMap(sqlite3_file* f, int i, int sz, int ext, void volatile** p) {
  return Real(f)->pMethods->xShmMap(Real(f), i, sz, ext, p);
}
int ShmLock(sqlite3_file* f, int o, int n, int fl) { return Real(f)->pMethods->xShmLock(Real(f), o, n, fl); }
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int del) { return Real(f)->pMethods->xShmUnmap(Real(f), del); }
int Fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return Real(f)->pMethods->xFetch(Real(f), o, n, p); }
int Unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), o, p); }

// Version 3 carries the shm and fetch slots. The entries follow the field order of
// sqlite3_io_methods, from xClose through xUnfetch, so a shifted entry would route a call to the
// wrong function.
const sqlite3_io_methods kMethods = {3,        Close,         Read,        Write,       Truncate,   Sync,
                                     FileSize, Lock,          Unlock,      CheckReserved, FileControl, SectorSize,
                                     DeviceChars, ShmMap,     ShmLock,     ShmBarrier,  ShmUnmap,   Fetch,
                                     Unfetch};

// cf + 1 is the first byte after the header, inside the space sized by szOsFile. When the real
// open leaves pMethods null (a failed open), pMethods is null here too, and SQLite then does not
// call Close on the file.
int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  auto* cf = reinterpret_cast<CountingFile*>(f);
  cf->real = reinterpret_cast<sqlite3_file*>(cf + 1);
  int rc = g_real->xOpen(g_real, name, cf->real, flags, out);
  cf->pMethods = cf->real->pMethods != nullptr ? &kMethods : nullptr;
  return rc;
}

// The static lambda runs once per process. It registers the VFS with makeDflt 0, so connections
// that do not name "counting" keep the default. If registration failed, every later call aborts.
// Callers pass the returned name to sqlite3_open_v2 or to the store's options.
const char* CountingVFS() {
  static bool once = [] {
    g_real = sqlite3_vfs_find(nullptr);
    g_counting = *g_real;
    g_counting.zName = "counting";
    g_counting.szOsFile = int(sizeof(CountingFile)) + g_real->szOsFile;
    g_counting.xOpen = Open;
    return sqlite3_vfs_register(&g_counting, 0) == SQLITE_OK;
  }();
  if (!once) std::abort();
  return "counting";
}

// ---- data

struct Dir {
  fs::path path;
  // mkdtemp rewrites the XXXXXX in place, which is why it gets the string's buffer. The destructor
  // removes the whole tree, including the database and its WAL files.
  Dir() {
    std::string t = (fs::temp_directory_path() / "caches-bench-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path = t;
  }
  ~Dir() { fs::remove_all(path); }
};

types::Email Header(const std::string& account, imap::UID uid) {
  types::Email e;
  e.AccountName = account;
  e.FolderName = "INBOX";
  e.FolderAliasName = "inbox";
  e.UID = uid;
  e.Flags = std::vector<imap::Flag>{"\\Seen"};
  e.Size = 48213;
  e.Date = imap::DateTime::At(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1700000000 + uid)),
                              3600);
  e.Subject = "Re: quarterly planning for the spring release, agenda and notes #" + std::to_string(uid);
  e.Excerpt = std::string(200, 'x');
  e.From = types::Addresses{{"Ann Example", "ann" + std::to_string(uid % 97) + "@example.com"}};
  e.To = types::Addresses{{"Bob", "bob@example.com"}, {"", "team@example.com"}};
  e.ReplyTo = types::Addresses{{"", "list@example.com"}};
  e.MessageID = "<" + std::to_string(uid) + "." + account + "@mail.example.com>";
  e.References = std::vector<std::string>{};
  // Each header references the three previous UIDs' IDs, with 0 standing in where uid <= r. For
  // example, uid 2 references <1.acct…>, <0.acct…> and <0.acct…>.
  for (int r = 1; r <= 3; r++) e.References->push_back("<" + std::to_string(uid > imap::UID(r) ? uid - r : 0) + "." + account + "@mail.example.com>");
  types::BodyPart text{.PartID = std::vector<int>{1}, .PartStr = "1", .Type = "text/plain", .Encoding = "7bit",
                       .Size = 2000, .ContentID = "", .Description = ""};
  types::BodyPart html{.PartID = std::vector<int>{2}, .PartStr = "2", .Type = "text/html",
                       .Encoding = "quoted-printable", .Size = 9000, .ContentID = "", .Description = ""};
  e.Parts = std::vector<types::BodyPart>{text, html};
  e.PartText = text;
  e.PartHTML = html;
  e.PartDisplay = html;
  return e;
}

// Opens the store through the counting VFS so that its syncs are counted like the raw side's. Any
// failure aborts the run.
std::shared_ptr<caches::Caches> OpenStore(const std::string& path) {
  caches::Options opts;
  opts.DB.vfs = CountingVFS();
  auto c = caches::OpenCaches(path, util::Logger(), opts);
  if (!c) {
    fprintf(stderr, "open: %s\n", c.error().Message().c_str());
    std::abort();
  }
  return *c;
}

// The raw side: one connection set up as the store's writer is.
struct Raw {
  // Uses WAL with synchronous=NORMAL. In that SQLite mode a commit does not itself sync, and syncs
  // come with checkpoints, so fsyncs per page can fall below one.
  sqlite3* db = nullptr;
  explicit Raw(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, CountingVFS()) != SQLITE_OK)
      std::abort();
    Exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
  }
  ~Raw() { sqlite3_close_v2(db); }
  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      fprintf(stderr, "raw: %s\n", err);
      std::abort();
    }
  }
  // SQLITE_PREPARE_PERSISTENT marks statements that are kept and reused for the whole benchmark.
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      fprintf(stderr, "raw prepare: %s\n", sqlite3_errmsg(db));
      std::abort();
    }
    return s;
  }
  // For statements that return no rows: anything but SQLITE_DONE aborts. The reset readies the
  // statement for the next run and keeps its bindings.
  static void Done(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_reset(s);
  }
};

// SQLITE_STATIC makes SQLite keep the pointer without copying, so v must stay alive until the
// statement is stepped. Every caller steps before its strings go out of scope.
void Text(sqlite3_stmt* s, int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_STATIC); }

constexpr const char* kInsertEmail =
    "INSERT INTO folder_emails (account_name, folder_name, uid, message_id, data) VALUES (?, ?, ?, ?, ?)";

// Runs kInsertEmail for one record.
void InsertEmail(sqlite3_stmt* ins, const types::Email& e) {
  // blob is bound as static, so it must live until Raw::Done below has stepped the insert.
  std::string blob = caches::EncodeEmail(e);
  Text(ins, 1, e.AccountName);
  Text(ins, 2, e.FolderName);
  sqlite3_bind_int64(ins, 3, e.UID);
  Text(ins, 4, e.MessageID);
  sqlite3_bind_blob(ins, 5, blob.data(), int(blob.size()), SQLITE_STATIC);
  Raw::Done(ins);
}

// ---- a page of 50 headers

constexpr int kPage = 50;

// As the folder engine stores a fetched page: one call, one transaction.
void BM_StorePage_Caches(benchmark::State& state) {
  Dir dir;
  auto c = OpenStore((dir.path / "caches.db").string());
  util::Ctx ctx;
  // UIDs keep rising across iterations, so every page inserts new rows rather than hitting
  // existing keys.
  imap::UID next = 1;
  // The counter is global across benchmarks. Taking the baseline after OpenStore leaves the open's
  // own syncs out of fsyncs_per_page.
  int64_t syncs0 = g_syncs;
  std::vector<types::Email> page(kPage);
  for (auto _ : state) {
    for (auto& e : page) e = Header("acct", next++);
    if (!c->StoreFetchedEmails(ctx, page)) std::abort();
  }
  // Syncs over the timed iterations divided by pages stored.
  state.counters["fsyncs_per_page"] = double(g_syncs - syncs0) / double(state.iterations());
  state.SetItemsProcessed(state.iterations() * kPage);
  state.SetLabel("aim: <= 2x raw, <= 1 fsync a page");
}

// The per-record calls other callers use: each message with its references
// in a transaction, then its addresses as contacts.
void BM_StorePage_CachesPerRecord(benchmark::State& state) {
  // Each Store call here is its own write. The contacts loop stores every address of the header,
  // repeats included.
  Dir dir;
  auto c = OpenStore((dir.path / "caches.db").string());
  util::Ctx ctx;
  imap::UID next = 1;
  int64_t syncs0 = g_syncs;
  for (auto _ : state) {
    for (int i = 0; i < kPage; i++) {
      types::Email e = Header("acct", next++);
      if (!c->FolderEmailCache->Store(ctx, e)) std::abort();
      for (const auto& a : e.GetAddresses()) {
        if (!c->ContactsCache->Store(ctx, a)) std::abort();
      }
    }
  }
  state.counters["fsyncs_per_page"] = double(g_syncs - syncs0) / double(state.iterations());
  state.SetItemsProcessed(state.iterations() * kPage);
  state.SetLabel("per-record calls");
}

void BM_StorePage_RawOneTransaction(benchmark::State& state) {
  Dir dir;
  std::string path = (dir.path / "caches.db").string();
  { OpenStore(path)->Close(); }  // the same schema
  Raw raw(path);
  sqlite3_stmt* email = raw.Prepare(kInsertEmail);
  sqlite3_stmt* ref = raw.Prepare(
      "INSERT OR REPLACE INTO account_references (account_name, to_message_id, from_message_id) VALUES (?, ?, ?)");
  sqlite3_stmt* contact =
      raw.Prepare("INSERT INTO contacts (email, name) VALUES (?, ?) ON CONFLICT (email, name) DO NOTHING");
  imap::UID next = 1;
  int64_t syncs0 = g_syncs;
  for (auto _ : state) {
    // BEGIN IMMEDIATE takes the write lock up front, so all 50 messages and their side rows commit
    // together.
    raw.Exec("BEGIN IMMEDIATE");
    for (int i = 0; i < kPage; i++) {
      types::Email e = Header("acct", next++);
      InsertEmail(email, e);
      // Header always sets References, so dereferencing the optional is valid here.
      for (const auto& r : *e.References) {
        Text(ref, 1, e.AccountName);
        Text(ref, 2, r);
        Text(ref, 3, e.MessageID);
        Raw::Done(ref);
      }
      for (const auto& a : e.GetAddresses()) {
        Text(contact, 1, a.Email);
        Text(contact, 2, a.Name);
        Raw::Done(contact);
      }
    }
    raw.Exec("COMMIT");
  }
  state.counters["fsyncs_per_page"] = double(g_syncs - syncs0) / double(state.iterations());
  state.SetItemsProcessed(state.iterations() * kPage);
  state.SetLabel("reference");
  // The statements are finalized after the timing loop; the Raw destructor then closes the
  // connection.
  for (auto* s : {email, ref, contact}) sqlite3_finalize(s);
}

// ---- a large folder shared by the read benchmarks

struct Big {
  Dir dir;
  std::string path;
  // 200,000 rows across two accounts. Odd UIDs belong to "acct" and even ones to "other", both in
  // INBOX.
  static constexpr imap::UID kRows = 200000;
  Big() {
    path = (dir.path / "caches.db").string();
    { OpenStore(path)->Close(); }
    Raw raw(path);
    sqlite3_stmt* ins = raw.Prepare(kInsertEmail);
    // One transaction for all inserts keeps the fixture build to a single commit.
    raw.Exec("BEGIN");
    // Two accounts of 100,000 messages each.
    for (imap::UID uid = 1; uid <= kRows; uid++) InsertEmail(ins, Header(uid % 2 ? "acct" : "other", uid));
    raw.Exec("COMMIT");
    sqlite3_finalize(ins);
  }
  // Function-local static: built on the first read benchmark that asks for it and shared by the
  // later ones. Its Dir is removed at program exit.
  static Big& Get() {
    static Big b;
    return b;
  }
  // UIDs of account "acct" (odd ones), in random order.
  static std::vector<imap::UID> RandomUIDs(size_t n) {
    // The fixed seed gives every benchmark the same sequence. rng() % 100000 yields k from 0 to
    // 99999, and 2k+1 runs from 1 to 199999, always an odd "acct" row. Draws can repeat.
    std::mt19937 rng(42);
    std::vector<imap::UID> out(n);
    for (auto& u : out) u = imap::UID(rng() % (kRows / 2)) * 2 + 1;
    return out;
  }
};

// The raw read of one record of account "acct", folder "INBOX": prepared
// once with those bound; a reset keeps them, so only the UID is bound again.
sqlite3_stmt* PrepareGetEmail(Raw& raw) {
  sqlite3_stmt* get =
      raw.Prepare("SELECT data FROM folder_emails WHERE account_name = ? AND folder_name = ? AND uid = ?");
  // The literals have static storage, so binding them as static is valid. sqlite3_reset does not
  // clear bindings, so these two stay for every later step.
  sqlite3_bind_text(get, 1, "acct", 4, SQLITE_STATIC);
  sqlite3_bind_text(get, 2, "INBOX", 5, SQLITE_STATIC);
  return get;
}

// A missing row or an undecodable blob aborts. The decode happens before the reset because the
// column blob pointer is only valid until the next step or reset.
types::Email GetEmail(sqlite3_stmt* get, imap::UID uid) {
  sqlite3_bind_int64(get, 3, uid);
  if (sqlite3_step(get) != SQLITE_ROW) std::abort();
  auto e = caches::DecodeEmail(std::string_view(static_cast<const char*>(sqlite3_column_blob(get, 0)),
                                                size_t(sqlite3_column_bytes(get, 0))));
  if (!e) std::abort();
  sqlite3_reset(get);
  return std::move(*e);
}

void BM_Get10000Of100000_Caches(benchmark::State& state) {
  auto c = OpenStore(Big::Get().path);
  util::Ctx ctx;
  auto uids = Big::RandomUIDs(10000);
  for (auto _ : state) {
    for (imap::UID u : uids) {
      auto e = c->FolderEmailCache->Get(ctx, "acct", "INBOX", u);
      // The outer check catches an error and the inner one a missing row. Both abort, since every
      // sampled UID exists.
      if (!e || !*e) std::abort();
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t(uids.size()));
}

// Each read is a transaction of its own, as Get's.
void BM_Get10000Of100000_Raw(benchmark::State& state) {
  Raw raw(Big::Get().path);
  sqlite3_stmt* get = PrepareGetEmail(raw);
  auto uids = Big::RandomUIDs(10000);
  for (auto _ : state) {
    for (imap::UID u : uids) {
      types::Email e = GetEmail(get, u);
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t(uids.size()));
  state.SetLabel("reference");
  sqlite3_finalize(get);
}

void BM_GetMany10000Of100000_Caches(benchmark::State& state) {
  auto c = OpenStore(Big::Get().path);
  util::Ctx ctx;
  auto uids = Big::RandomUIDs(10000);
  std::vector<std::optional<types::Email>> got;
  for (auto _ : state) {
    // GetMany fills got, one entry per requested UID. Only the last entry is checked for presence.
    if (!c->FolderEmailCache->GetMany(ctx, "acct", "INBOX", uids, got) || !got.back()) std::abort();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(uids.size()));
}

// The same, all in one read transaction, the records kept as GetMany keeps them.
void BM_GetMany10000Of100000_RawOneTransaction(benchmark::State& state) {
  Raw raw(Big::Get().path);
  sqlite3_stmt* get = PrepareGetEmail(raw);
  auto uids = Big::RandomUIDs(10000);
  std::vector<std::optional<types::Email>> got;
  for (auto _ : state) {
    // clear keeps the vector's capacity, so later iterations do not reallocate.
    got.clear();
    raw.Exec("BEGIN");
    for (imap::UID u : uids) got.emplace_back(GetEmail(get, u));
    raw.Exec("COMMIT");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(uids.size()));
  state.SetLabel("reference");
  sqlite3_finalize(get);
}

std::vector<std::string> RandomMessageIDs(size_t n) {
  std::vector<std::string> ids;
  for (imap::UID u : Big::RandomUIDs(n)) {
    ids.push_back(std::string("<").append(std::to_string(u)).append(".acct@mail.example.com>"));
  }
  return ids;
}

void BM_GetByMessageIDs1000Of200000_Caches(benchmark::State& state) {
  auto c = OpenStore(Big::Get().path);
  util::Ctx ctx;
  auto ids = RandomMessageIDs(1000);
  for (auto _ : state) {
    auto m = c->FolderEmailCache->GetByMessageIDs(ctx, "acct", ids);
    if (!m || m->size() < 900) std::abort();
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(ids.size()));
}

void BM_GetByMessageIDs1000Of200000_Raw(benchmark::State& state) {
  Raw raw(Big::Get().path);
  auto ids = RandomMessageIDs(1000);
  for (auto _ : state) {
    // The query text depends on the ID count, so it is built and prepared inside the timed loop.
    // IDs bind to parameters 1..n and the account to n+1; column 0 is the message ID and column 1
    // the data blob.
    std::string sql = caches::ByMessageIDsQuery(ids.size());
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(raw.db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) std::abort();
    for (size_t i = 0; i < ids.size(); i++) Text(s, int(i + 1), ids[i]);
    sqlite3_bind_text(s, int(ids.size() + 1), "acct", 4, SQLITE_STATIC);
    caches::EmailsByMessageID out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      auto e = caches::DecodeEmail(std::string_view(static_cast<const char*>(sqlite3_column_blob(s, 1)),
                                                    size_t(sqlite3_column_bytes(s, 1))));
      if (!e) std::abort();
      // Rows are grouped by their message_id text. Several rows with one ID land in the same
      // vector.
      out[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))].push_back(std::move(*e));
    }
    sqlite3_finalize(s);
    if (out.size() < 900) std::abort();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(ids.size()));
  state.SetLabel("reference");
}

// ---- a 100,000-UID list

std::vector<imap::UID> Folder100000() {
  std::vector<imap::UID> uids;
  // Counts down from 250000, stepping 1 or, after a multiple of 17, 3. For example, 250000 down to
  // 249985 are consecutive, and then 249985 is followed by 249982. The list is descending with
  // gaps, and back() is its smallest UID.
  for (imap::UID u = 250000; uids.size() < 100000; u -= (u % 17 == 0 ? 3 : 1)) uids.push_back(u);
  return uids;
}

void BM_UIDList100000_Caches(benchmark::State& state) {
  Dir dir;
  auto c = OpenStore((dir.path / "caches.db").string());
  util::Ctx ctx;
  auto uids = Folder100000();
  for (auto _ : state) {
    // 7 goes in the uid_validity position, matching the raw side's binding, and the smallest UID
    // is passed as uids_start_at.
    if (!c->FolderUIDCache->Store(ctx, "acct", "INBOX", 7, uids.back(), uids)) std::abort();
    auto got = c->FolderUIDCache->Get(ctx, "acct", "INBOX");
    if (!got || got->UIDs->size() != uids.size()) std::abort();
  }
  state.SetLabel("aim: a few ms");
}

// The reference keeps the list as plain 4-byte integers.
void BM_UIDList100000_Raw(benchmark::State& state) {
  Dir dir;
  std::string path = (dir.path / "caches.db").string();
  { OpenStore(path)->Close(); }
  Raw raw(path);
  // The blob below is uids.size() * 4 bytes taken straight from the vector's memory, so the
  // read-back divides the column size by 4.
  sqlite3_stmt* put = raw.Prepare(
      "INSERT OR REPLACE INTO folder_uids (account_name, folder_name, uid_validity, uids_start_at, uids) VALUES (?, ?, "
      "?, ?, ?)");
  sqlite3_stmt* get =
      raw.Prepare("SELECT uid_validity, uids_start_at, uids FROM folder_uids WHERE account_name = ? AND folder_name = ?");
  auto uids = Folder100000();
  for (auto _ : state) {
    // The bindings are repeated every iteration even though reset keeps them, so each iteration
    // does the same work as the store's Store.
    sqlite3_bind_text(put, 1, "acct", 4, SQLITE_STATIC);
    sqlite3_bind_text(put, 2, "INBOX", 5, SQLITE_STATIC);
    sqlite3_bind_int64(put, 3, 7);
    sqlite3_bind_int64(put, 4, uids.back());
    sqlite3_bind_blob(put, 5, uids.data(), int(uids.size() * 4), SQLITE_STATIC);
    Raw::Done(put);
    sqlite3_bind_text(get, 1, "acct", 4, SQLITE_STATIC);
    sqlite3_bind_text(get, 2, "INBOX", 5, SQLITE_STATIC);
    if (sqlite3_step(get) != SQLITE_ROW) std::abort();
    // Sizes the copy from the stored byte count rather than from the original list, so the size
    // check below compares what was actually read back.
    std::vector<imap::UID> back(size_t(sqlite3_column_bytes(get, 2)) / 4);
    std::memcpy(back.data(), sqlite3_column_blob(get, 2), back.size() * 4);
    sqlite3_reset(get);
    if (back.size() != uids.size()) std::abort();
    benchmark::DoNotOptimize(back);
  }
  state.SetLabel("reference");
  sqlite3_finalize(put);
  sqlite3_finalize(get);
}

// Wall-clock time is used because the write benchmarks spend time waiting on disk syncs, which CPU
// time would miss.
BENCHMARK(BM_StorePage_Caches)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StorePage_RawOneTransaction)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StorePage_CachesPerRecord)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Get10000Of100000_Caches)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Get10000Of100000_Raw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetMany10000Of100000_Caches)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetMany10000Of100000_RawOneTransaction)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UIDList100000_Caches)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UIDList100000_Raw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetByMessageIDs1000Of200000_Caches)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetByMessageIDs1000Of200000_Raw)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Google Benchmark's macro supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
