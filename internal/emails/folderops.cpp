// The folder operations that act straight on the server: search, Message-ID
// search, move, copy, delete, flag, unflag and append. The folder's UID
// list and the caches are left alone: the next synchronisation of each
// folder picks the change up.
//
// A move, copy or append whose connection broke after the command was sent
// may or may not have taken effect. It is never sent again blindly: the
// destination is searched by Message-ID first, and only what is missing is
// sent again, once.
#include <chrono>
#include <functional>
#include <set>
#include <span>

#include "imap/imapclient/move.h"
#include "internal/emails/account.h"
#include "internal/emails/folder.h"
#include "internal/emails/mimeheader.h"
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
// everything, fails, or has run kSettleChecks times.
util::Status UntilSettled(const util::Ctx& ctx, const std::function<util::Result<bool>()>& check) {
  for (int i = 0;; i++) {
    auto done = check();
    if (!done) return util::Fail(done.error());
    if (*done || i + 1 == kSettleChecks) return {};
    if (!ctx.SleepFor(kSettlePause)) return util::Fail(ctx.Err());
  }
}

std::string UIDsText(const uids& list) { return uidSetOf(list).String(); }

std::string TrimAngles(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '>' || s.back() == ' ')) s.remove_suffix(1);
  return std::string(s);
}

// The Message-ID of a raw message, as the header records hold it (without
// angle brackets); empty when it has none.
std::string MessageIDOf(std::string_view message) {
  size_t end = message.find("\r\n\r\n");
  if (end == std::string_view::npos) end = message.find("\n\n");
  auto header = ParseMIMEHeader(message.substr(0, end == std::string_view::npos ? message.size() : end));
  if (!header) return {};
  auto values = header->Values("Message-ID");
  return values.empty() ? std::string() : TrimAngles(values.front());
}

// Servers bound the length of a command line (RFC 7162 section 4 asks
// clients to stay within 8192 octets); a batch of Message-ID keys is cut to
// fit with room for the tag and the command name.
constexpr size_t kSearchLineBudget = 8000;
// What one key adds beside its ID: OR ( ... ) ( ... ), HEADER Message-ID
// and the quotes.
constexpr size_t kMessageIDKeyBytes = 40;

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
  if (!account_) util::RaisePanic("folder made without an account moves or copies");
  Folder& to = account_->GetFolder(target);
  // Before a connection is checked out: initialising takes the target's
  // lock and a connection of its own, and a holder waiting for a folder lock
  // could wait on a sync that waits for this connection.
  if (auto st = to.EnsureInitialized(ctx); !st) {
    ctx.Log().Warn().Err(st.error()).Str("folder", to.Name).Msg("Failed to initialise target folder");
  }

  std::map<imap::UID, std::string> ids;  // for reconciling a lost reply
  bool sent = false;
  util::Error copied;  // a move whose copy succeeded but whose originals stay
  auto st = imap_->WithFolderConnection(ctx, Name, [&](IMAPClient& client) -> util::Status {
    auto records = getOrFetchEmails(ctx, list, connFunc(client));
    if (!records) return util::Fail(records.error());
    for (const types::Email& e : *records) ids[e.UID] = e.MessageID;
    sent = true;
    if (move) {
      auto r = client.Move(ctx, uidSetOf(list), to.Name)->Wait();
      if (!r) {
        if (r.error().As<imapclient::MoveCopiedError>()) copied = r.error();
        return util::Fail(r.error());
      }
      ctx.Log()
          .Warn()
          .Str("MOVER", r->DestUIDs ? r->DestUIDs->String() : std::string())
          .Msg("Got move data");
    } else {
      auto r = client.Copy(ctx, uidSetOf(list), to.Name)->Wait();
      if (!r) return util::Fail(r.error());
      ctx.Log().Warn().Str("COPYR", r->DestUIDs.String()).Msg("Got copy data");
    }
    return {};
  });
  if (st) return {};
  if (copied) {
    // The copies are in place: finish the move, never undo it.
    ctx.Log().Warn().Err(copied).Msg("Move copied the messages but left the originals, completing it");
    return imap_->WithFolderConnection(ctx, Name, [&](IMAPClient& client) {
      return expungeUIDs(ctx, client, list, "Completed move");
    });
  }
  if (sent && outcomeUnknown(st.error())) return reconcileTransfer(ctx, to, ids, move, st.error());
  return st;
}

util::Status Folder::reconcileTransfer(const util::Ctx& ctx, Folder& to, const std::map<imap::UID, std::string>& ids,
                                       bool move, const util::Error& cause) {
  const std::string_view op = move ? "move" : "copy";
  ctx.Log().Warn().Err(cause).Str("folder", to.Name).Msgf("Connection lost during {}, checking the destination", op);
  std::vector<std::string> msgIDs;
  uids unknown;
  for (const auto& [u, id] : ids) {
    if (id.empty()) {
      unknown.push_back(u);
    } else {
      msgIDs.push_back(id);
    }
  }
  std::map<std::string, types::Email> inTarget;
  auto st = UntilSettled(ctx, [&]() -> util::Result<bool> {
    auto looked = imap_->WithFolderConnection(ctx, to.Name, [&](IMAPClient& client) -> util::Status {
      auto found = to.findMessageIDsWithConnection(ctx, client, msgIDs);
      if (!found) return util::Fail(found.error());
      inTarget = std::move(*found);
      return {};
    });
    if (!looked) return util::Fail(looked.error());
    return inTarget.size() == msgIDs.size();
  });
  if (!st) {
    return util::Fail(util::Error::WithCause(
        fmt::format("the connection was lost during the {} to {} and the result could not be checked: {}", op,
                    to.Name, st.error().Message()),
        cause));
  }

  uids arrived, missing;
  for (const auto& [u, id] : ids) {
    if (id.empty()) continue;
    (inTarget.contains(id) ? arrived : missing).push_back(u);
  }
  // The originals of a move still here: those that arrived are finished,
  // the others moved again. Looked up by UID, which a mailbox never reuses.
  uids remaining = missing;
  st = imap_->WithFolderConnection(ctx, Name, [&](IMAPClient& client) -> util::Status {
    if (move && !arrived.empty()) {
      imap::SearchCriteria criteria;
      criteria.UID.push_back(uidSetOf(arrived));
      auto r = client.UIDSearch(ctx, criteria, std::nullopt)->Wait();
      if (!r) return util::Fail(r.error());
      auto left = r->AllUIDs();
      if (!left) return util::Fail(left.error());
      if (!left->empty()) {
        if (auto st2 = expungeUIDs(ctx, client, *left, "Completed move"); !st2) return st2;
      }
    }
    if (remaining.empty()) return {};
    imap::SearchCriteria criteria;
    criteria.UID.push_back(uidSetOf(remaining));
    auto r = client.UIDSearch(ctx, criteria, std::nullopt)->Wait();
    if (!r) return util::Fail(r.error());
    auto here = r->AllUIDs();
    if (!here) return util::Fail(here.error());
    remaining = *here;
    if (remaining.empty()) return {};
    if (move) {
      auto m = client.Move(ctx, uidSetOf(remaining), to.Name)->Wait();
      if (!m && !m.error().As<imapclient::MoveCopiedError>()) return util::Fail(m.error());
      if (!m) return expungeUIDs(ctx, client, remaining, "Completed move");
    } else {
      auto c = client.Copy(ctx, uidSetOf(remaining), to.Name)->Wait();
      if (!c) return util::Fail(c.error());
    }
    ctx.Log().Info().Str("uids", UIDsText(remaining)).Msgf("Sent the {} again for the messages not found", op);
    return {};
  });
  if (!st) {
    return util::Fail(util::Error::WithCause(
        fmt::format("the connection was lost during the {} to {}; {} of {} messages arrived, and finishing the rest "
                    "failed: {}",
                    op, to.Name, arrived.size(), ids.size(), st.error().Message()),
        cause));
  }
  // Messages that were gone from the source without arriving, or without a
  // Message-ID to look for, cannot be confirmed.
  uids lost;
  for (imap::UID u : missing) {
    if (std::find(remaining.begin(), remaining.end(), u) == remaining.end()) lost.push_back(u);
  }
  if (!unknown.empty() || !lost.empty()) {
    uids all = unknown;
    all.insert(all.end(), lost.begin(), lost.end());
    sortUIDs(all);
    return util::Fail(util::Error::WithCause(
        fmt::format("the connection was lost during the {} to {}; messages {} could not be confirmed there", op,
                    to.Name, UIDsText(all)),
        cause));
  }
  ctx.Log().Info().Str("folder", to.Name).Msgf("Completed {} after a lost connection", op);
  return {};
}

// ---------------------------------------------------------------------------
// Delete, flag, unflag

util::Status Folder::expungeUIDs(const util::Ctx& ctx, IMAPClient& client, const uids& list,
                                 std::string_view logMessage) {
  auto stored = client.Store(ctx, uidSetOf(list),
                             imap::StoreFlags{imap::StoreFlagsOp::Add, true, {std::string(imap::FlagDeleted)}},
                             std::nullopt)
                    ->Collect();
  if (!stored) return util::Fail(stored.error());
  // A plain EXPUNGE would also remove every message another client had only
  // marked \Deleted; without UID EXPUNGE the marked ones stay.
  if (!client.Caps(ctx).Has("UIDPLUS")) {
    return util::Failf(
        "messages {} in {} are marked as deleted but were not removed: the server does not support removing "
        "single messages (UIDPLUS)",
        UIDsText(list), Name);
  }
  auto expunged = client.UIDExpunge(ctx, uidSetOf(list))->Collect();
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
  return imap_->WithFolderConnection(ctx, Name, [&](IMAPClient& client) -> util::Status {
    imap::StoreFlags flags{add ? imap::StoreFlagsOp::Add : imap::StoreFlagsOp::Del, true,
                           {std::string(imap::FlagFlagged)}};
    auto r = client.Store(ctx, uidSetOf(list), flags, std::nullopt)->Collect();
    if (!r) return util::Fail(r.error());
    ctx.Log().Warn().Uint("STORER", r->size()).Msg(logMessage);
    return {};
  });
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
  auto append = [&](IMAPClient& client, bool& sent) -> util::Status {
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

  // The reply was lost: store the message again only when it is not here.
  const std::string id = MessageIDOf(message);
  if (id.empty()) {
    return util::Fail(util::Error::WithCause(
        fmt::format("the connection was lost while saving the message to {}; it has no Message-ID to check whether "
                    "it was saved: {}",
                    Name, st.error().Message()),
        st.error()));
  }
  ctx.Log().Warn().Err(st.error()).Str("message_id", id).Msg("Connection lost during append, checking the folder");
  bool found = false;
  bool again = false;
  auto checked = UntilSettled(ctx, [&]() -> util::Result<bool> {
    auto looked = imap_->WithFolderPriorityConnection(ctx, Name, [&](IMAPClient& client) -> util::Status {
      auto r = findMessageIDsWithConnection(ctx, client, {id});
      if (!r) return util::Fail(r.error());
      found = r->contains(id);
      return {};
    });
    if (!looked) return util::Fail(looked.error());
    return found;
  });
  if (checked && !found) {
    checked = imap_->WithPriorityConnection(ctx, [&](IMAPClient& client) { return append(client, again); });
  }
  if (!checked) {
    return util::Fail(util::Error::WithCause(
        fmt::format("the connection was lost while saving the message to {} and whether it was saved could not be "
                    "checked: {}",
                    Name, checked.error().Message()),
        st.error()));
  }
  ctx.Log().Info().Bool("found", found).Msg("Completed append after a lost connection");
  return {};
}

}  // namespace emails
