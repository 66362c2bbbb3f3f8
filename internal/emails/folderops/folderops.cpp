// The folder operations that act straight on the server: search, Message-ID
// search, move, copy, delete, flag, unflag and append. The folder's UID
// list and the caches are left alone: the next synchronisation of each
// folder picks the change up.
//
// A move, copy or append whose connection broke after the command was sent
// may or may not have taken effect. It is never sent again blindly: the
// destination is searched for messages new since the command with the
// Message-ID, size and INTERNALDATE of each original, and only what is
// missing is sent again, once. Before an original is removed (or its copy
// taken as made) on the strength of a message the program did not see
// arrive, the two are compared by content: a message can carry another's
// print. An original whose arrival cannot be told from another message's
// is left where it is, and its record kept.
#include <openssl/evp.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <tuple>

#include "imap/imapclient/move.h"
#include "internal/emails/sync/folder.h"
#include "internal/emails/content/mimeheader.h"
#include "core/panic.h"

namespace emails {

namespace {

using imapinterface::IMAPClient;

// Whether a command's failure leaves its effect unknown: it may have reached
// the server, and the reply was lost with the connection. The protocol
// client marks such failures itself; the in-memory test double and errors
// from the pool's own checks carry only the connection's tags.
bool outcomeUnknown(const util::Error& err) {
  return err.Has(util::Tag::OutcomeUnknown) || err.Has(util::Tag::Network) || err.Has(util::Tag::Eof) || err.Has(util::Tag::Timeout) ||
         err.Has(util::Tag::Closed);
}

// The server may still be finishing the command of the broken connection
// when the new one looks (Dovecot completes an APPEND whose literal arrived
// whole after the client went away): what is missing is looked for again
// after a pause before it is sent again.
constexpr int kSettleChecks = 4;
constexpr auto kSettlePause = std::chrono::seconds(1);

// Runs check (which reports whether everything was found) until it finds
// everything, fails, or has run checks times.
util::Status UntilSettled(const util::Ctx& ctx, int checks, const std::function<util::Result<bool>()>& check) {
  for (int i = 0;; i++) {
    auto done = check();
    if (!done) return util::Fail(done.error());
    if (*done || i + 1 >= checks) return {};
    if (!ctx.SleepFor(kSettlePause)) return util::Fail(ctx.Err());
  }
}

std::string UIDsText(const uids& list) { return uidSetOf(list).String(); }

// The originals of a move whose copy was made but whose originals stay
// (imapclient::MoveCopiedError) that the server reported copied: the only
// ones that may be removed.
uids CopiedOriginals(const uids& asked, const util::Error& err) {
  const auto* copied = err.As<imapclient::MoveCopiedError>();
  uids out;
  if (!copied || !copied->Originals) return out;
  for (imap::UID u : asked) {
    if (copied->Originals->Contains(u)) out.push_back(u);
  }
  return out;
}

// What the user is told of a move that copied its originals but could not
// remove them: where the copies are.
std::string CopiedNotRemoved(const uids& list, const std::string& from, const std::string& to,
                             const util::Error& cause) {
  return fmt::format("messages {} were copied to {}, where the copies stay, but could not be removed from {}: {}",
                     UIDsText(list), to, from, cause.Message());
}

// Adds to the outcome of a move or copy to target what earlier transfers of
// its originals (their records) may have left in other folders: such a
// copy is not this transfer's to remove, and the user would not know of
// it otherwise.
util::Status ToldOfElsewhere(util::Status st, const std::vector<caches::FolderTransfer>& elsewhere,
                             const std::string& from, const std::string& target, bool move) {
  if (elsewhere.empty()) return st;
  std::map<std::pair<std::string, bool>, uids> by;  // by folder, and whether the copy was made
  for (const auto& t : elsewhere) by[{t.Target, t.Copied}].push_back(t.UID);
  std::string said;
  for (auto& [key, list] : by) {
    const auto& [folder, made] = key;
    sortUIDs(list);
    if (!said.empty()) said += "; ";
    said += made ? fmt::format("an earlier move had copied messages {} to {} without removing them from {}, and the "
                               "copy in {} stays there",
                               UIDsText(list), folder, from, folder)
                 : fmt::format("an earlier move or copy of messages {} to {} was cut off, so a copy may be in {}, "
                               "and it stays there",
                               UIDsText(list), folder, folder);
  }
  if (st) {
    const std::string_view done = move ? "moved" : "copied";
    return util::Fail(util::Error(fmt::format("the messages were {} to {}; {}", done, target, said)));
  }
  return util::Fail(util::Error::WithCause(fmt::format("{}; besides, {}", st.error().Message(), said), st.error()));
}

MessagePrint PrintOf(const caches::FolderTransfer& t) {
  return MessagePrint{t.MessageID, t.Size,
                      std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(t.InternalDate))};
}

// The Message-ID of a raw message, as the header records hold it (without
// angle brackets); empty when it has none.
std::string MessageIDOf(std::string_view message) {
  size_t end = message.find("\r\n\r\n");
  if (end == std::string_view::npos) end = message.find("\n\n");
  auto header = ParseMIMEHeader(message.substr(0, end == std::string_view::npos ? message.size() : end));
  if (!header) return {};
  auto values = header->Values("Message-ID");
  return values.empty() ? std::string() : BareMessageID(values.front());
}

// Servers bound the length of a command line (RFC 7162 section 4 asks
// clients to stay within 8192 octets); a batch of Message-ID keys is cut to
// fit with room for the tag and the command name.
constexpr size_t kSearchLineBudget = 8000;
// What one key adds beside its ID: OR ( ... ) ( ... ), HEADER Message-ID
// and the quotes.
constexpr size_t kMessageIDKeyBytes = 40;

// What a message holds: the SHA-256 of its whole text (BODY.PEEK[]).
using Digest = std::string;

// A message's text is read this many bytes at a time, for this many
// messages per FETCH: at most their product is held at once, however
// large the messages.
constexpr int64_t kDigestPiece = 256 * 1024;
constexpr size_t kDigestBatch = 16;

struct MDFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The digests of those of the messages (UIDs with their prints) that the
// folder selected on client holds; one that is not there is left out. A
// text the server sent in longer pieces than asked, or at offsets past its
// size, or not at all after its start, gives none: its content is not
// proven.
util::Result<std::map<imap::UID, std::optional<Digest>>> DigestsOf(const util::Ctx& ctx, IMAPClient& client,
                                                                   const std::map<imap::UID, MessagePrint>& which) {
  std::map<imap::UID, std::optional<Digest>> out;
  uids all;
  for (const auto& [u, _] : which) all.push_back(u);
  for (size_t i = 0; i < all.size(); i += kDigestBatch) {
    std::map<imap::UID, std::unique_ptr<EVP_MD_CTX, MDFree>> open;
    for (size_t j = i; j < std::min(all.size(), i + kDigestBatch); j++) {
      std::unique_ptr<EVP_MD_CTX, MDFree> md(EVP_MD_CTX_new());
      if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
        return util::Fail(util::Error("failed to start a message digest"));
      }
      open.emplace(all[j], std::move(md));
    }
    for (int64_t off = 0; !open.empty(); off += kDigestPiece) {
      imap::FetchItemBodySection section;
      section.Peek = true;
      section.Partial = imap::SectionPartial{.Offset = off, .Size = kDigestPiece};
      imap::FetchOptions opts;
      opts.UID = true;
      opts.BodySection.push_back(section);
      uids asked;
      for (const auto& [u, _] : open) asked.push_back(u);
      auto msgs = client.Fetch(ctx, uidSetOf(asked), opts)->Collect();
      if (!msgs) return util::Fail(msgs.error());
      std::set<imap::UID> answered;
      for (const auto& m : *msgs) {
        auto it = open.find(m.UID);
        if (it == open.end() || !answered.insert(m.UID).second) continue;
        const std::string* piece = m.FindBodySection(section);
        if (!piece || int64_t(piece->size()) > kDigestPiece || off > which.at(m.UID).Size ||
            EVP_DigestUpdate(it->second.get(), piece->data(), piece->size()) != 1) {
          out[m.UID] = std::nullopt;
          open.erase(it);
          continue;
        }
        if (int64_t(piece->size()) == kDigestPiece) continue;
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        if (EVP_DigestFinal_ex(it->second.get(), md, &len) == 1) {
          out[m.UID] = Digest(reinterpret_cast<const char*>(md), len);
        } else {
          out[m.UID] = std::nullopt;
        }
        open.erase(it);
      }
      // Not answered: not here (its first piece), or cut off (a later one).
      for (auto it = open.begin(); it != open.end();) {
        if (answered.contains(it->first)) {
          ++it;
          continue;
        }
        if (off > 0) out[it->first] = std::nullopt;
        it = open.erase(it);
      }
    }
  }
  return out;
}

// A search key for any of ids: OR pairs nested as a balanced tree, so the
// nesting grows with the logarithm of the count.
imap::SearchCriteria AnyMessageID(std::span<const std::string> ids) {
  imap::SearchCriteria c;
  if (ids.size() == 1) {
    c.Header.push_back({"Message-ID", ids[0]});
    return c;
  }
  size_t half = ids.size() / 2;
  c.Or.emplace_back(AnyMessageID(ids.first(half)), AnyMessageID(ids.subspan(half)));
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------
// Search

util::Result<std::vector<types::Email>> Folder::SearchEmails(const util::Ctx& ctx, const std::string& text,
                                                             int64_t limit) {
  std::vector<types::Email> out;
  auto st = imap_->WithFolderPriorityConnection(ctx, Name, [&](IMAPClient& client) -> util::Status {
    imap::SearchCriteria body, all, criteria;
    body.Body = {text};
    all.Text = {text};
    criteria.Or.emplace_back(std::move(body), std::move(all));
    auto r = client.UIDSearch(ctx, criteria, std::nullopt)->Wait();
    if (!r) return util::Fail(r.error());
    auto found = r->AllUIDs();
    if (!found) return util::Fail(found.error());
    if (limit > 0 && found->size() > size_t(limit)) found->resize(size_t(limit));
    if (found->empty()) return {};
    auto emails = getOrFetchEmails(ctx, *found, connFunc(client));
    if (!emails) return util::Fail(emails.error());
    out = std::move(*emails);
    return {};
  });
  if (!st) return util::Fail(st.error());
  return out;
}

util::Result<std::map<std::string, types::Email>> Folder::findMessageIDsWithConnection(
    const util::Ctx& ctx, IMAPClient& client, const std::vector<std::string>& ids) {
  std::set<std::string> asked;
  for (const std::string& id : ids) {
    if (!id.empty()) asked.insert(id);
  }
  // One UID SEARCH per batch of IDs rather than one per ID.
  std::set<imap::UID> candidates;
  std::vector<std::string> batch;
  size_t line = 0;
  auto search = [&]() -> util::Status {
    if (batch.empty()) return {};
    ctx.Log().Trace().Uint("message_ids", batch.size()).Msg("Search by messageIDs");
    auto r = client.UIDSearch(ctx, AnyMessageID(batch), std::nullopt)->Wait();
    if (!r) return util::Fail(r.error());
    auto found = r->AllUIDs();
    if (!found) return util::Fail(found.error());
    candidates.insert(found->begin(), found->end());
    batch.clear();
    line = 0;
    return {};
  };
  for (const std::string& id : asked) {
    if (!batch.empty() && line + id.size() + kMessageIDKeyBytes > kSearchLineBudget) {
      if (auto st = search(); !st) return util::Fail(st.error());
    }
    batch.push_back(id);
    line += id.size() + kMessageIDKeyBytes;
  }
  if (auto st = search(); !st) return util::Fail(st.error());

  // The server's HEADER search matches substrings: every candidate is
  // fetched and kept only when its Message-ID is one asked for.
  std::map<std::string, types::Email> out;
  if (candidates.empty()) return out;
  auto emails = getOrFetchEmails(ctx, uids(candidates.begin(), candidates.end()), connFunc(client));
  if (!emails) return util::Fail(emails.error());
  for (types::Email& e : *emails) {
    if (!asked.contains(e.MessageID)) continue;
    if (out.contains(e.MessageID)) {
      ctx.Log().Error().Str("message_id", e.MessageID).Msg("Got multiple UIDs for one messageID! Ignoring second...");
      continue;
    }
    out.emplace(e.MessageID, e);
  }
  return out;
}

MessageIDSearch Folder::SearchMessageIDs(const util::Ctx& ctx, const std::vector<std::string>& ids) {
  ctx.Log().Debug().Uint("message_ids", ids.size()).Msg("Searching for messageIDs");
  MessageIDSearch res;
  auto st = imap_->WithFolderBackgroundConnection(ctx, Name, [&](IMAPClient& client) -> util::Status {
    auto found = findMessageIDsWithConnection(ctx, client, ids);
    if (!found) return util::Fail(found.error());
    res.Found = std::move(*found);
    return {};
  });
  if (!st) res.Err = st.error();
  for (const std::string& id : ids) {
    if (!res.Found.contains(id)) res.Missing.push_back(id);
  }
  ctx.Log()
      .Info()
      .Uint("message_ids", res.Found.size())
      .Uint("missing_message_ids", res.Missing.size())
      .Msg("Found messageIDs");
  return res;
}

// ---------------------------------------------------------------------------
// Move and copy

util::Status Folder::MoveEmails(const util::Ctx& ctx, const types::FolderName& target, const uids& list) {
  return transfer(ctx, target, list, true);
}

util::Status Folder::CopyEmails(const util::Ctx& ctx, const types::FolderName& target, const uids& list) {
  return transfer(ctx, target, list, false);
}

util::Status Folder::transfer(const util::Ctx& ctx, const types::FolderName& target, const uids& list, bool move) {
  if (list.empty()) return {};
  if (!directory_) util::RaisePanic("folder made without a directory moves or copies");
  Folder& to = directory_->GetFolder(target);
  // Before a connection is checked out: initialising takes the target's
  // lock and a connection of its own, and a holder waiting for a folder lock
  // could wait on a sync that waits for this connection.
  if (auto st = to.EnsureInitialized(ctx); !st) {
    ctx.Log().Warn().Err(st.error()).Str("folder", to.Name).Msg("Failed to initialise target folder");
  }
  std::map<imap::UID, caches::FolderTransfer> records;
  for (auto& r : unfinishedTransfers(ctx)) records.emplace(r.UID, std::move(r));

  std::map<imap::UID, MessagePrint> prints;  // for reconciling a lost reply
  std::optional<imap::StatusData> before;    // the target's UIDNEXT before the command
  uids sending;
  uids unmark;  // of sending: marked \Deleted, which a copy would carry into the target
  bool sent = false;
  util::Error copied;   // a move whose copy succeeded but whose originals stay
  util::Error unsaved;  // a record of this transfer could be kept in memory only
  // Originals that may be in the target already, looked for there before
  // anything of them is sent: by the kind of doubt, the target's
  // UIDVALIDITY, and the UIDNEXT from which a copy would have its UID (1:
  // anywhere in the target).
  std::map<std::tuple<transferDoubt, uint32_t, imap::UID>, std::map<imap::UID, MessagePrint>> doubtful;
  // The records of earlier transfers of these originals to other folders,
  // which may have left a copy there: the user is told, whatever this one
  // does.
  std::vector<caches::FolderTransfer> elsewhere;

  auto send = [&](IMAPClient& client) -> util::Status {
    imap::StatusOptions so;
    so.UIDNext = true;
    so.UIDValidity = true;
    auto status = client.Status(ctx, to.Name, so)->Wait();
    if (status && status->UIDNext != 0) {
      before = *status;
      // Before the command: a retry after a cut, a restart or a settings
      // save checks the target from here on.
      if (auto k = keepTransfers(ctx, sending, to.Name, prints, before, false); !k) unsaved = k.error();
    } else if (!status && outcomeUnknown(status.error())) {
      return util::Fail(status.error());
    } else {
      ctx.Log().Warn().Str("folder", to.Name).Msg("No UIDNEXT for the target: a lost reply could not be checked");
    }
    sent = true;
    if (move) {
      auto r = client.Move(ctx, uidSetOf(sending), to.Name)->Wait();
      if (!r) {
        if (r.error().As<imapclient::MoveCopiedError>()) copied = r.error();
        return util::Fail(r.error());
      }
      ctx.Log()
          .Warn()
          .Str("MOVER", r->DestUIDs ? r->DestUIDs->String() : std::string())
          .Msg("Got move data");
    } else {
      auto r = client.Copy(ctx, uidSetOf(sending), to.Name)->Wait();
      if (!unmark.empty() && (r || !outcomeUnknown(r.error()))) {
        // The originals keep the mark they had.
        if (auto m = setDeleted(ctx, client, unmark, true); !m) {
          ctx.Log().Warn().Err(m.error()).Str("uids", UIDsText(unmark)).Msg("Failed to mark the originals deleted again");
        }
      }
      if (!r) return util::Fail(r.error());
      ctx.Log().Warn().Str("COPYR", r->DestUIDs.String()).Msg("Got copy data");
    }
    return {};
  };

  auto st = imap_->WithFolderConnection(ctx, Name, [&](IMAPClient& client) -> util::Status {
    std::set<imap::UID> marked;
    auto p = printsWithConnection(ctx, client, list, &marked);
    if (!p) return util::Fail(p.error());
    prints = std::move(*p);
    bool recorded = false;
    for (imap::UID u : list) recorded = recorded || records.contains(u) || marked.contains(u);
    uint32_t validity = 0;  // the target's now
    if (recorded) {
      imap::StatusOptions so;
      so.UIDValidity = true;
      auto status = client.Status(ctx, to.Name, so)->Wait();
      if (!status && outcomeUnknown(status.error())) return util::Fail(status.error());
      if (status) validity = status->UIDValidity;
    }
    for (imap::UID u : list) {
      auto now = prints.find(u);
      auto r = records.find(u);
      // The same message (a new UIDVALIDITY could give its UID to another).
      const bool same = now != prints.end() && r != records.end() && PrintOf(r->second) == now->second;
      if (same && r->second.Target != to.Name) elsewhere.push_back(r->second);
      if (same && r->second.Target == to.Name) {
        // A copy has a UID from the record's UIDNEXT on, unless the target
        // was made anew since (or the record does not say): then it is
        // looked for in the whole target. Without the target's UIDVALIDITY
        // now, the look checks the record's.
        const uint32_t v = validity != 0 ? validity : r->second.TargetUIDValidity;
        const bool dated = v != 0 && r->second.TargetUIDNext != 0 && r->second.TargetUIDValidity == v;
        const transferDoubt doubt = r->second.Copied ? transferDoubt::Copied : transferDoubt::Cut;
        doubtful[{doubt, v, dated ? r->second.TargetUIDNext : 1}].insert(*now);
      } else if (now != prints.end() && marked.contains(u) && !now->second.MessageID.empty()) {
        // One a move left without a record for this target (a lost cache):
        // its print anywhere in the target.
        doubtful[{transferDoubt::Marked, validity, 1}].insert(*now);
      } else {
        sending.push_back(u);
        if (marked.contains(u)) unmark.push_back(u);
      }
    }
    // Unmarked before anything is removed: a plain EXPUNGE must not take
    // them with the originals of copies found.
    if (!unmark.empty()) {
      if (auto u = setDeleted(ctx, client, unmark, false); !u) return u;
    }
    // Sent at once unless something is to be looked for first: a plain
    // EXPUNGE finishing this move must not meet marks still in doubt.
    if (sending.empty() || !doubtful.empty()) return {};
    return send(client);
  });
  util::Status checked;  // the first failure of the looking
  bool restore = false;  // refused: the originals stay as they were
  if (!st) {
    if (!sent) return ToldOfElsewhere(st, elsewhere, Name, to.Name, move);
  } else {
    for (const auto& [key, group] : doubtful) {
      const auto [doubt, validity, next] = key;
      std::optional<imap::StatusData> was;
      if (validity != 0) {
        was.emplace();
        was->UIDValidity = validity;
        was->UIDNext = next;
      }
      auto r = reconcileTransfer(ctx, to, group, was, move, doubt, nullptr, unsaved);
      if (!r && checked) checked = r;
    }
    if (!doubtful.empty() && !sending.empty()) st = imap_->WithFolderConnection(ctx, Name, send);
  }

  if (!sent) {
    dropTransfers(ctx, sending);
  } else if (st && !copied) {
    dropTransfers(ctx, sending);
  } else if (copied) {
    // Messages asked for but not reported copied (gone meanwhile) stay.
    const uids proven = CopiedOriginals(sending, copied);
    uids others;
    for (imap::UID u : sending) {
      if (std::find(proven.begin(), proven.end(), u) == proven.end()) others.push_back(u);
    }
    dropTransfers(ctx, others);
    if (!proven.empty()) st = completeMove(ctx, to, proven, prints, before, copied, unsaved);
  } else if (st.error().As<imapclient::MoveUnconfirmedError>()) {
    // The copy may have been made all the same: the records stay, so that
    // moving the messages again looks for them in the target first.
    st = util::Fail(util::Error::WithCause(
        fmt::format("the server's reply to the move to {} does not confirm that messages {} were copied, so they "
                    "were left in {}: {}",
                    to.Name, UIDsText(sending), Name, st.error().Message()),
        st.error()));
  } else if (outcomeUnknown(st.error())) {
    std::map<imap::UID, MessagePrint> asked;
    for (imap::UID u : sending) {
      if (auto it = prints.find(u); it != prints.end()) asked.insert(*it);
    }
    st = reconcileTransfer(ctx, to, asked, before, move, transferDoubt::Lost, &st.error(), unsaved);
  } else {
    // Refused: nothing of it happened.
    dropTransfers(ctx, sending);
    restore = true;
  }
  if (st) st = checked;
  // A copy leaves its originals as they were: what is known of their
  // copies elsewhere stays known.
  if ((restore || (!move && st)) && !elsewhere.empty()) {
    if (auto k = putTransfers(ctx, elsewhere); !k) unsaved = k.error();
  }
  if (!st && unsaved) {
    st = util::Fail(util::Error::WithCause(
        fmt::format("{}; the record of this transfer could not be saved, so only this run of the program remembers "
                    "it: {}",
                    st.error().Message(), unsaved.Message()),
        st.error()));
  }
  return ToldOfElsewhere(st, elsewhere, Name, to.Name, move);
}

util::Status Folder::completeMove(const util::Ctx& ctx, Folder& to, const uids& list,
                                  const std::map<imap::UID, MessagePrint>& prints,
                                  const std::optional<imap::StatusData>& before, const util::Error& cause,
                                  util::Error& unsaved) {
  // The copies are in place: finish the move, never undo it. Removing
  // exactly these UIDs can be repeated safely, so a cut is tried once more.
  ctx.Log().Warn().Err(cause).Msg("Move copied the messages but left the originals, completing it");
  util::Status fin;
  for (int attempt = 0; attempt < 2; attempt++) {
    fin = imap_->WithFolderConnection(ctx, Name, [&](IMAPClient& client) {
      return expungeUIDs(ctx, client, list, "Completed move");
    });
    if (fin || !outcomeUnknown(fin.error())) break;
    ctx.Log().Warn().Err(fin.error()).Msg("Connection lost while completing the move");
  }
  if (fin) {
    dropTransfers(ctx, list);
    return fin;
  }
  if (auto k = keepTransfers(ctx, list, to.Name, prints, before, true); !k) unsaved = k.error();
  if (!outcomeUnknown(fin.error())) {
    return util::Fail(util::Error::WithCause(CopiedNotRemoved(list, Name, to.Name, fin.error()), fin.error()));
  }
  return util::Fail(util::Error::WithCause(
      fmt::format("the messages were copied to {}, but removing them from {} failed, so they may show there marked "
                  "as deleted; moving them again looks for the copies in {} and removes the originals of those "
                  "found: {}",
                  to.Name, Name, to.Name, fin.error().Message()),
      fin.error()));
}

namespace {

// The originals sorted by what the target holds of them.
struct Arrivals {
  uids arrived, missing, unknown;
  // No original has fewer copies than it asks for: looking again tells
  // nothing more.
  bool settled = true;
};

// A message new in the target that may be an original's copy: its print,
// and its content (none: not proven).
struct Candidate {
  MessagePrint print;
  std::optional<Digest> digest;
};

// An original still in the source arrived when as many candidates hold its
// print and its content as originals do; none: missing; another count:
// unknown, as which of them arrived cannot be told. A candidate whose
// content is not proven stands for no original, but leaves those with no
// copy unknown rather than missing; so does an original whose own content
// is not. An original no longer in the source (the server moved it) is
// counted against the candidates of its print that no original here
// claims: none of it is left to remove, so its content does not matter.
Arrivals SortByArrival(const std::map<imap::UID, MessagePrint>& originals,
                       const std::map<imap::UID, std::optional<Digest>>& here,
                       const std::map<imap::UID, Candidate>& fresh) {
  std::map<MessagePrint, uids> byPrint;
  for (const auto& [u, p] : originals) byPrint[p].push_back(u);
  std::map<MessagePrint, std::vector<std::optional<Digest>>> candidates;
  for (const auto& [u, c] : fresh) candidates[c.print].push_back(c.digest);
  Arrivals out;
  for (const auto& [p, list] : byPrint) {
    auto c = candidates.find(p);
    if (c == candidates.end()) {
      out.missing.insert(out.missing.end(), list.begin(), list.end());
      out.settled = false;
      continue;
    }
    const bool blurred = std::any_of(c->second.begin(), c->second.end(), [](const auto& d) { return !d; });
    std::map<Digest, uids> present;
    uids gone;
    for (imap::UID u : list) {
      auto h = here.find(u);
      if (h == here.end()) {
        gone.push_back(u);
      } else if (!h->second) {
        out.unknown.push_back(u);
      } else {
        present[*h->second].push_back(u);
      }
    }
    auto place = [&](size_t n, const uids& group) {
      if (n < group.size()) out.settled = false;
      uids& into = n == 0 ? (blurred ? out.unknown : out.missing) : n == group.size() ? out.arrived : out.unknown;
      into.insert(into.end(), group.begin(), group.end());
    };
    size_t unclaimed = 0;
    for (const auto& d : c->second) {
      if (d && !present.contains(*d)) unclaimed++;
    }
    for (const auto& [d, group] : present) place(size_t(std::count(c->second.begin(), c->second.end(), d)), group);
    if (!gone.empty()) place(unclaimed, gone);
  }
  sortUIDs(out.arrived);
  sortUIDs(out.missing);
  sortUIDs(out.unknown);
  return out;
}

}  // namespace

// What finishing a checked transfer did in the source.
struct Folder::transferFinish {
  util::Status st;
  uids remaining;            // the missing originals still here: sent again when resent
  uids finishing;            // originals whose copies arrived but whose removal was cut off
  bool arrivedDone = false;  // the originals of the arrived copies are removed (or there are none to remove)
  bool resent = false;
};

util::Status Folder::findArrivals(const util::Ctx& ctx, Folder& to, const std::map<imap::UID, MessagePrint>& originals,
                                  const imap::StatusData& before, int checks, uids& arrived, uids& missing,
                                  uids& unknown) {
  std::set<std::string> ids;
  std::set<MessagePrint> wanted;
  for (const auto& [_, p] : originals) {
    ids.insert(p.MessageID);
    wanted.insert(p);
  }
  // A mailbox never gives a UID to another message: a digest taken stays
  // true for the next look.
  std::map<imap::UID, Candidate> fresh;
  std::map<imap::UID, std::optional<Digest>> here;  // the originals still in this folder
  std::set<imap::UID> checked;                      // the originals looked for in this folder
  Arrivals sorted;
  util::Status st = UntilSettled(ctx, checks, [&]() -> util::Result<bool> {
    auto looked = imap_->WithFolderConnection(ctx, to.Name, [&](IMAPClient& client) -> util::Status {
      auto found = to.newPrintsWithConnection(ctx, client, ids, before);
      if (!found) return util::Fail(found.error());
      std::erase_if(fresh, [&](const auto& e) { return !found->contains(e.first); });
      std::map<imap::UID, MessagePrint> unread;
      for (const auto& [u, p] : *found) {
        if (wanted.contains(p) && !fresh.contains(u)) unread.emplace(u, p);
      }
      auto digests = DigestsOf(ctx, client, unread);
      if (!digests) return util::Fail(digests.error());
      for (const auto& [u, d] : *digests) fresh[u] = Candidate{unread.at(u), d};
      return {};
    });
    if (!looked) return util::Fail(looked.error());
    // The originals are read only where a candidate may be their copy.
    std::set<MessagePrint> seen;
    for (const auto& [_, c] : fresh) seen.insert(c.print);
    std::map<imap::UID, MessagePrint> unread;
    for (const auto& [u, p] : originals) {
      if (seen.contains(p) && !checked.contains(u)) unread.emplace(u, p);
    }
    if (!unread.empty()) {
      auto read = imap_->WithFolderConnection(ctx, Name, [&](IMAPClient& client) -> util::Status {
        auto digests = DigestsOf(ctx, client, unread);
        if (!digests) return util::Fail(digests.error());
        here.insert(digests->begin(), digests->end());
        return {};
      });
      if (!read) return util::Fail(read.error());
      for (const auto& [u, _] : unread) checked.insert(u);
    }
    sorted = SortByArrival(originals, here, fresh);
    return sorted.settled;
  });
  if (!st) return st;
  arrived = std::move(sorted.arrived);
  missing = std::move(sorted.missing);
  unknown.insert(unknown.end(), sorted.unknown.begin(), sorted.unknown.end());
  return {};
}

Folder::transferFinish Folder::finishTransfer(const util::Ctx& ctx, Folder& to, const uids& arrived,
                                              const uids& missing, bool move) {
  // The originals of a move still here: those that arrived are finished,
  // the others moved again. Looked up by UID, which a mailbox never reuses.
  transferFinish f;
  f.remaining = missing;
  f.arrivedDone = !move || arrived.empty();
  f.st = imap_->WithFolderConnection(ctx, Name, [&](IMAPClient& client) -> util::Status {
    uids marked;  // of remaining: a copy would carry the mark into the target
    if (!f.remaining.empty()) {
      imap::SearchCriteria criteria;
      criteria.UID.push_back(uidSetOf(f.remaining));
      auto r = client.UIDSearch(ctx, criteria, std::nullopt)->Wait();
      if (!r) return util::Fail(r.error());
      auto here = r->AllUIDs();
      if (!here) return util::Fail(here.error());
      f.remaining = *here;
    }
    if (!f.remaining.empty()) {
      imap::SearchCriteria criteria;
      criteria.UID.push_back(uidSetOf(f.remaining));
      criteria.Flag.push_back(std::string(imap::FlagDeleted));
      auto r = client.UIDSearch(ctx, criteria, std::nullopt)->Wait();
      if (!r) return util::Fail(r.error());
      auto found = r->AllUIDs();
      if (!found) return util::Fail(found.error());
      marked = *found;
      // Before the originals of the arrived copies are removed: a plain
      // EXPUNGE would take these with them.
      if (!marked.empty()) {
        if (auto u = setDeleted(ctx, client, marked, false); !u) return u;
      }
    }
    if (!f.arrivedDone) {
      imap::SearchCriteria criteria;
      criteria.UID.push_back(uidSetOf(arrived));
      auto r = client.UIDSearch(ctx, criteria, std::nullopt)->Wait();
      if (!r) return util::Fail(r.error());
      auto left = r->AllUIDs();
      if (!left) return util::Fail(left.error());
      f.finishing = *left;
      if (!f.finishing.empty()) {
        if (auto st2 = expungeUIDs(ctx, client, f.finishing, "Completed move"); !st2) return st2;
        f.finishing.clear();
      }
      f.arrivedDone = true;
    }
    if (f.remaining.empty()) return {};
    if (move) {
      auto m = client.Move(ctx, uidSetOf(f.remaining), to.Name)->Wait();
      if (!m && !m.error().As<imapclient::MoveCopiedError>()) return util::Fail(m.error());
      if (!m) {
        f.finishing = CopiedOriginals(f.remaining, m.error());
        if (!f.finishing.empty()) {
          if (auto st2 = expungeUIDs(ctx, client, f.finishing, "Completed move"); !st2) return st2;
        }
        f.finishing.clear();
      }
    } else {
      auto c = client.Copy(ctx, uidSetOf(f.remaining), to.Name)->Wait();
      if (!marked.empty() && (c || !outcomeUnknown(c.error()))) {
        if (auto again = setDeleted(ctx, client, marked, true); !again) {
          ctx.Log().Warn().Err(again.error()).Msg("Failed to mark the originals deleted again");
        }
      }
      if (!c) return util::Fail(c.error());
    }
    ctx.Log().Info().Str("uids", UIDsText(f.remaining)).Msgf("Sent the {} again for the messages not found",
                                                             move ? "move" : "copy");
    f.resent = true;
    return {};
  });
  return f;
}

util::Status Folder::reconcileTransfer(const util::Ctx& ctx, Folder& to, const std::map<imap::UID, MessagePrint>& prints,
                                       const std::optional<imap::StatusData>& before, bool move, transferDoubt doubt,
                                       const util::Error* cause, util::Error& unsaved) {
  const std::string_view op = move ? "move" : "copy";
  std::string what;
  switch (doubt) {
    case transferDoubt::Lost: what = fmt::format("the connection was lost during the {} to {}", op, to.Name); break;
    case transferDoubt::Cut: what = fmt::format("an earlier {} to {} was cut off", op, to.Name); break;
    case transferDoubt::Copied:
      what = fmt::format("an earlier move to {} copied the messages but left the originals", to.Name);
      break;
    case transferDoubt::Marked:
      what = fmt::format("messages marked as deleted in {} may already be in {}", Name, to.Name);
      break;
  }
  const util::Error why = cause ? *cause : util::Error(what);
  if (cause) {
    ctx.Log().Warn().Err(*cause).Str("folder", to.Name).Msgf("Connection lost during {}, checking the destination", op);
  } else {
    ctx.Log().Warn().Str("folder", to.Name).Str("why", what).Msg("Checking the destination before sending again");
  }
  // Each original counts as arrived only through a message new in the
  // target (a UID from the target's UIDNEXT before the command on) with its
  // Message-ID, size and INTERNALDATE, and its content; an older twin, or
  // a look-alike, proves nothing.
  std::map<imap::UID, MessagePrint> wanted;
  uids arrived, missing, unknown;
  for (const auto& [u, p] : prints) {
    if (p.MessageID.empty() || !before) {
      unknown.push_back(u);
    } else {
      wanted.emplace(u, p);
    }
  }
  if (!wanted.empty()) {
    // A command just cut may still be running on the server; a copy
    // already made, or not, is where it is.
    const bool settle = doubt == transferDoubt::Lost || doubt == transferDoubt::Cut;
    auto found = findArrivals(ctx, to, wanted, *before, settle ? kSettleChecks : 1, arrived, missing, unknown);
    if (!found) {
      // The records stay, so doing it again checks again (in the whole
      // target, should its UIDVALIDITY have changed).
      return util::Fail(util::Error::WithCause(
          fmt::format("{}, and checking where the messages are failed, so whether they reached {} is not known; {} "
                      "them again checks first and sends only what is missing: {}",
                      what, to.Name, move ? "moving" : "copying", found.error().Message()),
          why));
    }
  }
  sortUIDs(unknown);

  const transferFinish fin = finishTransfer(ctx, to, arrived, missing, move);
  // Messages that were gone from the source without arriving cannot be
  // confirmed; those whose arrival cannot be told from another message's
  // were left in the source.
  uids lost;
  for (imap::UID u : missing) {
    if (std::find(fin.remaining.begin(), fin.remaining.end(), u) == fin.remaining.end()) lost.push_back(u);
  }
  // What is settled leaves the records: arrived and finished, sent again,
  // or gone (reported below); copies whose originals stay are recorded as
  // copied; what was being sent again when the connection failed keeps its
  // record, from the same UIDNEXT, and so does what could not be told.
  uids settled = lost;
  if (fin.arrivedDone) settled.insert(settled.end(), arrived.begin(), arrived.end());
  if (fin.resent) settled.insert(settled.end(), fin.remaining.begin(), fin.remaining.end());
  if (!fin.finishing.empty()) {
    std::erase_if(settled, [&](imap::UID u) {
      return std::find(fin.finishing.begin(), fin.finishing.end(), u) != fin.finishing.end();
    });
    if (auto k = keepTransfers(ctx, fin.finishing, to.Name, prints, before, true); !k) unsaved = k.error();
  }
  dropTransfers(ctx, settled);
  if (!fin.st) {
    const std::string said = fin.finishing.empty()
                                 ? fmt::format("finishing the rest failed: {}", fin.st.error().Message())
                                 : CopiedNotRemoved(fin.finishing, Name, to.Name, fin.st.error());
    return util::Fail(util::Error::WithCause(
        fmt::format("{}; {} of {} messages arrived, and {}", what, arrived.size(), prints.size(), said), why));
  }
  std::vector<std::string> said;
  if (!unknown.empty()) {
    said.push_back(fmt::format("the outcome for messages {} is unknown: their arrival could not be told from that of "
                               "another message, so they were left in {}, and a copy may be in {}",
                               UIDsText(unknown), Name, to.Name));
  }
  if (!lost.empty()) {
    said.push_back(fmt::format("the outcome for messages {} is unknown: they are no longer in {} and were not found "
                               "in {}",
                               UIDsText(lost), Name, to.Name));
  }
  if (!said.empty()) {
    std::string text = what;
    for (const auto& s : said) text += "; " + s;
    return util::Fail(util::Error::WithCause(text, why));
  }
  ctx.Log().Info().Str("folder", to.Name).Msgf("Completed {} after a lost connection", op);
  return {};
}

Folder::removingScope::removingScope(Folder& f, const uids& list) : f_(f), list_(list) {
  std::lock_guard lock(f_.removingMu_);
  f_.removing_.insert(list_.begin(), list_.end());
}

Folder::removingScope::~removingScope() {
  std::lock_guard lock(f_.removingMu_);
  for (imap::UID u : list_) {
    if (auto it = f_.removing_.find(u); it != f_.removing_.end()) f_.removing_.erase(it);
  }
}

std::vector<caches::FolderTransfer> Folder::unfinishedTransfers(const util::Ctx& ctx) {
  std::map<imap::UID, caches::FolderTransfer> out;
  if (caches_ && caches_->FolderTransferCache) {
    auto r = caches_->FolderTransferCache->Get(ctx, AccountName, Name);
    if (!r) {
      ctx.Log().Error().Err(r.error()).Msg("Failed to read unfinished transfers");
    } else {
      for (auto& t : *r) out.emplace(t.UID, std::move(t));
    }
  }
  {
    // Newer than what the database holds for the same UIDs.
    std::lock_guard lock(unsaved_->mu);
    for (const auto& [u, t] : unsaved_->records) {
      if (t) {
        out.insert_or_assign(u, *t);
      } else {
        out.erase(u);
      }
    }
  }
  std::vector<caches::FolderTransfer> list;
  for (auto& [u, t] : out) list.push_back(std::move(t));
  return list;
}

util::Status Folder::keepTransfers(const util::Ctx& ctx, const uids& list, const types::FolderName& target,
                                   const std::map<imap::UID, MessagePrint>& prints,
                                   const std::optional<imap::StatusData>& before, bool copied) {
  std::vector<caches::FolderTransfer> out;
  for (imap::UID u : list) {
    auto it = prints.find(u);
    if (it == prints.end()) continue;
    caches::FolderTransfer t;
    t.UID = u;
    t.Target = target;
    t.MessageID = it->second.MessageID;
    t.Size = it->second.Size;
    t.InternalDate = it->second.InternalDate.time_since_epoch().count();
    if (before) {
      t.TargetUIDValidity = before->UIDValidity;
      t.TargetUIDNext = before->UIDNext;
    }
    t.Copied = copied;
    out.push_back(std::move(t));
  }
  return putTransfers(ctx, std::move(out));
}

util::Status Folder::putTransfers(const util::Ctx& ctx, std::vector<caches::FolderTransfer> list) {
  if (list.empty()) return {};
  util::Status st;
  if (caches_ && caches_->FolderTransferCache) st = caches_->FolderTransferCache->Store(ctx, AccountName, Name, list);
  std::lock_guard lock(unsaved_->mu);
  for (auto& t : list) {
    if (st) {
      unsaved_->records.erase(t.UID);
    } else {
      unsaved_->records.insert_or_assign(t.UID, std::move(t));
    }
  }
  if (!st) ctx.Log().Error().Err(st.error()).Msg("Failed to record unfinished transfer, keeping it in memory");
  return st;
}

void Folder::dropTransfers(const util::Ctx& ctx, const uids& list) {
  if (list.empty()) return;
  util::Status st;
  if (caches_ && caches_->FolderTransferCache) st = caches_->FolderTransferCache->Delete(ctx, AccountName, Name, list);
  std::lock_guard lock(unsaved_->mu);
  for (imap::UID u : list) {
    // A record the database still holds is masked for this run.
    if (st) {
      unsaved_->records.erase(u);
    } else {
      unsaved_->records.insert_or_assign(u, std::nullopt);
    }
  }
  if (!st) ctx.Log().Error().Err(st.error()).Msg("Failed to drop finished transfer");
}

util::Status Folder::setDeleted(const util::Ctx& ctx, IMAPClient& client, const uids& list, bool on) {
  auto r = client.Store(ctx, uidSetOf(list),
                        imap::StoreFlags{on ? imap::StoreFlagsOp::Add : imap::StoreFlagsOp::Del, true,
                                         {std::string(imap::FlagDeleted)}},
                        std::nullopt)
               ->Collect();
  if (!r) return util::Fail(r.error());
  return {};
}

util::Result<std::map<imap::UID, MessagePrint>> Folder::printsWithConnection(const util::Ctx& ctx,
                                                                            IMAPClient& client, const uids& list,
                                                                            std::set<imap::UID>* marked) {
  imap::FetchOptions opts;
  opts.UID = true;
  opts.Flags = marked != nullptr;
  opts.Envelope = true;
  opts.InternalDate = true;
  opts.RFC822Size = true;
  auto msgs = client.Fetch(ctx, uidSetOf(list), opts)->Collect();
  if (!msgs) return util::Fail(msgs.error());
  std::map<imap::UID, MessagePrint> out;
  for (const auto& m : *msgs) {
    if (m.UID == 0) continue;
    if (marked && std::find(m.Flags.begin(), m.Flags.end(), imap::FlagDeleted) != m.Flags.end()) marked->insert(m.UID);
    out[m.UID] = MessagePrint{m.Envelope ? m.Envelope->MessageID : std::string(), m.RFC822Size, m.InternalDate.Time};
  }
  return out;
}

util::Result<std::map<imap::UID, MessagePrint>> Folder::newPrintsWithConnection(const util::Ctx& ctx,
                                                                                IMAPClient& client,
                                                                                const std::set<std::string>& ids,
                                                                                const imap::StatusData& before) {
  imap::StatusOptions so;
  so.UIDValidity = true;
  auto status = client.Status(ctx, Name, so)->Wait();
  if (!status) return util::Fail(status.error());
  if (status->UIDValidity != before.UIDValidity) {
    // The target was made anew since before was taken: its UIDs tell nothing.
    return util::Failf("the UIDVALIDITY of {} changed", Name);
  }
  uids candidates;
  for (const std::string& id : ids) {
    // The server's HEADER search matches substrings, and "n:*" includes the
    // last message even below n: both are checked on the fetched records.
    imap::SearchCriteria criteria;
    criteria.Header.push_back({"Message-ID", id});
    imap::UIDSet since;
    since.AddRange(before.UIDNext, 0);
    criteria.UID.push_back(since);
    auto r = client.UIDSearch(ctx, criteria, std::nullopt)->Wait();
    if (!r) return util::Fail(r.error());
    auto found = r->AllUIDs();
    if (!found) return util::Fail(found.error());
    for (imap::UID u : *found) {
      if (u >= before.UIDNext) candidates.push_back(u);
    }
  }
  std::map<imap::UID, MessagePrint> out;
  if (candidates.empty()) return out;
  sortUIDs(candidates);
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  auto found = printsWithConnection(ctx, client, candidates);
  if (!found) return util::Fail(found.error());
  for (auto& [u, p] : *found) {
    if (u >= before.UIDNext && ids.contains(p.MessageID)) out.emplace(u, std::move(p));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Delete, flag, unflag

util::Status Folder::expungeUIDs(const util::Ctx& ctx, IMAPClient& client, const uids& list,
                                 std::string_view logMessage) {
  // Counted from the mark on (a move's originals are marked only once
  // their copies are made), never before.
  removingScope removing(*this, list);
  auto stored = client.Store(ctx, uidSetOf(list),
                             imap::StoreFlags{imap::StoreFlagsOp::Add, true, {std::string(imap::FlagDeleted)}},
                             std::nullopt)
                    ->Collect();
  if (!stored) return util::Fail(stored.error());
  util::Result<std::vector<uint32_t>> expunged;
  if (client.Caps(ctx).Has("UIDPLUS")) {
    expunged = client.UIDExpunge(ctx, uidSetOf(list))->Collect();
  } else {
    // A plain EXPUNGE removes every message marked \Deleted: it is sent
    // only when no message but these is marked.
    imap::SearchCriteria criteria;
    criteria.Flag.push_back(std::string(imap::FlagDeleted));
    auto r = client.UIDSearch(ctx, criteria, std::nullopt)->Wait();
    if (!r) return util::Fail(r.error());
    auto marked = r->AllUIDs();
    if (!marked) return util::Fail(marked.error());
    // Marked by this account's moves and deletes running now: theirs to
    // remove. Those an earlier move marked after copying them are not:
    // their copies may be gone since, and a record is no proof (moving
    // them again checks the copies first).
    std::map<imap::UID, std::string> copiedEarlier;
    for (const auto& t : unfinishedTransfers(ctx)) {
      if (t.Copied) copiedEarlier.emplace(t.UID, t.Target);
    }
    uids others;
    std::map<std::string, uids> earlier;  // by the earlier move's target
    {
      std::lock_guard lock(removingMu_);
      for (imap::UID u : *marked) {
        if (std::find(list.begin(), list.end(), u) != list.end() || removing_.contains(u)) continue;
        if (auto it = copiedEarlier.find(u); it != copiedEarlier.end()) {
          earlier[it->second].push_back(u);
        } else {
          others.push_back(u);
        }
      }
    }
    if (!others.empty() || !earlier.empty()) {
      std::string also;
      if (!others.empty()) {
        also = fmt::format("messages {}, which another client marked as deleted", UIDsText(others));
      }
      for (const auto& [target, those] : earlier) {
        if (!also.empty()) also += ", and ";
        also += fmt::format("messages {}, which an earlier move to {} marked after copying them (moving them there "
                            "again checks the copies and finishes it)",
                            UIDsText(those), target);
      }
      return util::Failf(
          "messages {} in {} are marked as deleted but were not removed: the server cannot remove single messages "
          "(no UIDPLUS), and removing them would also remove {}",
          UIDsText(list), Name, also);
    }
    expunged = client.Expunge(ctx)->Collect();
  }
  if (!expunged) return util::Fail(expunged.error());
  ctx.Log()
      .Warn()
      .Uint("STORER", stored->size())
      .Json("deleteduids", nlohmann::json(*expunged))
      .Msg(logMessage);
  return {};
}

util::Status Folder::DeleteEmails(const util::Ctx& ctx, const uids& list) {
  if (list.empty()) return {};
  bool sent = false;
  auto remove = [&](IMAPClient& client) {
    sent = true;
    return expungeUIDs(ctx, client, list, "Got delete data");
  };
  auto st = imap_->WithFolderConnection(ctx, Name, remove);
  if (st || !sent || !outcomeUnknown(st.error())) return st;
  // Marking and expunging exactly these UIDs can be repeated safely: a
  // mailbox never gives a UID to another message.
  ctx.Log().Warn().Err(st.error()).Msg("Connection lost during delete, sending it again");
  return imap_->WithFolderConnection(ctx, Name, remove);
}

util::Status Folder::storeFlag(const util::Ctx& ctx, const uids& list, bool add, std::string_view logMessage) {
  if (list.empty()) return {};
  auto st = imap_->WithFolderConnection(ctx, Name, [&](IMAPClient& client) -> util::Status {
    imap::StoreFlags flags{add ? imap::StoreFlagsOp::Add : imap::StoreFlagsOp::Del, true,
                           {std::string(imap::FlagFlagged)}};
    auto r = client.Store(ctx, uidSetOf(list), flags, std::nullopt)->Collect();
    if (!r) return util::Fail(r.error());
    ctx.Log().Warn().Uint("STORER", r->size()).Msg(logMessage);
    return {};
  });
  // The server took it: a page read from the cache (after a reload, a
  // restart) shows the mark, and the next synchronisation finds no change.
  if (st) noteMark(ctx, list, imap::FlagFlagged, add);
  return st;
}

util::Status Folder::FlagEmails(const util::Ctx& ctx, const uids& list) {
  return storeFlag(ctx, list, true, "Got store flag data");
}

util::Status Folder::UnflagEmails(const util::Ctx& ctx, const uids& list) {
  return storeFlag(ctx, list, false, "Got store unflag data");
}

// ---------------------------------------------------------------------------
// Append

util::Status Folder::AppendEmail(const util::Ctx& ctx, std::string_view message) {
  const std::string id = MessageIDOf(message);
  std::optional<imap::StatusData> before;  // this folder's UIDNEXT before the first APPEND
  auto append = [&](IMAPClient& client, bool& sent) -> util::Status {
    if (!id.empty() && !before) {
      imap::StatusOptions so;
      so.UIDNext = true;
      so.UIDValidity = true;
      auto status = client.Status(ctx, Name, so)->Wait();
      if (status && status->UIDNext != 0) {
        before = *status;
      } else if (!status && outcomeUnknown(status.error())) {
        return util::Fail(status.error());
      }
    }
    sent = true;
    auto cmd = client.Append(ctx, Name, int64_t(message.size()), std::nullopt);
    if (auto w = cmd->Write(message); !w) return util::Fail(util::Error::Wrap(w.error(), "failed to write message"));
    if (auto c = cmd->Close(); !c) return util::Fail(util::Error::Wrap(c.error(), "failed to close message"));
    if (auto r = cmd->Wait(); !r) return util::Fail(util::Error::Wrap(r.error(), "APPEND command failed"));
    return {};
  };
  bool sent = false;
  auto st = imap_->WithPriorityConnection(ctx, [&](IMAPClient& client) { return append(client, sent); });
  if (st || !sent || !outcomeUnknown(st.error())) return st;

  // The reply was lost: store the message again only when it did not
  // arrive. Only a message new since the APPEND, with this Message-ID and
  // size, is this one: an older one with the same Message-ID is another.
  if (id.empty() || !before) {
    return util::Fail(util::Error::WithCause(
        fmt::format("the connection was lost while saving the message to {}; whether it was saved is unknown, as "
                    "it cannot be told from other messages: {}",
                    Name, st.error().Message()),
        st.error()));
  }
  ctx.Log().Warn().Err(st.error()).Str("message_id", id).Msg("Connection lost during append, checking the folder");
  size_t found = 0;
  bool again = false;
  auto checked = UntilSettled(ctx, kSettleChecks, [&]() -> util::Result<bool> {
    auto looked = imap_->WithFolderPriorityConnection(ctx, Name, [&](IMAPClient& client) -> util::Status {
      auto r = newPrintsWithConnection(ctx, client, {id}, *before);
      if (!r) return util::Fail(r.error());
      found = 0;
      for (const auto& [u, p] : *r) {
        if (p.Size == int64_t(message.size())) found++;
      }
      return {};
    });
    if (!looked) return util::Fail(looked.error());
    return found > 0;
  });
  if (checked && found == 0) {
    checked = imap_->WithPriorityConnection(ctx, [&](IMAPClient& client) { return append(client, again); });
  }
  if (!checked) {
    return util::Fail(util::Error::WithCause(
        fmt::format("the connection was lost while saving the message to {} and whether it was saved could not be "
                    "checked: {}",
                    Name, checked.error().Message()),
        st.error()));
  }
  ctx.Log().Info().Bool("found", found > 0).Msg("Completed append after a lost connection");
  return {};
}

}  // namespace emails
