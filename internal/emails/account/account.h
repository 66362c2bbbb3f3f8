// One configured mail account: its settings, the shared cache store, its
// IMAP and SMTP pools and one folder object per server mailbox; the
// account-wide look-ups (folder list and special folders, Message-IDs,
// references) and the SMTP test.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "imap/imap.h"
#include "internal/caches/caches.h"
#include "internal/emails/connections/dial.h"
#include "internal/emails/connections/pool.h"
#include "internal/emails/send/send.h"
#include "internal/emails/sync/folder.h"
#include "internal/types/email.h"
#include "internal/types/json.h"
#include "internal/types/names.h"
#include "internal/types/settings.h"
#include "core/ctx.h"
#include "core/error.h"

namespace emails {

// A Message-ID to look up by reference, and the date from which to look
// (carried, not used by the account's look-up).
struct EmailRef {
  std::string Reference;
  imap::DateTime SentSince{};
};
constexpr auto JSONFields(std::type_identity<EmailRef>) {
  using namespace types::jsonfield;
  return Fields_("EmailRef", F("reference", &EmailRef::Reference), F("sentSince", &EmailRef::SentSince));
}

// How an account reaches its servers; the defaults dial the configured
// servers, and sign in with a password only (OAuth needs a login or token
// source in the dial options). Tests pass their own diallers.
struct AccountOptions {
  IMAPDialFunc IMAPDial{};  // empty: NewIMAPDialer()
  SMTPDialFunc SMTPDial{};  // empty: NewSMTPDialer()
  // The files the page may attach to a message (see AttachmentPaths);
  // null: none.
  std::shared_ptr<const AttachmentPaths> Attachments{};
  PoolSwitches Switches = PoolSwitchesFromEnvironment();
  // Made to test the settings of an account form: an error names no other
  // place to enter the password.
  bool InForm = false;
  // Where its folders keep the parts that fail to decode; empty: nowhere.
  std::string FailedDecodesDir{};
  // Where a call whose own context was cancelled (the quit cancels the
  // calls still running) finishes what must not be left half done: a send
  // cut off before its message left removes its Sent copy here. The program
  // cancels it where the quit stops waiting for the calls; the background
  // context leaves each step to its own time-out.
  util::Ctx Cleanup{};
};

struct CredentialRefusal;

// What an account object hands to the object made to replace it: its
// folders by server name, each keeping the object it belongs to alive, and
// the messages kept for a retry of a send (a settings save while a compose
// window waits on "it may have been sent" must not make the retry a new
// message).
struct FolderHandover {
  std::map<types::FolderName, std::shared_ptr<Folder>> folders;
  std::vector<std::pair<std::string, BuiltMessage>> unsent;  // oldest first
};

class Account final : public FolderDirectory {
 public:
  Account(types::AccountSettings settings, std::shared_ptr<caches::Caches> caches, AccountOptions options);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Changed in place by FetchAndUpdateSettings only (on an account no other
  // thread uses).
  types::AccountSettings AccountSettings;

  // Closes every IMAP connection, then every SMTP connection.
  void CloseConnections(const util::Ctx& ctx);
  // Retires both pools (see ConnectionPool::Retire): for an object whose
  // settings a save changed or removed, while calls may still use it.
  void Retire(const util::Ctx& ctx);

  // The folder of a role name ("inbox", "sent", ...) or a server mailbox
  // name; a role resolves to its configured server name, and two names of
  // one mailbox share one folder object. Panics on an empty name.
  Folder& GetFolder(const types::FolderName& name) override;

  // For an object that replaces another of the same account: each folder
  // opened here follows on from the predecessor's folder of that mailbox
  // (see Folder::followOn), and a retry of a send finds the message the
  // predecessor kept.
  void TakeOverFolders(FolderHandover folders);

  // Builds the message, keeps a copy in the sent folder when the account
  // saves sent copies, and submits it to the distinct To and Cc addresses.
  // A copy whose submission then failed is removed again, and so is one
  // whose save the quit cut off; a submission whose outcome is unknown (the
  // reply to the end of DATA was lost) is never repeated by itself. A retry
  // of a request that sent nothing, or may have sent it, sends the same
  // message (Message-ID and bytes) and reuses the Sent copy the failed
  // attempt left (unmarked if it was marked \Deleted), never saving a
  // second.
  util::Status SendEmail(const util::Ctx& ctx, const SendOptions& options);

  // NOOP on a regular SMTP connection (dialled and authenticated if needed).
  util::Status TestSMTPConnection(const util::Ctx& ctx);

  // The top-level mailboxes (LIST "" "%"), on a priority connection. Entries
  // the client refused (names too long to hold) are left out and logged.
  util::Result<std::vector<imap::ListData>> FetchMailboxList(const util::Ctx& ctx);
  util::Result<std::vector<types::FolderName>> FetchFolderNames(const util::Ctx& ctx);

  // Discovers the folder prefix and separator (NAMESPACE), the special
  // folders (LIST walk: special-use attributes, then well-known names) and
  // sets save-sent-copies for every host but Google's.
  util::Status FetchAndUpdateSettings(const util::Ctx& ctx);

  // The records of these Message-IDs: cached ones, then those found on the
  // server in archive, sent and trash (an ID is searched on the server at
  // most once in 90 days).
  util::Result<std::vector<types::Email>> FindMessageIDs(const util::Ctx& ctx, const std::vector<std::string>& ids);
  // The cached records that refer to the references' Message-IDs.
  util::Result<std::vector<types::Email>> SearchReferences(const util::Ctx& ctx, const std::vector<EmailRef>& refs);

  IMAPConnectionPool& IMAPPool() { return *imap_; }
  SMTPConnectionPool& SMTPPool() { return *smtp_; }
  // Whether a server refused this account's credentials: its pools dial no
  // more, so any save makes the account anew to try again.
  bool CredentialsRefused() const;
  const std::shared_ptr<caches::Caches>& Caches() const { return caches_; }

 private:
  // Walks one level of the folder tree below base, assigning special folders.
  util::Status walkFolders(const util::Ctx& ctx, imapinterface::IMAPClient& client, const std::string& base,
                           char32_t delim, int depth, std::set<std::string>& seen);

  // Removes the copy of a message whose submission failed, or whose save
  // the quit cut off, from Sent; a failure is logged, as the send has
  // failed already. Whether no copy is left.
  bool removeSentCopy(const util::Ctx& ctx, Folder& sent, const std::string& messageID);
  // Clears \Deleted on the Sent copy a retry reuses.
  util::Status keepSentCopy(const util::Ctx& ctx, Folder& sent, imap::UID uid);
  // The message built for a send request that failed or may have been
  // sent, whose Sent copy may be there: taken by a retry of the same
  // request.
  std::optional<BuiltMessage> takeUnsent(const std::string& request);
  void keepUnsent(const std::string& request, BuiltMessage msg);

  std::shared_ptr<caches::Caches> caches_;
  const std::string failedDecodesDir_;
  const std::shared_ptr<const AttachmentPaths> attachments_;  // never null
  const util::Ctx cleanup_;
  // The refusal each pool's dialling stopped on (account.cpp).
  std::vector<std::shared_ptr<const CredentialRefusal>> refusals_;
  std::unique_ptr<IMAPConnectionPool> imap_;
  std::unique_ptr<SMTPConnectionPool> smtp_;
  std::mutex foldersLock_;
  std::map<types::FolderName, std::unique_ptr<Folder>> folders_;
  std::map<types::FolderName, std::shared_ptr<Folder>> inherited_;  // not opened yet; under foldersLock_
  friend FolderHandover HandOverFolders(const std::shared_ptr<Account>& account);
  std::mutex unsentMu_;
  std::vector<std::pair<std::string, BuiltMessage>> unsent_;  // oldest first
  // Each holds a whole message: only the latest few are kept.
  static constexpr size_t kKeptUnsent = 8;
};

std::unique_ptr<Account> NewAccount(types::AccountSettings settings, std::shared_ptr<caches::Caches> caches,
                                    AccountOptions options = {});

// The folders of an object being replaced, for TakeOverFolders of its
// successor: those it opened, and those it took over without opening.
FolderHandover HandOverFolders(const std::shared_ptr<Account>& account);

// Assigns one listed mailbox to the special folders it names: special-use
// attributes replace, well-known short names fill only empty roles (the
// inbox follows names alone).
void setFolderForMailbox(const util::Ctx& ctx, types::FolderSettings& folders, const std::string& ref,
                         const imap::ListData& mailbox);

// The IMAP host of Google's service: its accounts keep no sent copies, as
// the server files sent mail itself.
inline constexpr std::string_view kGoogleIMAPHost = "imap.gmail.com";

}  // namespace emails
