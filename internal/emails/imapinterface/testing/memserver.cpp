/*
 * An in-memory IMAP server for tests. MemServer holds the mailboxes, capabilities, credentials,
 * injected faults and a record of every call, all guarded by its one mutex mu_, and MemClient
 * implements IMAPClient against it. Each client operation takes that lock, records its call
 * through Received (which also merges the matching faults), applies its effect to the mailboxes at
 * once, and returns a command object sharing an Outcome. Waiting on or collecting that command
 * runs the fault hooks and delay, then gives the data or the error, so a change is made even when
 * its reply is held back or lost. BuildMessage writes MIME text for tests to add.
 */
#include "internal/emails/imapinterface/testing/memserver.h"

#include <algorithm>
#include <atomic>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base64.h"
#include "core/textutil.h"
#include "core/panic.h"

namespace imapinterface::testing {

namespace detail {

// What a received call turns into: its answer is held back by the faults'
// delay and hook, then given (or the error instead).
struct Outcome {
  // The caller's context, kept so Settle sleeps under it after the call has returned its command.
  util::Ctx ctx;
  Call call;
  // Set when the command was refused or faulted; Settle reports it before lost.
  util::Error err;
  // Set only for a lost-reply fault: the mailboxes were already changed, yet the caller sees a
  // network error.
  util::Error lost;  // the reply lost after the command took effect
  std::chrono::milliseconds delay{0};
  std::vector<std::function<void(const Call&)>> hooks;

  // Runs every hook with the recorded call, then sleeps the delay, then fails with err, else with
  // lost. Hooks run before the sleep, so a hook sees the call while its answer is still held back.
  util::Status Settle() {
    for (auto& h : hooks) h(call);
    if (delay.count() > 0) ctx.SleepFor(delay);
    if (err) return util::Fail(err);
    if (lost) return util::Fail(lost);
    return {};
  }
};

}  // namespace detail

namespace {

using detail::Outcome;

// A tagged NO reply error; code is the response code such as TRYCREATE.
util::Error No(std::string code, std::string text) { return imap::NewError("NO", std::move(code), std::move(text)); }
// A BAD reply error, with no response code.
util::Error Bad(std::string text) { return imap::NewError("BAD", "", std::move(text)); }
// Tagged Closed, unlike the Eof error a dropped connection gives, so tests can tell a client
// closed by Close from a lost one.
util::Error ConnectionClosed() {
  return util::Error("imap: connection closed").Tagged(util::Tag::Network | util::Tag::Closed);
}

// INBOX is matched in any case; all other names compare exactly.
bool IsInbox(const std::string& name) { return textutil::EqualFoldASCII(name, "INBOX"); }

// ---------------------------------------------------------------------------
// Message numbers

// The range with "*" (0) read as the largest number in use; an empty mailbox
// has none, so a range holding "*" there matches nothing.
bool InRange(const imapnum::Range& r, uint32_t n, uint32_t largest) {
  // With no messages there is no largest number, so "*" matches nothing.
  if ((r.Start == 0 || r.Stop == 0) && largest == 0) return false;
  uint32_t a = r.Start == 0 ? largest : r.Start;
  uint32_t b = r.Stop == 0 ? largest : r.Stop;
  // A range may be written high to low: with largest 7, "*:3" becomes 3..7.
  if (a > b) std::swap(a, b);
  return n >= a && n <= b;
}

// A number is in the set when any of its ranges holds it.
bool InSet(const imapnum::Set& s, uint32_t n, uint32_t largest) {
  return std::any_of(s.Ranges().begin(), s.Ranges().end(),
                     [&](const imapnum::Range& r) { return InRange(r, n, largest); });
}

// The positions of the mailbox's messages that a number set addresses.
std::vector<size_t> Resolve(const MemMailbox& mb, const imap::NumSet& set) {
  // Positions come out ascending, in mailbox order, whatever order the set was written in.
  std::vector<size_t> out;
  const bool byUID = set.AsUIDSet() != nullptr;
  // For UIDs the last message holds the highest UID, since new messages take uidNext++; for
  // sequence numbers it is the count. Example: UIDs 4, 9, 12 and UID set "10:*" give 10..12, so
  // position 2; sequence set "2:*" gives 2..3, so positions 1 and 2.
  const uint32_t largest = mb.messages.empty() ? 0 : byUID ? mb.messages.back().uid : uint32_t(mb.messages.size());
  for (size_t i = 0; i < mb.messages.size(); ++i) {
    if (InSet(set.numSet(), byUID ? mb.messages[i].uid : uint32_t(i + 1), largest)) out.push_back(i);
  }
  return out;
}

std::vector<imap::UID> UIDsAt(const MemMailbox& mb, const std::vector<size_t>& idx) {
  std::vector<imap::UID> out;
  for (size_t i : idx) out.push_back(mb.messages[i].uid);
  return out;
}

// Each UID is added alone; the set's own type decides how they join into ranges.
imap::UIDSet UIDSetOf(const std::vector<imap::UID>& uids) {
  imap::UIDSet s;
  for (imap::UID u : uids) s.AddNum(u);
  return s;
}

// ---------------------------------------------------------------------------
// Flags

bool HasFlag(const std::vector<imap::Flag>& flags, std::string_view f) {
  // Flags compare case-insensitively, so "\seen" matches "\Seen".
  return std::any_of(flags.begin(), flags.end(), [&](const imap::Flag& x) { return textutil::EqualFoldASCII(x, f); });
}

// Set replaces all flags, Add appends only those not already there, Del removes every flag named
// in any case. Example: {\Seen, work} with +FLAGS (\seen urgent) gives {\Seen, work, urgent}.
std::vector<imap::Flag> ApplyStore(std::vector<imap::Flag> flags, const imap::StoreFlags& sf) {
  switch (sf.Op) {
    case imap::StoreFlagsOp::Set:
      flags.clear();
      // Set is Add onto an emptied list, so duplicates in the request are still dropped.
      [[fallthrough]];
    case imap::StoreFlagsOp::Add:
      for (const imap::Flag& f : sf.Flags) {
        if (!HasFlag(flags, f)) flags.push_back(f);
      }
      return flags;
    case imap::StoreFlagsOp::Del:
      std::erase_if(flags, [&](const imap::Flag& f) { return HasFlag(sf.Flags, f); });
      return flags;
  }
  return flags;
}

// ---------------------------------------------------------------------------
// Search

std::chrono::sys_days DayOf(const imap::DateTime& d) {
  // The calendar day in the date's own zone: Offset seconds are added before flooring. Example:
  // 23:30 UTC with Offset 3600 is 00:30 local, so the next day.
  return std::chrono::floor<std::chrono::days>(std::chrono::sys_time<std::chrono::nanoseconds>(
      d.Time.time_since_epoch() + std::chrono::seconds(d.Offset)));
}

// Every key of the criteria must hold (they are ANDed). The caller passes a valid position i, so
// the mailbox is not empty and back() is safe.
bool Matches(const MemMailbox& mb, size_t i, const imap::SearchCriteria& c) {
  const MemMessage& m = mb.messages[i];
  const uint32_t seq = uint32_t(i + 1);
  const uint32_t lastSeq = uint32_t(mb.messages.size());
  const uint32_t lastUID = mb.messages.back().uid;
  // Each sequence set must hold this message's number, "*" read as the last number.
  for (const auto& s : c.SeqNum) {
    if (!InSet(s.numSet(), seq, lastSeq)) return false;
  }
  for (const auto& s : c.UID) {
    if (!InSet(s.numSet(), m.uid, lastUID)) return false;
  }
  // SINCE includes the given day and BEFORE excludes it, both on the internal date.
  if (c.Since.Valid && DayOf(m.internalDate) < DayOf(c.Since)) return false;
  if (c.Before.Valid && DayOf(m.internalDate) >= DayOf(c.Before)) return false;
  const imap::DateTime& sent = m.parsed->Envelope().Date;
  // A message without a valid Date header never matches SENTSINCE or SENTBEFORE.
  if (c.SentSince.Valid && (!sent.Valid || DayOf(sent) < DayOf(c.SentSince))) return false;
  if (c.SentBefore.Valid && (!sent.Valid || DayOf(sent) >= DayOf(c.SentBefore))) return false;
  const MimeEntity& root = m.parsed->Root();
  // A HEADER key matches when any field of that name, in any case, contains the value.
  for (const auto& h : c.Header) {
    bool found = false;
    for (const auto& [name, value] : root.fields) {
      if (textutil::EqualFoldASCII(name, h.Key) && ContainsFold(value, h.Value)) found = true;
    }
    if (!found) return false;
  }
  // BODY looks only at the root entity's body; TEXT looks at the whole raw message, headers
  // included.
  for (const auto& b : c.Body) {
    if (!ContainsFold(root.body, b)) return false;
  }
  for (const auto& t : c.Text) {
    if (!ContainsFold(m.parsed->Raw(), t)) return false;
  }
  for (const auto& f : c.Flag) {
    if (!HasFlag(m.flags, f)) return false;
  }
  for (const auto& f : c.NotFlag) {
    if (HasFlag(m.flags, f)) return false;
  }
  // Size is the raw message's byte count, and both bounds are strict: LARGER 100 excludes a
  // 100-byte message. A bound of 0 is read as unset.
  const int64_t size = int64_t(m.parsed->Raw().size());
  if (c.Larger > 0 && size <= c.Larger) return false;
  if (c.Smaller > 0 && size >= c.Smaller) return false;
  // NOT fails if the inner criteria match; each OR pair needs at least one side to match.
  for (const auto& n : c.Not) {
    if (Matches(mb, i, n)) return false;
  }
  for (const auto& [a, b] : c.Or) {
    if (!Matches(mb, i, a) && !Matches(mb, i, b)) return false;
  }
  return true;
}

// Looks into NOT and OR too, so a MODSEQ key nested anywhere is rejected.
bool UsesModSeq(const imap::SearchCriteria& c) {
  if (c.ModSeq) return true;
  for (const auto& n : c.Not) {
    if (UsesModSeq(n)) return true;
  }
  for (const auto& [a, b] : c.Or) {
    if (UsesModSeq(a) || UsesModSeq(b)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The IMAP-like text of arguments, for the record of calls

std::string Quote(std::string_view s) {
  // Backslash-escapes quotes and backslashes, as IMAP quoted strings do: a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Day, month abbreviation and year joined by hyphens, the day unpadded, taken from DayOf so the
// date's own zone decides the day.
std::string Date(const imap::DateTime& d) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::chrono::year_month_day ymd(DayOf(d));
  return fmt::format("{}-{}-{}", unsigned(ymd.day()), kMonths[unsigned(ymd.month()) - 1], int(ymd.year()));
}

// The five system flags, in any case, become their own keys, e.g. \seen gives SEEN and, negated,
// UNSEEN; any other flag gives KEYWORD or UNKEYWORD with its name.
std::string FlagKey(const imap::Flag& f, bool negated) {
  for (const char* sys : {"Seen", "Answered", "Flagged", "Deleted", "Draft"}) {
    if (textutil::EqualFoldASCII(f, std::string("\\") + sys)) {
      std::string up;
      for (const char* p = sys; *p; ++p) up += char(std::toupper(static_cast<unsigned char>(*p)));
      return (negated ? "UN" : "") + up;
    }
  }
  return (negated ? "UNKEYWORD " : "KEYWORD ") + f;
}

// Writes the keys in a fixed order by kind, not the order the caller built them in, so recorded
// calls compare stably in tests.
std::string CriteriaText(const imap::SearchCriteria& c) {
  std::vector<std::string> keys;
  for (const auto& s : c.SeqNum) keys.push_back(s.String());
  for (const auto& s : c.UID) keys.push_back("UID " + s.String());
  if (c.Since.Valid) keys.push_back("SINCE " + Date(c.Since));
  if (c.Before.Valid) keys.push_back("BEFORE " + Date(c.Before));
  if (c.SentSince.Valid) keys.push_back("SENTSINCE " + Date(c.SentSince));
  if (c.SentBefore.Valid) keys.push_back("SENTBEFORE " + Date(c.SentBefore));
  for (const auto& h : c.Header) keys.push_back("HEADER " + h.Key + " " + Quote(h.Value));
  for (const auto& b : c.Body) keys.push_back("BODY " + Quote(b));
  for (const auto& t : c.Text) keys.push_back("TEXT " + Quote(t));
  for (const auto& f : c.Flag) keys.push_back(FlagKey(f, false));
  for (const auto& f : c.NotFlag) keys.push_back(FlagKey(f, true));
  if (c.Larger > 0) keys.push_back(fmt::format("LARGER {}", c.Larger));
  if (c.Smaller > 0) keys.push_back(fmt::format("SMALLER {}", c.Smaller));
  for (const auto& n : c.Not) keys.push_back("NOT (" + CriteriaText(n) + ")");
  for (const auto& [a, b] : c.Or) keys.push_back("OR (" + CriteriaText(a) + ") (" + CriteriaText(b) + ")");
  if (c.ModSeq) keys.push_back(fmt::format("MODSEQ {}", c.ModSeq->ModSeq));
  // Criteria with no keys at all are recorded as ALL.
  if (keys.empty()) return "ALL";
  return fmt::format("{}", fmt::join(keys, " "));
}

std::string SectionText(const imap::FetchItemBodySection& s) {
  // Peek sections are written BODY.PEEK, the form that leaves \Seen alone in Fetch.
  std::string out = s.Peek ? "BODY.PEEK[" : "BODY[";
  std::vector<std::string> path;
  for (int p : s.Part) path.push_back(std::to_string(p));
  out += fmt::format("{}", fmt::join(path, "."));
  std::string spec = s.Specifier;
  // When both lists are given, HEADER.FIELDS.NOT replaces HEADER.FIELDS in the text.
  if (!s.HeaderFields.empty()) spec = "HEADER.FIELDS (" + fmt::format("{}", fmt::join(s.HeaderFields, " ")) + ")";
  if (!s.HeaderFieldsNot.empty()) {
    spec = "HEADER.FIELDS.NOT (" + fmt::format("{}", fmt::join(s.HeaderFieldsNot, " ")) + ")";
  }
  // The dot sits only between a part path and a specifier: Part {1,2} with TEXT and Peek gives
  // BODY.PEEK[1.2.TEXT], while BODY[HEADER] and BODY[1] have none.
  if (!spec.empty() && !path.empty()) out += ".";
  out += spec + "]";
  // A partial fetch is written <offset.size>, e.g. <0.100>.
  if (s.Partial) out += fmt::format("<{}.{}>", s.Partial->Offset, s.Partial->Size);
  return out;
}

std::string FetchItemsText(const imap::FetchOptions& o) {
  std::vector<std::string> items;
  if (o.UID) items.push_back("UID");
  if (o.Flags) items.push_back("FLAGS");
  if (o.Envelope) items.push_back("ENVELOPE");
  if (o.InternalDate) items.push_back("INTERNALDATE");
  if (o.RFC822Size) items.push_back("RFC822.SIZE");
  // Extended structure is BODYSTRUCTURE, the plain one BODY.
  if (o.BodyStructure) items.push_back(o.BodyStructure->Extended ? "BODYSTRUCTURE" : "BODY");
  for (const auto& s : o.BodySection) items.push_back(SectionText(s));
  // Binary sections are summarized, not spelled out.
  if (!o.BinarySection.empty()) items.push_back("BINARY[...]");
  if (o.ModSeq) items.push_back("MODSEQ");
  return fmt::format("({})", fmt::join(items, " "));
}

std::string FlagsText(const std::vector<imap::Flag>& flags) { return fmt::format("({})", fmt::join(flags, " ")); }

// List patterns: "*" matches anything, "%" anything but the delimiter.
bool PatternMatch(std::string_view pat, std::string_view name, char32_t delim) {
  // Matches byte by byte with backtracking; an empty pattern matches only an empty name.
  if (pat.empty()) return name.empty();
  if (pat[0] == '*') {
    // "*" tries every split of the rest of the name, including the empty tail.
    for (size_t i = 0; i <= name.size(); ++i) {
      if (PatternMatch(pat.substr(1), name.substr(i), delim)) return true;
    }
    return false;
  }
  if (pat[0] == '%') {
    for (size_t i = 0; i <= name.size(); ++i) {
      if (PatternMatch(pat.substr(1), name.substr(i), delim)) return true;
      // "%" may not swallow the delimiter: with '/' the pattern "%" matches "a" but not "a/b",
      // since the loop stops at the '/'.
      if (i < name.size() && char32_t(static_cast<unsigned char>(name[i])) == delim) return false;
    }
    return false;
  }
  // Other characters must match exactly, case included.
  return !name.empty() && pat[0] == name[0] && PatternMatch(pat.substr(1), name.substr(1), delim);
}

// True for the SPECIAL-USE attributes listed here, compared in any case.
bool IsSpecialUse(const imap::MailboxAttr& a) {
  for (std::string_view s : {imap::MailboxAttrAll, imap::MailboxAttrArchive, imap::MailboxAttrDrafts,
                             imap::MailboxAttrFlagged, imap::MailboxAttrJunk, imap::MailboxAttrSent,
                             imap::MailboxAttrTrash, imap::MailboxAttrImportant}) {
    if (textutil::EqualFoldASCII(a, s)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The command objects

class StatusAnswer : public Command {
 public:
  // The answer to a command that returns only a status; Wait just settles the shared Outcome.
  explicit StatusAnswer(std::shared_ptr<Outcome> o) : o_(std::move(o)) {}
  util::Status Wait() override { return o_->Settle(); }

 private:
  std::shared_ptr<Outcome> o_;
};

// Holds the data built when the call was made, and gives it only after Settle succeeds. Give moves
// the data out, so each answer is to be waited for or collected once.
template <typename Iface, typename T>
class DataAnswer : public Iface {
 public:
  DataAnswer(std::shared_ptr<Outcome> o, T data) : o_(std::move(o)), data_(std::move(data)) {}

 protected:
  util::Result<T> Give() {
    if (auto st = o_->Settle(); !st) return util::Fail(st.error());
    return std::move(data_);
  }

 private:
  std::shared_ptr<Outcome> o_;
  T data_;
};

// Defines an answer class whose Wait gives the held data.
#define MEM_WAIT_ANSWER(Name, Iface, T)                  \
  class Name : public DataAnswer<Iface, T> {             \
   public:                                               \
    using DataAnswer::DataAnswer;                        \
    util::Result<T> Wait() override { return Give(); }   \
  };
// The same for interfaces whose result method is Collect.
#define MEM_COLLECT_ANSWER(Name, Iface, T)                 \
  class Name : public DataAnswer<Iface, T> {               \
   public:                                                 \
    using DataAnswer::DataAnswer;                          \
    util::Result<T> Collect() override { return Give(); }  \
  };

MEM_WAIT_ANSWER(CopyAnswer, CopyCommand, imap::CopyData)
MEM_WAIT_ANSWER(MoveAnswer, MoveCommand, imapclient::MoveData)
MEM_WAIT_ANSWER(NamespaceAnswer, NamespaceCommand, imap::NamespaceData)
MEM_WAIT_ANSWER(SearchAnswer, SearchCommand, imap::SearchData)
MEM_WAIT_ANSWER(SelectAnswer, SelectCommand, imap::SelectData)
MEM_WAIT_ANSWER(StatusDataAnswer, StatusCommand, imap::StatusData)
MEM_COLLECT_ANSWER(ExpungeAnswer, ExpungeCommand, std::vector<uint32_t>)
MEM_COLLECT_ANSWER(FetchAnswer, FetchCommand, std::vector<imapclient::FetchMessageBuffer>)

class ListAnswer : public DataAnswer<ListCommand, std::vector<imap::ListData>> {
 public:
  using DataAnswer::DataAnswer;
  // Gives either all the entries or none with the error; this server never reports refused
  // entries.
  util::Partial<std::vector<imap::ListData>> CollectAll() override {
    auto r = Give();
    if (!r) return {{}, r.error()};
    return {std::move(*r), {}};
  }
};

#undef MEM_WAIT_ANSWER
#undef MEM_COLLECT_ANSWER

}  // namespace

// The message is stored when its last byte has been written and Close is
// called, as a server stores it when the literal ends.
class AppendAnswer : public AppendCommand {
 public:
  // Takes the Outcome from the call, so a fault or a refused mailbox there already holds err, and
  // Write and Close see it.
  AppendAnswer(std::shared_ptr<Outcome> o, std::shared_ptr<MemServer> server, std::string mailbox, int64_t size,
               std::vector<imap::Flag> flags, imap::DateTime time)
      : o_(std::move(o)),
        server_(std::move(server)),
        mailbox_(std::move(mailbox)),
        size_(size),
        flags_(std::move(flags)),
        time_(time) {}

  // A second Close is a no-op. The message is stored only when exactly size bytes arrived and no
  // error was set at the call.
  util::Status Close() override {
    if (closed_) return {};
    closed_ = true;
    // A short literal fails Close itself, not Wait; nothing is stored.
    if (int64_t(buf_.size()) < size_) {
      return util::Failf("wrote too few bytes in literal ({} remaining)", size_ - int64_t(buf_.size()));
    }
    // The refusal is left for Wait, which reports it through Settle.
    if (o_->err) return {};
    std::lock_guard lock(server_->mu_);
    // The mailbox is looked up again under the lock, since a test may have removed it after the
    // call; a missing one becomes a TRYCREATE answer given by Wait.
    MemMailbox* mb = server_->Find(mailbox_);
    if (!mb) {
      o_->err = No("TRYCREATE", "Mailbox doesn't exist: " + mailbox_);
      return {};
    }
    MemMessage m;
    // The UID is taken at Close, so another message added in between gets the earlier one.
    m.uid = mb->uidNext++;
    m.flags = flags_;
    // Without a valid time from the options the internal date is now, at offset 0.
    m.internalDate = time_.Valid ? time_ : imap::DateTime::At(std::chrono::system_clock::now(), 0);
    m.parsed = ParsedMessage::Parse(std::move(buf_));
    mb->messages.push_back(std::move(m));
    // Only with UIDPLUS does the answer carry the new UID and UIDVALIDITY; otherwise Wait gives
    // default AppendData.
    if (server_->caps_.Has("UIDPLUS")) data_ = imap::AppendData{mb->messages.back().uid, mb->uidValidity};
    return {};
  }

  util::Result<imap::AppendData> Wait() override {
    // Close must come first, as the interface requires.
    if (!closed_) return util::Fail(util::Error("append: Wait before Close"));
    if (auto st = o_->Settle(); !st) return util::Fail(st.error());
    return data_;
  }

  util::Result<size_t> Write(std::string_view bytes) override {
    // Once the call was refused, every Write fails with that error.
    if (o_->err) return util::Fail(o_->err);
    // All or nothing: bytes that would pass the announced size are refused whole and none of them
    // are taken.
    if (int64_t(buf_.size() + bytes.size()) > size_) return util::Fail(util::Error("wrote too many bytes in literal"));
    buf_.append(bytes);
    return bytes.size();
  }

 private:
  std::shared_ptr<Outcome> o_;
  std::shared_ptr<MemServer> server_;
  std::string mailbox_;
  int64_t size_;
  std::vector<imap::Flag> flags_;
  imap::DateTime time_;
  // The bytes written so far, parsed into the message at Close.
  std::string buf_;
  bool closed_ = false;
  // Stays default unless Close stored the message on a UIDPLUS server.
  imap::AppendData data_;
};

// ---------------------------------------------------------------------------
// MemServer

std::shared_ptr<MemServer> MemServer::New() {
  // The server must live in a shared_ptr, since NewClient calls shared_from_this and answers keep
  // it alive.
  std::shared_ptr<MemServer> s(new MemServer());
  // The default capabilities include UNSELECT, UIDPLUS and MOVE; SetCaps removes them to test
  // other servers.
  s->caps_ = imap::CapSet{"IMAP4rev1", "MOVE", "UIDPLUS", "NAMESPACE", "UNSELECT", "SPECIAL-USE"};
  // INBOX exists from the start, with no attributes, no messages and 1 for both UIDVALIDITY and
  // the next UID.
  s->mailboxes_["INBOX"] = MemMailbox{"INBOX", {}, 1, 1, {}};
  return s;
}

// Each client holds a shared_ptr to the server, so the mailboxes outlive the test's own pointer.
std::unique_ptr<MemClient> MemServer::NewClient(bool authenticated) {
  return std::make_unique<MemClient>(shared_from_this(), authenticated);
}

// Callers must hold mu_; INBOX in any case maps to the stored "INBOX" key.
MemMailbox* MemServer::Find(const std::string& name) {
  auto it = mailboxes_.find(IsInbox(name) ? "INBOX" : name);
  return it == mailboxes_.end() ? nullptr : &it->second;
}

const MemMailbox* MemServer::Find(const std::string& name) const {
  auto it = mailboxes_.find(IsInbox(name) ? "INBOX" : name);
  return it == mailboxes_.end() ? nullptr : &it->second;
}

// Replaces any mailbox of that name, messages included; UIDs of the new one start at 1.
void MemServer::AddMailbox(const std::string& name, std::vector<imap::MailboxAttr> attrs, uint32_t uidValidity) {
  std::lock_guard lock(mu_);
  const std::string key = IsInbox(name) ? "INBOX" : name;
  mailboxes_[key] = MemMailbox{key, std::move(attrs), uidValidity, 1, {}};
}

// Parses before taking the lock, keeping the parse outside the critical section. Panics on an
// unknown mailbox, since it only sets up tests.
imap::UID MemServer::AddMessage(const std::string& mailbox, std::string raw, std::vector<imap::Flag> flags,
                                imap::DateTime internalDate) {
  auto parsed = ParsedMessage::Parse(std::move(raw));
  std::lock_guard lock(mu_);
  MemMailbox* mb = Find(mailbox);
  if (!mb) util::Panicf("test server: no mailbox {}", mailbox);
  MemMessage m;
  m.uid = mb->uidNext++;
  m.flags = std::move(flags);
  // The internal date falls back to the Date header, then to now.
  m.internalDate = internalDate.Valid ? internalDate : parsed->Envelope().Date;
  if (!m.internalDate.Valid) m.internalDate = imap::DateTime::At(std::chrono::system_clock::now(), 0);
  m.parsed = std::move(parsed);
  mb->messages.push_back(std::move(m));
  return mb->messages.back().uid;
}

// An unknown mailbox or UID is silently ignored.
void MemServer::RemoveMessage(const std::string& mailbox, imap::UID uid) {
  std::lock_guard lock(mu_);
  if (MemMailbox* mb = Find(mailbox)) std::erase_if(mb->messages, [&](const MemMessage& m) { return m.uid == uid; });
}

// Replaces the flags whole; unknown mailboxes and UIDs are ignored.
void MemServer::SetFlags(const std::string& mailbox, imap::UID uid, std::vector<imap::Flag> flags) {
  std::lock_guard lock(mu_);
  if (MemMailbox* mb = Find(mailbox)) {
    for (MemMessage& m : mb->messages) {
      if (m.uid == uid) m.flags = flags;
    }
  }
}

void MemServer::SetUIDNext(const std::string& mailbox, imap::UID next) {
  std::lock_guard lock(mu_);
  if (MemMailbox* mb = Find(mailbox)) {
    // The next UID must stay above every UID in use: with highest UID 7, setting 7 panics and 8 is
    // accepted; an empty mailbox takes any value.
    if (!mb->messages.empty() && next <= mb->messages.back().uid) {
      util::Panicf("test server: UIDNEXT {} not above the highest UID", next);
    }
    mb->uidNext = next;
  }
}

void MemServer::SetUIDValidity(const std::string& mailbox, uint32_t uidValidity, bool renumber) {
  std::lock_guard lock(mu_);
  MemMailbox* mb = Find(mailbox);
  if (!mb) return;
  mb->uidValidity = uidValidity;
  // Renumbering gives the messages 1, 2, 3 in order and sets the next UID past them: UIDs 3, 8, 20
  // become 1, 2, 3 with next UID 4.
  if (renumber) {
    imap::UID next = 1;
    for (MemMessage& m : mb->messages) m.uid = next++;
    mb->uidNext = next;
  }
}

// A copy taken under the lock, so later changes don't show in it.
std::optional<MemMailbox> MemServer::Mailbox(const std::string& name) const {
  std::lock_guard lock(mu_);
  const MemMailbox* mb = Find(name);
  if (!mb) return std::nullopt;
  return *mb;
}

std::vector<imap::UID> MemServer::UIDs(const std::string& mailbox) const {
  std::lock_guard lock(mu_);
  std::vector<imap::UID> out;
  if (const MemMailbox* mb = Find(mailbox)) {
    for (const MemMessage& m : mb->messages) out.push_back(m.uid);
  }
  return out;
}

// An empty list both for a message without flags and for an unknown mailbox or UID.
std::vector<imap::Flag> MemServer::Flags(const std::string& mailbox, imap::UID uid) const {
  std::lock_guard lock(mu_);
  if (const MemMailbox* mb = Find(mailbox)) {
    for (const MemMessage& m : mb->messages) {
      if (m.uid == uid) return m.flags;
    }
  }
  return {};
}

void MemServer::SetCaps(imap::CapSet caps) {
  std::lock_guard lock(mu_);
  caps_ = std::move(caps);
}

void MemServer::SetNamespace(std::string prefix, char32_t delim) {
  std::lock_guard lock(mu_);
  nsPrefix_ = std::move(prefix);
  delim_ = delim;
}

void MemServer::SetCredentials(std::string username, std::string password) {
  std::lock_guard lock(mu_);
  credentials_ = {std::move(username), std::move(password)};
}

// Faults are kept in injection order, which decides whose error wins in Received.
void MemServer::Inject(Fault f) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

void MemServer::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<Call> MemServer::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Only calls whose op matches exactly, in the order received.
std::vector<Call> MemServer::Calls(const std::string& op) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

size_t MemServer::Count(const std::string& op) const { return Calls(op).size(); }

void MemServer::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// Callers must hold mu_. Records the call, then merges every fault that matches its op (empty
// matches all) and predicate. times 0 means spent; a negative count is never decremented, so it
// matches forever. The first error wins, delays add up, hooks chain in injection order, and drop
// or lostReply holds if any fault sets it. Example: two matching faults with errors A and B and
// delays 10 ms and 20 ms give error A and 30 ms.
Fault MemServer::Received(const Call& call) {
  calls_.push_back(call);
  Fault out;
  for (Fault& f : faults_) {
    if (f.times == 0) continue;
    if (!f.op.empty() && f.op != call.op) continue;
    if (f.match && !f.match(call)) continue;
    if (f.times > 0) f.times--;
    if (!out.err && f.err) out.err = f.err;
    out.delay += f.delay;
    if (f.hook) {
      auto prev = std::move(out.hook);
      // Runs the earlier hooks first, then this fault's.
      out.hook = [prev, h = f.hook](const Call& c) {
        if (prev) prev(c);
        h(c);
      };
    }
    out.drop = out.drop || f.drop;
    out.lostReply = out.lostReply || f.lostReply;
  }
  return out;
}

// ---------------------------------------------------------------------------
// MemClient

MemClient::MemClient(std::shared_ptr<MemServer> server, bool authenticated)
    : server_(std::move(server)),
      state_(authenticated ? imap::ConnState::Authenticated : imap::ConnState::NotAuthenticated) {}

std::shared_ptr<detail::Outcome> MemClient::BeginLocked(const util::Ctx& ctx, Call call) {
  // The Outcome is shared between the client's call and the answer object the caller waits on.
  auto o = std::make_shared<Outcome>();
  o->ctx = ctx;
  // Received runs even on a dropped connection, so the call is recorded and counted fault uses are
  // spent.
  Fault f = server_->Received(call);
  o->call = std::move(call);
  // After a drop, lost reply or Close, every call fails with ConnectionClosed and none of the
  // fault's effects apply.
  if (dropped_) {
    o->err = ConnectionClosed();
    return o;
  }
  o->err = f.err;
  o->delay = f.delay;
  if (f.hook) o->hooks.push_back(f.hook);
  // The command still takes effect; only its reply is lost, and Settle reports lost after any err.
  if (f.lostReply) {
    // Later commands fail; this one still runs.
    dropped_ = true;
    o->lost = util::Error("imap: connection lost").Tagged(util::Tag::Network | util::Tag::Eof);
  }
  // The connection ends now: no mailbox is selected and the command fails unless a fault error
  // already stands. Callers check err before acting, so the command has no effect.
  if (f.drop) {
    dropped_ = true;
    state_ = imap::ConnState::Logout;
    selected_.clear();
    if (!o->err) o->err = util::Error("imap: connection lost").Tagged(util::Tag::Network | util::Tag::Eof);
  }
  return o;
}

// Only NotAuthenticated is checked; a Logout state is caught earlier by the dropped flag.
util::Error MemClient::StateErrorLocked(bool needSelected) const {
  if (state_ == imap::ConnState::NotAuthenticated) return Bad("Not authenticated");
  if (needSelected && state_ != imap::ConnState::Selected) return Bad("No mailbox selected.");
  return {};
}

std::string MemClient::Selected() const {
  std::lock_guard lock(server_->mu_);
  return selected_;
}

imap::ConnState MemClient::State() {
  std::lock_guard lock(server_->mu_);
  return state_;
}

// Caps is neither recorded nor subject to faults.
imap::CapSet MemClient::Caps(const util::Ctx&) {
  std::lock_guard lock(server_->mu_);
  return server_->caps_;
}

// Records the call but ignores any fault Received returns; Close always succeeds and leaves the
// client dropped.
util::Status MemClient::Close() {
  std::lock_guard lock(server_->mu_);
  server_->Received(Call{"Close", selected_, "", {}});
  dropped_ = true;
  state_ = imap::ConnState::Logout;
  selected_.clear();
  return {};
}

// The mechanism is never used; the call succeeds unless a fault fails it.
util::Status MemClient::Authenticate(const util::Ctx& ctx, sasl::Client&) {
  std::shared_ptr<Outcome> o;
  {
    std::lock_guard lock(server_->mu_);
    o = BeginLocked(ctx, Call{"Authenticate", "", "", {}});
    // The state changes under the lock before Settle, so during a delay State already reads
    // Authenticated.
    if (!o->err) state_ = imap::ConnState::Authenticated;
  }
  return o->Settle();
}

std::unique_ptr<Command> MemClient::Login(const util::Ctx& ctx, const std::string& username,
                                          const std::string& password) {
  std::lock_guard lock(server_->mu_);
  auto o = BeginLocked(ctx, Call{"Login", "", username, {}});
  // Credentials are checked only when a test set them, and must match exactly.
  if (!o->err && server_->credentials_ && *server_->credentials_ != std::pair{username, password}) {
    o->err = No("AUTHENTICATIONFAILED", "Authentication failed.");
  }
  if (!o->err) state_ = imap::ConnState::Authenticated;
  return std::make_unique<StatusAnswer>(std::move(o));
}

std::unique_ptr<Command> MemClient::Noop(const util::Ctx& ctx) {
  std::lock_guard lock(server_->mu_);
  return std::make_unique<StatusAnswer>(BeginLocked(ctx, Call{"Noop", selected_, "", {}}));
}

std::unique_ptr<SelectCommand> MemClient::Select(const util::Ctx& ctx, const std::string& mailbox,
                                                 const std::optional<imap::SelectOptions>& options) {
  std::lock_guard lock(server_->mu_);
  // A read-only select is recorded as Examine so tests can tell the two apart.
  bool examine = options && options->ReadOnly;
  auto o = BeginLocked(ctx, Call{examine ? "Examine" : "Select", mailbox, mailbox, {}});
  imap::SelectData data;
  // The state is checked only when no fault error came first, so the fault's error is the one
  // reported.
  if (!o->err) o->err = StateErrorLocked(false);
  if (o->err) return std::make_unique<SelectAnswer>(std::move(o), std::move(data));
  // A SELECT that fails still leaves the previous mailbox (RFC 3501).
  selected_.clear();
  // Past the checks the old selection is dropped before the lookup, so a SELECT or EXAMINE of a
  // missing name leaves the connection authenticated with nothing selected, which is the state
  // LeaveMailbox checks for.
  state_ = imap::ConnState::Authenticated;
  MemMailbox* mb = server_->Find(mailbox);
  if (!mb) {
    o->err = No("NONEXISTENT", "Mailbox doesn't exist: " + mailbox);
    return std::make_unique<SelectAnswer>(std::move(o), std::move(data));
  }
  selected_ = mb->name;
  state_ = imap::ConnState::Selected;
  // The five system flags, then every keyword found on the mailbox's messages.
  data.Flags = {"\\Answered", "\\Flagged", "\\Deleted", "\\Seen", "\\Draft"};
  // A set, so the keywords come out sorted and each one once.
  std::set<imap::Flag> keywords;
  for (const MemMessage& m : mb->messages) {
    for (const imap::Flag& f : m.flags) {
      if (!f.starts_with("\\")) keywords.insert(f);
    }
  }
  data.Flags.insert(data.Flags.end(), keywords.begin(), keywords.end());
  data.PermanentFlags = data.Flags;
  // PERMANENTFLAGS also carries \*, allowing new keywords.
  data.PermanentFlags.push_back("\\*");
  data.NumMessages = uint32_t(mb->messages.size());
  // The first message without \Seen; with every message seen, FirstUnseenSeqNum stays at its
  // default.
  for (size_t i = 0; i < mb->messages.size(); ++i) {
    if (!HasFlag(mb->messages[i].flags, imap::FlagSeen)) {
      data.FirstUnseenSeqNum = uint32_t(i + 1);
      break;
    }
  }
  data.UIDNext = mb->uidNext;
  data.UIDValidity = mb->uidValidity;
  return std::make_unique<SelectAnswer>(std::move(o), std::move(data));
}

std::unique_ptr<Command> MemClient::Unselect(const util::Ctx& ctx) {
  std::lock_guard lock(server_->mu_);
  auto o = BeginLocked(ctx, Call{"Unselect", selected_, "", {}});
  // Without the capability the command is BAD, checked before the state, as for an unknown
  // command.
  if (!o->err && !server_->caps_.Has("UNSELECT")) o->err = imap::NewError("BAD", "", "Unknown command UNSELECT");
  if (!o->err) o->err = StateErrorLocked(true);
  if (!o->err) {
    selected_.clear();
    state_ = imap::ConnState::Authenticated;
  }
  return std::make_unique<StatusAnswer>(std::move(o));
}

std::unique_ptr<Command> MemClient::Create(const util::Ctx& ctx, const std::string& mailbox,
                                           const std::optional<imap::CreateOptions>& options) {
  std::lock_guard lock(server_->mu_);
  auto o = BeginLocked(ctx, Call{"Create", mailbox, mailbox, {}});
  if (!o->err) o->err = StateErrorLocked(false);
  // Find matches INBOX in any case, so creating "inbox" fails too.
  if (!o->err && server_->Find(mailbox)) o->err = No("ALREADYEXISTS", "Mailbox already exists");
  if (!o->err) {
    // A new mailbox starts at UIDVALIDITY 1 and next UID 1, with the requested special-use
    // attributes.
    MemMailbox mb{mailbox, {}, 1, 1, {}};
    if (options) mb.attrs = options->SpecialUse;
    server_->mailboxes_[mailbox] = std::move(mb);
  }
  return std::make_unique<StatusAnswer>(std::move(o));
}

std::unique_ptr<ListCommand> MemClient::List(const util::Ctx& ctx, const std::string& ref,
                                             const std::string& pattern, const std::optional<imap::ListOptions>& options) {
  std::lock_guard lock(server_->mu_);
  // The record quotes the reference and the pattern as IMAP would send them.
  auto o = BeginLocked(ctx, Call{"List", "", Quote(ref) + " " + Quote(pattern), {}});
  std::vector<imap::ListData> out;
  if (!o->err) o->err = StateErrorLocked(false);
  if (!o->err) {
    // The reference is simply prefixed: "Work/" with "%" matches against "Work/%".
    const std::string full = ref + pattern;
    const char32_t delim = server_->delim_;
    for (const auto& [name, mb] : server_->mailboxes_) {
      if (!PatternMatch(full, name, delim)) continue;
      // With SelectSpecialUse only mailboxes holding at least one special-use attribute are
      // listed.
      if (options && options->SelectSpecialUse &&
          std::none_of(mb.attrs.begin(), mb.attrs.end(), IsSpecialUse)) {
        continue;
      }
      imap::ListData d;
      d.Attrs = mb.attrs;
      bool children = false;
      // A mailbox has children when another name starts with it followed by the delimiter: with
      // '/', "Work/Old" gives "Work" \HasChildren, while "Workshop" does not.
      for (const auto& [other, _] : server_->mailboxes_) {
        if (other.size() > name.size() && other.starts_with(name) &&
            char32_t(static_cast<unsigned char>(other[name.size()])) == delim) {
          children = true;
        }
      }
      d.Attrs.push_back(children ? "\\HasChildren" : "\\HasNoChildren");
      d.Delim = delim;
      d.Mailbox = name;
      out.push_back(std::move(d));
    }
  }
  return std::make_unique<ListAnswer>(std::move(o), std::move(out));
}

std::unique_ptr<NamespaceCommand> MemClient::Namespace(const util::Ctx& ctx) {
  std::lock_guard lock(server_->mu_);
  auto o = BeginLocked(ctx, Call{"Namespace", "", "", {}});
  imap::NamespaceData data;
  if (!o->err) o->err = StateErrorLocked(false);
  // One personal namespace, from SetNamespace's prefix and delimiter.
  if (!o->err) data.Personal.push_back(imap::NamespaceDescriptor{server_->nsPrefix_, server_->delim_});
  return std::make_unique<NamespaceAnswer>(std::move(o), std::move(data));
}

std::unique_ptr<StatusCommand> MemClient::Status(const util::Ctx& ctx, const std::string& mailbox,
                                                 const imap::StatusOptions&) {
  std::lock_guard lock(server_->mu_);
  auto o = BeginLocked(ctx, Call{"Status", mailbox, mailbox, {}});
  imap::StatusData data;
  if (!o->err) o->err = StateErrorLocked(false);
  if (!o->err) {
    if (const MemMailbox* mb = server_->Find(mailbox)) {
      data.Mailbox = mb->name;
      data.NumMessages = uint32_t(mb->messages.size());
      data.UIDNext = mb->uidNext;
      data.UIDValidity = mb->uidValidity;
    } else {
      o->err = No("NONEXISTENT", "Mailbox doesn't exist: " + mailbox);
    }
  }
  return std::make_unique<StatusDataAnswer>(std::move(o), std::move(data));
}

std::unique_ptr<SearchCommand> MemClient::UIDSearch(const util::Ctx& ctx, const imap::SearchCriteria& criteria,
                                                    const std::optional<imap::SearchOptions>& options) {
  std::lock_guard lock(server_->mu_);
  // The search runs before the call is recorded, so the record carries the matching UIDs even when
  // the call then fails.
  MemMailbox* mb = selected_.empty() ? nullptr : server_->Find(selected_);
  std::vector<imap::UID> found;
  if (mb) {
    for (size_t i = 0; i < mb->messages.size(); ++i) {
      if (Matches(*mb, i, criteria)) found.push_back(mb->messages[i].uid);
    }
  }
  auto o = BeginLocked(ctx, Call{"UIDSearch", selected_, CriteriaText(criteria), found});
  imap::SearchData data;
  if (!o->err) o->err = StateErrorLocked(true);
  // MODSEQ anywhere in the criteria is refused, as from a server without CONDSTORE.
  if (!o->err && UsesModSeq(criteria)) o->err = Bad("MODSEQ is not supported by this server");
  if (o->err) return std::make_unique<SearchAnswer>(std::move(o), std::move(data));
  // ALL is returned with no options, with ReturnAll, or when no return option is asked for; with
  // only ReturnCount, just the count comes back.
  const bool all = !options || options->ReturnAll ||
                   !(options->ReturnMin || options->ReturnMax || options->ReturnCount || options->ReturnSave);
  if (all) data.All = imap::NumSet(UIDSetOf(found));
  // found is in mailbox order, ascending by UID, so front and back are the smallest and largest.
  if (options && !found.empty()) {
    if (options->ReturnMin) data.Min = found.front();
    if (options->ReturnMax) data.Max = found.back();
  }
  if (options && options->ReturnCount) data.Count = uint32_t(found.size());
  return std::make_unique<SearchAnswer>(std::move(o), std::move(data));
}

std::unique_ptr<FetchCommand> MemClient::Fetch(const util::Ctx& ctx, const imap::NumSet& numSet,
                                               const imap::FetchOptions& options) {
  std::lock_guard lock(server_->mu_);
  MemMailbox* mb = selected_.empty() ? nullptr : server_->Find(selected_);
  // The addressed messages are resolved before recording, so the record shows their UIDs.
  std::vector<size_t> idx = mb ? Resolve(*mb, numSet) : std::vector<size_t>{};
  auto o = BeginLocked(ctx, Call{"Fetch", selected_, numSet.String() + " " + FetchItemsText(options),
                                 mb ? UIDsAt(*mb, idx) : std::vector<imap::UID>{}});
  std::vector<imapclient::FetchMessageBuffer> out;
  if (!o->err) o->err = StateErrorLocked(true);
  if (o->err) return std::make_unique<FetchAnswer>(std::move(o), std::move(out));
  // Any non-peek body section marks the fetched messages \Seen.
  const bool setsSeen = std::any_of(options.BodySection.begin(), options.BodySection.end(),
                                    [](const imap::FetchItemBodySection& s) { return !s.Peek; });
  for (size_t i : idx) {
    MemMessage& m = mb->messages[i];
    imapclient::FetchMessageBuffer b;
    b.SeqNum = uint32_t(i + 1);
    b.UID = m.uid;
    bool flagsChanged = false;
    if (setsSeen && !HasFlag(m.flags, imap::FlagSeen)) {
      m.flags.push_back(std::string(imap::FlagSeen));
      flagsChanged = true;
    }
    // The flags are returned whenever the fetch changed them, even unasked, as a server reports
    // such a change.
    if (options.Flags || flagsChanged) b.Flags = m.flags;
    if (options.Envelope) b.Envelope = std::make_shared<const imap::Envelope>(m.parsed->Envelope());
    if (options.InternalDate) b.InternalDate = m.internalDate;
    if (options.RFC822Size) b.RFC822Size = int64_t(m.parsed->Raw().size());
    if (options.BodyStructure) b.BodyStructure = m.parsed->Structure(options.BodyStructure->Extended);
    for (const imap::FetchItemBodySection& s : options.BodySection) {
      b.BodySection.push_back(imapclient::FetchBodySectionBuffer{s, m.parsed->Section(s)});
    }
    out.push_back(std::move(b));
  }
  return std::make_unique<FetchAnswer>(std::move(o), std::move(out));
}

std::unique_ptr<FetchCommand> MemClient::Store(const util::Ctx& ctx, const imap::NumSet& numSet,
                                               const imap::StoreFlags& flags, const std::optional<imap::StoreOptions>&) {
  std::lock_guard lock(server_->mu_);
  MemMailbox* mb = selected_.empty() ? nullptr : server_->Find(selected_);
  std::vector<size_t> idx = mb ? Resolve(*mb, numSet) : std::vector<size_t>{};
  // Maps the op's integer value to its text; a value outside 0..2 is recorded as ?FLAGS and
  // answered BAD.
  static const char* kOps[] = {"FLAGS", "+FLAGS", "-FLAGS"};
  const int op = int(flags.Op);
  std::string args = numSet.String() + " " + (op >= 0 && op <= 2 ? kOps[op] : "?FLAGS") +
                     (flags.Silent ? ".SILENT " : " ") + FlagsText(flags.Flags);
  auto o = BeginLocked(ctx, Call{"Store", selected_, args, mb ? UIDsAt(*mb, idx) : std::vector<imap::UID>{}});
  std::vector<imapclient::FetchMessageBuffer> out;
  if (!o->err) o->err = StateErrorLocked(true);
  if (!o->err && (op < 0 || op > 2)) o->err = Bad("Invalid STORE operation");
  if (o->err) return std::make_unique<FetchAnswer>(std::move(o), std::move(out));
  for (size_t i : idx) {
    MemMessage& m = mb->messages[i];
    m.flags = ApplyStore(std::move(m.flags), flags);
    // SILENT changes the flags but returns no FETCH data for them.
    if (!flags.Silent) {
      imapclient::FetchMessageBuffer b;
      b.SeqNum = uint32_t(i + 1);
      b.UID = m.uid;
      b.Flags = m.flags;
      out.push_back(std::move(b));
    }
  }
  return std::make_unique<FetchAnswer>(std::move(o), std::move(out));
}

std::unique_ptr<ExpungeCommand> MemClient::Expunge(const util::Ctx& ctx) {
  std::lock_guard lock(server_->mu_);
  MemMailbox* mb = selected_.empty() ? nullptr : server_->Find(selected_);
  // The \Deleted UIDs are gathered before the call so the record shows what would go.
  std::vector<imap::UID> deleted;
  if (mb) {
    for (const MemMessage& m : mb->messages) {
      if (HasFlag(m.flags, imap::FlagDeleted)) deleted.push_back(m.uid);
    }
  }
  auto o = BeginLocked(ctx, Call{"Expunge", selected_, "", deleted});
  std::vector<uint32_t> seqs;
  if (!o->err) o->err = StateErrorLocked(true);
  if (o->err) return std::make_unique<ExpungeAnswer>(std::move(o), std::move(seqs));
  // Each number is relative to the mailbox after the previous expunge.
  for (size_t i = 0; i < mb->messages.size();) {
    if (HasFlag(mb->messages[i].flags, imap::FlagDeleted)) {
      seqs.push_back(uint32_t(i + 1));
      mb->messages.erase(mb->messages.begin() + ptrdiff_t(i));
    } else {
      ++i;
    }
  }
  return std::make_unique<ExpungeAnswer>(std::move(o), std::move(seqs));
}

std::unique_ptr<ExpungeCommand> MemClient::UIDExpunge(const util::Ctx& ctx, const imap::UIDSet& uids) {
  std::lock_guard lock(server_->mu_);
  MemMailbox* mb = selected_.empty() ? nullptr : server_->Find(selected_);
  // A message goes only when its UID is in the set and it carries \Deleted; other \Deleted
  // messages stay.
  auto gone = [&](const MemMessage& m) { return uids.Contains(m.uid) && HasFlag(m.flags, imap::FlagDeleted); };
  std::vector<imap::UID> deleted;
  if (mb) {
    for (const MemMessage& m : mb->messages) {
      if (gone(m)) deleted.push_back(m.uid);
    }
  }
  auto o = BeginLocked(ctx, Call{"UIDExpunge", selected_, uids.String(), deleted});
  std::vector<uint32_t> seqs;
  if (!o->err) o->err = StateErrorLocked(true);
  // Without UIDPLUS the command is BAD, checked after the state.
  if (!o->err && !server_->caps_.Has("UIDPLUS")) o->err = imap::NewError("BAD", "", "Unknown command UID EXPUNGE");
  if (o->err) return std::make_unique<ExpungeAnswer>(std::move(o), std::move(seqs));
  for (size_t i = 0; i < mb->messages.size();) {
    if (gone(mb->messages[i])) {
      seqs.push_back(uint32_t(i + 1));
      mb->messages.erase(mb->messages.begin() + ptrdiff_t(i));
    } else {
      ++i;
    }
  }
  return std::make_unique<ExpungeAnswer>(std::move(o), std::move(seqs));
}

namespace {

// Copies the addressed messages to dest under new UIDs; the source and
// destination UIDs, in order.
std::pair<std::vector<imap::UID>, std::vector<imap::UID>> CopyInto(const MemMailbox& src,
                                                                  const std::vector<size_t>& idx, MemMailbox& dest) {
  // Returns the source UIDs and the new UIDs, position by position.
  std::pair<std::vector<imap::UID>, std::vector<imap::UID>> uids;
  // The copies are gathered before any is appended, so copying into the source mailbox itself
  // never reads a message vector that is growing.
  std::vector<MemMessage> copies;
  for (size_t i : idx) {
    MemMessage c = src.messages[i];
    uids.first.push_back(c.uid);
    // Each copy takes the destination's next UID, in the order of the addressed messages.
    c.uid = dest.uidNext++;
    uids.second.push_back(c.uid);
    copies.push_back(std::move(c));
  }
  for (MemMessage& c : copies) dest.messages.push_back(std::move(c));
  return uids;
}

}  // namespace

std::unique_ptr<CopyCommand> MemClient::Copy(const util::Ctx& ctx, const imap::NumSet& numSet,
                                             const std::string& dest) {
  std::lock_guard lock(server_->mu_);
  MemMailbox* mb = selected_.empty() ? nullptr : server_->Find(selected_);
  std::vector<size_t> idx = mb ? Resolve(*mb, numSet) : std::vector<size_t>{};
  auto o = BeginLocked(ctx, Call{"Copy", selected_, numSet.String() + " " + dest,
                                 mb ? UIDsAt(*mb, idx) : std::vector<imap::UID>{}});
  imap::CopyData data;
  if (!o->err) o->err = StateErrorLocked(true);
  // A missing destination is a NO with TRYCREATE, reported only when no earlier error stands.
  MemMailbox* to = server_->Find(dest);
  if (!o->err && !to) o->err = No("TRYCREATE", "Mailbox doesn't exist: " + dest);
  if (o->err) return std::make_unique<CopyAnswer>(std::move(o), std::move(data));
  auto [from, made] = CopyInto(*mb, idx, *to);
  // COPYUID data is filled only with UIDPLUS and when something was copied.
  if (server_->caps_.Has("UIDPLUS") && !made.empty()) {
    data.UIDValidity = to->uidValidity;
    data.SourceUIDs = UIDSetOf(from);
    data.DestUIDs = UIDSetOf(made);
  }
  return std::make_unique<CopyAnswer>(std::move(o), std::move(data));
}

std::unique_ptr<MoveCommand> MemClient::Move(const util::Ctx& ctx, const imap::NumSet& numSet,
                                             const std::string& dest) {
  std::lock_guard lock(server_->mu_);
  MemMailbox* mb = selected_.empty() ? nullptr : server_->Find(selected_);
  std::vector<size_t> idx = mb ? Resolve(*mb, numSet) : std::vector<size_t>{};
  auto o = BeginLocked(ctx, Call{"Move", selected_, numSet.String() + " " + dest,
                                 mb ? UIDsAt(*mb, idx) : std::vector<imap::UID>{}});
  imapclient::MoveData data;
  if (!o->err) o->err = StateErrorLocked(true);
  MemMailbox* to = server_->Find(dest);
  if (!o->err && !to) o->err = No("TRYCREATE", "Mailbox doesn't exist: " + dest);
  if (o->err) return std::make_unique<MoveAnswer>(std::move(o), std::move(data));
  // Moving into the selected mailbox itself leaves the messages where they are and returns no UID
  // data.
  auto [from, made] = to == mb ? std::pair<std::vector<imap::UID>, std::vector<imap::UID>>{}
                               : CopyInto(*mb, idx, *to);
  if (to != mb) {
    // The originals are removed by UID after the copies exist in the destination.
    std::erase_if(mb->messages, [&](const MemMessage& m) {
      return std::find(from.begin(), from.end(), m.uid) != from.end();
    });
  }
  if (server_->caps_.Has("UIDPLUS") && !made.empty()) {
    data.UIDValidity = to->uidValidity;
    data.SourceUIDs = imap::NumSet(UIDSetOf(from));
    data.DestUIDs = imap::NumSet(UIDSetOf(made));
  }
  return std::make_unique<MoveAnswer>(std::move(o), std::move(data));
}

std::unique_ptr<AppendCommand> MemClient::Append(const util::Ctx& ctx, const std::string& mailbox, int64_t size,
                                                 const std::optional<imap::AppendOptions>& options) {
  std::lock_guard lock(server_->mu_);
  std::string args = mailbox;
  if (options && !options->Flags.empty()) args += " " + FlagsText(options->Flags);
  // The literal size is recorded in braces, e.g. "Drafts (\Seen) {120}".
  args += fmt::format(" {{{}}}", size);
  auto o = BeginLocked(ctx, Call{"Append", mailbox, args, {}});
  if (!o->err) o->err = StateErrorLocked(false);
  // The mailbox is checked now and again at Close, when the message is stored.
  if (!o->err && !server_->Find(mailbox)) o->err = No("TRYCREATE", "Mailbox doesn't exist: " + mailbox);
  return std::make_unique<AppendAnswer>(std::move(o), server_, mailbox, size,
                                        options ? options->Flags : std::vector<imap::Flag>{},
                                        options ? options->Time : imap::DateTime{});
}

// ---------------------------------------------------------------------------
// Message builder

namespace {

// Base64 in lines of 76 characters, as mailers write bodies.
std::string Base64(std::string_view in) {
  const std::string flat = util::EncodeBase64(in, true);
  std::string out;
  // Each line of up to 76 characters ends in CRLF, the last one included.
  for (size_t k = 0; k < flat.size(); k += 76) out.append(flat, k, 76).append("\r\n");
  return out;
}

}  // namespace

// Writes CRLF lines: the header fields, then a text/plain part alone, or with html a
// multipart/alternative of text and html, and with attachments all of that wrapped as the first
// part of a multipart/mixed with one base64 part per attachment.
std::string BuildMessage(const MessageSpec& s) {
  // A counter shared by every call, even across threads, so default Message-IDs and boundaries
  // differ from message to message.
  static std::atomic<unsigned> counter = 0;
  const unsigned n = ++counter;
  std::string out;
  // Empty values are left out, so a spec only writes the fields it sets.
  auto field = [&](std::string_view name, const std::string& value) {
    if (!value.empty()) out += fmt::format("{}: {}\r\n", name, value);
  };
  field("From", s.from);
  field("To", s.to);
  field("Cc", s.cc);
  field("Subject", s.subject);
  field("Date", s.date);
  // Without a Message-ID one is made from the counter.
  field("Message-ID", s.messageID.empty() ? fmt::format("<msg{}@test.example>", n) : s.messageID);
  field("In-Reply-To", s.inReplyTo);
  field("References", s.references);
  for (const auto& [k, v] : s.extraHeaders) field(k, v);
  // MIME-Version is always written, after any extra headers.
  out += "MIME-Version: 1.0\r\n";

  const std::string textPart = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + s.text;
  const std::string htmlPart = "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + s.html;
  std::string body;
  if (s.html.empty()) {
    body = textPart;
  } else {
    // Boundaries carry the counter, so nested messages in one test don't collide.
    const std::string b = fmt::format("alt-{}", n);
    body = fmt::format("Content-Type: multipart/alternative; boundary=\"{}\"\r\n\r\n--{}\r\n{}\r\n--{}\r\n{}\r\n--{}--\r\n",
                       b, b, textPart, b, htmlPart, b);
  }
  if (!s.attachments.empty()) {
    const std::string b = fmt::format("mix-{}", n);
    // The text or alternative body becomes the mixed part's first part.
    std::string mixed = fmt::format("Content-Type: multipart/mixed; boundary=\"{}\"\r\n\r\n--{}\r\n{}", b, b, body);
    for (const auto& a : s.attachments) {
      mixed += fmt::format(
          "\r\n--{}\r\nContent-Type: {}; name=\"{}\"\r\nContent-Disposition: attachment; filename=\"{}\"\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\n{}",
          b, a.contentType, a.filename, a.filename, Base64(a.data));
    }
    mixed += fmt::format("\r\n--{}--\r\n", b);
    body = mixed;
  }
  return out + body;
}

}  // namespace imapinterface::testing
