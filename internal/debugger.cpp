/*
 * Runs a line-based debugging console. It builds the application on a shell whose windows, dialogs
 * and events do nothing, then reads commands from a stream and logs each result, mostly as JSON.
 * Commands reach the settings, accounts made on demand from the saved settings, the folder caches,
 * and a summary of the built-in settings. When input ends, RunDebugger calls the shell's Run,
 * which runs the callbacks the application registered for quitting and then those for shutdown.
 */
#include "internal/debugger.h"

#include <charconv>
#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "internal/constants/constants.h"
#include "internal/emails/account/account.h"
#include "internal/types/json.h"

namespace internal {

namespace {

// A line longer than this many bytes ends the console instead of being split.
constexpr size_t kMaxLine = 64 * 1024;

// A window whose methods do nothing; GetScreen reports that there is no screen rather than an
// error.
class InertWindow : public util::Window {
 public:
  void OnRuntimeReady(std::function<void()>) override {}
  void OpenDevTools() override {}
  util::Result<std::optional<util::Screen>> GetScreen() override { return std::optional<util::Screen>(); }
  void Show() override {}
  void Focus() override {}
  void OnClosing(std::function<void()>) override {}
};

class Console : public platform::ShellApp {
 public:
  std::shared_ptr<util::Window> NewWebviewWindow(const util::WebviewWindowOptions&) override {
    return std::make_shared<InertWindow>();
  }
  bool IsDebugMode() const override { return false; }
  // Runs fn at once on the calling thread; there is no event loop to post to.
  util::Status InvokeSync(const util::Ctx&, std::function<void()> fn) override {
    fn();
    return {};
  }
  void EmitEvent(std::string_view, const nlohmann::ordered_json&) override {}
  util::Result<std::string> SaveFileDialog(const util::SaveFileDialogOptions&) override { return std::string(); }
  util::Result<std::vector<std::string>> OpenFilesDialog(const util::OpenFilesDialogOptions&) override {
    return std::vector<std::string>();
  }
  void Quit() override {}
  // The console's end is the application's quit.
  util::Status Run() override {
    // Quitting callbacks run before shutdown callbacks. Each list is moved out before it runs, so
    // the stored list is left empty and a callback registered during the run is not called in this
    // pass.
    for (auto* list : {&quitting_, &shutdown_}) {
      auto fns = std::move(*list);
      for (auto& fn : fns) fn();
    }
    return {};
  }
  void OnShutdown(std::function<void()> fn) override { shutdown_.push_back(std::move(fn)); }
  void OnQuitting(std::function<void()> fn) override { quitting_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> quitting_, shutdown_;
};

// Reads one line without its end; false at the end of input or for a line
// over the limit (both end the console).
bool ReadLine(std::istream& in, std::string& line) {
  line.clear();
  int c;
  bool any = false;
  // The size check comes before push_back, so a line may hold exactly kMaxLine bytes; one more
  // byte before the newline makes ReadLine return false. any separates an empty line ("\n", which
  // returns true) from the end of input.
  while ((c = in.get()) != std::char_traits<char>::eof()) {
    any = true;
    if (c == '\n') break;
    if (line.size() == kMaxLine) return false;
    line.push_back(char(c));
  }
  if (!any) return false;
  // Dropping one trailing CR lets CRLF input match the command names.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Splits on each single space, so "a  b" gives {"a", "", "b"} and an empty line gives {""}; the
// result always has at least one word.
std::vector<std::string> SplitSpaces(const std::string& line) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    size_t sp = line.find(' ', start);
    words.push_back(line.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  return words;
}

// The whole word must be decimal digits that fit in 32 bits. Anything else, such as "", "-1",
// "12x" or "4294967296", gives 0.
imap::UID ReadUID(const std::string& word) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (ec != std::errc() || end != word.data() + word.size() || n > UINT32_MAX) return 0;
  return imap::UID(n);
}

// Whether a built-in setting is there, without showing it.
nlohmann::ordered_json SecretSummary(const std::string& value) {
  // Logs whether the value is set and its length, and for a set value the first four bytes of its
  // SHA-256 as 8 hex digits. This lets two builds' values be compared without printing them.
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), sum);
  std::string prefix = fmt::format("{:02x}{:02x}{:02x}{:02x}", sum[0], sum[1], sum[2], sum[3]);
  nlohmann::ordered_json j{{"set", !value.empty()}, {"length", value.size()}};
  if (!value.empty()) j["sha256Prefix"] = prefix;
  return j;
}

// The accounts the console has used, made from the settings on first use.
class ConsoleAccounts {
 public:
  explicit ConsoleAccounts(Morvane& m) : m_(m) {}

  // Returns a cached account when there is one. Otherwise it reads the settings and builds an
  // account from the first entry with that name, which it then caches. It returns null with err
  // set when reading the settings fails, and null with err untouched when no account has the name.
  // The map owns each account, so a pointer stays valid until Reset.
  emails::Account* Get(const util::Ctx& ctx, const std::string& name, util::Error& err) {
    if (auto it = accounts_.find(name); it != accounts_.end()) return it->second.get();
    auto s = m_.SettingsService->GetSettings(ctx);
    if (!s) {
      err = s.error();
      return nullptr;
    }
    for (const auto& a : s->Accounts.value_or(std::vector<types::AccountSettings>{})) {
      if (a.Name == name) {
        auto acc = emails::NewAccount(a, m_.Caches, m_.AccountsService->NewAccountOptions());
        return (accounts_[name] = std::move(acc)).get();
      }
    }
    return nullptr;
  }
  // A saved change of the settings drops the accounts made from the old ones.
  void Reset() { accounts_.clear(); }

 private:
  Morvane& m_;
  std::map<std::string, std::unique_ptr<emails::Account>> accounts_;
};

}  // namespace

// Both arguments are ignored; each call returns a new Console.
std::unique_ptr<platform::ShellApp> ConsoleShell(const platform::WebFiles*, platform::BridgeCall) {
  return std::make_unique<Console>();
}

void RunDebuggerOn(Morvane& m, std::istream& in, const util::Logger& log) {
  util::Ctx ctx = util::Ctx::Background().WithLogger(log);
  ConsoleAccounts accounts(m);
  log.Info().Msg("Morvane v2 debugger started");

  // Only a failure to read the settings carries an error; an unknown name is logged without one.
  auto account = [&](const std::string& name) -> emails::Account* {
    util::Error err;
    emails::Account* a = accounts.Get(ctx, name, err);
    if (!a) {
      if (err) {
        log.Error().Err(err).Msg("Unknown account");
      } else {
        log.Error().Msg("Unknown account");
      }
    }
    return a;
  };
  auto emailsJSON = [](const util::Result<std::vector<types::Email>>& r) {
    return r ? types::ToJSON(*r) : nlohmann::ordered_json(nullptr);
  };

  std::string line;
  while (ReadLine(in, line)) {
    std::vector<std::string> w = SplitSpaces(line);
    // w[0] always exists, because SplitSpaces returns at least one word, even for an empty line.
    const std::string& cmd = w[0];
    if (cmd == "quit") break;
    if (cmd == "settings") {
      auto s = m.SettingsService->GetSettings(ctx);
      nlohmann::ordered_json j = s ? types::ToJSON(*s) : nlohmann::ordered_json(nullptr);
      // Passwords and refresh tokens are shown as the page sees them.
      m.Secrets->ConcealJSON(j);
      // On success, Err gets an empty Error, so only the settings are logged.
      log.Debug().Err(s ? util::Error() : s.error()).Json("settings", j).Send();
    } else if (cmd == "settings-reapply") {
      // Saving the unchanged settings applies them again; any error from PutSettings is dropped.
      // The cached accounts are cleared either way, so the next command rebuilds them.
      if (auto s = m.SettingsService->GetSettings(ctx); s) (void)m.SettingsService->PutSettings(ctx, *s);
      accounts.Reset();
      log.Debug().Msg("Settings reapplied");
    } else if (cmd == "fetch-email") {
      // Expects fetch-email, then the account, folder and UID; an unreadable UID is sent as 0.
      if (w.size() != 4) {
        log.Error().Msg("Invalid arguments");
        continue;
      }
      emails::Account* a = account(w[1]);
      if (!a) continue;
      auto r = a->GetFolder(w[2]).FetchEmail(ctx, ReadUID(w[3]));
      nlohmann::ordered_json e = r && *r ? types::ToJSON(**r) : nlohmann::ordered_json(nullptr);
      log.Debug().Err(r ? util::Error() : r.error()).Json("email", e).Send();
    } else if (cmd == "get-cached-uids") {
      if (w.size() != 3) {
        log.Error().Msg("Invalid arguments");
        continue;
      }
      // Expects get-cached-uids, then the account and folder; on error, a zeroed FolderUIDs is
      // logged with the error.
      auto r = m.Caches->FolderUIDCache->Get(ctx, w[1], w[2]);
      caches::FolderUIDs u = r ? *r : caches::FolderUIDs{};
      log.Debug()
          .Err(r ? util::Error() : r.error())
          .Uint("uid_validity", u.UIDValidity)
          .Uint("uids_start_at", u.UIDsStartAt)
          .Json("uids", u.UIDs ? nlohmann::json(*u.UIDs) : nlohmann::json(nullptr))
          .Msg("UIDs data");
    } else if (cmd == "get-cached-email") {
      if (w.size() != 4) {
        log.Error().Msg("Invalid arguments");
        continue;
      }
      auto r = m.Caches->FolderEmailCache->Get(ctx, w[1], w[2], ReadUID(w[3]));
      nlohmann::ordered_json e = r && *r ? types::ToJSON(**r) : nlohmann::ordered_json(nullptr);
      log.Debug().Err(r ? util::Error() : r.error()).Json("email", e).Send();
    } else if (cmd == "find-message-ids" || cmd == "search-references") {
      // The account is required and the IDs are optional; with none, an empty list is passed on.
      if (w.size() < 2) {
        log.Error().Msg("Invalid arguments");
        continue;
      }
      emails::Account* a = account(w[1]);
      if (!a) continue;
      std::vector<std::string> ids(w.begin() + 2, w.end());
      util::Result<std::vector<types::Email>> r;
      if (cmd == "find-message-ids") {
        r = a->FindMessageIDs(ctx, ids);
      } else {
        std::vector<emails::EmailRef> refs;
        // 720 hours is 30 days before now, at UTC offset 0, used as each reference's SentSince.
        auto since = imap::DateTime::At(
            std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() -
                                                                   std::chrono::hours(720)),
            0);
        for (auto& id : ids) refs.push_back({.Reference = id, .SentSince = since});
        r = a->SearchReferences(ctx, refs);
      }
      log.Debug().Err(r ? util::Error() : r.error()).Json("emails", emailsJSON(r)).Send();
    } else if (cmd == "print-secret-constants") {
      // Only summaries are logged, never the values themselves.
      const auto& b = constants::BuiltIns();
      log.Debug()
          .Json("BACKEND_API_KEY", SecretSummary(b[constants::BuiltIn::BackendAPIKey]))
          .Json("OAUTH_GMAIL_CLIENT_ID", SecretSummary(b[constants::BuiltIn::OAuthGmailClientID]))
          .Json("OAUTH_GMAIL_CLIENT_SECRET", SecretSummary(b[constants::BuiltIn::OAuthGmailClientSecret]))
          .Json("OAUTH_OUTLOOK_CLIENT_ID", SecretSummary(b[constants::BuiltIn::OAuthOutlookClientID]))
          .Json("OAUTH_OUTLOOK_CLIENT_SECRET", SecretSummary(b[constants::BuiltIn::OAuthOutlookClientSecret]))
          .Send();
    } else {
      log.Error().Msgf("Unknown command: {}", cmd);
    }
  }
}

void RunDebugger(const util::Logger& log) {
  // ConsoleShell is the shell factory, so the application runs on the inert Console.
  auto m = NewMorvaneApp(log, nullptr, 0, MorvaneOptions{.Shell = ConsoleShell});
  RunDebuggerOn(*m, std::cin, log);
  // The console's end is the quit: the cache database closes.
  (void)m->App->Run();
}

}  // namespace internal
