/*
 * Checks the error records end to end. Wrapping no error gives no error. A wrapped error keeps its
 * cause's message and chain while exposing its record. Each record's JSON matches fixed text and
 * parses back to the same text. makeInternalError classifies a table of errors and detects refused
 * credentials by tag alone. It logs each link of a chain at trace level.
 */
#include "internal/types/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "core/ctx.h"
#include "core/log.h"

namespace types {
namespace {

// Each Wrap function returns an empty error for an empty input instead of a record around nothing.
TEST(ErrorKinds, WrappingNoErrorGivesNoError) {
  EXPECT_FALSE(WrapInternalError(util::Error()));
  EXPECT_FALSE(WrapAccountError("a", util::Error()));
  EXPECT_FALSE(WrapFolderError("a", "INBOX", util::Error()));
}

TEST(ErrorKinds, MessageIsTheCauseAndRecordsAreFound) {
  // The ECONNRESET errno lies on the wrapped inner link, and IsNetwork is still expected true, so
  // the classifier must see the inner errno.
  util::Error cause = util::Error::Wrap(util::Error::FromErrno("read", ECONNRESET), "failed to select folder: a/INBOX");
  util::Error folder = WrapFolderError("a", "inbox", cause);
  // Wrapping adds no text: message, direct cause and root all match the original error.
  EXPECT_EQ(folder.Message(), cause.Message());
  EXPECT_EQ(folder.Cause(), cause);
  EXPECT_EQ(folder.Root(), cause.Root());
  // The record is found by its exact kind, and below it is also found as ErrorRecord, which the
  // bridge uses when it does not know the kind.
  const FolderError* fe = folder.As<FolderError>();
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Err, cause);
  EXPECT_TRUE(fe->IsNetwork);
  EXPECT_EQ(fe->AccountName, "a");
  EXPECT_EQ(fe->FolderName, "inbox");
  EXPECT_EQ(fe->Message(), cause.Message());
  // The bridge looks for whichever kind it is.
  ASSERT_NE(folder.As<ErrorRecord>(), nullptr);
  // The dump writes the cause's full message under "error" and the other keys in FolderError's
  // field order.
  EXPECT_EQ(DumpJSON(folder.As<ErrorRecord>()->RecordJSON()),
            R"({"error":"failed to select folder: a/INBOX: read: Connection reset by peer","isNetwork":true,)"
            R"("credentialsRefused":false,"accountName":"a","folderName":"inbox"})");

  util::Error account = WrapAccountError("b", util::Error("no account found: b"));
  // An AccountError record does not answer a FolderError lookup, and below an InternalError record
  // does not answer an AccountError one.
  EXPECT_EQ(account.As<FolderError>(), nullptr);
  ASSERT_NE(account.As<AccountError>(), nullptr);
  EXPECT_EQ(account.As<AccountError>()->AccountName, "b");
  util::Error internal = WrapInternalError(util::Error("invalid status code: 500"));
  ASSERT_NE(internal.As<InternalError>(), nullptr);
  EXPECT_EQ(internal.As<AccountError>(), nullptr);
  // With no outer message of its own, the wrapped error reads exactly as the input.
  EXPECT_EQ(internal.Message(), "invalid status code: 500");
}

// Encodes three filled records and one default record against fixed text, then parses each text
// back and checks that encoding it again gives the same text.
TEST(ErrorKinds, GoldenJSONBothWays) {
  FolderError fe;
  fe.Err = util::Error("imap: NO [NONEXISTENT] unknown mailbox");
  fe.AccountName = "a";
  fe.FolderName = "Archive/2024";
  AccountSettingsError ase;
  ase.Err = util::Error("failed imap dial: connection refused");
  ase.Settings.Name = "n";
  ase.Settings.IMAPSettings.Host = "imap.example.com";
  ase.Settings.IMAPSettings.Port = 993;
  ase.Settings.IMAPSettings.SSL = true;
  InternalError ie;
  ie.Err = util::Error("x");
  ie.IsNetwork = true;
  ie.CredentialsRefused = true;

  constexpr std::string_view kFolder =
      R"({"error":"imap: NO [NONEXISTENT] unknown mailbox","isNetwork":false,"credentialsRefused":false,"accountName":"a",)"
      R"("folderName":"Archive/2024"})";
  constexpr std::string_view kSettings =
      R"({"error":"failed imap dial: connection refused","settings":{"name":"n",)"
      R"("imapSettings":{"username":"","host":"imap.example.com","port":993,"ssl":true,"startTls":false},)"
      R"("smtpSettings":{"username":"","host":"","port":0,"ssl":false,"startTls":false},)"
      R"("settings":{"folderPrefix":"","folderSeparator":"","saveSentCopies":false,"deleteOnTrash":false,"copyFromInbox":false},)"
      R"("folders":{"inbox":"","flagged":"","important":"","sent":"","drafts":"","archive":"","trash":"","junk":""},)"
      R"("contacts":null}})";
  constexpr std::string_view kInternal = R"({"error":"x","isNetwork":true,"credentialsRefused":true})";

  EXPECT_EQ(ToJSONText(fe), kFolder);
  EXPECT_EQ(ToJSONText(ase), kSettings);
  EXPECT_EQ(ToJSONText(ie), kInternal);
  // A default AccountError holds no error, so "error" is null, while the bool and string fields
  // write their zero values.
  EXPECT_EQ(ToJSONText(AccountError{}), R"({"error":null,"isNetwork":false,"credentialsRefused":false,"accountName":""})");

  // Only the message survives parsing, because the JSON carries nothing else of the error.
  auto f2 = ParseJSON<FolderError>(kFolder);
  ASSERT_TRUE(f2.has_value());
  EXPECT_EQ(f2->Err.Message(), "imap: NO [NONEXISTENT] unknown mailbox");
  EXPECT_EQ(ToJSONText(*f2), kFolder);
  auto s2 = ParseJSON<AccountSettingsError>(kSettings);
  ASSERT_TRUE(s2.has_value());
  EXPECT_EQ(ToJSONText(*s2), kSettings);
  auto i2 = ParseJSON<InternalError>(kInternal);
  ASSERT_TRUE(i2.has_value());
  EXPECT_EQ(ToJSONText(*i2), kInternal);
}

TEST(ErrorKinds, NetworkClassifier) {
  // Each row pairs an error with its expected IsNetwork. A bare Errno tag, an IMAP NO reply, JSON
  // and SQLite errors, EACCES and cancellation are all expected false; a deadline, Timeout, Eof
  // and Network tags are expected true.
  struct Case {
    const char* name;
    util::Error err;
    bool network;
  } cases[] = {
      {"connection refused", util::Error::Wrap(util::Error::FromErrno("connect", ECONNREFUSED), "failed imap dial"), true},
      {"errno alone, no tag", util::Error("reset").Tagged(util::Tag::Errno), false},
      {"host unreachable", util::Error::FromErrno("connect", EHOSTUNREACH), true},
      {"no buffer space", util::Error::FromErrno("write", ENOBUFS), true},
      {"read time-out", util::Error::Wrap(util::Error("i/o timeout").Tagged(util::Tag::Timeout), "in fetch"), true},
      {"context deadline", util::Error::Wrap(util::ErrDeadlineExceeded(), "failed to sync"), true},
      {"cut mid-response", util::Error::Wrap(util::Error("unexpected EOF").Tagged(util::Tag::Eof), "in envelope"), true},
      {"HTTP/2 stream reset",
       util::Error::Wrap(util::Error("stream error: stream ID 3; INTERNAL_ERROR").Tagged(util::Tag::Network),
                         "Get \"https://x\""),
       true},
      {"IMAP NO", util::Error("imap: NO [TRYCREATE] no such mailbox"), false},
      {"JSON decoding", ParseJSONText("{").error(), false},
      {"SQLite", util::Error::Wrap(util::Error("database disk image is malformed"), "failed to get folder cache"), false},
      {"permission denied", util::Error::FromErrno("open", EACCES), false},
      {"cancelled", util::ErrCanceled(), false},
  };
  // Each case also checks that classification keeps the error itself, unchanged, as Err.
  for (const auto& c : cases) {
    EXPECT_EQ(makeInternalError(c.err).IsNetwork, c.network) << c.name;
    EXPECT_EQ(makeInternalError(c.err).Err, c.err) << c.name;
  }
}

// The refusal of the credentials travels as a field, wherever it is tagged in
// the chain; the words of the message play no part.
TEST(ErrorKinds, RefusedCredentials) {
  // The Refused tag sits on the inner link, below an outer message, so detection must look past
  // the top link.
  util::Error refused = util::Error::Wrap(
      util::Error("failed imap password login: imap: NO [AUTHENTICATIONFAILED] x").Tagged(util::Tag::Refused),
      "the server refused the password for account \"a\"");
  util::Error wrapped = WrapFolderError("a", "inbox", refused);
  const FolderError* fe = wrapped.As<FolderError>();
  ASSERT_NE(fe, nullptr);
  EXPECT_TRUE(fe->CredentialsRefused);
  // A refusal alone does not make the failure a network one.
  EXPECT_FALSE(fe->IsNetwork);
  // The same words without the tag leave CredentialsRefused false.
  EXPECT_FALSE(makeInternalError(util::Error("the server refused the password for account \"a\"")).CredentialsRefused);
}

TEST(ErrorKinds, EachLinkIsLoggedToTheFallbackLogger) {
  std::vector<std::string> lines;
  // The level is raised to Trace so that makeInternalError's trace lines reach the sink.
  util::SetGlobalLevel(util::Level::Trace);
  util::SetContextFallbackLogger(util::Logger(std::make_shared<util::LogOutput>(
      [&](std::string_view l) { lines.emplace_back(l); }, util::LogOutput::Format::Json)));
  // Three links, from top to root, should give three log lines.
  makeInternalError(util::Error::Wrap(util::Error::Wrap(util::Error("root"), "mid"), "top"));
  // Puts back a plain logger before lines goes out of scope, since the sink lambda captures lines
  // by reference.
  util::SetContextFallbackLogger(util::Logger());
  util::SetGlobalLevel(util::Level::Debug);
  ASSERT_EQ(lines.size(), 3u);
  // The first line carries the whole chain's message and the last only the root's.
  EXPECT_EQ(lines[0], R"({"level":"trace","error":"top: mid: root","message":"Unwrapped error stack"})" "\n");
  EXPECT_EQ(lines[2], R"({"level":"trace","error":"root","message":"Unwrapped error stack"})" "\n");
}

}  // namespace
}  // namespace types
