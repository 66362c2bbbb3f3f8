// Shared fixtures of the cache tests: a store on a throw-away file, a
// logger whose lines the test can read, and a full header record.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/caches/caches.h"
#include "internal/types/email.h"
#include "testing/support/logcapture.h"
#include "testing/support/tempdir.h"

namespace caches::testing {

using testsupport::LogCapture;
using testsupport::TempDir;

inline Options CachesOff() {
  Options o;
  o.DebugCachesDisable = true;
  return o;
}
inline Options FolderCacheOff() {
  Options o;
  o.FolderCacheDisable = true;
  return o;
}

// A header record with every field filled.
inline types::Email FullEmail(std::string account, std::string folder, imap::UID uid, std::string messageID) {
  types::Email e;
  e.AccountName = std::move(account);
  e.FolderAliasName = folder == "INBOX" ? "inbox" : folder;
  e.FolderName = std::move(folder);
  e.UID = uid;
  e.Flags = std::vector<imap::Flag>{"\\Seen", "$Label1"};
  e.Size = 123456789012;
  // 2024-03-10 14:15:16.123456789 at +05:30
  e.Date = imap::DateTime::At(std::chrono::sys_time<std::chrono::nanoseconds>(
                                  std::chrono::nanoseconds(1710060316123456789LL)),
                              5 * 3600 + 1800);
  e.Subject = "Grüße, \"quoted\" and a NUL:";
  e.Subject.push_back('\0');
  e.Excerpt = "Hello there";
  e.From = types::Addresses{{"Ann Example", "ann@example.com"}};
  e.To = types::Addresses{{"", "bob@example.com"}, {"Carl", "carl@example.com"}};
  e.Sender = types::Addresses{};  // filled and empty, unlike CC
  e.ReplyTo = types::Addresses{{"List", "list@example.com"}};
  e.MessageID = std::move(messageID);
  e.References = std::vector<std::string>{"<r1@x>", "<r2@x>"};
  types::BodyPart text{.PartID = std::vector<int>{1, 1}, .PartStr = "1.1", .Type = "text/plain", .Encoding = "quoted-printable",
                       .Size = 4294967295u, .ContentID = "", .Description = "", .Charset = "windows-1252"};
  types::BodyPart att{.PartID = std::vector<int>{2}, .PartStr = "2", .Type = "application/pdf", .Encoding = "base64",
                      .Size = 10, .ContentID = "<c@x>", .Description = "file.pdf"};
  e.Parts = std::vector<types::BodyPart>{text, att};
  e.PartText = text;
  e.PartDisplay = text;
  e.ListUnsubscribeURL = "https://example.com/u";
  e.ListUnsubscribeOneclick = true;
  return e;
}

// One value from the database at path, read on a connection of its own.
inline int64_t QueryInt(const std::string& path, const std::string& sql) {
  auto c = Conn::Open(path, SQLITE_OPEN_READWRITE);
  if (!c) {
    ADD_FAILURE() << c.error().Message();
    return -1;
  }
  auto s = c->Prepare(sql);
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    return -1;
  }
  auto row = s->Step();
  if (!row || !*row) {
    ADD_FAILURE() << "no row for " << sql;
    return -1;
  }
  return s->Int64(0);
}

// A store on a fresh file, switches given by the test.
struct Store {
  TempDir dir;
  LogCapture logs;
  std::shared_ptr<Caches> c;
  util::Ctx ctx;

  explicit Store(Options opts = {}) {
    auto r = OpenCaches(dir.File("caches.db"), logs.Logger(), opts);
    if (!r) ADD_FAILURE() << r.error().Message();
    c = *r;
    ctx = util::Ctx().WithLogger(logs.Logger());
  }
  // A second store on the same file (the first stays open unless closed).
  std::shared_ptr<Caches> Reopen(Options opts = {}) {
    auto r = OpenCaches(dir.File("caches.db"), logs.Logger(), opts);
    if (!r) ADD_FAILURE() << r.error().Message();
    return r ? *r : nullptr;
  }
};

}  // namespace caches::testing
