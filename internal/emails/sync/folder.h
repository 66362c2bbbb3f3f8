// One folder of an account: its UID list with the paging cursor and
// synchronisation, and the fetching of its header records and body parts
// (cache first, then the server).
//
// Lock order: the folder lock first, then a pooled connection; never the
// other way round (see pool.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "imap/imap.h"
#include "imap/imapclient/fetch_buffer.h"
#include "internal/caches/caches.h"
#include "internal/emails/content/content.h"
#include "internal/emails/imapinterface/imapinterface.h"
#include "internal/emails/connections/pool.h"
#include "internal/emails/sync/uidlist.h"
#include "internal/types/email.h"
#include "internal/types/json.h"
#include "internal/types/names.h"
#include "core/ctx.h"
#include "core/error.h"

namespace emails {

class Folder;

// The folders of one account: a move or copy opens its target through it.
class FolderDirectory {
 public:
  virtual Folder& GetFolder(const types::FolderName& name) = 0;

 protected:
  ~FolderDirectory() = default;
};

// A connection function: runs the callback with a client on which the named
// folder is selected, and returns the callback's error (or the error of
// getting such a client).
using ConnectionFunc =
    std::function<util::Status(const util::Ctx&, const types::FolderName&, const IMAPClientFunc&)>;

// A connection function over a client that already has the folder selected:
// the context and folder arguments are ignored.
ConnectionFunc connFunc(imapinterface::IMAPClient& client);

// ---------------------------------------------------------------------------
// Records exchanged with the page

struct PaginateOptions {
  bool Reset = false;
  int64_t BatchSize = 0;  // 0 or less: the default
};
constexpr auto JSONFields(std::type_identity<PaginateOptions>) {
  using namespace types::jsonfield;
  return Fields_("PaginateOptions", F("reset", &PaginateOptions::Reset),
                 F("batchSize", &PaginateOptions::BatchSize));
}

struct PaginateRespMeta {
  int64_t Count = 0;  // the number of UIDs the folder knows
};
constexpr auto JSONFields(std::type_identity<PaginateRespMeta>) {
  using namespace types::jsonfield;
  return Fields_("PaginateRespMeta", F("count", &PaginateRespMeta::Count));
}

struct PaginateResp {
  std::optional<std::vector<types::Email>> Emails;  // null when none were handed out
  PaginateRespMeta Meta;
};
constexpr auto JSONFields(std::type_identity<PaginateResp>) {
  using namespace types::jsonfield;
  return Fields_("PaginateResp", F("emails", &PaginateResp::Emails), F("meta", &PaginateResp::Meta));
}

// The page's view of a synchronisation: the new e-mails and the count at the
// top level, then what to drop and what changed \Seen or \Flagged.
struct SyncResp : PaginateResp {
  std::optional<std::vector<imap::UID>> DeletedUIDs;
  std::optional<std::vector<imap::UID>> ReadUIDs;
  std::optional<std::vector<imap::UID>> UnreadUIDs;
  std::optional<std::vector<imap::UID>> FlaggedUIDs;
  std::optional<std::vector<imap::UID>> UnflaggedUIDs;
};
constexpr auto JSONFields(std::type_identity<SyncResp>) {
  using namespace types::jsonfield;
  using C = SyncResp;
  return Fields_("SyncResp", F("emails", &C::Emails), F("meta", &C::Meta), F("deletedUids", &C::DeletedUIDs),
                 F("readUids", &C::ReadUIDs), F("unreadUids", &C::UnreadUIDs), F("flaggedUids", &C::FlaggedUIDs),
                 F("unflaggedUids", &C::UnflaggedUIDs));
}

// The one body part wanted per message.
using FetchPartsMap = std::map<imap::UID, types::BodyPart>;
// Body parts with their bytes (raw or decoded), per message.
using fetchedBodyParts = std::map<imap::UID, fetchedBodyPart>;
// Body parts prepared for the page, per message.
using FetchPartsResp = std::map<imap::UID, std::shared_ptr<BodyPartResp>>;

// The JSON forms of the UID-keyed maps: objects keyed by the UID in decimal.
types::JSON FetchPartsRespToJSON(const FetchPartsResp& resp);
util::Result<FetchPartsMap> FetchPartsMapFromJSON(const types::JSON& j);

// ---------------------------------------------------------------------------

// The outcome of a Message-ID search in one folder: the records found, the
// IDs not found, and the error that ended the search early, if any.
struct MessageIDSearch {
  std::map<std::string, types::Email> Found;
  std::vector<std::string> Missing;
  util::Error Err;
};

// What tells a message from another with the same Message-ID (a list copy
// and a direct copy of one mail, a thread kept in two folders): a copy made
// by COPY or MOVE keeps the size and the INTERNALDATE of its original.
struct MessagePrint {
  std::string MessageID;  // without angle brackets; empty when it has none
  int64_t Size = 0;
  std::chrono::sys_time<std::chrono::nanoseconds> InternalDate{};
  friend bool operator==(const MessagePrint&, const MessagePrint&) = default;
  friend bool operator<(const MessagePrint& a, const MessagePrint& b) {
    return std::tie(a.MessageID, a.Size, a.InternalDate) < std::tie(b.MessageID, b.Size, b.InternalDate);
  }
};

class Folder {
 public:
  // Made by the account, the directory; it, the pool and the cache store
  // outlive the folder. Parts that fail to decode are kept in
  // failedDecodesDir (empty: nowhere); HTML bodies are sanitised within
  // bodyLimits.
  Folder(FolderDirectory* directory, IMAPConnectionPool* imap, std::shared_ptr<caches::Caches> caches,
         types::FolderName name, types::FolderName aliasName, types::AccountName accountName,
         std::string failedDecodesDir, HTMLPolicy::ParseLimits bodyLimits = {});
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The server's mailbox name: every SELECT, CREATE and cache key uses it.
  const types::FolderName Name;
  // The name the folder was asked for; each record's folder name for the page.
  const types::FolderName AliasName;
  const types::AccountName AccountName;

  // Made for an account object that replaces another (a save changed its
  // settings): on first use the folder takes the list and the paging cursor
  // of the one it follows, which describe what the page already holds.
  // Without them, the cursor would start above the cached list: the next
  // sync would check none of the held messages and paging would restart.
  // The transfer records the database did not take are shared at once: the
  // predecessor may still be finishing a transfer. Called before the folder
  // is shared.
  void followOn(std::shared_ptr<Folder> predecessor);

  // Paging and synchronisation; each holds the folder lock for the whole call.
  util::Status EnsureInitialized(const util::Ctx& ctx);
  util::Result<PaginateResp> PaginateEmails(const util::Ctx& ctx, bool reset, int64_t batchSize);
  // On failure the error carries no response: the folder is left as it was,
  // so the next synchronisation reports the same changes.
  util::Result<SyncResp> SyncEmails(const util::Ctx& ctx);

  // Fetches for display on a priority connection; no folder lock but to
  // write the \Seen that a body fetch made to the cached records.
  // The record, or none when the server has no such message.
  util::Result<std::optional<types::Email>> FetchEmail(const util::Ctx& ctx, imap::UID uid);
  util::Result<std::pair<types::Email, std::shared_ptr<BodyPartResp>>> FetchEmailAndContent(const util::Ctx& ctx,
                                                                                            imap::UID uid);
  util::Result<FetchPartsResp> FetchEmailContentParts(const util::Ctx& ctx, const FetchPartsMap& parts);
  // The parts' bytes decoded from their transfer encoding; a part that
  // could not be decoded whole carries DecodeErr.
  util::Result<fetchedBodyParts> FetchEmailPartData(const util::Ctx& ctx, const FetchPartsMap& parts);

  // Operations straight on the server (the folder's UID list and the caches
  // are left to the next synchronisation, but for the marks of a flag
  // change); none takes the folder lock for its server work.
  //
  // The records of the first limit (when positive) UIDs whose body or text
  // holds the text.
  util::Result<std::vector<types::Email>> SearchEmails(const util::Ctx& ctx, const std::string& text, int64_t limit);
  // The records of these Message-IDs in this folder; with an error, what was
  // found before it.
  MessageIDSearch SearchMessageIDs(const util::Ctx& ctx, const std::vector<std::string>& ids);
  util::Status MoveEmails(const util::Ctx& ctx, const types::FolderName& target, const uids& list);
  util::Status CopyEmails(const util::Ctx& ctx, const types::FolderName& target, const uids& list);
  // Flags the messages \Deleted and expunges exactly them: UID EXPUNGE, or
  // without UIDPLUS a plain EXPUNGE when no other message is \Deleted.
  util::Status DeleteEmails(const util::Ctx& ctx, const uids& list);
  // Once the server took the change, the cached records carry it too.
  util::Status FlagEmails(const util::Ctx& ctx, const uids& list);
  util::Status UnflagEmails(const util::Ctx& ctx, const uids& list);
  // Stores one complete message here, without flags.
  util::Status AppendEmail(const util::Ctx& ctx, std::string_view message);

  // The records of these Message-IDs (exactly equal, not the server's
  // substring match) on a client with this folder selected.
  util::Result<std::map<std::string, types::Email>> findMessageIDsWithConnection(
      const util::Ctx& ctx, imapinterface::IMAPClient& client, const std::vector<std::string>& ids);

  // Header records of the UIDs: cached ones first, then the fetched ones in
  // fetch order. Also used by the account's look-ups.
  util::Result<std::vector<types::Email>> getOrFetchEmails(const util::Ctx& ctx, const uids& list,
                                                           const ConnectionFunc& conn);
  util::Result<std::vector<types::Email>> fetchEmailHeadersWithConnection(const util::Ctx& ctx,
                                                                          imapinterface::IMAPClient& client,
                                                                          const uids& list);
  util::Result<fetchedBodyParts> getOrFetchEmailParts(const util::Ctx& ctx, const FetchPartsMap& parts,
                                                      const ConnectionFunc& conn);
  // The parts prepared for display: from the prepared cache when prepared
  // under the current rules, else got as getOrFetchEmailParts does and
  // prepared, and the prepared form cached (unless it is OverTime).
  util::Result<FetchPartsResp> getOrPrepareEmailParts(const util::Ctx& ctx, const FetchPartsMap& parts,
                                                      const ConnectionFunc& conn);
  // Fills in the charset of the text parts that came without one (the
  // page's copies) from their messages' header records.
  util::Status fillCharsets(const util::Ctx& ctx, FetchPartsMap& parts, const ConnectionFunc& conn);
  // A fetch that is no peek makes the server set \Seen: it asks for the
  // flags too, and puts into seen (when given) the UIDs the server then
  // reported \Seen.
  util::Result<fetchedBodyParts> fetchEmailPartsWithConnection(const util::Ctx& ctx, imapinterface::IMAPClient& client,
                                                               const FetchPartsMap& parts, bool peek,
                                                               std::optional<imap::SectionPartial> partial,
                                                               uids* seen = nullptr);
  types::Email imapMessageToEmail(const util::Ctx& ctx, const imapclient::FetchMessageBuffer& msg) const;

 private:
  // The connection functions over the account's pool.
  ConnectionFunc folderConnection();
  ConnectionFunc folderPriorityConnection();

  // Move or copy; see folderops.cpp.
  util::Status transfer(const util::Ctx& ctx, const types::FolderName& target, const uids& list, bool move);
  // Why originals may be in the target already: the connection was lost
  // after the command was sent (Lost); an earlier attempt's was (Cut); an
  // earlier move copied them but left them (Copied); they are marked
  // \Deleted, as a move that stopped half-way leaves them (Marked).
  enum class transferDoubt { Lost, Cut, Copied, Marked };
  // Finds which of the originals (prints) arrived in to since before, and
  // finishes the transfer: removes the originals of those that arrived
  // (move), sends it again for those that did not. cause is the loss of the
  // connection of a Lost transfer. A record that could be kept in memory
  // only sets unsaved.
  util::Status reconcileTransfer(const util::Ctx& ctx, Folder& to, const std::map<imap::UID, MessagePrint>& prints,
                                 const std::optional<imap::StatusData>& before, bool move, transferDoubt doubt,
                                 const util::Error* cause, util::Error& unsaved);
  // Its steps: which of the originals (all with a Message-ID) have a copy
  // among the messages new in to since before, told by print and proven
  // by content, once that has settled (at most checks looks), into
  // arrived, missing (no copy found) and unknown (added to: which of them
  // arrived cannot be told); and, in this folder, removing the originals
  // whose copies arrived (move) and sending again those that did not.
  util::Status findArrivals(const util::Ctx& ctx, Folder& to, const std::map<imap::UID, MessagePrint>& originals,
                            const imap::StatusData& before, int checks, uids& arrived, uids& missing,
                            uids& unknown);
  struct transferFinish;
  transferFinish finishTransfer(const util::Ctx& ctx, Folder& to, const uids& arrived, const uids& missing, bool move);
  // Removes the originals of a move whose copies are made (cause: the
  // command's error saying so), once more after a lost connection; before
  // is the target as it was before the command.
  util::Status completeMove(const util::Ctx& ctx, Folder& to, const uids& list,
                            const std::map<imap::UID, MessagePrint>& prints,
                            const std::optional<imap::StatusData>& before, const util::Error& cause,
                            util::Error& unsaved);
  // The prints of those UIDs of the list the folder holds, and into marked
  // (when given) those marked \Deleted; on a client with this folder
  // selected.
  util::Result<std::map<imap::UID, MessagePrint>> printsWithConnection(const util::Ctx& ctx,
                                                                     imapinterface::IMAPClient& client,
                                                                     const uids& list,
                                                                     std::set<imap::UID>* marked = nullptr);
  // The prints of the messages with one of these Message-IDs that this
  // folder holds under a UID given out since before; on a client with this
  // folder selected.
  util::Result<std::map<imap::UID, MessagePrint>> newPrintsWithConnection(const util::Ctx& ctx,
                                                                          imapinterface::IMAPClient& client,
                                                                          const std::set<std::string>& ids,
                                                                          const imap::StatusData& before);
  // The records of this folder's unfinished transfers (caches), kept until
  // each is finished so that doing it again, from this or a later account
  // object, never makes a second copy. A record the database cannot take
  // (another instance holding its lock) is kept in memory for this object;
  // failures to read them are logged: the transfer itself goes on.
  std::vector<caches::FolderTransfer> unfinishedTransfers(const util::Ctx& ctx);
  // Records the originals as sent to target (the target as it was before)
  // with an unknown outcome, or as copied; the store's error when the
  // record is kept in memory only.
  util::Status keepTransfers(const util::Ctx& ctx, const uids& list, const types::FolderName& target,
                             const std::map<imap::UID, MessagePrint>& prints,
                             const std::optional<imap::StatusData>& before, bool copied);
  // Stores records as they are (the database, else memory).
  util::Status putTransfers(const util::Ctx& ctx, std::vector<caches::FolderTransfer> list);
  void dropTransfers(const util::Ctx& ctx, const uids& list);
  // Flags the UIDs \Deleted and expunges exactly them.
  util::Status expungeUIDs(const util::Ctx& ctx, imapinterface::IMAPClient& client, const uids& list,
                           std::string_view logMessage);
  // Adds or removes the \Deleted flag of the UIDs.
  util::Status setDeleted(const util::Ctx& ctx, imapinterface::IMAPClient& client, const uids& list, bool on);
  util::Status storeFlag(const util::Ctx& ctx, const uids& list, bool add, std::string_view logMessage);
  // Writes a mark the server has confirmed for this program's own action
  // (a STORE, a body fetch that set \Seen) to the cached records of the
  // UIDs at once, so that a page read from the cache shows it. It takes
  // the folder lock: a synchronisation compares the server's flags with
  // the cache and writes its changes in one piece. Never called holding a
  // pooled connection. A record not cached is left to its first fetch; a
  // failure is only logged: the next synchronisation finds the difference.
  void noteMark(const util::Ctx& ctx, const uids& list, std::string_view flag, bool on);

  void reset();
  // Copies this folder's state into next (whose lock the caller holds),
  // taken under this folder's lock; whether it had any.
  bool handOverTo(Folder& next);
  util::Status storeUIDs(const util::Ctx& ctx);
  util::Status ensureInitializedLocked(const util::Ctx& ctx);
  util::Status fetchMoreUIDs(const util::Ctx& ctx);
  util::Result<std::map<imap::UID, std::vector<imap::Flag>>> fetchEmailFlagsWithConnection(
      const util::Ctx& ctx, imapinterface::IMAPClient& client, const uids& list);
  // The sync steps on the held connection; see SyncEmails.
  util::Result<SyncResp> syncWithConnection(const util::Ctx& ctx, imapinterface::IMAPClient& client);
  // Its steps. A folder whose UIDs can no longer be trusted starts over:
  // its list and cursor are dropped and the response takes back from the
  // page every message it was sent.
  SyncResp startOver();
  // The UIDs the server holds from the lowest sent one up.
  util::Result<uids> searchNewUIDs(const util::Ctx& ctx, imapinterface::IMAPClient& client);
  // The \Seen and \Flagged changes of the known UIDs, as cached records
  // before and after; nothing is written.
  struct seenChange;
  util::Result<std::vector<seenChange>> seenChanges(const util::Ctx& ctx, imapinterface::IMAPClient& client,
                                                    const uids& known);
  // Writes the step's outcome to the caches: the vanished headers and the
  // merged list when the list changed, then the flag changes, those
  // already written put back should one fail.
  util::Status commitSync(const util::Ctx& ctx, bool listChanged, const uids& removed, const uidList& merged,
                          const std::vector<seenChange>& changes);
  types::Email placeholder(imap::UID uid, const util::Error& err) const;
  // Caches the fetched records, their references and their addresses; a
  // failure is logged, never returned.
  void storeFetchedEmails(const util::Ctx& ctx, const std::vector<types::Email>& fetched);

  FolderDirectory* const directory_;
  IMAPConnectionPool* const imap_;
  const std::shared_ptr<caches::Caches> caches_;
  const std::string failedDecodesDir_;
  const HTMLPolicy::ParseLimits bodyLimits_;

  std::mutex lock_;
  std::unique_ptr<uidList> uids_;  // null: uninitialised
  uint32_t uidValidity_ = 0;
  imap::UID uidsStartAt_ = 0;
  imap::UID lastSentUID_ = 0;
  std::chrono::system_clock::time_point lastSentDate_{};
  // See followOn; dropped once used, and by a reset.
  std::shared_ptr<Folder> predecessor_;

  // The UIDs that moves and deletes of this account running now mark
  // \Deleted to remove them: without UIDPLUS, their marks are not another
  // client's. Its own lock, taken with no other held.
  std::mutex removingMu_;
  std::multiset<imap::UID> removing_;
  // Transfer records the database did not take, by UID (none: dropped,
  // while the database may still hold one): shared with the folder objects
  // that follow this one (see followOn), as only this run of the program
  // knows them. Its own lock, taken with no other held.
  struct unsavedTransfers {
    std::mutex mu;
    std::map<imap::UID, std::optional<caches::FolderTransfer>> records;
  };
  std::shared_ptr<unsavedTransfers> unsaved_ = std::make_shared<unsavedTransfers>();
  // Counts the UIDs in removing_ for the life of an operation.
  class removingScope {
   public:
    removingScope(Folder& f, const uids& list);
    ~removingScope();
    removingScope(const removingScope&) = delete;
    removingScope& operator=(const removingScope&) = delete;

   private:
    Folder& f_;
    uids list_;
  };
};

}  // namespace emails
