/*
 * Builds an account's IMAP and SMTP pools with diallers that stop after a credential refusal,
 * keeps one folder object per server mailbox, and runs the account-wide discovery and look-ups.
 * The constructor wraps each dialler in StopOnRefusal with a CredentialRefusal record that the
 * pool's dials and CredentialsRefused share. GetFolder maps a role name to its server name and
 * makes the folder on first use, following on from a folder handed over through TakeOverFolders;
 * HandOverFolders builds that handover for a successor. FetchAndUpdateSettings takes the prefix
 * and separator from NAMESPACE, then walkFolders recurses LIST levels and setFolderForMailbox
 * assigns the special roles. FindMessageIDs reads the cache first and searches archive, sent and
 * trash only for IDs not looked up recently.
 */
#include "internal/emails/account/account.h"

#include <algorithm>
#include <array>
#include <utility>

#include "imap/imapclient/list.h"
#include "internal/emails/connections/smtpdial.h"
#include "core/panic.h"
#include "core/textutil.h"

namespace emails {

namespace {

using imapinterface::IMAPClient;

// Folder trees deeper than this are not walked: a server that lists a
// mailbox below itself must not keep the discovery going.
constexpr int kMaxFolderDepth = 8;

// An ID searched on the server and not found is not searched again for this
// long.
constexpr auto kLookupInterval = std::chrono::seconds(7'776'000);  // 90 days

// Encodes one code point as UTF-8, so a delimiter the server reports as char32_t can be compared
// with and appended to mailbox names held as UTF-8 strings.
std::string DelimText(char32_t delim) {
  std::string out;
  textutil::AppendUTF8(out, delim);
  return out;
}

// Only the mailbox names, in the order the server listed them.
std::vector<std::string> Names(const std::vector<imap::ListData>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& l : list) out.push_back(l.Mailbox);
  return out;
}

// The "%" wildcard matches no hierarchy delimiter, so this lists only the direct children of ref;
// walkFolders does the descent itself, one call per level.
util::Result<std::vector<imap::ListData>> ListLevel(const util::Ctx& ctx, IMAPClient& client,
                                                    const std::string& ref) {
  imap::ListOptions none;
  return client.List(ctx, ref, "%", none)->Collect();
}

}  // namespace

// Shared by one pool's dial wrapper and the account: err is empty until the first refusal and is
// never cleared afterwards. The mutex is mutable so that the const CredentialsRefused can lock it.
struct CredentialRefusal {
  mutable std::mutex mu;
  util::Error err;
};

namespace {

// The dial function of one pool, which stops dialling once the server
// refused the credentials: every later dial fails at once with that refusal,
// so that a changed password costs one LOGIN rather than one per checkout.
// Any later save makes a new account and so dials again.
template <typename DialFunc>
DialFunc StopOnRefusal(DialFunc dial, const types::AccountName& account, bool inForm,
                       std::shared_ptr<CredentialRefusal> refusal) {
  // Both messages are built once here, outside the returned lambda, so a dial only picks one of
  // them.
  std::string said = fmt::format("the server refused the password for account {}", util::Quote(account));
  // The form that tests settings is where the password is typed already.
  if (!inForm) said += "; enter the new one under Settings, Accounts, Edit";
  // An OAuth account has no password to enter: its sign-in is made anew.
  std::string saidOAuth = fmt::format("the server refused the sign-in of account {}", util::Quote(account));
  if (!inForm) saidOAuth += "; remove the account and sign in again under Settings, Accounts";
  // The lambda holds the refusal by shared_ptr, and the account keeps another copy in refusals_,
  // so the record outlives whichever of the two goes first.
  return [dial = std::move(dial), refusal, said = std::move(said), saidOAuth = std::move(saidOAuth)](
             const util::Ctx& ctx, const types::ConnectionSettings& conf) -> decltype(dial(ctx, conf)) {
    {
      // Checked before dialling: once any dial latched a refusal, every later checkout fails at
      // once without opening a connection.
      std::lock_guard lock(refusal->mu);
      if (refusal->err) return util::Fail(refusal->err);
    }
    // The dial runs outside the lock, so slow dials of other connections in the pool do not wait
    // on one another.
    auto c = dial(ctx, conf);
    // Only an error tagged Refused is latched; a network failure or time-out is returned as it is,
    // and the next checkout dials again.
    if (c || !c.error().Has(util::Tag::Refused)) return c;
    std::lock_guard lock(refusal->mu);
    // If two dials are refused at the same time, the first to take the lock stores the error and
    // the second returns that same one. An empty password picks the sign-in wording: an OAuth
    // account whose Password is "" gets saidOAuth.
    if (!refusal->err) refusal->err = util::Error::Wrap(c.error(), conf.Password.empty() ? saidOAuth : said);
    return util::Fail(refusal->err);
  };
}

}  // namespace

// ---------------------------------------------------------------------------

Account::Account(types::AccountSettings settings, std::shared_ptr<caches::Caches> caches, AccountOptions options)
    : AccountSettings(std::move(settings)),
      caches_(std::move(caches)),
      failedDecodesDir_(std::move(options.FailedDecodesDir)),
      attachments_(options.Attachments ? std::move(options.Attachments)
                                       : std::make_shared<AttachmentPaths>()),
      cleanup_(options.Cleanup) {
  // Empty dial functions in the options fall back to the default diallers of the configured
  // servers.
  IMAPDialFunc imapDial = options.IMAPDial ? std::move(options.IMAPDial) : NewIMAPDialer();
  SMTPDialFunc smtpDial = options.SMTPDial ? std::move(options.SMTPDial) : NewSMTPDialer();
  auto imapRefusal = std::make_shared<CredentialRefusal>();
  auto smtpRefusal = std::make_shared<CredentialRefusal>();
  // Kept only for reading, as pointers to const; the wrappers below hold the writable copies.
  refusals_ = {imapRefusal, smtpRefusal};
  // Each pool gets its own refusal record, so an SMTP refusal does not stop IMAP dialling, nor the
  // other way round; CredentialsRefused reports either one.
  imap_ = NewIMAPConnectionPool(2, 2, 1, AccountSettings.IMAPSettings,
                                StopOnRefusal(std::move(imapDial), AccountSettings.Name, options.InForm, imapRefusal),
                                options.Switches);
  smtp_ = NewSMTPConnectionPool(2, 0, 0, AccountSettings.SMTPSettings,
                                StopOnRefusal(std::move(smtpDial), AccountSettings.Name, options.InForm, smtpRefusal),
                                options.Switches);
}

// True as soon as either pool has latched a refusal; each record is read under its own lock.
bool Account::CredentialsRefused() const {
  for (const auto& r : refusals_) {
    std::lock_guard lock(r->mu);
    if (r->err) return true;
  }
  return false;
}

std::unique_ptr<Account> NewAccount(types::AccountSettings settings, std::shared_ptr<caches::Caches> caches,
                                    AccountOptions options) {
  return std::make_unique<Account>(std::move(settings), std::move(caches), std::move(options));
}

// IMAP connections are closed before SMTP ones, each pool in turn.
void Account::CloseConnections(const util::Ctx& ctx) {
  imap_->CloseConnections(ctx);
  smtp_->CloseConnections(ctx);
}

void Account::Retire(const util::Ctx& ctx) {
  imap_->Retire(ctx);
  smtp_->Retire(ctx);
}

// The lock covers the look-up and the insert together, so two threads asking for the same mailbox
// at once receive one object. Example: with Folders.Sent set to "Sent Items", both "sent" and
// "Sent Items" resolve to the key "Sent Items"; a name that resolves to nothing is used as the
// server name as it stands.
Folder& Account::GetFolder(const types::FolderName& name) {
  std::lock_guard lock(foldersLock_);
  if (name.empty()) util::RaisePanic("folder must have a name");
  types::FolderName server = AccountSettings.Folders.GetFromName(name);
  if (server.empty()) server = name;
  auto it = folders_.find(server);
  if (it != folders_.end()) return *it->second;
  // The folder receives both the server name it works on and the name it was asked for.
  auto f = std::make_unique<Folder>(this, imap_.get(), caches_, server, name, AccountSettings.Name, failedDecodesDir_);
  // extract removes the inherited entry, so it is followed on at most once; later calls find the
  // folder in folders_.
  if (auto prev = inherited_.extract(server)) f->followOn(std::move(prev.mapped()));
  Folder& ref = *f;
  // Owned through unique_ptr in the map, so the object's address stays fixed and the returned
  // reference stays valid for the life of the account.
  folders_.emplace(server, std::move(f));
  return ref;
}

// The predecessor's messages come first and this object's own are appended after them, keeping the
// list oldest first. The trim drops from the front: 6 handed over plus 4 kept here makes 10, above
// kKeptUnsent of 8, so the 2 oldest from the predecessor go.
void Account::TakeOverFolders(FolderHandover folders) {
  {
    std::lock_guard lock(unsentMu_);
    // Those kept here already are newer.
    folders.unsent.insert(folders.unsent.end(), std::make_move_iterator(unsent_.begin()),
                          std::make_move_iterator(unsent_.end()));
    unsent_ = std::move(folders.unsent);
    if (unsent_.size() > kKeptUnsent) unsent_.erase(unsent_.begin(), unsent_.end() - kKeptUnsent);
  }
  // inherited_ is replaced as a whole; only folders opened after this call follow on from a
  // predecessor's folder.
  std::lock_guard lock(foldersLock_);
  inherited_ = std::move(folders.folders);
}

// The unsent list is copied, so the old object keeps its own; the two locks are taken one after
// the other, never held together.
FolderHandover HandOverFolders(const std::shared_ptr<Account>& account) {
  FolderHandover out;
  {
    std::lock_guard lock(account->unsentMu_);
    out.unsent = account->unsent_;
  }
  std::lock_guard lock(account->foldersLock_);
  // Starts from the folders this object took over but never opened; an opened folder of the same
  // name then overwrites its entry.
  out.folders = account->inherited_;
  // The aliasing shared_ptr constructor shares ownership of the account while pointing at one of
  // its folders, so the folder stays alive as long as the successor holds it.
  for (const auto& [name, f] : account->folders_) out.folders[name] = std::shared_ptr<Folder>(account, f.get());
  return out;
}

// A refused or failed dial, including a latched refusal, comes back as the error of this NOOP.
util::Status Account::TestSMTPConnection(const util::Ctx& ctx) {
  return smtp_->WithConnection(ctx, [&](smtpinterface::SMTPClient& c) { return c.Noop(ctx); });
}

util::Result<std::vector<imap::ListData>> Account::FetchMailboxList(const util::Ctx& ctx) {
  std::vector<imap::ListData> out;
  // The result is written into out from inside the callback; a failed checkout or LIST returns
  // before out is used.
  auto st = imap_->WithPriorityConnection(ctx, [&](IMAPClient& client) -> util::Status {
    auto r = client.List(ctx, "", "%", imap::ListOptions{})->CollectAll();
    // A folder whose name the client refused must not hide the others; it
    // cannot be opened anyway.
    if (r.err && !r.err.As<imapclient::ListEntriesRefused>()) return util::Fail(r.err);
    // A partial list is still returned: the refused entries are only logged.
    if (r.err) ctx.Log().Warn().Err(r.err).Msg("Folders left out of the list");
    out = std::move(r.value);
    return {};
  });
  if (!st) return util::Fail(st.error());
  return out;
}

util::Result<std::vector<types::FolderName>> Account::FetchFolderNames(const util::Ctx& ctx) {
  auto list = FetchMailboxList(ctx);
  if (!list) return util::Fail(list.error());
  return Names(*list);
}

// ---------------------------------------------------------------------------
// Discovery

util::Status Account::FetchAndUpdateSettings(const util::Ctx& ctx) {
  // A reference into AccountSettings: the prefix, separator and roles below change the account's
  // settings in place.
  auto& opts = AccountSettings.Settings;
  auto st = imap_->WithPriorityConnection(ctx, [&](IMAPClient& client) -> util::Status {
    // Defaults to '/', unless a separator is configured already; its first byte is widened to a
    // code point.
    char32_t delim = U'/';
    if (!opts.FolderSeparator.empty()) delim = char32_t(static_cast<unsigned char>(opts.FolderSeparator[0]));
    // NAMESPACE is sent only when the server advertises it; without it the configured prefix and
    // separator stay.
    if (client.Caps(ctx).Has("NAMESPACE")) {
      auto ns = client.Namespace(ctx)->Wait();
      if (!ns) return util::Fail(util::Error::Wrap(ns.error(), "failed to fetch IMAP namespace"));
      // Only the first personal namespace counts; an empty list leaves the prefix and the
      // separator as they were.
      if (!ns->Personal.empty()) {
        opts.FolderPrefix = ns->Personal.front().Prefix;
        delim = ns->Personal.front().Delim;
        opts.FolderSeparator = DelimText(delim);
      }
    }
    // Makes sure a separator is stored even without NAMESPACE and without one configured; delim is
    // then '/' already.
    if (opts.FolderSeparator.empty()) opts.FolderSeparator = "/";
    // One set for the whole walk, so a reference reached by two paths is listed only once.
    std::set<std::string> seen;
    return walkFolders(ctx, client, opts.FolderPrefix, delim, 0, seen);
  });
  // A failed walk returns before SaveSentCopies is touched, but the prefix, separator and roles
  // set so far stay changed.
  if (!st) return st;
  // SaveSentCopies is only ever set to true here; for the excluded host the stored value is left
  // as it was.
  if (AccountSettings.IMAPSettings.Host != kGoogleIMAPHost) opts.SaveSentCopies = true;
  return {};
}

util::Status Account::walkFolders(const util::Ctx& ctx, IMAPClient& client, const std::string& base, char32_t delim,
                                  int depth, std::set<std::string>& seen) {
  // The level's reference: the base and the server's delimiter (a prefix
  // may already end with it).
  std::string ref = base;
  // Example: base "INBOX" with delimiter '.' gives ref "INBOX."; "INBOX." stays as it is; an empty
  // base stays empty, so the top level is listed with "".
  if (!ref.empty() && delim != 0) {
    const std::string d = DelimText(delim);
    if (!ref.ends_with(d)) ref += d;
  }
  // A reference seen already returns success without another LIST; together with the depth limit
  // this stops a loop of mailboxes listing one another.
  if (!seen.insert(ref).second) return {};
  auto entries = ListLevel(ctx, client, ref);
  if (!entries) {
    return util::Fail(util::Error::Wrapf(entries.error(), "failed to fetch IMAP folders in dir: {}", ref));
  }
  ctx.Log().Debug().Str("folder", ref).Strs("mailboxes", Names(*entries)).Msg("Listed mailboxes");
  // Each entry's subtree is walked before the entry itself is assigned a role.
  for (const imap::ListData& e : *entries) {
    for (const imap::MailboxAttr& a : e.Attrs) {
      // Not descended: an entry without \HasChildren (compared case-insensitively), the reference
      // itself listed as its own child, or an entry with no delimiter, which has no hierarchy to
      // descend.
      if (!textutil::EqualFoldASCII(a, "\\HasChildren") || e.Mailbox == ref || e.Delim == 0) continue;
      // The top level is depth 0, so levels 0 to 7 are listed; a mailbox at depth 7 that has
      // children is logged and not walked.
      if (depth + 1 >= kMaxFolderDepth) {
        ctx.Log().Warn().Str("mailbox", e.Mailbox).Msg("Folder tree too deep, not walked further");
        continue;
      }
      // The child is walked with its own delimiter, not the parent's.
      if (auto st = walkFolders(ctx, client, e.Mailbox, e.Delim, depth + 1, seen); !st) return st;
    }
    // Assigned even when it has children, after its subtree, so on equal footing a parent's role
    // assignment comes after its children's.
    setFolderForMailbox(ctx, AccountSettings.Folders, ref, e);
  }
  return {};
}

void setFolderForMailbox(const util::Ctx& ctx, types::FolderSettings& folders, const std::string& ref,
                         const imap::ListData& mailbox) {
  const std::string& full = mailbox.Mailbox;
  // Example: ref "INBOX." and mailbox "INBOX.Sent" give shortName "Sent"; with an empty ref, or a
  // name outside ref, the full name is used.
  const std::string shortName = !ref.empty() && full.starts_with(ref) ? full.substr(ref.size()) : full;
  ctx.Log()
      .Info()
      .Json("folders", types::ToJSON(folders))
      .Str("mailbox", full)
      .Str("mailbox", shortName)
      .Msg("Check mailbox settings");

  const auto& roles = types::FolderRoles();
  // First pass: any special-use attribute a role lists sets that role to the full server name,
  // replacing whatever was there.
  for (const imap::MailboxAttr& a : mailbox.Attrs) {
    for (const types::FolderRole& r : roles) {
      if (std::ranges::find(r.Attributes, a) == r.Attributes.end()) continue;
      types::FolderName& f = folders.*(r.Field);
      // Only the archive role logs when a different mailbox takes it over.
      if (r.Field == &types::FolderSettings::Archive && !f.empty() && f != full) {
        ctx.Log().Warn().Str("folder_current", f).Str("folder_new", shortName).Msg("Different all/archive folder");
      }
      f = full;
    }
  }
  // Second pass by name: an exact, case-sensitive match of the short name. Example: Sent already
  // set by the \Sent attribute stays when a later mailbox is named "Sent", but a name the inbox
  // role lists always overwrites Inbox.
  for (const types::FolderRole& r : roles) {
    types::FolderName& f = folders.*(r.Field);
    // The inbox follows the names alone; other roles only fill gaps.
    if (r.Field != &types::FolderSettings::Inbox && !f.empty()) continue;
    if (std::ranges::find(r.Names, shortName) != r.Names.end()) f = full;
  }
  ctx.Log().Info().Json("folders", types::ToJSON(folders)).Str("mailbox", shortName).Msg("Updated folder settings");
}

// ---------------------------------------------------------------------------
// Look-ups

util::Result<std::vector<types::Email>> Account::FindMessageIDs(const util::Ctx& ctx,
                                                                const std::vector<std::string>& ids) {
  const types::AccountName& acct = AccountSettings.Name;
  // One cache call for all IDs; the result maps each found ID to every cached record of it, as one
  // message can sit in several folders.
  auto cached = caches_->FolderEmailCache->GetByMessageIDs(ctx, acct, ids);
  if (!cached) return util::Fail(cached.error());

  std::vector<types::Email> result;
  std::vector<std::string> search;
  size_t cachedIDs = 0;
  const auto now = std::chrono::system_clock::now();
  for (const std::string& id : ids) {
    // A cached ID contributes all its records and is never searched on the server.
    if (auto it = cached->find(id); it != cached->end()) {
      cachedIDs++;
      result.insert(result.end(), it->second.begin(), it->second.end());
      continue;
    }
    auto last = caches_->FolderEmailCache->GetLastMessageIDLookupAt(ctx, acct, id);
    // A failing timestamp read fails the whole look-up before any server search.
    if (!last) return util::Fail(last.error());
    // Example: a last look-up 100 days ago is past the interval, so the ID is searched; one 10
    // days ago is skipped and logged.
    if (now - *last > kLookupInterval) {
      search.push_back(id);
    } else {
      ctx.Log()
          .Debug()
          .Str("message_id", id)
          .Str("last_lookup_at", types::FormatRFC3339Nano(imap::DateTime::At(*last, 0)))
          .Msg("Skip messageID search due to recent lookup");
    }
  }

  size_t fetched = 0;
  bool skipped = false;
  // Archive first, then sent, then trash: each folder is asked only for what the earlier ones
  // missed, and the loop ends as soon as nothing is left.
  for (std::string_view role : {"archive", "sent", "trash"}) {
    if (search.empty()) break;
    // A role the account has no folder for is skipped: its alias is no
    // mailbox, and selecting it would fail the whole look-up.
    if (AccountSettings.Folders.GetFromName(role).empty()) {
      ctx.Log().Debug().Str("folder", role).Msg("No such special folder, not searched");
      skipped = true;
      continue;
    }
    // The role name resolves to the configured server folder. An error in any folder fails the
    // whole call, and records found in earlier folders are dropped.
    MessageIDSearch r = GetFolder(types::FolderName(role)).SearchMessageIDs(ctx, search);
    if (r.Err) return util::Fail(r.Err);
    fetched += r.Found.size();
    // Found is keyed by ID, so each ID yields one record from the first folder that has it.
    for (auto& [_, e] : r.Found) result.push_back(std::move(e));
    // Only what this folder did not find goes on to the next role.
    search = std::move(r.Missing);
  }
  // An ID not searched in every special folder (one not known yet, as before
  // the first discovery) is searched again next time, not held off for 90 days.
  for (const std::string& id : skipped ? std::vector<std::string>{} : search) {
    if (auto st = caches_->FolderEmailCache->SetLastMessageIDLookupNow(ctx, acct, id); !st) {
      ctx.Log().Error().Err(st.error()).Msg("Failed to set last message ID lookup");
    }
  }
  ctx.Log()
      .Info()
      .Uint("fetched", fetched)
      .Uint("cached", cachedIDs)
      .Uint("missing", search.size())
      .Msg("Got emails from message IDs");
  return result;
}

// Only the Reference of each entry is used; SentSince plays no part here.
util::Result<std::vector<types::Email>> Account::SearchReferences(const util::Ctx& ctx,
                                                                  const std::vector<EmailRef>& refs) {
  std::vector<std::string> ids;
  ids.reserve(refs.size());
  for (const EmailRef& r : refs) ids.push_back(r.Reference);
  auto groups = caches_->FolderEmailCache->SearchReferences(ctx, AccountSettings.Name, ids);
  if (!groups) return util::Fail(groups.error());
  std::vector<types::Email> out;
  // The records of all groups are flattened in the order the cache returned the groups; the log's
  // cached count is the number of groups, not of records.
  for (auto& [_, list] : *groups) out.insert(out.end(), list.begin(), list.end());
  ctx.Log()
      .Info()
      .Uint("references", refs.size())
      .Uint("cached", groups->size())
      .Msg("Got emails by reference to message IDs");
  return out;
}

}  // namespace emails
