// The accounts and e-mail services over a real settings service (with an
// in-memory credential store), a real cache database and the in-memory IMAP
// server, with the recording window shell for the dialogs.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/caches/caches.h"
#include "internal/emails/imapinterface/testing/memserver.h"
#include "internal/emails/oauth/oauth.h"
#include "internal/emails/smtpinterface/fakeclient.h"
#include "internal/platform/credentials.h"
#include "internal/services/accounts.h"
#include "internal/services/emails_service.h"
#include "internal/services/settings.h"
#include "internal/util/window_fake.h"
#include "testing/support/logcapture.h"
#include "testing/support/tempdir.h"

namespace services::testing {

// Keeps each secret in memory under the service and user names joined by a newline, with a mutex
// around every access.
class MemCredentials : public platform::CredentialStore {
 public:
  util::Result<std::optional<std::string>> Get(const util::Ctx&, std::string_view s, std::string_view u) override {
    std::lock_guard l(mu_);
    auto it = m_.find(Key(s, u));
    // An unknown key is a success with no value, not an error.
    if (it == m_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  util::Status Set(const util::Ctx&, std::string_view s, std::string_view u, std::string_view v) override {
    std::lock_guard l(mu_);
    m_[Key(s, u)] = std::string(v);
    return {};
  }
  util::Status Delete(const util::Ctx&, std::string_view s, std::string_view u) override {
    std::lock_guard l(mu_);
    m_.erase(Key(s, u));
    return {};
  }

 private:
  static std::string Key(std::string_view s, std::string_view u) { return std::string(s) + "\n" + std::string(u); }
  std::mutex mu_;
  std::map<std::string, std::string> m_;
};

// Each extra header in extraHeaders needs its own trailing "\r\n", because the text goes straight
// before the blank line that ends the headers.
inline std::string Msg(const std::string& id, const std::string& subject = "hello",
                       const std::string& extraHeaders = "", const std::string& body = "body") {
  return "From: a@example.com\r\nTo: b@example.com\r\nSubject: " + subject +
         "\r\nDate: Mon, 4 Mar 2024 10:15:00 +0100\r\nMessage-ID: <" + id + ">\r\n" + extraHeaders + "\r\n" + body +
         "\r\n";
}

class MailFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // These mailbox names match the folders that Account sets.
    server = imapinterface::testing::MemServer::New();
    for (auto name : {"INBOX", "Archive", "Sent", "Trash"}) server->AddMailbox(name);
    auto c = caches::OpenCaches(dir.File("caches.db"), util::Logger(), caches::Options{});
    ASSERT_TRUE(c) << c.error().Message();
    cache = *c;

    SettingsServiceOptions so;
    so.AppIdentifier = "morvane-services-test";
    std::string home = dir.path().string();
    // Only HOME is answered, and it points at the temporary directory, so settings files stay
    // under it.
    so.Environment = [home](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      return std::nullopt;
    };
    so.Credentials = std::make_shared<MemCredentials>();
    so.PublicSuffixListURL = "";
    auto s = NewSettingsService(logs.Logger(), {}, std::move(so));
    ASSERT_TRUE(s) << s.error().Message();
    settings = std::move(*s);

    AccountsServiceOptions ao;
    // Records each dial under dialMu so a test can read dialled, then gives back a new client of
    // the one shared MemServer.
    ao.Account.IMAPDial = [this](const util::Ctx&, const types::ConnectionSettings& conf)
        -> util::Result<std::shared_ptr<imapinterface::IMAPClient>> {
      {
        std::lock_guard l(dialMu);
        dialled.push_back(conf.Username);
      }
      return std::shared_ptr<imapinterface::IMAPClient>(server->NewClient());
    };
    ao.Account.SMTPDial = [this](const util::Ctx&, const types::ConnectionSettings&)
        -> util::Result<std::shared_ptr<smtpinterface::SMTPClient>> {
      // smtpFails is checked first; a refused password is tagged Refused so that callers can tell
      // it from a failed connection.
      if (smtpFails) return util::Failf("failed smtp dial: refused");
      if (smtpRefusesPassword) {
        return util::Fail(util::Error("failed smtp login: 535 invalid credentials").Tagged(util::Tag::Refused));
      }
      return std::shared_ptr<smtpinterface::SMTPClient>(smtpinterface::NewFakeSMTPClient());
    };
    ao.Account.Switches = {};
    ao.Account.Attachments = attachments;
    ao.OAuth = &oauth;
    // The URL is recorded before a failure, so opened also lists attempts that failed.
    ao.OpenInBrowser = [this](std::string_view url) -> util::Status {
      opened.emplace_back(url);
      if (browserFails) return util::Failf("no browser");
      return {};
    };
    accounts = NewAccountsService(logs.Logger(), *settings, cache, std::move(ao));
    // Made after accounts because it is given *accounts; the same attachments object reaches both
    // services.
    emails = std::make_unique<EmailsService>(logs.Logger(), *accounts, shell,
                                             EmailsServiceOptions{.UnsubscribeHTTP = UnsubscribeHTTP(),
                                                                  .DownloadsDir = dir.File("Downloads"),
                                                                  .Attachments = attachments});
  }

  // A subclass can return its own client; it is called from SetUp, where a virtual call reaches
  // the subclass.
  virtual util::HTTPClient UnsubscribeHTTP() { return EmailsServiceOptions{}.UnsubscribeHTTP; }

  static types::AccountSettings Account(const std::string& name, const std::string& user = "u@example.com") {
    types::AccountSettings a;
    a.Name = name;
    a.IMAPSettings = {.Username = user, .Host = "imap.example.com", .Port = 993, .Password = "pw", .SSL = true};
    a.SMTPSettings = {.Username = user, .Host = "smtp.example.com", .Port = 465, .Password = "pw", .SSL = true};
    a.Folders.Inbox = "INBOX";
    a.Folders.Archive = "Archive";
    a.Folders.Sent = "Sent";
    a.Folders.Trash = "Trash";
    return a;
  }

  // Starts from the default settings and replaces only the account list.
  void Save(std::vector<types::AccountSettings> list) {
    types::Settings s = DefaultSettings();
    s.Accounts = std::move(list);
    auto st = settings->PutSettings(ctx, std::move(s));
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Members are destroyed in reverse order, so emails goes before the shell, accounts and settings
  // it was given, and dir is removed last.
  testsupport::TempDir dir;
  testsupport::LogCapture logs;
  util::Ctx ctx = logs.Ctx();
  std::shared_ptr<imapinterface::testing::MemServer> server;
  std::shared_ptr<caches::Caches> cache;
  oauth::OAuth oauth{oauth::Options{}};
  // The files chosen in the dialog, shared by the two services as the
  // program shares them.
  std::shared_ptr<emails::AttachmentPaths> attachments = std::make_shared<emails::AttachmentPaths>();
  std::unique_ptr<SettingsService> settings;
  std::unique_ptr<AccountsService> accounts;
  util::FakeWindowShell shell;
  std::unique_ptr<EmailsService> emails;
  std::mutex dialMu;
  std::vector<std::string> dialled;  // the IMAP user names dialled
  // These flags are read at each dial, so a test can set them after SetUp.
  bool smtpFails = false;
  bool smtpRefusesPassword = false;
  std::vector<std::string> opened;
  bool browserFails = false;
};

}  // namespace services::testing
