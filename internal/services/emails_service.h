// The e-mail service: every mail operation of the page, handed to the
// account and folder objects that the accounts service keeps.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ctx.h"
#include "core/error.h"
#include "core/log.h"
#include "imap/imap.h"
#include "internal/emails/account/account.h"
#include "internal/emails/send/send.h"
#include "internal/emails/content/content.h"
#include "internal/emails/sync/folder.h"
#include "internal/services/accounts.h"
#include "internal/types/email.h"
#include "internal/types/json.h"
#include "internal/types/names.h"
#include "internal/util/http.h"
#include "internal/util/window.h"

namespace services {

class Dispatcher;

// "no account found"; every method that names an unknown account returns
// "no account found: <name>" wrapping it.
const util::Error& ErrAccountNotFound();

// A file chosen to be attached to a message being written.
using SendAttachment = emails::SendAttachment;


struct EmailsServiceOptions {
  // The one-click unsubscribe POST: bounded, https only (redirects too).
  util::HTTPClient UnsubscribeHTTP{.ConnectTimeout = std::chrono::seconds(10),
                                   .Timeout = std::chrono::seconds(30),
                                   .MaxBodyBytes = 1 << 20,
                                   .MaxRedirects = 5};
  // Where the save dialog starts; empty: "Downloads" in the home directory.
  std::string DownloadsDir{};
  // Told the path of each part written through the save dialog, so that
  // the application service may open it afterwards.
  std::function<void(const std::string&)> FileSaved{};
  // Gets the files chosen to be attached; the accounts that send them read
  // the same list (AccountOptions::Attachments). Null: a list of its own,
  // which no account reads.
  std::shared_ptr<emails::AttachmentPaths> Attachments{};
};

class EmailsService {
 public:
  using UIDs = std::vector<imap::UID>;

  EmailsService(const util::Logger& base, AccountsService& accounts, util::WindowShell& shell,
                EmailsServiceOptions options = {});
  EmailsService(const EmailsService&) = delete;
  EmailsService& operator=(const EmailsService&) = delete;

  util::Result<std::vector<types::FolderName>> GetAccountFolderNames(const util::Ctx& ctx,
                                                                     const types::AccountName& account);
  util::Result<std::vector<types::Email>> FindAccountMessageIDs(const util::Ctx& ctx,
                                                                const types::AccountName& account,
                                                                const std::vector<std::string>& ids);
  util::Result<std::vector<types::Email>> SearchAccountReferences(const util::Ctx& ctx,
                                                                  const types::AccountName& account,
                                                                  const std::vector<emails::EmailRef>& refs);
  // At most 100 records.
  util::Result<std::vector<types::Email>> SearchAccountFolderEmails(const util::Ctx& ctx,
                                                                    const types::AccountName& account,
                                                                    const types::FolderName& folder,
                                                                    const std::string& query);
  util::Result<emails::SyncResp> SyncAccountFolderEmails(const util::Ctx& ctx, const types::AccountName& account,
                                                         const types::FolderName& folder);
  util::Result<emails::PaginateResp> GetAccountFolderEmails(const util::Ctx& ctx, const types::AccountName& account,
                                                            const types::FolderName& folder,
                                                            emails::PaginateOptions options);
  util::Result<std::pair<types::Email, std::shared_ptr<emails::BodyPartResp>>> GetAccountFolderEmailAndContent(
      const util::Ctx& ctx, const types::AccountName& account, const types::FolderName& folder, imap::UID uid);
  util::Result<emails::FetchPartsResp> GetAccountFolderEmailsContentParts(const util::Ctx& ctx,
                                                                          const types::AccountName& account,
                                                                          const types::FolderName& folder,
                                                                          const emails::FetchPartsMap& parts);
  // Asks where to save the part and writes it there whole (0644); the path,
  // or "" when the user cancelled (then nothing is fetched).
  util::Result<std::string> DownloadAccountFolderEmailPartData(const util::Ctx& ctx,
                                                               const types::AccountName& account,
                                                               const types::FolderName& folder, imap::UID uid,
                                                               const types::BodyPart& part);
  util::Status DeleteAccountFolderEmails(const util::Ctx& ctx, const types::AccountName& account,
                                         const types::FolderName& folder, const UIDs& uids);
  util::Status MoveAccountFolderEmails(const util::Ctx& ctx, const types::AccountName& account,
                                       const types::FolderName& from, const types::FolderName& to,
                                       const UIDs& uids);
  util::Status CopyAccountFolderEmails(const util::Ctx& ctx, const types::AccountName& account,
                                       const types::FolderName& from, const types::FolderName& to,
                                       const UIDs& uids);
  util::Status FlagAccountFolderEmails(const util::Ctx& ctx, const types::AccountName& account,
                                       const types::FolderName& folder, const UIDs& uids);
  util::Status UnflagAccountFolderEmails(const util::Ctx& ctx, const types::AccountName& account,
                                         const types::FolderName& folder, const UIDs& uids);
  // The RFC 8058 POST to the message's https list-unsubscribe address.
  util::Status OneClickAccountFolderEmailUnsubscribe(const util::Ctx& ctx, const types::AccountName& account,
                                                     const types::FolderName& folder, imap::UID uid);
  // The account cannot send yet: always an account error once the account
  // is found.
  util::Status SendEmail(const util::Ctx& ctx, const types::AccountName& account, const emails::SendOptions& options);
  // The files chosen in the open-files dialog; none when it was cancelled.
  util::Result<std::vector<SendAttachment>> CreateSendAttachments(const util::Ctx& ctx);
  util::Status CloseAccountConnections(const util::Ctx& ctx, const types::AccountName& account);
  void ClearOAuthAccessTokens();

 private:
  util::Result<std::shared_ptr<emails::Account>> account(const util::Ctx& ctx, const types::AccountName& name);

  util::Logger log_;
  AccountsService& accounts_;
  util::WindowShell& shell_;
  EmailsServiceOptions options_;
};

// Binds the page's methods of the service.
void RegisterEmailsService(Dispatcher& d, EmailsService& s);

}  // namespace services
