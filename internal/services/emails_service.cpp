/*
 * Exposes the page's email operations: each public method resolves an account by name, runs one
 * account or folder operation inside RunMethod with a logger tagged by method, account and folder,
 * and returns its result or a wrapped error. Lookups go through account(), which turns a missing
 * account into an error built on the ErrAccountNotFound sentinel. The constructor fills empty
 * options with defaults, and the methods later read that shared options_ state: the downloads
 * folder, the attachment allow-list, the file-saved callback and the unsubscribe HTTP client.
 * RegisterEmailsService binds every method to a Dispatcher under its listed name, and this has to
 * happen before the page's first call.
 */
#include "internal/services/emails_service.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/textutil.h"
#include "internal/platform/files.h"
#include "internal/services/dispatcher.h"
#include "internal/services/files.h"
#include "internal/services/service.h"
#include "internal/types/errors.h"

namespace services {

namespace {

// The most results SearchAccountFolderEmails asks a folder's SearchEmails for, whatever the query
// matches.
constexpr int64_t kSearchLimit = 100;

// Adds a "method" field to a copy of the given logger, so every line a method logs through
// RunMethod names that method.
util::Logger MethodLog(const util::Logger& log, std::string_view method) { return log.With("method", method); }

// Builds the default save folder from HOME, so HOME=/home/u gives "/home/u/Downloads". An unset or
// empty HOME gives an empty string, and the save dialog then gets no starting directory.
std::string DefaultDownloadsDir() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::string(home) + "/Downloads" : std::string();
}

}  // namespace

// Built once, as a function-local static, and returned by reference. Every not-found error
// therefore carries the same sentinel as its cause, and callers can match on that cause instead of
// on the message text.
const util::Error& ErrAccountNotFound() {
  static const util::Error e = util::Error::Sentinel("no account found");
  return e;
}

// The service keeps references to accounts and shell, so both must outlive it.
EmailsService::EmailsService(const util::Logger& base, AccountsService& accounts, util::WindowShell& shell,
                             EmailsServiceOptions options)
    : log_(NewServiceLogger(base, kComponentEmails)), accounts_(accounts), shell_(shell), options_(std::move(options)) {
  // Applied only when the caller left DownloadsDir empty, so a directory passed in explicitly is
  // kept.
  if (options_.DownloadsDir.empty()) options_.DownloadsDir = DefaultDownloadsDir();
  // Makes sure the allow-list always exists, because CreateSendAttachments adds to it without a
  // null check.
  if (!options_.Attachments) options_.Attachments = std::make_shared<emails::AttachmentPaths>();
}

// Resolves name to a live account and is the first step of every bridged method that takes an
// account name.
util::Result<std::shared_ptr<emails::Account>> EmailsService::account(const util::Ctx& ctx,
                                                                      const types::AccountName& name) {
  // A lookup error is returned as is, without the account wrapper that the callers add for
  // operation errors.
  auto a = accounts_.GetOrCreateAccount(ctx, name);
  if (!a) return util::Fail(a.error());
  // A null account means the name is unknown. For "acct" the message becomes "no account found:
  // acct", with the sentinel kept as the cause.
  if (!*a) return util::Fail(util::Error::WithCause(fmt::format("{}: {}", ErrAccountNotFound().Message(), name),
                                                    ErrAccountNotFound()));
  return a;
}

util::Result<std::vector<types::FolderName>> EmailsService::GetAccountFolderNames(const util::Ctx& ctx,
                                                                                  const types::AccountName& name) {
  // The logger has no account field here, unlike most methods below. Errors from fetching the
  // names are wrapped with the account name only.
  return RunMethod(ctx, MethodLog(log_, "GetFolderNames"),
                   [&](const util::Ctx& mctx) -> util::Result<std::vector<types::FolderName>> {
                     auto a = account(mctx, name);
                     if (!a) return util::Fail(a.error());
                     auto r = (*a)->FetchFolderNames(mctx);
                     if (!r) return util::Fail(types::WrapAccountError(name, r.error()));
                     return r;
                   });
}

util::Result<std::vector<types::Email>> EmailsService::FindAccountMessageIDs(const util::Ctx& ctx,
                                                                             const types::AccountName& name,
                                                                             const std::vector<std::string>& ids) {
  // Looks up messages by their Message-ID strings within one account. An operation error is
  // wrapped with the account name.
  return RunMethod(ctx, MethodLog(log_.With("account", name), "FindMessageIDs"),
                   [&](const util::Ctx& mctx) -> util::Result<std::vector<types::Email>> {
                     auto a = account(mctx, name);
                     if (!a) return util::Fail(a.error());
                     auto r = (*a)->FindMessageIDs(mctx, ids);
                     if (!r) return util::Fail(types::WrapAccountError(name, r.error()));
                     return r;
                   });
}

util::Result<std::vector<types::Email>> EmailsService::SearchAccountReferences(
    const util::Ctx& ctx, const types::AccountName& name, const std::vector<emails::EmailRef>& refs) {
  // The refs are passed to the account unchanged, and the account decides how they are matched. An
  // operation error is wrapped with the account name.
  return RunMethod(ctx, MethodLog(log_.With("account", name), "SearchReferences"),
                   [&](const util::Ctx& mctx) -> util::Result<std::vector<types::Email>> {
                     auto a = account(mctx, name);
                     if (!a) return util::Fail(a.error());
                     auto r = (*a)->SearchReferences(mctx, refs);
                     if (!r) return util::Fail(types::WrapAccountError(name, r.error()));
                     return r;
                   });
}

util::Result<std::vector<types::Email>> EmailsService::SearchAccountFolderEmails(const util::Ctx& ctx,
                                                                                 const types::AccountName& name,
                                                                                 const types::FolderName& folder,
                                                                                 const std::string& query) {
  // Searches a single folder for query, capped at kSearchLimit results. The error is still wrapped
  // per account, not per folder.
  return RunMethod(ctx, MethodLog(log_.With("account", name), "SearchAccountFolderEmails"),
                   [&](const util::Ctx& mctx) -> util::Result<std::vector<types::Email>> {
                     auto a = account(mctx, name);
                     if (!a) return util::Fail(a.error());
                     auto r = (*a)->GetFolder(folder).SearchEmails(mctx, query, kSearchLimit);
                     if (!r) return util::Fail(types::WrapAccountError(name, r.error()));
                     return r;
                   });
}

util::Result<emails::SyncResp> EmailsService::SyncAccountFolderEmails(const util::Ctx& ctx,
                                                                      const types::AccountName& name,
                                                                      const types::FolderName& folder) {
  // From here on, folder operations wrap their errors with both account and folder names. A page
  // then receives a cause record holding accountName and folderName beside the error text.
  return RunMethod(ctx, MethodLog(log_.With("account", name).With("folder", folder), "SyncAccountFolderEmails"),
                   [&](const util::Ctx& mctx) -> util::Result<emails::SyncResp> {
                     auto a = account(mctx, name);
                     if (!a) return util::Fail(a.error());
                     auto r = (*a)->GetFolder(folder).SyncEmails(mctx);
                     if (!r) return util::Fail(types::WrapFolderError(name, folder, r.error()));
                     return r;
                   });
}

util::Result<emails::PaginateResp> EmailsService::GetAccountFolderEmails(const util::Ctx& ctx,
                                                                         const types::AccountName& name,
                                                                         const types::FolderName& folder,
                                                                         emails::PaginateOptions options) {
  // Logs the paging options before the call, so a failing page request can be traced to its batch
  // size and reset flag.
  auto log = MethodLog(log_.With("account", name).With("folder", folder), "GetAccountFolderEmails")
                 .With("batch_size", options.BatchSize)
                 .With("reset", options.Reset);
  return RunMethod(ctx, std::move(log), [&](const util::Ctx& mctx) -> util::Result<emails::PaginateResp> {
    auto a = account(mctx, name);
    if (!a) return util::Fail(a.error());
    // PaginateEmails takes the reset flag first and the batch size second, which is the reverse of
    // the order the logger lists them.
    auto r = (*a)->GetFolder(folder).PaginateEmails(mctx, options.Reset, options.BatchSize);
    if (!r) return util::Fail(types::WrapFolderError(name, folder, r.error()));
    return r;
  });
}

// Returns the message and its body parts as a pair. The page receives this as a two-element array,
// with the email at index 0 and the content at index 1.
util::Result<std::pair<types::Email, std::shared_ptr<emails::BodyPartResp>>>
EmailsService::GetAccountFolderEmailAndContent(const util::Ctx& ctx, const types::AccountName& name,
                                               const types::FolderName& folder, imap::UID uid) {
  using R = util::Result<std::pair<types::Email, std::shared_ptr<emails::BodyPartResp>>>;
  auto log = MethodLog(log_.With("account", name).With("folder", folder), "GetAccountFolderEmailAndContent")
                 .With("uid", uint32_t(uid));
  return RunMethod(ctx, std::move(log), [&](const util::Ctx& mctx) -> R {
    auto a = account(mctx, name);
    if (!a) return util::Fail(a.error());
    auto r = (*a)->GetFolder(folder).FetchEmailAndContent(mctx, uid);
    if (!r) return util::Fail(types::WrapFolderError(name, folder, r.error()));
    return r;
  });
}

util::Result<emails::FetchPartsResp> EmailsService::GetAccountFolderEmailsContentParts(
    const util::Ctx& ctx, const types::AccountName& name, const types::FolderName& folder,
    const emails::FetchPartsMap& parts) {
  auto log = MethodLog(log_.With("account", name).With("folder", folder), "GetAccountFolderEmailsContentParts")
                 .With("parts", int64_t(parts.size()));
  return RunMethod(ctx, std::move(log), [&](const util::Ctx& mctx) -> util::Result<emails::FetchPartsResp> {
    auto a = account(mctx, name);
    if (!a) return util::Fail(a.error());
    auto r = (*a)->GetFolder(folder).FetchEmailContentParts(mctx, parts);
    if (!r) return util::Fail(types::WrapFolderError(name, folder, r.error()));
    return r;
  });
}

// Asks the user where to save first, then fetches and decodes the single part, writes it, and
// returns the chosen path.
util::Result<std::string> EmailsService::DownloadAccountFolderEmailPartData(const util::Ctx& ctx,
                                                                            const types::AccountName& name,
                                                                            const types::FolderName& folder,
                                                                            imap::UID uid,
                                                                            const types::BodyPart& part) {
  auto log = MethodLog(log_.With("account", name).With("folder", folder), "DownloadAccountFolderEmailPartData");
  return RunMethod(ctx, std::move(log), [&](const util::Ctx& mctx) -> util::Result<std::string> {
    auto a = account(mctx, name);
    if (!a) return util::Fail(a.error());
    // The part's name is the sender's text: it may not steer where the file
    // goes, nor show itself as something else.
    auto path = shell_.SaveFileDialog({.CanCreateDirectories = true,
                                       .Directory = options_.DownloadsDir,
                                       .Filename = SafeBaseName(part.Description)});
    // The dialog's own error is kept underneath a message that names the step which failed.
    if (!path) return util::Fail(util::Error::Wrap(path.error(), "failed to open save dialog"));
    // An empty path ends the call successfully with an empty string. Nothing is fetched or written
    // in that case.
    if (path->empty()) return std::string();

    // Fetching waits until a destination exists, so no part data is downloaded for a dialog that
    // returned no path. The request map holds exactly the one uid-to-part entry.
    auto got = (*a)->GetFolder(folder).FetchEmailPartData(mctx, emails::FetchPartsMap{{uid, part}});
    if (!got) return util::Fail(got.error());
    auto it = got->find(uid);
    // The response is keyed by UID, and a reply that lacks the requested UID fails here rather
    // than writing an empty file.
    if (it == got->end()) return util::Failf("part not found");
    // A part that arrived but could not be decoded fails the call instead of saving raw bytes.
    if (it->second.DecodeErr) {
      return util::Fail(util::Error::Wrap(it->second.DecodeErr, "failed to decode part"));
    }
    // The file is written with mode 0644 through WriteFileAtomic, and a write failure is wrapped
    // with the account and folder names.
    if (auto st = platform::WriteFileAtomic(*path, it->second.Bytes, 0644); !st) {
      return util::Fail(types::WrapFolderError(name, folder, st.error()));
    }
    // The optional callback runs only after a successful write, and it receives the final path.
    if (options_.FileSaved) options_.FileSaved(*path);
    return *path;
  });
}

// Generates a Status method that applies one folder operation to a set of UIDs. It logs only how
// many UIDs there are and wraps failures with the account and folder.
#define MORVANE_UIDS_METHOD(Method, Call)                                                                          \
  util::Status EmailsService::Method(const util::Ctx& ctx, const types::AccountName& name,                        \
                                     const types::FolderName& folder, const UIDs& uids) {                         \
    auto log = log_.With("account", name).With("folder", folder).With("uids", int64_t(uids.size()));              \
    return RunMethod(ctx, MethodLog(log, #Method), [&](const util::Ctx& mctx) -> util::Status {                   \
      auto a = account(mctx, name);                                                                                \
      if (!a) return util::Fail(a.error());                                                                        \
      if (auto st = (*a)->GetFolder(folder).Call(mctx, uids); !st) {                                              \
        return util::Fail(types::WrapFolderError(name, folder, st.error()));                                      \
      }                                                                                                            \
      return {};                                                                                                   \
    });                                                                                                            \
  }
// The three expansions below produce Delete, Flag and Unflag. The transfer macro after them
// generates Move and Copy, which call the operation on the source folder with the destination and
// UIDs; an error there names the source folder.
MORVANE_UIDS_METHOD(DeleteAccountFolderEmails, DeleteEmails)
MORVANE_UIDS_METHOD(FlagAccountFolderEmails, FlagEmails)
MORVANE_UIDS_METHOD(UnflagAccountFolderEmails, UnflagEmails)
#undef MORVANE_UIDS_METHOD

#define MORVANE_TRANSFER_METHOD(Method, Call)                                                                      \
  util::Status EmailsService::Method(const util::Ctx& ctx, const types::AccountName& name,                        \
                                     const types::FolderName& from, const types::FolderName& to,                  \
                                     const UIDs& uids) {                                                           \
    auto log = log_.With("account", name).With("old_folder", from).With("new_folder", to).With(                   \
        "uids", int64_t(uids.size()));                                                                             \
    return RunMethod(ctx, MethodLog(log, #Method), [&](const util::Ctx& mctx) -> util::Status {                   \
      auto a = account(mctx, name);                                                                                \
      if (!a) return util::Fail(a.error());                                                                        \
      if (auto st = (*a)->GetFolder(from).Call(mctx, to, uids); !st) {                                            \
        return util::Fail(types::WrapFolderError(name, from, st.error()));                                        \
      }                                                                                                            \
      return {};                                                                                                   \
    });                                                                                                            \
  }
MORVANE_TRANSFER_METHOD(MoveAccountFolderEmails, MoveEmails)
MORVANE_TRANSFER_METHOD(CopyAccountFolderEmails, CopyEmails)
#undef MORVANE_TRANSFER_METHOD

util::Status EmailsService::OneClickAccountFolderEmailUnsubscribe(const util::Ctx& ctx,
                                                                  const types::AccountName& name,
                                                                  const types::FolderName& folder, imap::UID uid) {
  // Runs a one-click unsubscribe for one message: it reads the message's unsubscribe data, checks
  // it, and sends a single POST.
  auto log = MethodLog(log_.With("account", name).With("folder", folder), "OneClickAccountFolderEmailUnsubscribe")
                 .With("uid", uint32_t(uid));
  return RunMethod(ctx, std::move(log), [&](const util::Ctx& mctx) -> util::Status {
    auto a = account(mctx, name);
    if (!a) return util::Fail(a.error());
    // FetchEmail can succeed without finding the message, which is why a null result is checked
    // separately on the next line.
    auto email = (*a)->GetFolder(folder).FetchEmail(mctx, uid);
    if (!email) return util::Fail(email.error());
    if (!*email) return util::Failf("email not found: {}", uint32_t(uid));
    const std::string& url = (*email)->ListUnsubscribeURL;
    // The address comes from the message: only https leaves this machine's
    // trust boundary with the user's consent to one click (RFC 8058).
    if (!(*email)->ListUnsubscribeOneclick || url.empty() ||
        !textutil::EqualFoldASCII(std::string_view(url).substr(0, 8), "https://")) {
      return util::Failf("email does not support one click unsubscribe");
    }
    mctx.Log().Info().Str("list_unsubscribe_url", url).Msg("Senting unsubscribe POST");
    // Sends a POST whose form body is List-Unsubscribe=One-Click, through the HTTP client given in
    // the options.
    util::HTTPResult res = util::MakeHTTPRequest(
        mctx, options_.UnsubscribeHTTP,
        {.URL = url, .Method = "POST", .Form = util::Values{{"List-Unsubscribe", {"One-Click"}}}});
    // A missing response means the request itself failed, and its error is kept as the cause.
    if (!res.Response) return util::Fail(util::Error::Wrap(res.Err, "failed to make unsubscribe POST"));
    // Any status of 300 or above counts as failure, redirects included. So 302 fails while 200 or
    // 204 succeeds.
    if (res.Response->StatusCode >= 300) {
      return util::Failf("invalid status from unsubscribe POST: {}", res.Response->StatusCode);
    }
    return {};
  });
}

// The send options go to the account unchanged. A failure is wrapped with the account name only.
util::Status EmailsService::SendEmail(const util::Ctx& ctx, const types::AccountName& name,
                                      const emails::SendOptions& options) {
  return RunMethod(ctx, MethodLog(log_, "SendEmail"), [&](const util::Ctx& mctx) -> util::Status {
    auto a = account(mctx, name);
    if (!a) return util::Fail(a.error());
    if (auto st = (*a)->SendEmail(mctx, options); !st) return util::Fail(types::WrapAccountError(name, st.error()));
    return {};
  });
}

// Lets the user pick files and turns each one into an attachment record. The first path that
// cannot be stat'ed, is a directory or is not a regular file fails the whole call. An empty
// selection returns an empty list.
util::Result<std::vector<SendAttachment>> EmailsService::CreateSendAttachments(const util::Ctx& ctx) {
  return RunMethod(ctx, MethodLog(log_, "CreateSendAttachments"),
                   [&](const util::Ctx&) -> util::Result<std::vector<SendAttachment>> {
                     auto paths = shell_.OpenFilesDialog({.CanChooseFiles = true,
                                                          .CanChooseDirectories = false,
                                                          .AllowsMultipleSelection = true,
                                                          .CanCreateDirectories = true});
                     if (!paths) return util::Fail(util::Error::Wrap(paths.error(), "failed to open files dialog"));
                     std::vector<SendAttachment> out;
                     // Reserves one slot per chosen path, since each accepted path adds exactly
                     // one attachment.
                     out.reserve(paths->size());
                     for (const std::string& path : *paths) {
                       std::error_code ec;
                       // The file type is read from the file system now, not trusted from the
                       // dialog's result.
                       auto st = std::filesystem::status(path, ec);
                       if (ec) {
                         return util::Fail(util::Error::WithCause(
                             fmt::format("failed to stat file: {}: {}", path, ec.message()),
                             util::Error(ec.message())));
                       }
                       // A directory is checked before the regular-file test so that it gets its
                       // own, clearer message.
                       if (std::filesystem::is_directory(st)) return util::Failf("file is directory: {}", path);
                       // A FIFO or device would block or never end when read
                       // for sending.
                       if (!std::filesystem::is_regular_file(st)) return util::Failf("not a regular file: {}", path);
                       // Only files chosen here may be read when the message goes out.
                       options_.Attachments->Allow(path);
                       // Builds the record in steps: Path is the full chosen path, Filename is
                       // what follows the last slash or backslash, and ContentType comes from the
                       // extension.
                       SendAttachment att;
                       att.Path = path;
                       const auto slash = path.find_last_of("/\\");
                       // The basename is cut after the last slash or backslash, so
                       // "/tmp/a/report.pdf" gives "report.pdf".
                       att.Filename = slash == std::string::npos ? path : path.substr(slash + 1);
                       const auto dot = att.Filename.rfind('.');
                       // The extension is passed with its dot, so "report.pdf" looks up ".pdf". A
                       // name without a dot leaves ContentType at its default.
                       if (dot != std::string::npos) att.ContentType = TypeByExtension(att.Filename.substr(dot));
                       out.push_back(std::move(att));
                     }
                     return out;
                   });
}

// CloseConnections reports no status, so after a successful lookup this always succeeds.
util::Status EmailsService::CloseAccountConnections(const util::Ctx& ctx, const types::AccountName& name) {
  return RunMethod(ctx, MethodLog(log_, "CloseAccountConnections"), [&](const util::Ctx& mctx) -> util::Status {
    auto a = account(mctx, name);
    if (!a) return util::Fail(a.error());
    (*a)->CloseConnections(mctx);
    return {};
  });
}

// Takes no context and does not go through RunMethod, so no method logger is attached. The
// dispatcher still binds it, because it accepts methods that take no context and return nothing.
void EmailsService::ClearOAuthAccessTokens() { accounts_.OAuth().ClearOAuthAccessTokens(); }

// Each Bind checks the name against the page's method list and the argument count against the
// list's entry, and panics at start on any mismatch or a repeated name. s must outlive d.
void RegisterEmailsService(Dispatcher& d, EmailsService& s) {
  d.Bind("EmailsService.GetAccountFolderNames", &s, &EmailsService::GetAccountFolderNames);
  d.Bind("EmailsService.FindAccountMessageIDs", &s, &EmailsService::FindAccountMessageIDs);
  d.Bind("EmailsService.SearchAccountReferences", &s, &EmailsService::SearchAccountReferences);
  d.Bind("EmailsService.SearchAccountFolderEmails", &s, &EmailsService::SearchAccountFolderEmails);
  d.Bind("EmailsService.SyncAccountFolderEmails", &s, &EmailsService::SyncAccountFolderEmails);
  d.Bind("EmailsService.GetAccountFolderEmails", &s, &EmailsService::GetAccountFolderEmails);
  d.Bind("EmailsService.GetAccountFolderEmailAndContent", &s, &EmailsService::GetAccountFolderEmailAndContent);
  d.Bind("EmailsService.GetAccountFolderEmailsContentParts", &s, &EmailsService::GetAccountFolderEmailsContentParts);
  d.Bind("EmailsService.DownloadAccountFolderEmailPartData", &s, &EmailsService::DownloadAccountFolderEmailPartData);
  d.Bind("EmailsService.DeleteAccountFolderEmails", &s, &EmailsService::DeleteAccountFolderEmails);
  d.Bind("EmailsService.MoveAccountFolderEmails", &s, &EmailsService::MoveAccountFolderEmails);
  d.Bind("EmailsService.CopyAccountFolderEmails", &s, &EmailsService::CopyAccountFolderEmails);
  d.Bind("EmailsService.FlagAccountFolderEmails", &s, &EmailsService::FlagAccountFolderEmails);
  d.Bind("EmailsService.UnflagAccountFolderEmails", &s, &EmailsService::UnflagAccountFolderEmails);
  d.Bind("EmailsService.OneClickAccountFolderEmailUnsubscribe", &s,
         &EmailsService::OneClickAccountFolderEmailUnsubscribe);
  d.Bind("EmailsService.SendEmail", &s, &EmailsService::SendEmail);
  d.Bind("EmailsService.CreateSendAttachments", &s, &EmailsService::CreateSendAttachments);
  d.Bind("EmailsService.CloseAccountConnections", &s, &EmailsService::CloseAccountConnections);
  d.Bind("EmailsService.ClearOAuthAccessTokens", &s, &EmailsService::ClearOAuthAccessTokens);
}

}  // namespace services
