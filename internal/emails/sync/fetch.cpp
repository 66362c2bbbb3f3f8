// Header records and body parts of a folder: from the caches when present,
// else fetched in as few server exchanges as a page allows.
#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <set>
#include <span>

#include "internal/emails/sync/folder.h"

#include "core/textutil.h"
#include "internal/emails/content/mimeheader.h"
#include "internal/emails/sync/marks.h"
#include "internal/types/partid.h"

namespace emails {

namespace {

// The first 15360 bytes of a part make its excerpt.
constexpr int64_t kExcerptFetchBytes = 15360;

// The UID list as a JSON array, used only in trace logs.
nlohmann::json UIDsJSON(const uids& list) { return nlohmann::json(list); }

// Fields split on runs of white space: folded header lines may leave more
// than one blank between two IDs.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  // For "<a>  \r\n <b>" the fields are "<a>" and "<b>". An empty or all-blank string gives no
  // fields.
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !space(s[i])) i++;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<types::Addresses> AddressesOf(const std::vector<imap::Address>& list) {
  // An empty list gives nullopt rather than an empty vector.
  if (list.empty()) return std::nullopt;
  types::Addresses out;
  out.reserve(list.size());
  // Each address becomes "mailbox@host" with its display name kept, joined from the parts as
  // given.
  for (const auto& a : list) out.push_back(types::Address{a.Name, a.Mailbox + "@" + a.Host});
  return out;
}

std::string PartPathText(const std::optional<std::vector<int>>& path) {
  // A part with no path prints as "[]"; the path {1, 2} prints as "[1 2]".
  return fmt::format("[{}]", fmt::join(path.value_or(std::vector<int>{}), " "));
}

// A failure of the connection itself (no client, no selection, the network,
// the call context) rather than of one message: no other UID would fare
// better on it.
bool connectionFailed(const util::Error& err, bool callbackRan) {
  // If conn failed before it ran the callback, no fetch was tried, so this counts as a connection
  // failure whatever tags the error has.
  if (!callbackRan) return true;
  return err.Has(util::Tag::Network) || err.Has(util::Tag::Timeout) || err.Has(util::Tag::Eof) ||
         err.Has(util::Tag::Closed) || err.Has(util::Tag::Canceled);
}

}  // namespace

types::Email Folder::placeholder(imap::UID uid, const util::Error& err) const {
  types::Email e;
  e.AccountName = AccountName;
  e.FolderAliasName = AliasName;
  e.UID = uid;
  e.Date = imap::DateTime::At(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()), 0);
  e.Subject = "Failed to parse email header";
  e.Excerpt = err.Message();
  return e;
}

util::Result<std::vector<types::Email>> Folder::getOrFetchEmails(const util::Ctx& ctx, const uids& list,
                                                                 const ConnectionFunc& conn) {
  std::vector<types::Email> cached;
  uids missing;
  {
    std::vector<std::optional<types::Email>> hits;
    if (auto st = caches_->FolderEmailCache->GetMany(ctx, AccountName, Name, list, hits); !st) {
      // hits ends just before the UID that failed.
      return util::Fail(util::Error::Wrapf(st.error(), "failed to get email from cache: {}", list[hits.size()]));
    }
    // After GetMany succeeds, hits has one entry per UID in list, so hits[i] pairs with list[i].
    // Cached records come first in the result and fetched ones after, so the order can differ from
    // list.
    for (size_t i = 0; i < list.size(); i++) {
      if (hits[i]) {
        cached.push_back(std::move(*hits[i]));
      } else {
        missing.push_back(list[i]);
      }
    }
  }
  // When every UID is cached, no connection is used.
  if (missing.empty()) {
    ctx.Log().Debug().Uint("cached", cached.size()).Msg("Got email headers");
    return cached;
  }

  std::vector<types::Email> fetched;
  // ran records whether conn got as far as calling back, which connectionFailed needs.
  bool ran = false;
  auto st = conn(ctx, Name, [&](imapinterface::IMAPClient& client) -> util::Status {
    ran = true;
    auto r = fetchEmailHeadersWithConnection(ctx, client, missing);
    if (!r) return util::Fail(r.error());
    fetched = std::move(*r);
    return {};
  });
  if (!st) {
    // A connection failure ends the call. Any other failure, such as one message without an
    // envelope, falls back to one fetch per UID so the other messages still load.
    if (connectionFailed(st.error(), ran)) {
      return util::Fail(util::Error::Wrap(st.error(), "failed to fetch email headers"));
    }
    ctx.Log().Error().Err(st.error()).Msg("Failed to batch fetch email headers, trying UID by UID");
    // The batch result is dropped whole and rebuilt UID by UID.
    fetched.clear();
    // Each UID gets its own conn call. A connection failure here also aborts, and the records
    // fetched so far are not returned.
    for (imap::UID uid : missing) {
      std::vector<types::Email> one;
      ran = false;
      auto st1 = conn(ctx, Name, [&](imapinterface::IMAPClient& client) -> util::Status {
        ran = true;
        auto r = fetchEmailHeadersWithConnection(ctx, client, uids{uid});
        if (!r) return util::Fail(r.error());
        one = std::move(*r);
        return {};
      });
      if (!st1) {
        if (connectionFailed(st1.error(), ran)) {
          return util::Fail(util::Error::Wrap(st1.error(), "failed to fetch email headers"));
        }
        ctx.Log().Error().Err(st1.error()).Uint("uid", uid).Msg("Failed to fetch or parse email header");
        // A UID that fails on its own becomes a placeholder, so the caller still gets a record for
        // it.
        fetched.push_back(placeholder(uid, st1.error()));
      } else if (one.empty()) {
        ctx.Log().Error().Uint("uid", uid).Msg("No email found with UID");
      } else {
        fetched.push_back(std::move(one.front()));
      }
    }
  }
  ctx.Log().Debug().Uint("cached", cached.size()).Uint("fetched", fetched.size()).Msg("Got email headers");

  // Stored before the merge; storeFetchedEmails filters out the placeholders itself.
  storeFetchedEmails(ctx, fetched);

  // fetched can be moved from here, because storeFetchedEmails took it by const reference and has
  // returned.
  cached.insert(cached.end(), std::make_move_iterator(fetched.begin()), std::make_move_iterator(fetched.end()));
  return cached;
}

void Folder::storeFetchedEmails(const util::Ctx& ctx, const std::vector<types::Email>& fetched) {
  // A placeholder is not cached: the next request tries its UID again.
  auto isPlaceholder = [](const types::Email& e) { return e.FolderName.empty(); };
  std::span<const types::Email> page = fetched;
  std::vector<types::Email> readable;
  // The filtered copy is made only when a placeholder is present; otherwise page views fetched
  // directly. The copy must outlive every store call below.
  if (std::ranges::any_of(fetched, isPlaceholder)) {
    std::ranges::copy_if(fetched, std::back_inserter(readable), std::not_fn(isPlaceholder));
    page = readable;
  }
  // One transaction for the page. The records were read correctly whatever
  // the cache does with them; a failure is only logged.
  auto st = caches_->StoreFetchedEmails(ctx, page);
  if (st) return;
  // All or nothing failed, most likely on a record that a concurrent fetch
  // cached first: record by record, the others are still kept.
  ctx.Log().Warn().Err(st.error()).Msg("Failed to batch store email headers, storing them one by one");
  // Each record and each of its addresses is stored separately, so one failure does not stop the
  // rest; errors are only logged.
  for (const types::Email& e : page) {
    if (auto s = caches_->FolderEmailCache->Store(ctx, e); !s) {
      ctx.Log().Error().Err(s.error()).Msg("Failed to store folder in cache");
    }
    for (const types::Address& a : e.GetAddresses()) {
      if (auto s = caches_->ContactsCache->Store(ctx, a); !s) {
        ctx.Log().Error().Err(s.error()).Msg("Failed to store contact in cache");
      }
    }
  }
}

// Fetches the UID, flags, envelope, internal date, size, extended body structure and three header
// fields for every UID in list, in one UID FETCH, and builds one record per message. A second
// round on the same client then fetches the first kExcerptFetchBytes of each chosen excerpt part.
util::Result<std::vector<types::Email>> Folder::fetchEmailHeadersWithConnection(const util::Ctx& ctx,
                                                                                imapinterface::IMAPClient& client,
                                                                                const uids& list) {
  std::vector<types::Email> out;
  // An empty list sends no command.
  if (list.empty()) return out;
  ctx.Log().Trace().Json("uids", UIDsJSON(list)).Msg("Fetching email headers");

  imap::FetchOptions opts;
  opts.UID = true;
  opts.Flags = true;
  opts.Envelope = true;
  opts.InternalDate = true;
  opts.RFC822Size = true;
  opts.BodyStructure = imap::FetchItemBodyStructure{.Extended = true};
  imap::FetchItemBodySection headers;
  headers.Specifier = "HEADER";
  // Only these three fields are requested; imapMessageToEmail reads exactly these.
  headers.HeaderFields = {"REFERENCES", "LIST-UNSUBSCRIBE", "LIST-UNSUBSCRIBE-POST"};
  // Peek keeps this fetch from setting the message's \Seen flag.
  headers.Peek = true;
  opts.BodySection.push_back(std::move(headers));

  // Collect gathers the whole response before any of it is used.
  auto msgs = client.Fetch(ctx, uidSetOf(list), opts)->Collect();
  if (!msgs) return util::Fail(msgs.error());

  const std::set<imap::UID> asked(list.begin(), list.end());
  std::set<imap::UID> seen;
  FetchPartsMap excerptParts;
  for (const auto& msg : *msgs) {
    // A reply for a UID that was not asked for, or a second reply for one already handled, is
    // logged and skipped. Each asked UID therefore yields at most one record.
    if (!asked.contains(msg.UID) || !seen.insert(msg.UID).second) {
      ctx.Log().Warn().Uint("uid", msg.UID).Msg("Got email response for un-requested UID");
      continue;
    }
    // A message without an envelope or a body structure fails the whole batch. getOrFetchEmails
    // can then retry UID by UID, where this one becomes a placeholder.
    if (!msg.Envelope || !msg.BodyStructure || !*msg.BodyStructure) {
      return util::Failf("no envelope or body structure for uid {}", msg.UID);
    }
    types::Email e = imapMessageToEmail(ctx, msg);
    std::vector<types::BodyPart> parts;
    std::set<std::string> attachments;
    // Walk passes each node with its path. Only single parts become BodyParts, in walk order, and
    // returning true keeps the walk going.
    msg.BodyStructure->Walk([&](std::vector<int> path, const imap::BodyStructure& node) {
      if (const auto* single = node.SinglePart()) {
        parts.push_back(types::NewBodyPartFromStructure(path, *single));
        // An attached file: sent as an attachment, or named (mailers that
        // attach a text file "inline" still give its name).
        const imap::BodyStructureDisposition* d = single->Disposition();
        if ((d && textutil::EqualFoldASCII(d->Value, "attachment")) || !single->Filename().empty()) {
          attachments.insert(parts.back().PartStr);
        }
      }
      return true;
    });
    // Parts stays unset when the structure has no single part.
    if (!parts.empty()) e.Parts = std::move(parts);
    chooseParts(e, attachments);
    // A message for which excerptPart picks nothing gets no excerpt fetch.
    if (auto p = excerptPart(e, attachments)) excerptParts[e.UID] = *p;
    out.push_back(std::move(e));
  }

  // Peeking leaves \Seen unchanged and skips flags. The partial range asks for bytes 0 to 15359
  // only.
  auto excerpts = fetchEmailPartsWithConnection(ctx, client, excerptParts, true,
                                                imap::SectionPartial{.Offset = 0, .Size = kExcerptFetchBytes});
  if (!excerpts) return util::Fail(excerpts.error());
  for (const auto& [uid, part] : *excerpts) {
    // Each excerpt is matched back to its record by a linear search on UID.
    auto it = std::find_if(out.begin(), out.end(), [uid](const types::Email& e) { return e.UID == uid; });
    if (it == out.end()) {
      ctx.Log().Warn().Uint("uid", uid).Msg("Got part response for un-requested UID");
      continue;
    }
    it->Excerpt = excerptOfPart(ctx, part, failedDecodesDir_);
  }
  return out;
}

// Builds a record from one fetched message. Setting FolderName here marks the record as a real one
// for storeFetchedEmails. The envelope gives the addresses and the IDs, the header section gives
// References and the unsubscribe fields, and In-Reply-To is merged into References last.
types::Email Folder::imapMessageToEmail(const util::Ctx& ctx, const imapclient::FetchMessageBuffer& msg) const {
  types::Email e;
  e.AccountName = AccountName;
  e.FolderName = Name;
  e.FolderAliasName = AliasName;
  e.UID = msg.UID;
  e.Flags = msg.Flags;
  e.Size = msg.RFC822Size;
  if (msg.Envelope) {
    const imap::Envelope& env = *msg.Envelope;
    e.Date = env.Date;
    e.Subject = env.Subject;
    e.MessageID = BareMessageID(env.MessageID);
    e.From = AddressesOf(env.From);
    e.To = AddressesOf(env.To);
    e.Sender = AddressesOf(env.Sender);
    e.CC = AddressesOf(env.Cc);
    e.BCC = AddressesOf(env.Bcc);
    e.ReplyTo = AddressesOf(env.ReplyTo);
  }

  std::vector<std::string> refs;
  for (const auto& section : msg.BodySection) {
    if (section.Section.Specifier != "HEADER") continue;
    // A section without bytes is parsed as empty. A header that fails to parse is logged and
    // skipped, leaving References and the unsubscribe fields unset unless another HEADER section
    // supplies them.
    auto header = ParseMIMEHeader(section.Bytes.value_or(""));
    if (!header) {
      ctx.Log().Warn().Err(header.error()).Msg("Failed to parse email headers");
      continue;
    }
    for (const std::string& value : header->Values("REFERENCES")) {
      for (std::string_view piece : Fields(value)) {
        if (piece.starts_with("=?")) continue;  // an encoded word, not an ID
        std::string id = BareMessageID(piece);
        if (!id.empty()) refs.push_back(std::move(id));
      }
    }
    const auto post = header->Values("LIST-UNSUBSCRIBE-POST");
    // One-click holds only when List-Unsubscribe-Post appears exactly once, with exactly this
    // value.
    const bool oneClick = post.size() == 1 && post[0] == "List-Unsubscribe=One-Click";
    for (const std::string& value : header->Values("LIST-UNSUBSCRIBE")) {
      size_t start = 0;
      while (start <= value.size()) {
        size_t comma = value.find(',', start);
        std::string_view piece =
            std::string_view(value).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::string url(textutil::Trim(textutil::TrimSpace(piece), "<>"));
        // Only https URLs are kept; mailto and http entries are ignored.
        if (url.starts_with("https://")) {
          e.ListUnsubscribeURL = url;
          e.ListUnsubscribeOneclick = oneClick;
        }
        // npos ends the loop; otherwise start moves past the comma, and a trailing comma yields
        // one last empty piece.
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
  }

  if (msg.Envelope) {
    const auto& inReplyTo = msg.Envelope->InReplyTo;
    // In-Reply-To IDs that are missing from References are appended, walking from the last one and
    // logging a warning for each. Empty IDs and IDs already present are skipped.
    for (auto it = inReplyTo.rbegin(); it != inReplyTo.rend(); ++it) {
      std::string id = BareMessageID(*it);
      if (id.empty() || std::find(refs.begin(), refs.end(), id) != refs.end()) continue;
      ctx.Log()
          .Warn()
          .Strs("in_reply_to", inReplyTo)
          .Strs("references", refs)
          .Msg("Found in-reply-to msgid that is not in references");
      refs.push_back(std::move(id));
    }
  }
  // References stays unset when no ID was found.
  if (!refs.empty()) e.References = std::move(refs);
  return e;
}

// Returns the raw bytes of one part per UID. Each part is read from the part cache, and the misses
// are fetched together on one connection without peeking and then stored. A failed cache read
// aborts the call, while a failed store is only logged.
util::Result<fetchedBodyParts> Folder::getOrFetchEmailParts(const util::Ctx& ctx, const FetchPartsMap& parts,
                                                            const ConnectionFunc& conn) {
  fetchedBodyParts out;
  FetchPartsMap missing;
  for (const auto& [uid, part] : parts) {
    // A part without a PartID is keyed by the empty path.
    const std::vector<int> path = part.PartID.value_or(std::vector<int>{});
    auto hit = caches_->FolderEmailPartCache->Get(ctx, AccountName, Name, uid, path);
    if (!hit) {
      return util::Fail(util::Error::Wrapf(hit.error(), "failed to get email part from cache: {}/{}", uid,
                                           PartPathText(part.PartID)));
    }
    if (*hit) {
      out[uid] = fetchedBodyPart{part, std::move(**hit)};
    } else {
      missing[uid] = part;
    }
  }
  if (missing.empty()) {
    ctx.Log().Debug().Uint("cached", out.size()).Msg("Got email parts");
    return out;
  }

  fetchedBodyParts fetched;
  uids seen;
  // The fetch does not peek, so reading the body can mark it read on the server. seen collects the
  // UIDs that the server reports as \Seen.
  auto st = conn(ctx, Name, [&](imapinterface::IMAPClient& client) -> util::Status {
    auto r = fetchEmailPartsWithConnection(ctx, client, missing, false, std::nullopt, &seen);
    if (!r) return util::Fail(r.error());
    fetched = std::move(*r);
    return {};
  });
  // There is no per-UID fallback here: any failure fails the call, cached parts included.
  if (!st) return util::Fail(util::Error::Wrap(st.error(), "failed to fetch email parts"));
  ctx.Log().Debug().Uint("cached", out.size()).Uint("fetched", fetched.size()).Msg("Got email parts");
  // The fetch made them read: a page read from the cache shows it.
  noteMark(ctx, seen, imap::FlagSeen, true);

  for (auto& [uid, part] : fetched) {
    // The part was read correctly: the page gets it even when the cache
    // cannot keep it.
    const std::vector<int> path = part.PartID.value_or(std::vector<int>{});
    if (auto s = caches_->FolderEmailPartCache->Store(ctx, AccountName, Name, uid, path, part.Bytes); !s) {
      ctx.Log().Error().Err(s.error()).Uint("uid", uid).Msg("Failed to store email part in cache");
    }
    // FetchPartsMap has one part per UID, and only missing UIDs were fetched, so no cached entry
    // in out is overwritten.
    out[uid] = std::move(part);
  }
  return out;
}

// Groups the UIDs by part path, so each distinct path costs one FETCH. For {5: part 1, 7: part 1,
// 9: part 2} it sends two commands: one for UIDs 5 and 7 at part 1, and one for UID 9 at part 2.
util::Result<fetchedBodyParts> Folder::fetchEmailPartsWithConnection(const util::Ctx& ctx,
                                                                     imapinterface::IMAPClient& client,
                                                                     const FetchPartsMap& parts, bool peek,
                                                                     std::optional<imap::SectionPartial> partial,
                                                                     uids* seen) {
  std::map<std::string, uids> groups;
  // The path string serves as the map key; StringToPartID turns it back into the section's part.
  for (const auto& [uid, part] : parts) groups[types::PartIDToString(part.PartID.value_or(std::vector<int>{}))].push_back(uid);

  fetchedBodyParts out;
  for (const auto& [path, group] : groups) {
    ctx.Log().Trace().Str("partID", path).Json("uids", UIDsJSON(group)).Msg("Fetching email parts");
    imap::FetchOptions opts;
    opts.UID = true;
    // Flags are requested only when not peeking, since seen is filled from them.
    opts.Flags = !peek;
    imap::FetchItemBodySection section;
    section.Part = types::StringToPartID(path);
    section.Partial = partial;
    section.Peek = peek;
    opts.BodySection.push_back(std::move(section));

    auto msgs = client.Fetch(ctx, uidSetOf(group), opts)->Collect();
    if (!msgs) return util::Fail(msgs.error());
    for (const auto& msg : *msgs) {
      // Responses for UIDs outside this group are skipped, so parts.at below always finds its UID.
      if (std::find(group.begin(), group.end(), msg.UID) == group.end()) {
        ctx.Log().Warn().Uint("uid", msg.UID).Msg("Got part response for un-requested UID");
        continue;
      }
      // Each body section of the message overwrites out[UID], so the last section wins. A section
      // without bytes becomes empty data.
      for (const auto& s : msg.BodySection) out[msg.UID] = fetchedBodyPart{parts.at(msg.UID), s.Bytes.value_or("")};
      // Only the server's word: a mailbox opened read-only sets nothing.
      if (seen && !peek && hasFlag(msg.Flags, imap::FlagSeen)) seen->push_back(msg.UID);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// For display: on a priority connection, no folder lock.

util::Result<std::optional<types::Email>> Folder::FetchEmail(const util::Ctx& ctx, imap::UID uid) {
  // Anything but exactly one record, such as a UID the server no longer has, gives an empty
  // optional rather than an error.
  auto r = getOrFetchEmails(ctx, uids{uid}, folderPriorityConnection());
  if (!r) return util::Fail(util::Error::Wrap(r.error(), "failed to fetch email"));
  if (r->size() != 1) return std::optional<types::Email>();
  return std::optional<types::Email>(std::move(r->front()));
}

util::Result<std::pair<types::Email, std::shared_ptr<BodyPartResp>>> Folder::FetchEmailAndContent(
    const util::Ctx& ctx, imap::UID uid) {
  // One ConnectionFunc serves both steps, so the header and the body both go through the priority
  // connection.
  auto conn = folderPriorityConnection();
  auto r = getOrFetchEmails(ctx, uids{uid}, conn);
  if (!r) return util::Fail(r.error());
  if (r->size() != 1) return util::Failf("no email found with uid: {}", uid);
  types::Email email = std::move(r->front());
  // The HTML part is preferred over plain text; with neither, the call fails.
  std::optional<types::BodyPart> part = email.PartHTML ? email.PartHTML : email.PartText;
  if (!part) return util::Failf("no suitable content part for email with uid: {}", uid);

  auto got = getOrPrepareEmailParts(ctx, FetchPartsMap{{uid, *part}}, conn);
  if (!got) return util::Fail(util::Error::Wrap(got.error(), "failed to get email parts"));
  auto it = got->find(uid);
  // When no part came back for the UID, a response is still prepared from empty bytes, so the
  // caller gets the record with an empty body.
  auto body = it != got->end()
                  ? std::move(it->second)
                  : std::make_shared<BodyPartResp>(
                        makeBodyPartResp(ctx, fetchedBodyPart{*part, ""}, failedDecodesDir_, bodyLimits_));
  return std::pair{std::move(email), std::move(body)};
}

util::Result<FetchPartsResp> Folder::FetchEmailContentParts(const util::Ctx& ctx, const FetchPartsMap& parts) {
  return getOrPrepareEmailParts(ctx, parts, folderPriorityConnection());
}

// Works with two cache levels. Prepared output is read first, for types whose preparation is
// cached. The remaining parts get charsets filled, their raw bytes come through
// getOrFetchEmailParts, and they are prepared here and stored unless the preparation ran over
// time.
util::Result<FetchPartsResp> Folder::getOrPrepareEmailParts(const util::Ctx& ctx, const FetchPartsMap& parts,
                                                            const ConnectionFunc& conn) {
  auto& cache = *caches_->FolderEmailPartCache;
  FetchPartsResp out;
  FetchPartsMap unprepared;
  for (const auto& [uid, part] : parts) {
    // A type whose prepared form is not cached always goes through the raw path.
    if (!preparedIsCached(part.Type)) {
      unprepared[uid] = part;
      continue;
    }
    // A failed read costs only the preparation: the part is prepared anew.
    auto hit = cache.GetPrepared(ctx, AccountName, Name, uid, part.PartID.value_or(std::vector<int>{}),
                                 kPreparationRules);
    if (!hit) ctx.Log().Warn().Err(hit.error()).Uint("uid", uid).Msg("Failed to get prepared email part from cache");
    // A read error and a miss are treated alike: the part is prepared anew.
    if (!hit || !*hit) {
      unprepared[uid] = part;
      continue;
    }
    auto resp = std::make_shared<BodyPartResp>();
    // The base fetchedBodyPart gets the part and the cached raw bytes. The prepared output and the
    // trust flag come from the same cache record.
    static_cast<fetchedBodyPart&>(*resp) = fetchedBodyPart{part, std::move((*hit)->data)};
    resp->Data = std::move((*hit)->prepared);
    resp->Trusted = (*hit)->trusted;
    out[uid] = std::move(resp);
  }
  if (unprepared.empty()) {
    ctx.Log().Debug().Uint("prepared", out.size()).Msg("Got prepared email parts");
    return out;
  }

  // Charsets are filled in before the parts are prepared, and unprepared is changed in place.
  if (auto st = fillCharsets(ctx, unprepared, conn); !st) return util::Fail(st.error());
  auto got = getOrFetchEmailParts(ctx, unprepared, conn);
  if (!got) return util::Fail(got.error());
  for (auto& [uid, part] : *got) {
    auto resp = std::make_shared<BodyPartResp>(makeBodyPartResp(ctx, std::move(part), failedDecodesDir_, bodyLimits_));
    // A refusal for time says how busy the machine was: the next opening
    // prepares the part again (its bytes are cached).
    if (preparedIsCached(resp->Type) && !resp->OverTime) {
      if (auto s = cache.StorePrepared(ctx, AccountName, Name, uid, resp->PartID.value_or(std::vector<int>{}),
                                       kPreparationRules, resp->Trusted, resp->Data);
          !s) {
        ctx.Log().Error().Err(s.error()).Uint("uid", uid).Msg("Failed to store prepared email part in cache");
      }
    }
    out[uid] = std::move(resp);
  }
  return out;
}

// Only text/plain and text/html parts without a Charset are looked up. Their header records are
// loaded through getOrFetchEmails, which can fetch any record that is not cached.
util::Status Folder::fillCharsets(const util::Ctx& ctx, FetchPartsMap& parts, const ConnectionFunc& conn) {
  uids unknown;
  for (const auto& [uid, part] : parts) {
    if (!part.Charset && (part.Type == "text/plain" || part.Type == "text/html")) unknown.push_back(uid);
  }
  if (unknown.empty()) return {};
  // Cached with the part whenever the part is (a part is cached only under
  // its message's record), so mostly a read of the header cache.
  auto records = getOrFetchEmails(ctx, unknown, conn);
  if (!records) return util::Fail(records.error());
  for (const types::Email& e : *records) {
    auto it = parts.find(e.UID);
    if (it == parts.end() || !e.Parts) continue;
    for (const types::BodyPart& p : *e.Parts) {
      // The record's part with the same PartStr supplies the charset, which may itself be unset.
      if (p.PartStr == it->second.PartStr) it->second.Charset = p.Charset;
    }
  }
  // A part its record does not list (a placeholder's) is read as declaring nothing.
  for (imap::UID uid : unknown) {
    // Afterwards every looked-up UID has a Charset, empty when nothing was found.
    if (!parts[uid].Charset) parts[uid].Charset = "";
  }
  return {};
}

// Fetches the raw bytes through the priority connection and decodes each part in place. A decode
// failure is kept in that part's DecodeErr instead of failing the call.
util::Result<fetchedBodyParts> Folder::FetchEmailPartData(const util::Ctx& ctx, const FetchPartsMap& parts) {
  auto got = getOrFetchEmailParts(ctx, parts, folderPriorityConnection());
  if (!got) return util::Fail(got.error());
  for (auto& [uid, part] : *got) {
    util::Error failed;
    part.Bytes = decodePart(ctx, part, failedDecodesDir_, &failed);
    part.DecodeErr = std::move(failed);
  }
  return got;
}

}  // namespace emails
