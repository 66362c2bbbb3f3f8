// The folder engine against the in-memory IMAP server and a real cache
// database. Each figure stands beside its reference in the same process:
//
//   BM_FirstPageWarm        the first page of a 100,000-message folder from a
//                           warm cache (a new folder object: the cached UID
//                           list is read, 25 cached headers) - aim under 5 ms,
//                           zero IMAP operations (counted: imap_ops)
//   BM_FirstPageWarm_Ref    the same cache reads done directly
//   BM_SyncNoChanges        a synchronisation with nothing new over 1000
//                           known UIDs, all at or above the cursor
//   BM_SyncNoChanges_Ref    the same server exchanges done directly on a
//                           client (SELECT, UID SEARCH, FETCH FLAGS, UNSELECT)
//   BM_DisplayFirst         the first display of a 100 KB newsletter whose
//                           header is cached: the part fetched, decoded,
//                           sanitised, both forms cached
//   BM_DisplayUnprepared    a display whose raw part is cached but was
//                           prepared under other rules: read and sanitised
//                           again (what every display cost before)
//   BM_DisplaySecond        a second display: the prepared form read back
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "internal/caches/caches.h"
#include "internal/emails/content/content.h"
#include "internal/emails/sync/folder.h"
#include "internal/emails/content/sanitize_samples_test.h"
#include "internal/emails/imapinterface/testing/memserver.h"

namespace {

using emails::Folder;
using imapinterface::IMAPClient;
using imapinterface::testing::MemServer;

constexpr int kFolderSize = 100000;
constexpr int kPage = 25;
constexpr int kKnown = 1000;

std::string TempFile(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "folder-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl + "/" + name;
}

types::Email Header(imap::UID uid) {
  types::Email e;
  e.AccountName = "acct";
  e.FolderName = "INBOX";
  e.FolderAliasName = "inbox";
  e.UID = uid;
  e.Flags = std::vector<imap::Flag>{"\\Seen"};
  e.Size = 4096;
  e.Subject = "A subject of ordinary length for message " + std::to_string(uid);
  e.Excerpt = std::string(200, 'x');
  e.From = types::Addresses{{"Sender Name", "sender@example.com"}};
  e.To = types::Addresses{{"Me", "me@example.com"}};
  e.MessageID = "m" + std::to_string(uid) + "@example.com";
  e.References = std::vector<std::string>{"root@example.com"};
  e.Parts = std::vector<types::BodyPart>{{std::vector<int>{1}, "1", "text/plain", "7BIT", 1000, "", ""}};
  e.PartText = e.Parts->front();
  e.PartDisplay = e.Parts->front();
  return e;
}

struct Env {
  std::shared_ptr<MemServer> server = MemServer::New();
  std::shared_ptr<caches::Caches> cache;
  std::unique_ptr<emails::IMAPConnectionPool> pool;

  explicit Env(const char* file) {
    server->AddMailbox("INBOX", {}, 7);
    cache = *caches::OpenCaches(TempFile(file), util::Logger(), caches::Options{});
    pool = emails::NewIMAPConnectionPool(
        2, 2, 1, {},
        [this](const util::Ctx&, const types::ConnectionSettings&) -> util::Result<std::shared_ptr<IMAPClient>> {
          return std::shared_ptr<IMAPClient>(server->NewClient());
        },
        {});
  }
};

Env& WarmFolder() {
  static Env* env = [] {
    auto* e = new Env("warm.db");
    util::Ctx ctx;
    std::vector<imap::UID> all;
    for (imap::UID u = kFolderSize; u >= 1; u--) all.push_back(u);
    (void)e->cache->FolderUIDCache->Store(ctx, "acct", "INBOX", 7, 0, all);
    for (imap::UID u = kFolderSize; u > kFolderSize - kPage; u--) (void)e->cache->FolderEmailCache->Store(ctx, Header(u));
    return e;
  }();
  return *env;
}

void BM_FirstPageWarm(benchmark::State& state) {
  Env& env = WarmFolder();
  util::Ctx ctx;
  env.server->ClearCalls();
  for (auto _ : state) {
    Folder folder(nullptr, env.pool.get(), env.cache, "INBOX", "inbox", "acct", "");
    auto r = folder.PaginateEmails(ctx, false, kPage);
    if (!r || !r->Emails || r->Emails->size() != size_t(kPage)) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["imap_ops"] = double(env.server->Calls().size());
  state.counters["aim_ms"] = 5;
}
BENCHMARK(BM_FirstPageWarm)->Unit(benchmark::kMillisecond);

void BM_FirstPageWarm_Ref(benchmark::State& state) {
  Env& env = WarmFolder();
  util::Ctx ctx;
  for (auto _ : state) {
    auto list = env.cache->FolderUIDCache->Get(ctx, "acct", "INBOX");
    std::vector<types::Email> page;
    for (int i = 0; i < kPage; i++) {
      auto e = env.cache->FolderEmailCache->Get(ctx, "acct", "INBOX", (*list->UIDs)[size_t(i)]);
      page.push_back(std::move(**e));
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_FirstPageWarm_Ref)->Unit(benchmark::kMillisecond);

Env& KnownFolder() {
  static Env* env = [] {
    auto* e = new Env("sync.db");
    for (int i = 1; i <= kKnown; i++) {
      e->server->AddMessage("INBOX",
                            "From: a@example.com\r\nSubject: s " + std::to_string(i) + "\r\n\r\nbody\r\n",
                            {"\\Seen"});
    }
    return e;
  }();
  return *env;
}

void BM_SyncNoChanges(benchmark::State& state) {
  Env& env = KnownFolder();
  util::Ctx ctx;
  Folder folder(nullptr, env.pool.get(), env.cache, "INBOX", "inbox", "acct", "");
  // Every known UID handed out: all of them lie at or above the cursor.
  if (!folder.PaginateEmails(ctx, false, kKnown)) state.SkipWithError("page failed");
  for (auto _ : state) {
    auto r = folder.SyncEmails(ctx);
    if (!r || r->Emails || r->ReadUIDs || r->UnreadUIDs) state.SkipWithError("sync reported changes");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SyncNoChanges)->Unit(benchmark::kMillisecond);

void BM_SyncNoChanges_Ref(benchmark::State& state) {
  Env& env = KnownFolder();
  util::Ctx ctx;
  auto client = env.server->NewClient();
  for (auto _ : state) {
    (void)client->Select(ctx, "INBOX", std::nullopt)->Wait();
    imap::SearchCriteria c;
    imap::UIDSet range;
    range.AddRange(1, 0);
    c.UID.push_back(range);
    auto found = client->UIDSearch(ctx, c, std::nullopt)->Wait();
    imap::FetchOptions o;
    o.UID = true;
    o.Flags = true;
    auto flags = client->Fetch(ctx, *found->All, o)->Collect();
    (void)client->Unselect(ctx)->Wait();
    benchmark::DoNotOptimize(flags);
  }
}
BENCHMARK(BM_SyncNoChanges_Ref)->Unit(benchmark::kMillisecond);

const std::string& NewsletterMessage() {
  static const std::string raw = "From: news@example.com\r\nSubject: This week\r\nMIME-Version: 1.0\r\n"
                                 "Content-Type: text/html; charset=utf-8\r\n\r\n" +
                                 emails::samples::Newsletter(100 * 1024);
  return raw;
}

Env& DisplayFolder() {
  static Env* env = new Env("display.db");
  return *env;
}

// A new newsletter message with its header already cached.
imap::UID NewDisplayed(Env& env, Folder& folder, const util::Ctx& ctx) {
  const imap::UID uid = env.server->AddMessage("INBOX", NewsletterMessage());
  if (!folder.FetchEmail(ctx, uid)) std::abort();
  return uid;
}

void BM_DisplayFirst(benchmark::State& state) {
  Env& env = DisplayFolder();
  util::Ctx ctx;
  Folder folder(nullptr, env.pool.get(), env.cache, "INBOX", "inbox", "acct", "");
  for (auto _ : state) {
    state.PauseTiming();
    const imap::UID uid = NewDisplayed(env, folder, ctx);
    state.ResumeTiming();
    auto r = folder.FetchEmailAndContent(ctx, uid);
    if (!r || !r->second->Trusted) state.SkipWithError("display failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DisplayFirst)->Unit(benchmark::kMillisecond);

void BM_DisplayUnprepared(benchmark::State& state) {
  Env& env = DisplayFolder();
  util::Ctx ctx;
  Folder folder(nullptr, env.pool.get(), env.cache, "INBOX", "inbox", "acct", "");
  const imap::UID uid = NewDisplayed(env, folder, ctx);
  auto first = folder.FetchEmailAndContent(ctx, uid);
  if (!first) std::abort();
  const std::vector<int> path = first->second->PartID.value_or(std::vector<int>{});
  for (auto _ : state) {
    state.PauseTiming();
    (void)env.cache->FolderEmailPartCache->StorePrepared(ctx, "acct", "INBOX", uid, path,
                                                         emails::kPreparationRules - 1, true, "");
    state.ResumeTiming();
    auto r = folder.FetchEmailAndContent(ctx, uid);
    if (!r || !r->second->Trusted) state.SkipWithError("display failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel("reference: the raw part cached, sanitised again");
}
BENCHMARK(BM_DisplayUnprepared)->Unit(benchmark::kMillisecond);

void BM_DisplaySecond(benchmark::State& state) {
  Env& env = DisplayFolder();
  util::Ctx ctx;
  Folder folder(nullptr, env.pool.get(), env.cache, "INBOX", "inbox", "acct", "");
  const imap::UID uid = NewDisplayed(env, folder, ctx);
  if (!folder.FetchEmailAndContent(ctx, uid)) std::abort();
  env.server->ClearCalls();
  for (auto _ : state) {
    auto r = folder.FetchEmailAndContent(ctx, uid);
    if (!r || !r->second->Trusted) state.SkipWithError("display failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["imap_ops"] = double(env.server->Calls().size());
}
BENCHMARK(BM_DisplaySecond)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
