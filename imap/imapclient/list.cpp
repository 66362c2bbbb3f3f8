/*
 * Encodes LIST arguments and decodes LIST responses, and routes each entry to the pending LIST, or
 * to a SELECT waiting for that mailbox. ListCommand passes entries through the mailboxes_ channel.
 * With RETURN STATUS it holds the newest entry in pendingData_ until its STATUS arrives, the next
 * entry comes, or the command completes. An entry whose name exceeds the size limit is counted as
 * a refusal instead of failing the connection, and Collect reports those refusals with a
 * ListEntriesRefused detail. Collect also replaces names with the ones from the names_ table,
 * using the spelling recorded while the entry was read.
 */
#include "imap/imapclient/list.h"

#include <string>
#include <vector>

#include "imap/imapclient/mailbox_name.h"
#include "imap/imapclient/select.h"
#include "imap/imapclient/status.h"
#include "imap/internal/readers.h"
#include "core/textutil.h"

namespace imapclient {

namespace {

std::unexpected<util::Error> Failed(imapwire::Decoder& dec) { return util::Fail(dec.Err()); }

// The code point of s when s is exactly one well-formed UTF-8 character.
std::optional<char32_t> SingleRune(std::string_view s) {
  // The lead-byte ranges leave out C0, C1 and F5 and above, so those bytes fail before any length
  // check. For "é" (C3 A9), len is 2 and r = (0x03<<6)|0x29 = 0xE9.
  if (s.empty()) return std::nullopt;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t len;
  char32_t r;
  if (b(0) < 0x80) {
    len = 1;
    r = b(0);
  } else if (b(0) >= 0xC2 && b(0) <= 0xDF) {
    len = 2;
    r = b(0) & 0x1F;
  } else if (b(0) >= 0xE0 && b(0) <= 0xEF) {
    len = 3;
    r = b(0) & 0x0F;
  } else if (b(0) >= 0xF0 && b(0) <= 0xF4) {
    len = 4;
    r = b(0) & 0x07;
  } else {
    return std::nullopt;
  }
  // The string must be exactly one character long, so "ab" or a character followed by more bytes
  // is refused.
  if (s.size() != len) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    r = (r << 6) | (b(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF.
  if ((len == 3 && r < 0x800) || (len == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) {
    return std::nullopt;
  }
  return r;
}

util::Status ReadChildInfo(imapwire::Decoder& dec, imap::ListData* data) {
  // Present even for an empty list. Only SUBSCRIBED, matched without regard to ASCII case, sets
  // anything; other options are read and ignored.
  data->ChildInfo.emplace();
  auto st = dec.ExpectList([&]() -> util::Status {
    std::string opt;
    if (!dec.ExpectAString(&opt)) return Failed(dec);
    if (textutil::EqualFoldASCII(opt, "SUBSCRIBED")) data->ChildInfo->Subscribed = true;
    return {};
  });
  if (!st) return util::Fail(util::Error::Wrap(st.error(), "in childinfo-extended-item"));
  return {};
}

util::Status ReadOldName(imapwire::Decoder& dec, imap::ListData* data) {
  // The expected form is ("old/name").
  if (!dec.ExpectSpecial('(') || !dec.ExpectMailbox(&data->OldName) || !dec.ExpectSpecial(')')) {
    return util::Fail(util::Error::Wrap(dec.Err(), "in oldname-extended-item"));
  }
  return {};
}

util::Status ReadExtendedItem(imapwire::Decoder& dec, imap::ListData* data) {
  std::string tag;
  if (!dec.ExpectAString(&tag) || !dec.ExpectSP()) return Failed(dec);
  // Tags are compared upper-cased; an unknown tag's value is read and thrown away, so new
  // extensions do not fail the entry.
  tag = textutil::ToUpperASCII(tag);
  if (tag == "CHILDINFO") return ReadChildInfo(dec, data);
  if (tag == "OLDNAME") return ReadOldName(dec, data);
  if (!dec.DiscardValue()) return util::Fail(util::Error::Wrap(dec.Err(), "in tagged-ext-val"));
  return {};
}

}  // namespace

// The order is selection options, reference, pattern, then RETURN. For SelectSubscribed with
// ReturnChildren this gives " (SUBSCRIBED) ref pattern RETURN (CHILDREN)". Without options only
// the reference and pattern are written.
void writeListArgs(imapwire::Encoder& enc, std::string_view ref, std::string_view pattern,
                   const std::optional<imap::ListOptions>& options) {
  std::vector<std::string_view> sel, ret;
  if (options) {
    if (options->SelectSubscribed) sel.push_back("SUBSCRIBED");
    if (options->SelectRemote) sel.push_back("REMOTE");
    if (options->SelectRecursiveMatch) sel.push_back("RECURSIVEMATCH");
    if (options->SelectSpecialUse) sel.push_back("SPECIAL-USE");
    if (options->ReturnSubscribed) ret.push_back("SUBSCRIBED");
    if (options->ReturnChildren) ret.push_back("CHILDREN");
    if (options->ReturnStatus) ret.push_back("STATUS");
    if (options->ReturnSpecialUse) ret.push_back("SPECIAL-USE");
  }
  if (!sel.empty()) {
    enc.SP().List(sel.size(), [&](size_t i) { enc.Atom(sel[i]); });
  }
  enc.SP().Mailbox(ref).SP().Mailbox(pattern);
  if (!ret.empty()) {
    enc.SP().Atom("RETURN").SP().List(ret.size(), [&](size_t i) {
      enc.Atom(ret[i]);
      // STATUS inside RETURN carries its own item list straight after it.
      if (ret[i] == "STATUS") {
        enc.SP();
        writeStatusItems(enc, *options->ReturnStatus);
      }
    });
  }
}

util::Result<char32_t> readDelim(imapwire::Decoder& dec) {
  std::string s;
  if (dec.Quoted(&s)) {
    auto r = SingleRune(s);
    if (!r) return util::Failf("mailbox delimiter must be a single rune");
    return *r;
  }
  if (dec.Err() || !dec.ExpectNIL()) return Failed(dec);
  return 0;
}

util::Result<imap::ListData> readList(imapwire::Decoder& dec, util::Error* refused) {
  imap::ListData data;
  auto st = [&]() -> util::Status {
    auto attrs = imap::internal::ExpectMailboxAttrList(dec);
    if (!attrs) return util::Fail(util::Error::Wrap(attrs.error(), "in mbx-list-flags"));
    data.Attrs = std::move(*attrs);
    if (!dec.ExpectSP()) return Failed(dec);
    auto delim = readDelim(dec);
    if (!delim) return util::Fail(delim.error());
    data.Delim = *delim;
    if (!dec.ExpectSP()) return Failed(dec);
    // With refused set, an oversized name is skipped and recorded there while the entry still
    // parses. With a null refused, the same name fails the whole response.
    if (refused) {
      int64_t skipped = 0;
      if (!dec.ExpectMailboxOrSkip(&data.Mailbox, &skipped)) return Failed(dec);
      if (skipped > 0) {
        *refused = util::Error::Format("imapclient: a mailbox name of {} bytes exceeds the limit of {} bytes",
                                       skipped, imapwire::kMaxMailboxName);
      }
    } else if (!dec.ExpectMailbox(&data.Mailbox)) {
      return Failed(dec);
    }
    // Extended data is optional and follows only after a further space.
    if (dec.SP()) {
      auto ext = dec.ExpectList([&] { return ReadExtendedItem(dec, &data); });
      if (!ext) return util::Fail(util::Error::Wrap(ext.error(), "in mbox-list-extended"));
    }
    return {};
  }();
  if (!st) return util::Fail(util::Error::Wrap(st.error(), "in LIST"));
  return data;
}

std::optional<imap::ListData> ListCommand::Next(const util::Ctx& ctx) {
  auto e = mailboxes_.Next(ctx);
  if (!e) return std::nullopt;
  return std::move(e->data);
}

// Drains the remaining entries so the command can finish, then returns the tagged outcome.
util::Status ListCommand::Close(const util::Ctx& ctx) {
  while (mailboxes_.Next(ctx)) {
  }
  return awaitOutcome(ctx);
}

util::Partial<std::vector<imap::ListData>> ListCommand::Collect(const util::Ctx& ctx) {
  std::vector<listed> got;
  while (auto e = mailboxes_.Next(ctx)) got.push_back(std::move(*e));
  auto st = awaitOutcome(ctx);
  std::vector<imap::ListData> out;
  out.reserve(got.size());
  for (auto& e : got) {
    // Known to the table already: looked up, never refused.
    if (e.spelling && names_) {
      if (auto n = names_->Name(e.spelling->wire, e.spelling->reading, e.spelling->natural)) e.data.Mailbox = *n;
    }
    out.push_back(std::move(e.data));
  }
  // The command's own error comes first, then a stop on the channel, then the refusals; with none
  // of these the error is empty.
  if (!st) return {std::move(out), st.error()};
  // Complete, but some entries were dropped by the caller, or refused.
  if (mailboxes_.stopped()) return {std::move(out), mailboxes_.stopped()};
  return {std::move(out), refusals()};
}

util::Error ListCommand::refusals() {
  std::lock_guard lock(pendingMu_);
  if (refused_ == 0) return {};
  std::string text;
  for (const auto& [at, why] : refusals_) {
    if (!text.empty()) text += "; ";
    text += fmt::format("LIST entry {} refused: {}", at, why.Message());
  }
  // With 3 refusals stored and refused_ at 5, the text ends with "; 2 more entries refused". The
  // cause is always the first refusal.
  if (refused_ > refusals_.size()) text += fmt::format("; {} more entries refused", refused_ - refusals_.size());
  auto d = std::make_shared<ListEntriesRefused>();
  d->Count = refused_;
  return util::Error::WithCause(std::move(text), refusals_.front().second).WithDetail(std::move(d));
}

void ListCommand::refuse(util::Error why) {
  std::optional<listed> prev;
  {
    std::lock_guard lock(pendingMu_);
    ++entries_;
    // The refused entry still takes a position, so "entry N" counts every entry in order of
    // arrival.
    ++refused_;
    if (refusals_.size() < kMaxRefusalsShown) refusals_.emplace_back(entries_, std::move(why));
    // An entry held for its STATUS data gets none after the next entry.
    prev = std::exchange(pendingData_, std::nullopt);
  }
  // Sent outside the lock, so a blocking channel never holds pendingMu_.
  if (prev) mailboxes_.Send(std::move(*prev));
}

void ListCommand::add(listed entry) {
  std::optional<listed> prev;
  {
    std::lock_guard lock(pendingMu_);
    ++entries_;
    // Each new entry replaces the held one, which is then sent as it is: its chance to get STATUS
    // data has passed.
    if (returnStatus_) prev = std::exchange(pendingData_, std::move(entry));
  }
  if (!returnStatus_) {
    mailboxes_.Send(std::move(entry));
    return;
  }
  if (prev) mailboxes_.Send(std::move(*prev));
}

bool ListCommand::holds(const std::string& mailbox) {
  std::lock_guard lock(pendingMu_);
  return pendingData_ && sameMailbox(pendingData_->data.Mailbox, mailbox);
}

bool ListCommand::addStatus(const imap::StatusData& status) {
  std::optional<listed> entry;
  {
    std::lock_guard lock(pendingMu_);
    // Only the held entry can take STATUS data. False tells the caller that the response belongs
    // elsewhere.
    if (!pendingData_ || !sameMailbox(pendingData_->data.Mailbox, status.Mailbox)) return false;
    entry = std::exchange(pendingData_, std::nullopt);
  }
  entry->data.Status = status;
  mailboxes_.Send(std::move(*entry));
  return true;
}

void ListCommand::onCompleted(Client&, const util::Error&) {
  std::optional<listed> last;
  {
    std::lock_guard lock(pendingMu_);
    last = std::exchange(pendingData_, std::nullopt);
  }
  // The last held entry is sent before the channel closes, so Next and Collect see it before the
  // end.
  if (last) mailboxes_.Send(std::move(*last));
  mailboxes_.Close();
}

std::shared_ptr<ListCommand> Client::List(const std::string& ref, const std::string& pattern,
                                          const std::optional<imap::ListOptions>& options) {
  // The response budget is MaxResponseSize times kCommandBudgetResponses, charged per entry in
  // handleList.
  auto cmd = std::make_shared<ListCommand>(options && options->ReturnStatus, names_,
                                          options_.MaxResponseSize * kCommandBudgetResponses);
  auto enc = beginCommand("LIST", cmd);
  writeListArgs(enc.Enc(), ref, pattern, options);
  enc.end();
  return cmd;
}

// A LIST entry goes to the oldest pending LIST, or to a pending SELECT of
// that mailbox that has no entry yet; no command, and it is dropped.
util::Status Client::handleList(uint32_t) {
  // Cleared first, so only names recorded while this entry is read count as its spelling.
  firstNamed_.reset();
  // A name too long to hold costs that entry only, not the connection: a
  // server may keep a folder it let a user name so. Other readers of names
  // (STATUS, ACL, QUOTA, METADATA, OLDNAME) still fail the response.
  util::Error refused;
  auto entry = readList(*dec_, &refused);
  if (!entry) return util::Fail(entry.error());
  if (refused) {
    // An OLDNAME may have been named; the entry is not kept.
    firstNamed_.reset();
    // No SELECT can want it: its name is not known.
    auto cmd = findPendingCmdFunc([](CommandBase& c) { return dynamic_cast<ListCommand*>(&c) != nullptr; });
    if (auto* list = dynamic_cast<ListCommand*>(cmd.get())) {
      list->refuse(std::move(refused));
    } else {
      constexpr std::string_view kDropped = "imapclient: dropping a LIST entry";
      warnings_.Note(util::Level::Warn, kDropped).Err(refused).Msg(kDropped);
    }
    return {};
  }
  // The first name the table named is the entry's own, unless that was
  // INBOX (never named) and an OLDNAME came after it.
  std::optional<mailboxSpelling> spelling = std::move(firstNamed_);
  firstNamed_.reset();
  // The recorded spelling is dropped when it names another mailbox, so Collect keeps the decoded
  // name.
  if (spelling && spelling->handed != entry->Mailbox) spelling.reset();
  auto cmd = findPendingCmdFunc([&](CommandBase& c) {
    if (dynamic_cast<ListCommand*>(&c)) return true;
    auto* sel = dynamic_cast<SelectCommand*>(&c);
    return sel && sel->wantsList(entry->Mailbox);
  });
  if (auto* list = dynamic_cast<ListCommand*>(cmd.get())) {
    // Collect holds every entry twice while it settles the names.
    if (auto st = list->budget_.add(2 * heldBytes(*entry)); !st) return st;
    list->add({std::move(*entry), std::move(spelling)});
  } else if (auto* sel = dynamic_cast<SelectCommand*>(cmd.get())) {
    sel->data_.List = std::move(*entry);
  }
  return {};
}

}  // namespace imapclient
