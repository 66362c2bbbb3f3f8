/*
 * Tests SettingsService against a test keyring, each test with its own app identifier and a
 * temporary HOME, so directories, files and credential entries never meet those of other tests.
 * The fixture builds services through Make, recording the device identifier the host receives,
 * every settings event and the order of events and callbacks, and Stored reads credential entries
 * straight from the store the services share. The tests cover first start, decoding over defaults,
 * broken files kept aside, the save defaults, where secrets live, failed saves that change
 * nothing, event and callback order, concurrent readers, a process killed mid-save, a missing
 * keyring, a blocked directory and the public-suffix download.
 */
#include "internal/services/settings.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/panic.h"
#include "internal/emails/content/content.h"
#include "internal/platform/files.h"
#include "internal/types/json.h"
#include "testing/support/keyring.h"
#include "testing/support/logcapture.h"
#include "testing/support/tempdir.h"

namespace services {
namespace {

namespace fs = std::filesystem;

// IMAP and SMTP share the user name and differ in host and port; the one token goes to both sides,
// so a save keeps only the oauth entry for it.
types::AccountSettings Account(std::string name, std::string imap, std::string smtp, std::string token = "") {
  types::AccountSettings a;
  a.Name = std::move(name);
  a.IMAPSettings = {.Username = "u@example.com", .Host = "imap.example.com", .Port = 993, .Password = imap,
                    .OAuthRefreshToken = token, .SSL = true};
  a.SMTPSettings = {.Username = "u@example.com", .Host = "smtp.example.com", .Port = 465, .Password = smtp,
                    .OAuthRefreshToken = token, .SSL = true};
  return a;
}

// Defaults plus the given accounts, so a save through it differs from the defaults only in the
// account list.
types::Settings WithAccounts(std::vector<types::AccountSettings> accounts) {
  types::Settings s = DefaultSettings();
  s.Accounts = std::move(accounts);
  return s;
}

// Passes every call to the real store; the n-th Set (counting from 1) fails.
class FailingStore : public platform::CredentialStore {
 public:
  explicit FailingStore(std::shared_ptr<platform::CredentialStore> real) : real_(std::move(real)) {}
  // sets is incremented before the comparison, so failSetAt 0 never matches and nothing fails
  // until a test sets it.
  std::atomic<int> failSetAt{0};
  std::atomic<int> sets{0};

  util::Result<std::optional<std::string>> Get(const util::Ctx& ctx, std::string_view s, std::string_view u) override {
    return real_->Get(ctx, s, u);
  }
  util::Status Set(const util::Ctx& ctx, std::string_view s, std::string_view u, std::string_view v) override {
    // The counter also counts a rollback's own Sets, so a test aims failSetAt at the one save
    // write it wants to fail.
    if (++sets == failSetAt) return util::Failf("the keyring is locked");
    return real_->Set(ctx, s, u, v);
  }
  util::Status Delete(const util::Ctx& ctx, std::string_view s, std::string_view u) override {
    return real_->Delete(ctx, s, u);
  }

 private:
  std::shared_ptr<platform::CredentialStore> real_;
};

class SettingsTest : public ::testing::Test {
 protected:
  // Points the Secret Service client at a test keyring once for the whole suite.
  static void SetUpTestSuite() { testsupport::UseTestKeyring(); }

  void SetUp() override {
    // A profile per test: the keyring outlives the tests.
    id_ = platform::AppIdentifierFor(std::string("test-") +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // HOME is the only variable the lookup answers, so every per-user directory falls under the
  // temporary directory; the empty URL keeps the download thread from starting.
  SettingsServiceOptions Options() {
    SettingsServiceOptions o;
    o.AppIdentifier = id_;
    std::string home = tmp_.path().string();
    o.Environment = [home](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      return std::nullopt;
    };
    o.Credentials = store_;
    o.PublicSuffixListURL = "";
    return o;
  }

  // Returns null when construction fails, after recording the error, so callers ASSERT on the
  // pointer.
  std::unique_ptr<SettingsService> Make(SettingsServiceOptions o) {
    SettingsServiceHost host;
    host.SetDeviceID = [this](const std::string& id) { hostDeviceID_ = id; };
    host.SendSettingsChangedEvent = [this](const types::Settings& s) {
      events_.push_back(s);
      order_.push_back("event");
    };
    auto s = NewSettingsService(logs_.Logger(), std::move(host), std::move(o));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  std::unique_ptr<SettingsService> Make() { return Make(Options()); }

  std::string ConfigDir() const { return tmp_.File(".config/" + id_); }
  std::string SettingsFile() const { return ConfigDir() + "/settings.json"; }
  // A missing file reads as <unreadable>, which no saved text equals, so comparisons fail instead
  // of crashing.
  std::string FileText() const { return platform::ReadFile(SettingsFile()).value_or("<unreadable>"); }

  // Reads the entry under the user name the service itself builds, without FillSecrets' SMTP
  // fallback, so an absent entry shows as nullopt.
  std::optional<std::string> Stored(const SettingsService& s, std::string_view kind, std::string_view account) {
    return store_->Get(ctx_, s.AppIdentifier(), CredentialUser(s.DeviceID(), kind, account)).value();
  }

  std::string id_;
  testsupport::TempDir tmp_;
  testsupport::LogCapture logs_;
  util::Ctx ctx_;
  // Shared with the services through Options, so Stored sees exactly what they wrote.
  std::shared_ptr<platform::CredentialStore> store_ = platform::NewSecretServiceStore();
  std::string hostDeviceID_;
  std::vector<types::Settings> events_;
  std::vector<std::string> order_;
};

TEST_F(SettingsTest, FirstStartPreparesDirectoriesAndReturnsDefaults) {
  auto s = Make();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->AppDir, ConfigDir());
  EXPECT_EQ(s->CacheDir, tmp_.File(".cache/" + id_));
  EXPECT_EQ(s->LogsDir, tmp_.File(".local/state/" + id_ + "/logs"));
  for (const auto& d : {s->AppDir, s->CacheDir, s->LogsDir, s->CacheDir + "/failed-decodes"}) {
    struct stat st{};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_EQ(s->FailedDecodesDir, s->CacheDir + "/failed-decodes");
  ASSERT_TRUE(s->PublicSuffixes);  // Debian's list: no cached copy yet
  EXPECT_EQ(s->PublicSuffixes->RegistrableDomain("imap.mail.example.co.uk"), "example.co.uk");
  // The identifier is 16 characters, handed to the host and written to device-id in the
  // configuration directory.
  EXPECT_EQ(s->DeviceID().size(), 16u);
  EXPECT_EQ(hostDeviceID_, s->DeviceID());
  EXPECT_EQ(platform::ReadFile(s->AppDir + "/device-id").value(), s->DeviceID());

  // Two reads with one warning logged below: the missing file is read once and the held record
  // answers the second call.
  for (int i = 0; i < 2; i++) {
    auto got = s->GetSettings(ctx_);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->System.BatchSize, 25);
    EXPECT_EQ(got->System.SyncInterval, 30000);
    EXPECT_EQ(got->System.UndoMS, 10000);
    EXPECT_TRUE(got->System.LoadContactIcons);
    EXPECT_TRUE(got->System.ShareCrashAnalytics);
    EXPECT_TRUE(got->System.ShowHelpButton);
    EXPECT_EQ(got->System.Theme.Dark, "theme-default-dark");
    EXPECT_EQ(got->System.Theme.Light, "theme-default");
    EXPECT_FALSE(got->Accounts);
  }
  EXPECT_EQ(logs_.Count({"Failed to read settings file", R"("component":"settings")"}), 1);
  EXPECT_FALSE(fs::exists(SettingsFile()));  // reading writes nothing
}

// Only the keys present in the file change; every other field keeps its DefaultSettings value and
// nothing is logged as failing.
TEST_F(SettingsTest, FileIsDecodedOverTheDefaults) {
  auto s = Make();
  ASSERT_TRUE(platform::WriteFileAtomic(SettingsFile(), R"({"system":{"batchSize":50,"showHelpButton":false}})", 0644));
  auto got = s->GetSettings(ctx_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->System.BatchSize, 50);
  EXPECT_FALSE(got->System.ShowHelpButton);
  EXPECT_EQ(got->System.SyncInterval, 30000);
  EXPECT_EQ(got->System.UndoMS, 10000);
  EXPECT_EQ(got->System.Theme.Light, "theme-default");
  EXPECT_EQ(logs_.Count({"Failed"}), 0);
}

TEST_F(SettingsTest, BrokenFileGivesPureDefaultsAndIsKeptAside) {
  std::string cases[] = {
      R"({"currentAccount":"a","system":{"batchSize":50)",          // truncated
      std::string("\xff\xfe\x00garbage", 10),                       // not JSON
      R"({"currentAccount":"a","system":{"batchSize":"fifty"}})",   // wrong type after a good key
      R"({"currentAccount":"a","accounts":{"name":"x"}})",          // a record where a list belongs
      R"([1,2,3])",
  };
  // Each case gets its own HOME, so copies kept aside by earlier cases are not counted.
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    testsupport::TempDir home;
    auto o = Options();
    std::string h = home.path().string();
    o.Environment = [h](std::string_view n) -> std::optional<std::string> {
      return n == "HOME" ? std::optional<std::string>(h) : std::nullopt;
    };
    // Cleared so that each case's log count starts at zero.
    logs_.Clear();
    auto s = Make(o);
    std::string file = s->AppDir + "/settings.json";
    ASSERT_TRUE(platform::WriteFileAtomic(file, content, 0644));
    auto got = s->GetSettings(ctx_);
    ASSERT_TRUE(got);
    // Nothing half-decoded: what came before the fault is not taken either.
    EXPECT_EQ(got->CurrentAccount, "");
    EXPECT_EQ(got->System.BatchSize, 25);
    // Even the truncated and non-JSON cases log the decode message, since reading the file itself
    // succeeded.
    EXPECT_EQ(logs_.Count({"Failed to unmarshal settings file"}), 1);
    EXPECT_FALSE(fs::exists(file));
    std::vector<fs::path> aside;
    // Exactly one renamed copy holding the exact bytes shows the file was moved once, not
    // rewritten.
    for (const auto& e : fs::directory_iterator(s->AppDir)) {
      if (e.path().filename().string().starts_with("settings.json.broken-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(platform::ReadFile(aside[0].string()).value(), content);
    // The next save writes a fresh file and leaves the kept copy alone.
    ASSERT_TRUE(s->PutSettings(ctx_, DefaultSettings()));
    EXPECT_TRUE(types::ParseJSON<types::Settings>(platform::ReadFile(file).value()));
    EXPECT_EQ(platform::ReadFile(aside[0].string()).value(), content);
  }
}

TEST_F(SettingsTest, SaveAppliesOnlyTheTwoSaveDefaults) {
  auto s = Make();
  // From a value-initialised record, PutSettings is expected to fill batchSize and syncInterval
  // only, leaving undoMS at 0 and showHelpButton false.
  types::Settings in;  // all zero
  in.ColumnGroups.emplace();
  (*in.ColumnGroups)["zeta"] = std::vector<types::FolderName>{"inbox"};
  (*in.ColumnGroups)["alpha"] = std::nullopt;
  ASSERT_TRUE(s->PutSettings(ctx_, in));
  std::string text = FileText();
  EXPECT_EQ(text.find('\n'), std::string::npos);  // compact
  // Parsed as plain JSON rather than as Settings, so the values checked are the ones written, not
  // defaults filled in by decoding.
  auto j = types::ParseJSONText(text).value();
  EXPECT_EQ(j["system"]["batchSize"], 25);
  EXPECT_EQ(j["system"]["syncInterval"], 30000);
  EXPECT_EQ(j["system"]["undoMS"], 0);
  EXPECT_EQ(j["system"]["showHelpButton"], false);
  EXPECT_LT(text.find("\"alpha\""), text.find("\"zeta\""));  // map keys sorted
  struct stat st{};
  ASSERT_EQ(::stat(SettingsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Answered from the held record, which carries the same zero UndoMS as the file.
  auto got = s->GetSettings(ctx_).value();
  EXPECT_EQ(got.System.UndoMS, 0);
  EXPECT_EQ(got.System.BatchSize, 25);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].System.SyncInterval, 30000);
}

TEST_F(SettingsTest, SecretsLiveInTheStoreNeverInTheFile) {
  auto s = Make();
  // Account a has distinct IMAP and SMTP passwords and one token; b.x has equal passwords and a
  // dot in its name. Expected entries: email, smtp-email and oauth for a, no smtp-oauth for it,
  // and only email for b.x.
  ASSERT_TRUE(s->PutSettings(ctx_, WithAccounts({Account("a", "imap-a", "smtp-a", "token-a"),
                                                 Account("b.x", "pw-b", "pw-b")})));
  std::string text = FileText();
  // The field names are checked too: the test expects cleared secrets to leave no key in the file,
  // not an empty value.
  for (auto secret : {"imap-a", "smtp-a", "token-a", "pw-b", "password", "oauthRefreshToken"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_NE(text.find("imap.example.com"), std::string::npos);
  // The event carries the record as saved, secrets included.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ((*events_[0].Accounts)[0].SMTPSettings.Password, "smtp-a");

  EXPECT_EQ(Stored(*s, "email", "a"), "imap-a");
  EXPECT_EQ(Stored(*s, "smtp-email", "a"), "smtp-a");
  EXPECT_EQ(Stored(*s, "oauth", "a"), "token-a");
  EXPECT_EQ(Stored(*s, "smtp-oauth", "a"), std::nullopt);  // same token: one entry
  EXPECT_EQ(Stored(*s, "email", "b.x"), "pw-b");
  EXPECT_EQ(Stored(*s, "smtp-email", "b.x"), std::nullopt);

  // b.x has no smtp-email entry, so its SMTP password comes from FillSecrets' fallback to the IMAP
  // one.
  auto check = [&](const types::Settings& got, std::string imapA, std::string smtpA) {
    ASSERT_TRUE(got.Accounts);
    ASSERT_EQ(got.Accounts->size(), 2u);
    const auto& a = (*got.Accounts)[0];
    EXPECT_EQ(a.IMAPSettings.Password, imapA);
    EXPECT_EQ(a.SMTPSettings.Password, smtpA);
    EXPECT_EQ(a.IMAPSettings.OAuthRefreshToken, "token-a");
    EXPECT_EQ(a.SMTPSettings.OAuthRefreshToken, "token-a");
    EXPECT_EQ((*got.Accounts)[1].IMAPSettings.Password, "pw-b");
    EXPECT_EQ((*got.Accounts)[1].SMTPSettings.Password, "pw-b");
  };
  check(s->GetSettings(ctx_).value(), "imap-a", "smtp-a");
  // A second service reads them from the file and the store alone.
  check(Make()->GetSettings(ctx_).value(), "imap-a", "smtp-a");

  // Empty secrets keep the stored ones.
  ASSERT_TRUE(s->PutSettings(ctx_, WithAccounts({Account("a", "", ""), Account("b.x", "", "")})));
  // Empty secrets make MoveSecrets skip both sides, so every entry stays and the same values come
  // back.
  check(s->GetSettings(ctx_).value(), "imap-a", "smtp-a");

  // The SMTP password made equal again: its own entry goes.
  ASSERT_TRUE(s->PutSettings(ctx_, WithAccounts({Account("a", "same", "same"), Account("b.x", "", "")})));
  EXPECT_EQ(Stored(*s, "smtp-email", "a"), std::nullopt);
  check(s->GetSettings(ctx_).value(), "same", "same");

  // A removed account's entries go once the save succeeded.
  ASSERT_TRUE(s->PutSettings(ctx_, WithAccounts({Account("a", "", "")})));
  // b.x was left out of this save, so its entries went once the file was written; a's stored
  // password is untouched by its empty one.
  EXPECT_EQ(Stored(*s, "email", "b.x"), std::nullopt);
  EXPECT_EQ(Stored(*s, "email", "a"), "same");
}

TEST_F(SettingsTest, DuplicateAccountNamesAreRefused) {
  auto s = Make();
  int callbacks = 0;
  s->AddPutSettingsCallback([&](const util::Ctx&, const types::Settings&) -> util::Status {
    callbacks++;
    return {};
  });
  ASSERT_TRUE(s->PutSettings(ctx_, WithAccounts({Account("a", "pw", "pw")})));
  std::string before = FileText();
  // The repeated name sits after a new valid account b, yet b is never stored: the name check runs
  // before any secret is moved.
  auto st = s->PutSettings(ctx_, WithAccounts({Account("a", "new", "new"), Account("b", "x", "x"),
                                               Account("a", "other", "other")}));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("\"a\""), std::string::npos) << st.error().Message();
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(Stored(*s, "email", "a"), "pw");
  EXPECT_EQ(Stored(*s, "email", "b"), std::nullopt);
  // The held record is still the earlier one-account record.
  EXPECT_EQ((*s->GetSettings(ctx_).value().Accounts).size(), 1u);
}

TEST_F(SettingsTest, FailedStoreWriteChangesNothing) {
  auto failing = std::make_shared<FailingStore>(store_);
  auto o = Options();
  o.Credentials = failing;
  auto s = Make(o);
  ASSERT_TRUE(s->PutSettings(ctx_, WithAccounts({Account("a", "old-a", "old-a"), Account("b", "old-b", "smtp-b")})));
  std::string before = FileText();
  // Reset so the count starts with this save's own writes.
  failing->sets = 0;
  failing->failSetAt = 3;  // a's password and SMTP password pass, b's password fails
  types::Settings next = WithAccounts({Account("a", "new-a", "smtp-a"), Account("b", "new-b", "new-b")});
  next.CurrentAccount = "b";
  auto st = s->PutSettings(ctx_, next);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("the keyring is locked"), std::string::npos) << st.error().Message();
  // The rollback deleted a's new smtp-email entry and restored email to old-a; the file, events
  // and held record were never touched.
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(Stored(*s, "email", "a"), "old-a");
  EXPECT_EQ(Stored(*s, "smtp-email", "a"), std::nullopt);
  EXPECT_EQ(Stored(*s, "email", "b"), "old-b");
  EXPECT_EQ(Stored(*s, "smtp-email", "b"), "smtp-b");
  auto got = s->GetSettings(ctx_).value();
  // The held record is replaced only after the whole save succeeds, so CurrentAccount is still the
  // earlier empty value.
  EXPECT_EQ(got.CurrentAccount, "");
  // With smtp-email for a removed again, the SMTP side falls back to the IMAP value old-a.
  EXPECT_EQ((*got.Accounts)[0].SMTPSettings.Password, "old-a");
}

TEST_F(SettingsTest, UnwritableFileChangesNothing) {
  auto s = Make();
  int callbacks = 0;
  s->AddPutSettingsCallback([&](const util::Ctx&, const types::Settings&) -> util::Status {
    callbacks++;
    return {};
  });
  ASSERT_TRUE(s->PutSettings(ctx_, WithAccounts({Account("a", "old", "old")})));
  // Something that cannot be replaced by a file now stands in its place.
  fs::remove(SettingsFile());
  // A directory at the file's path makes the atomic replace fail after the secrets were already
  // written, so this exercises the rollback after a file error.
  fs::create_directory(SettingsFile());
  auto st = s->PutSettings(ctx_, WithAccounts({Account("a", "new", "new")}));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("failed to write settings file"), std::string::npos) << st.error().Message();
  EXPECT_EQ(Stored(*s, "email", "a"), "old");
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ((*s->GetSettings(ctx_).value().Accounts)[0].IMAPSettings.Password, "old");
}

TEST_F(SettingsTest, EventThenCallbacksInOrder) {
  auto s = Make();
  s->AddPutSettingsCallback([&](const util::Ctx& ctx, const types::Settings&) -> util::Status {
    order_.push_back("first");
    ctx.Log().Info().Msg("callback ran");
    return {};
  });
  s->AddPutSettingsCallback([&](const util::Ctx&, const types::Settings&) -> util::Status {
    order_.push_back("second");
    return {};
  });
  ASSERT_TRUE(s->PutSettings(ctx_, DefaultSettings()));
  // The event comes first, then the callbacks in registration order.
  EXPECT_EQ(order_, (std::vector<std::string>{"event", "first", "second"}));
  // Callbacks log through the service's logger.
  EXPECT_EQ(logs_.Count({"callback ran", R"("component":"settings")"}), 1);

  // A callback's error breaks the rule that none returns one.
  s->AddPutSettingsCallback(
      [](const util::Ctx&, const types::Settings&) -> util::Status { return util::Failf("boom"); });
  // By the time the panic reaches the caller, PutSettings has already replaced the record and sent
  // the event.
  try {
    (void)s->PutSettings(ctx_, DefaultSettings());
    FAIL() << "no panic";
  } catch (const util::Panic& p) {
    EXPECT_EQ(p.Message(), "put setting callback error: boom");
  }
  EXPECT_EQ(logs_.Count({"Going to panic!"}), 1);
}

TEST_F(SettingsTest, ConcurrentReadersSeeWholeRecords) {
  auto s = Make();
  ASSERT_TRUE(s->PutSettings(ctx_, WithAccounts({Account("a", "pw", "pw")})));
  std::atomic<bool> done = false;
  std::atomic<int> bad = 0, reads = 0;
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      while (!done) {
        auto got = s->GetSettings(ctx_);
        reads++;
        if (!got || !got->Accounts || (*got->Accounts)[0].IMAPSettings.Password != "pw" ||
            got->System.BatchSize < 25 || got->System.BatchSize > 34) {
          bad++;
        }
      }
    });
  }
  for (int i = 0; i < 10; i++) {
    auto next = WithAccounts({Account("a", "pw", "pw")});
    next.System.BatchSize = 25 + i;
    ASSERT_TRUE(s->PutSettings(ctx_, next));
  }
  done = true;
  // Clearing the jthreads joins them after done stops their loops.
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

// A process killed at any moment of a save leaves the old file or the new
// one, whole: never a file that the next start cannot read. While the
// saves run, every look at the file finds it whole too.
TEST_F(SettingsTest, KillDuringSavesNeverLeavesAnUnreadableFile) {
  // On tmpfs where there is one, so that the saves spend their time
  // writing rather than waiting for the disk.
  std::optional<testsupport::TempDir> shm;
  auto o = Options();
  if (fs::is_directory("/dev/shm")) {
    ::setenv("TMPDIR", "/dev/shm", 1);
    // TMPDIR is set only while the directory is created and then unset, so later temporary
    // directories go back to the default place.
    shm.emplace("morvane-settings");
    ::unsetenv("TMPDIR");
    std::string h = shm->path().string();
    o.Environment = [h](std::string_view n) -> std::optional<std::string> {
      return n == "HOME" ? std::optional<std::string>(h) : std::nullopt;
    };
  }
  auto s = Make(o);
  std::string file = s->AppDir + "/settings.json";
  types::Settings big = DefaultSettings();
  big.Signatures.emplace();
  // 100 signatures of 2000 characters make each file over 200,000 bytes, so a kill is likely to
  // land in the middle of a write.
  for (int i = 0; i < 100; i++) big.Signatures->push_back({"sig" + std::to_string(i), std::string(2000, 'x'), ""});
  big.CurrentColumnGroup = "0";  // the saves below change one digit: every whole file has one size
  ASSERT_TRUE(s->PutSettings(ctx_, big));
  const size_t whole = platform::ReadFile(file).value().size();
  int looks = 0;
  for (int round = 0; round < 8; round++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The forked child saves in a loop until killed; a failed save exits with code 3, which the
    // WIFSIGNALED check below turns into a failure.
    if (pid == 0) {
      // No secrets in these records, so the child never talks to the store.
      for (int n = 0;; n++) {
        big.CurrentColumnGroup = std::to_string(n % 10);
        if (!s->PutSettings(util::Ctx(), big)) ::_exit(3);
      }
    }
    bool seenHalf = false;
    // Each round waits longer, 50 ms in round 0 up to 309 ms in round 7, so the kills land at
    // different points of a save.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50 + round * 37);
    while (!seenHalf && std::chrono::steady_clock::now() < until) {
      auto text = platform::ReadFile(file);
      // Any size other than the whole one means a partly written file was visible.
      seenHalf = !text || text->size() != whole;
      looks++;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(seenHalf) << "round " << round << ": a save was seen half done";
    // Signalled rather than exited shows the child was still saving when killed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself: " << status;
    auto got = types::ParseJSON<types::Settings>(platform::ReadFile(file).value());
    ASSERT_TRUE(got) << "round " << round << ": " << got.error().Message();
    ASSERT_TRUE(got->Signatures);
    EXPECT_EQ(got->Signatures->size(), 100u);
  }
  EXPECT_GT(looks, 0);
  // And the next start reads it as its settings.
  auto next = Make(o)->GetSettings(ctx_);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Signatures->size(), 100u);
  EXPECT_EQ(logs_.Count({"Failed to unmarshal"}), 0);
}

// No Secret Service at all: the calls that need it return errors, the
// process goes on, and a save that could not store its secrets wrote nothing.
TEST_F(SettingsTest, AbsentKeyringIsAnErrorNotAnExit) {
  // The threadsafe style runs the statement in a freshly started copy of the test binary, so the
  // environment change below stays in that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto o = Options();
  // The session bus address names a socket that does not exist, so the store cannot connect; each
  // exit code names the step that went wrong, and the expected stderr text checks the get error.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/morvane-bus", 1);
        o.Credentials = platform::NewSecretServiceStore();
        auto s = NewSettingsService(logs_.Logger(), {}, o);
        if (!s) std::_Exit(2);
        // An account in the file needs the store to be read.
        std::string file = (*s)->AppDir + "/settings.json";
        if (!platform::WriteFileAtomic(file, R"({"accounts":[{"name":"a"}]})", 0644)) std::_Exit(3);
        auto got = (*s)->GetSettings(util::Ctx());
        if (got) std::_Exit(4);
        fprintf(stderr, "get: %s\n", got.error().Message().c_str());
        auto put = (*s)->PutSettings(util::Ctx(), WithAccounts({Account("a", "pw", "pw")}));
        if (put) std::_Exit(5);
        fprintf(stderr, "put: %s\n", put.error().Message().c_str());
        if (platform::ReadFile(file).value_or("") != R"({"accounts":[{"name":"a"}]})") std::_Exit(6);
        // Records without secrets still save.
        if (!(*s)->PutSettings(util::Ctx(), DefaultSettings())) std::_Exit(7);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "get: failed to read the credentials of account \"a\": credential store");
}

TEST_F(SettingsTest, ConfigurationDirectoryBlockedIsAnError) {
  fs::create_directories(tmp_.File(".config"));
  // A regular file where the configuration directory belongs makes creating the directories fail,
  // the first step that can fail.
  std::ofstream(ConfigDir()) << "a file where the directory belongs";
  auto s = NewSettingsService(logs_.Logger(), {}, Options());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("failed to create the per-user directories"), std::string::npos)
      << s.error().Message();
}

TEST_F(SettingsTest, PublicSuffixListCachedCopyFirstElseFetchedForTheNextStart) {
  // A minimal list with both sections closed, so IsWholePublicSuffixList accepts it. With
  // example.com listed as a suffix, the registrable domain of a.b.example.com becomes
  // b.example.com, which tells which list a service loaded.
  const std::string list =
      "// ===BEGIN ICANN DOMAINS===\ncom\n// ===END ICANN DOMAINS===\n"
      "// ===BEGIN PRIVATE DOMAINS===\nexample.com\n// ===END PRIVATE DOMAINS===\n";
  httplib::Server server;
  std::atomic<int> hits = 0;
  server.Get("/list.dat", [&](const httplib::Request&, httplib::Response& res) {
    hits++;
    res.set_content(list, "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::jthread serve([&] { server.listen_after_bind(); });

  auto o = Options();
  o.PublicSuffixListURL = fmt::format("http://127.0.0.1:{}/list.dat", port);
  std::string cacheFile = tmp_.File(".cache/" + id_ + "/public_suffix_list.dat");
  {
    auto s = Make(o);
    // Debian's list serves this run: example.com is no suffix there.
    EXPECT_EQ(s->PublicSuffixes->RegistrableDomain("a.b.example.com"), "example.com");
    // Waits up to 10 seconds (200 times 50 ms) for the background thread to write the cache;
    // leaving the scope destroys the service and joins the thread.
    for (int i = 0; i < 200 && !fs::exists(cacheFile); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(platform::ReadFile(cacheFile).value_or(""), list);
  // The next start reads the cached copy and fetches nothing.
  auto s = Make(o);
  EXPECT_EQ(s->PublicSuffixes->RegistrableDomain("a.b.example.com"), "b.example.com");
  // One hit: the second start found the cached copy and started no download.
  EXPECT_EQ(hits.load(), 1);
  server.stop();
}

TEST_F(SettingsTest, PublicSuffixListCutDownloadIsNotKept) {
  httplib::Server server;
  server.Get("/list.dat", [&](const httplib::Request&, httplib::Response& res) {
    // The body stops before the end markers, so the list is not whole and must not be cached.
    res.set_content("// ===BEGIN ICANN DOMAINS===\ncom\n", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::jthread serve([&] { server.listen_after_bind(); });
  auto o = Options();
  o.PublicSuffixListURL = fmt::format("http://127.0.0.1:{}/list.dat", port);
  {
    auto s = Make(o);
    for (int i = 0; i < 200 && logs_.Count({"not whole"}) == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(logs_.Count({"The downloaded public-suffix list is not whole"}), 1);
  // The cache file never appears, so the next start would fall back again.
  EXPECT_FALSE(fs::exists(tmp_.File(".cache/" + id_ + "/public_suffix_list.dat")));
  server.stop();
}

}  // namespace
}  // namespace services
