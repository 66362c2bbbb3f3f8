// The folder engine: initialisation from the cache or the server, paging
// newest first with the window widened 1000 UIDs at a time, and incremental
// synchronisation. Every entry point holds the folder lock for its whole
// run, network exchanges included.
#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/emails/sync/folder.h"
#include "internal/emails/sync/marks.h"

namespace emails {

namespace {

// The window the folder knows grows by this many UIDs at a time, and a
// synchronisation that finds more than this many resets the folder.
constexpr imap::UID kWindow = 1000;
// The flags of the known UIDs are fetched this many at a time, so that any
// number of them is compared: each collect stays far inside what one
// command may hold, and each command line under 6 KB however scattered the
// UIDs (Dovecot's imap_max_line_length is 64 KB).
constexpr size_t kFlagsPiece = 500;
// Page size used when PaginateEmails is given a zero or negative batch size.
constexpr int64_t kDefaultBatchSize = 15;

// Builds one contiguous UID range; the callers that search from a UID with no known top pass 0 as
// the upper end.
imap::UIDSet Range(imap::UID from, imap::UID to) {
  imap::UIDSet s;
  s.AddRange(from, to);
  return s;
}

// The UIDs of a UID SEARCH result, ascending.
util::Result<uids> FoundUIDs(const imap::SearchData& data) {
  // With no ALL result nothing matched, which gives an empty list rather than an error.
  if (!data.All) return uids{};
  const imap::UIDSet* set = data.All->AsUIDSet();
  // A UID search answered with sequence numbers cannot be mapped to UIDs, so the step fails.
  if (!set) return util::Fail(util::Error("search returned sequence numbers for a UID search"));
  return set->Nums();
}

util::Result<uids> Search(const util::Ctx& ctx, imapinterface::IMAPClient& client,
                          const imap::SearchCriteria& criteria) {
  // Waits for the complete answer before turning it into a UID list.
  auto r = client.UIDSearch(ctx, criteria, std::nullopt)->Wait();
  if (!r) return util::Fail(r.error());
  return FoundUIDs(*r);
}

// Leaves the folder when the step ends, whatever its outcome; the result is
// ignored (the next checkout finds a client left selected and dials again).
struct UnselectOnReturn {
  // Both members are references, so the guard must not outlive the context or client it was built
  // from.
  const util::Ctx& ctx;
  imapinterface::IMAPClient& client;
  ~UnselectOnReturn() {
    // Exceptions are swallowed because a destructor that throws during stack unwinding would
    // terminate the program.
    try {
      (void)imapinterface::LeaveMailbox(ctx, client);
    } catch (...) {
    }
  }
};

}  // namespace

// Forgets the list and the cursor, so the next ensureInitializedLocked loads from the cache or the
// server again. lastSentDate_ is set a day ahead so that any email dated before then replaces it.
void Folder::reset() {
  predecessor_.reset();
  uids_.reset();
  uidValidity_ = 0;
  uidsStartAt_ = 0;
  lastSentUID_ = 0;
  lastSentDate_ = std::chrono::system_clock::now() + std::chrono::hours(24);
}

// Links this folder to the one it replaces and takes over its unsaved_ state; the predecessor's
// list is pulled only later, through handOverTo, when this folder first initialises.
void Folder::followOn(std::shared_ptr<Folder> predecessor) {
  std::lock_guard lock(lock_);
  unsaved_ = predecessor->unsaved_;
  predecessor_ = std::move(predecessor);
}

bool Folder::handOverTo(Folder& next) {
  std::lock_guard lock(lock_);
  // A predecessor that never loaded its list asks its own predecessor, so a chain of replacements
  // hands over the nearest list that was loaded.
  if (!uids_) return predecessor_ && predecessor_->handOverTo(next);
  // The next folder gets a list object of its own, so later changes on either side do not touch
  // the other.
  next.uids_ = std::make_unique<uidList>(uids_->All());
  next.uidValidity_ = uidValidity_;
  next.uidsStartAt_ = uidsStartAt_;
  next.lastSentUID_ = lastSentUID_;
  next.lastSentDate_ = lastSentDate_;
  return true;
}

// Requires uids_ to be set; the window start is stored with the list so that a later load restores
// the same paging window.
util::Status Folder::storeUIDs(const util::Ctx& ctx) {
  return caches_->FolderUIDCache->Store(ctx, AccountName, Name, uidValidity_, uidsStartAt_, uids_->All());
}

util::Status Folder::EnsureInitialized(const util::Ctx& ctx) {
  std::lock_guard lock(lock_);
  return ensureInitializedLocked(ctx);
}

util::Status Folder::ensureInitializedLocked(const util::Ctx& ctx) {
  // Already initialised means nothing to do, so every entry point can call this first.
  if (uids_) return {};
  // The predecessor link is cleared whether or not the handover succeeds, so a failed handover is
  // not tried again.
  if (auto prev = std::exchange(predecessor_, nullptr); prev && prev->handOverTo(*this)) {
    ctx.Log().Info().Uint("uids", uids_->Length()).Uint("last_sent", lastSentUID_).Msg("Took over the replaced account's folder");
    return {};
  }

  // A failed cache read is only logged and treated like a miss: the server is asked instead.
  auto cached = caches_->FolderUIDCache->Get(ctx, AccountName, Name);
  if (!cached) {
    ctx.Log().Error().Err(cached.error()).Msg("Failed to check for cached UIDs");
  } else if (cached->UIDs) {
    uids list = std::move(*cached->UIDs);
    if (auto dup = sortUIDsChecked(list)) {
      // The program never stores such a list; one read back is damaged, so
      // the server decides again.
      ctx.Log().Error().Uint("uid", *dup).Msg("Cached UID list holds a duplicate, ignoring it");
    } else {
      uids_ = std::make_unique<uidList>(std::move(list));
      uidValidity_ = cached->UIDValidity;
      uidsStartAt_ = cached->UIDsStartAt;
      // The cursor sits just above the highest cached UID, so paging begins at the newest message.
      lastSentUID_ = uids_->Max() + 1;
      ctx.Log().Info().Uint("uids", uids_->Length()).Uint("uid_validity", uidValidity_).Msg("Loaded cached UIDs");
      return {};
    }
  }

  return imap_->WithPriorityConnection(ctx, [&](imapinterface::IMAPClient& client) -> util::Status {
    auto sel = client.Select(ctx, Name, std::nullopt)->Wait();
    if (!sel) {
      ctx.Log().Debug().Str("folder", Name).Msg("Creating folder before initialization");
      // A failed select is taken to mean the folder is missing: it is created and selected once
      // more, and if creation fails both errors go into the message.
      if (auto created = client.Create(ctx, Name, std::nullopt)->Wait(); !created) {
        return util::Fail(util::Error::WithCause(
            fmt::format("failed to select folder: {}/{}: {} (JIT create failed: {})", AccountName, Name,
                        sel.error().Message(), created.error().Message()),
            sel.error()));
      }
      sel = client.Select(ctx, Name, std::nullopt)->Wait();
      if (!sel) return util::Fail(util::Error::Wrapf(sel.error(), "failed to select folder: {}/{}", AccountName, Name));
    }
    // Declared only after a successful select, so the folder is left on every return from here on,
    // error returns included.
    UnselectOnReturn unselect{ctx, client};

    // Recorded before the search, so later synchronisations compare against the validity this list
    // was built under.
    uidValidity_ = sel->UIDValidity;
    ctx.Log()
        .Info()
        .Uint("uidnext", sel->UIDNext)
        .Uint("uidevalidity", sel->UIDValidity)
        .Uint("size", sel->NumMessages)
        .Msg("Initialized from select");

    imap::UID start = 0;
    imap::SearchCriteria criteria;
    std::string rangeText;
    // Small folders are searched whole with no UID criterion; larger ones only from the top
    // kWindow UIDs. For example UIDNEXT 5000 with 3000 messages gives start 4000, a search from
    // 4000 upward, and uidsStartAt_ 4000 as the point where paging widens next.
    if (sel->NumMessages > kWindow) {
      // Without a usable UIDNEXT the top of the window is unknown: search
      // from the bottom rather than from a wrapped-around number.
      start = sel->UIDNext > kWindow ? sel->UIDNext - kWindow : 0;
      imap::UIDSet range = Range(start == 0 ? 1 : start, 0);
      rangeText = range.String();
      criteria.UID.push_back(std::move(range));
    }
    ctx.Log().Debug().Uint("last_sent", lastSentUID_).Str("range", rangeText).Msg("Searching for initial UIDs");
    auto found = Search(ctx, client, criteria);
    if (!found) return util::Fail(found.error());

    uids list = std::move(*found);
    sortUIDs(list);
    uids_ = std::make_unique<uidList>(std::move(list));
    uidsStartAt_ = start;
    // With an empty result the cursor is UIDNEXT (at least 1), so paging finds nothing and
    // synchronisation searches from the next UID to arrive; otherwise it sits just above the
    // newest UID found.
    lastSentUID_ = uids_->Length() == 0 ? std::max<imap::UID>(sel->UIDNext, 1) : uids_->Max() + 1;
    // uids_ is already set when storing fails, so a later call does not search the server again.
    if (auto st = storeUIDs(ctx); !st) return util::Fail(util::Error::Wrap(st.error(), "failed to store UIDs"));
    ctx.Log()
        .Info()
        .Uint("uids", uids_->Length())
        .Uint("uid_max", uids_->Max())
        .Uint("uid_min", uids_->Min())
        .Msg("Fetched initial UID list");
    return {};
  });
}

util::Status Folder::fetchMoreUIDs(const util::Ctx& ctx) {
  // A start of 0 means the list already reaches down to the lowest UID, and no connection is
  // taken.
  if (uidsStartAt_ == 0) {
    ctx.Log().Warn().Msg("Ran out of UIDs to paginate (pre select)");
    return {};
  }
  return imap_->WithFolderConnection(ctx, Name, [&](imapinterface::IMAPClient& client) -> util::Status {
    // Empty windows are skipped: the loop keeps widening downward until a window yields UIDs or
    // the bottom is reached. For example uidsStartAt_ 2500 searches 1500 to 2500, then 500 to
    // 1500, then 1 to 500, leaving the start at 0.
    for (;;) {
      if (uidsStartAt_ == 0) {
        ctx.Log().Warn().Msg("Ran out of UIDs to paginate (post select)");
        return {};
      }
      const imap::UID top = uidsStartAt_;
      const imap::UID newStart = top > kWindow ? top - kWindow : 0;
      const imap::UID bottom = newStart == 0 ? 1 : newStart;
      imap::UIDSet range = Range(bottom, top);
      ctx.Log().Debug().Uint("last_sent", lastSentUID_).Str("range", range.String()).Msg("Searching for more UIDs");
      imap::SearchCriteria criteria;
      criteria.UID.push_back(range);
      auto found = Search(ctx, client, criteria);
      if (!found) return util::Fail(util::Error::Wrap(found.error(), "failed to search UIDs"));
      // Moved down before filtering, so an empty or wholly dropped window still advances the loop.
      uidsStartAt_ = newStart;

      // Only UIDs of the window searched, and none that would land above
      // what the list holds: a server's answer never breaks the list.
      const imap::UID lowest = uids_->Min();
      uids list;
      size_t dropped = 0;
      for (imap::UID u : *found) {
        // With a non-empty list, a UID above the lowest listed one that the list lacks is dropped,
        // as are UIDs outside the searched range, so Extend only adds below what the list holds.
        if (u < bottom || u > top || (uids_->Length() > 0 && u > lowest && !uids_->Contains(u))) {
          dropped++;
          continue;
        }
        list.push_back(u);
      }
      if (dropped > 0) ctx.Log().Warn().Uint("uids", dropped).Str("range", range.String()).Msg("Dropped UIDs outside the searched window");
      if (list.empty()) continue;

      sortUIDs(list);
      uids_->Extend(list);
      if (auto st = storeUIDs(ctx); !st) return util::Fail(util::Error::Wrap(st.error(), "failed to store UIDs"));
      ctx.Log().Info().Uint("total_uids", uids_->Length()).Uint("new_uids", list.size()).Msg("Fetched more UIDs");
      return {};
    }
  });
}

util::Result<PaginateResp> Folder::PaginateEmails(const util::Ctx& ctx, bool reset, int64_t batchSize) {
  std::lock_guard lock(lock_);
  // Zero or negative sizes fall back to the default instead of failing the request.
  if (batchSize <= 0) {
    ctx.Log().Warn().Msg("Using default batch size");
    batchSize = kDefaultBatchSize;
  }
  // reset clears the predecessor too, so the list is rebuilt from the cache or the server rather
  // than handed over.
  if (reset) {
    this->reset();
    ctx.Log().Info().Msg("Reset folder");
  }
  if (auto st = ensureInitializedLocked(ctx); !st) return util::Fail(st.error());

  // Pages downward from the highest UID at or below the argument: the first page starts at the
  // list's maximum (cursor Max+1), later pages one below the last UID sent.
  uids page = uids_->PaginateFrom(lastSentUID_ - 1, size_t(batchSize));
  ctx.Log().Trace().Uint("uids_selected", page.size()).Uint("uids_total", uids_->Length()).Msg("Paginated uids");
  if (page.empty()) {
    // An exhausted list widens the window once and pages again; if that also yields nothing, the
    // response carries only the count.
    if (auto st = fetchMoreUIDs(ctx); !st) return util::Fail(st.error());
    page = uids_->PaginateFrom(lastSentUID_ - 1, size_t(batchSize));
    ctx.Log().Trace().Json("uids", nlohmann::json(page)).Msg("Paginated extended uids");
  }

  PaginateResp resp;
  // Count is the size of the known list, not the number of messages on the server.
  resp.Meta.Count = int64_t(uids_->Length());
  if (page.empty()) return resp;

  auto emails = getOrFetchEmails(ctx, page, folderConnection());
  if (!emails) return util::Fail(emails.error());

  // The cursor moves only after the headers were fetched, so a failed fetch repeats the same page
  // on the next call.
  lastSentUID_ = page.back();
  // lastSentDate_ keeps the oldest valid date sent so far; each date is converted to the system
  // clock's resolution before the comparison.
  for (const types::Email& e : *emails) {
    if (e.Date.Valid && std::chrono::system_clock::time_point(
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                e.Date.Time.time_since_epoch())) < lastSentDate_) {
      lastSentDate_ = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(e.Date.Time.time_since_epoch()));
    }
  }
  ctx.Log()
      .Debug()
      .Str("last_sent_date", util::FormatRFC3339(lastSentDate_))
      .Uint("last_sent_uid", lastSentUID_)
      .Msg("Updated last sent UID");
  resp.Emails = std::move(*emails);
  return resp;
}

util::Result<std::map<imap::UID, std::vector<imap::Flag>>> Folder::fetchEmailFlagsWithConnection(
    const util::Ctx& ctx, imapinterface::IMAPClient& client, const uids& list) {
  std::map<imap::UID, std::vector<imap::Flag>> out;
  // An empty list returns an empty map without any server exchange.
  if (list.empty()) return out;
  ctx.Log().Debug().Uint("uids", list.size()).Msg("Fetching email flags");
  imap::FetchOptions opts;
  opts.UID = true;
  opts.Flags = true;
  // For example 1200 UIDs go out as three fetches of 500, 500 and 200.
  for (size_t at = 0; at < list.size(); at += kFlagsPiece) {
    const uids piece(list.begin() + ptrdiff_t(at), list.begin() + ptrdiff_t(std::min(list.size(), at + kFlagsPiece)));
    const imap::UIDSet set = uidSetOf(piece);
    auto msgs = client.Fetch(ctx, set, opts)->Collect();
    if (!msgs) return util::Fail(msgs.error());
    for (auto& m : *msgs) {
      // Replies for UIDs outside this piece are logged and dropped, so the map holds only
      // requested UIDs; a requested UID with no reply is simply absent.
      if (!set.Contains(m.UID)) {
        ctx.Log().Warn().Uint("uid", m.UID).Msg("Got flags response for un-requested UID");
        continue;
      }
      // A repeated reply for the same UID overwrites the flags stored earlier.
      out[m.UID] = std::move(m.Flags);
    }
  }
  return out;
}

util::Result<SyncResp> Folder::SyncEmails(const util::Ctx& ctx) {
  std::lock_guard lock(lock_);
  if (auto st = ensureInitializedLocked(ctx); !st) return util::Fail(st.error());

  SyncResp resp;
  // The whole synchronisation runs on one connection, which syncWithConnection selects itself.
  auto st = imap_->WithConnection(ctx, [&](imapinterface::IMAPClient& client) -> util::Status {
    auto r = syncWithConnection(ctx, client);
    if (!r) return util::Fail(r.error());
    resp = std::move(*r);
    return {};
  });
  if (!st) return util::Fail(st.error());
  return resp;
}

struct Folder::seenChange {
  // before is the cached record as read, kept to undo a failed write; after carries the server's
  // marks.
  types::Email before, after;
  // The new state of each mark that changed.
  std::optional<bool> read, flagged;
};

// Nothing of the folder (list, cursor, caches) changes until every server
// exchange of the step has succeeded; a failure part-way leaves the folder
// as it was, so the next synchronisation reports the same changes again.
util::Result<SyncResp> Folder::syncWithConnection(const util::Ctx& ctx, imapinterface::IMAPClient& client) {
  auto sel = client.Select(ctx, Name, std::nullopt)->Wait();
  if (!sel) return util::Fail(util::Error::Wrapf(sel.error(), "failed to select folder: {}/{}", AccountName, Name));
  UnselectOnReturn unselect{ctx, client};

  // A changed UIDVALIDITY makes every cached UID meaningless: all cached data of the folder is
  // dropped and the UIDs above the cursor go back as deleted.
  if (sel->UIDValidity != uidValidity_) {
    ctx.Log()
        .Warn()
        .Uint("uidvalidity_old", uidValidity_)
        .Uint("uidvalidity_new", sel->UIDValidity)
        .Msg("Folder uidvalidity changed, resetting folder");
    if (auto d = caches_->DeleteByFolder(ctx, AccountName, Name); !d) {
      return util::Fail(util::Error::Wrapf(d.error(), "failed to delete folder in cache: {}", Name));
    }
    return startOver();
  }

  auto found = searchNewUIDs(ctx, client);
  if (!found) return util::Fail(found.error());
  // Too many new UIDs is treated like a fresh start, but only the UID list is dropped from the
  // cache while the header records stay.
  if (found->size() > kWindow) {
    ctx.Log().Warn().Uint("new_uids", found->size()).Msg("Got too many new UIDs during sync, resetting folder");
    if (auto d = caches_->FolderUIDCache->Delete(ctx, AccountName, Name); !d) {
      return util::Fail(util::Error::Wrapf(d.error(), "failed to delete cached UIDs in folder: {}", Name));
    }
    return startOver();
  }

  uids server = std::move(*found);
  sortUIDs(server);
  // The merge goes into a copy, made the folder's list only at the end.
  uidList merged(uids_->All());
  // The server list covers only UIDs from the cursor up, that is those already sent plus newer
  // arrivals; the added, removed and unchanged lists of upd drive the rest of the step.
  uidUpdate upd = merged.UpdateFrom(ctx, lastSentUID_, server);
  SyncResp resp;
  resp.Meta.Count = int64_t(merged.Length());
  ctx.Log()
      .Info()
      .Uint("added", upd.added.size())
      .Uint("removed", upd.removed.size())
      .Uint("unchanged", upd.unchanged.size())
      .Uint("uid_max", merged.Max())
      .Uint("uid_min", merged.Min())
      .Uint("last_sent", lastSentUID_)
      .Msg("Updated UID set");

  // Headers are fetched only for added UIDs; removed ones go to the page as DeletedUIDs.
  const bool listChanged = !upd.added.empty() || !upd.removed.empty();
  if (listChanged) {
    auto emails = getOrFetchEmails(ctx, upd.added, connFunc(client));
    if (!emails) return util::Fail(util::Error::Wrap(emails.error(), "failed to fetch new emails"));
    resp.Emails = std::move(*emails);
    resp.DeletedUIDs = upd.removed;
  }

  // Flags are compared only for unchanged UIDs, since added ones arrive with fresh headers.
  auto changes = seenChanges(ctx, client, upd.unchanged);
  if (!changes) return util::Fail(changes.error());
  // Runs only once every server exchange has succeeded; the mark lists are filled afterwards, so a
  // failed commit reports none of them.
  if (auto st = commitSync(ctx, listChanged, upd.removed, merged, *changes); !st) return util::Fail(st.error());
  auto report = [](std::optional<std::vector<imap::UID>>& list, imap::UID uid) {
    if (!list) list.emplace();
    list->push_back(uid);
  };
  for (const auto& c : *changes) {
    // Each changed mark goes to one of two lists by its new state, so a message that lost the seen
    // flag lands in UnreadUIDs.
    if (c.read) report(*c.read ? resp.ReadUIDs : resp.UnreadUIDs, c.after.UID);
    if (c.flagged) report(*c.flagged ? resp.FlaggedUIDs : resp.UnflaggedUIDs, c.after.UID);
  }
  // The folder's list is replaced last, after all cache writes have succeeded.
  uids_ = std::make_unique<uidList>(merged.All());
  return resp;
}

SyncResp Folder::startOver() {
  SyncResp resp;
  // Computed before reset clears the list and the cursor.
  resp.DeletedUIDs = uids_->AllGreaterThan(lastSentUID_);
  reset();
  return resp;
}

util::Result<uids> Folder::searchNewUIDs(const util::Ctx& ctx, imapinterface::IMAPClient& client) {
  // Starts at the cursor: the UIDs already sent plus any that arrived since.
  imap::UIDSet range = Range(lastSentUID_, 0);
  imap::SearchCriteria criteria;
  criteria.UID.push_back(range);
  auto found = Search(ctx, client, criteria);
  if (!found) return util::Fail(util::Error::Wrapf(found.error(), "failed to search emails: {}", range.String()));
  ctx.Log().Trace().Uint("new_uids", found->size()).Str("range", range.String()).Msg("Fetched updated UIDs");
  return found;
}

util::Result<std::vector<Folder::seenChange>> Folder::seenChanges(const util::Ctx& ctx,
                                                                  imapinterface::IMAPClient& client,
                                                                  const uids& known) {
  auto flags = fetchEmailFlagsWithConnection(ctx, client, known);
  if (!flags) return util::Fail(util::Error::Wrap(flags.error(), "failed to fetch email flags"));
  std::vector<seenChange> changes;
  for (const auto& [uid, serverFlags] : *flags) {
    auto cached = caches_->FolderEmailCache->Get(ctx, AccountName, Name, uid);
    if (!cached) return util::Fail(cached.error());
    // A UID without a cached header is skipped; the error is logged only while the cache is
    // enabled.
    if (!*cached) {
      if (!caches_->IsDisabled()) ctx.Log().Error().Uint("uid", uid).Msg("No email in cache for flag sync");
      continue;
    }
    // Both copies start as the cached record; only after takes the server's seen and flagged
    // state, and a mark is recorded with its new value only when setFlag changed the list.
    seenChange c{**cached, **cached, std::nullopt, std::nullopt};
    const bool seen = hasFlag(serverFlags, imap::FlagSeen), flagged = hasFlag(serverFlags, imap::FlagFlagged);
    if (setFlag(c.after.Flags, imap::FlagSeen, seen)) c.read = seen;
    if (setFlag(c.after.Flags, imap::FlagFlagged, flagged)) c.flagged = flagged;
    // Records whose marks already match the server are left out, so commitSync writes only real
    // changes.
    if (c.read || c.flagged) changes.push_back(std::move(c));
  }
  return changes;
}

// Vanished headers go before the list is stored: should storing fail, the
// next run finds them vanished again.
util::Status Folder::commitSync(const util::Ctx& ctx, bool listChanged, const uids& removed, const uidList& merged,
                                const std::vector<seenChange>& changes) {
  if (listChanged) {
    // Any failed delete stops the commit before the list is stored or any flag is written.
    for (imap::UID uid : removed) {
      if (auto d = caches_->FolderEmailCache->Delete(ctx, AccountName, Name, uid); !d) {
        return util::Fail(util::Error::Wrap(d.error(), "failed to delete email"));
      }
    }
    if (auto s = caches_->FolderUIDCache->Store(ctx, AccountName, Name, uidValidity_, uidsStartAt_, merged.All());
        !s) {
      return util::Fail(util::Error::Wrap(s.error(), "failed to store updated UIDs"));
    }
    ctx.Log().Debug().Uint("uids", merged.Length()).Msg("Stored updated UID list");
  }
  // On the first failed write, every record written before it is put back from its before copy; a
  // failed restore is only logged.
  for (size_t i = 0; i < changes.size(); i++) {
    if (auto s = caches_->FolderEmailCache->Replace(ctx, changes[i].after); !s) {
      // Put back what was written, so that the next run sees these changes.
      for (size_t j = 0; j < i; j++) {
        if (auto back = caches_->FolderEmailCache->Replace(ctx, changes[j].before); !back) {
          ctx.Log().Error().Err(back.error()).Uint("uid", changes[j].before.UID).Msg("Failed to restore cached flags");
        }
      }
      return util::Fail(s.error());
    }
  }
  return {};
}

}  // namespace emails
