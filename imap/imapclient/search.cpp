/*
 * Writes SEARCH, SORT and THREAD command lines from criteria and reads their untagged replies into
 * the pending command. Each Client method first checks the caller's atoms and encodes the search
 * key into a discarding writer. A failure completes the command without sending anything. On the
 * reader thread, handlers find the pending command by type (or by ESEARCH tag) and parse into its
 * fields, charging its replyBudget. A reply no command waits for is parsed against a fresh budget
 * and discarded. SEARCH numbers gather in found_ and are joined into data_.All on completion,
 * while an ESEARCH reply replaces data_ whole.
 */
#include "imap/imapclient/search.h"

#include <chrono>

#include <fmt/format.h>

#include "core/textutil.h"
#include "core/panic.h"

namespace imapclient {

namespace {

// Any byte above 0x7F makes the string non-ASCII. An empty string counts as ASCII.
bool IsASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  }
  return true;
}

// The search key of a system flag without its backslash; empty for keywords
// (and for system flags spelt otherwise, which servers would take as
// keywords anyway).
std::string_view SystemFlagKey(std::string_view flag) {
  if (flag == imap::FlagSeen) return "SEEN";
  if (flag == imap::FlagAnswered) return "ANSWERED";
  if (flag == imap::FlagFlagged) return "FLAGGED";
  if (flag == imap::FlagDeleted) return "DELETED";
  if (flag == imap::FlagDraft) return "DRAFT";
  return {};
}

// Writes the keys of c, each preceded by a blank except the first; returns
// whether any was written.
class KeyWriter {
 public:
  explicit KeyWriter(imapwire::Encoder& enc) : enc_(enc) {}

  // Keys are written in a fixed order. IMAP ANDs consecutive keys, so the order does not change
  // what matches.
  void Keys(const imap::SearchCriteria& c) {
    for (const auto& set : c.SeqNum) Key().NumSet(set);
    for (const auto& set : c.UID) Key().Atom("UID").SP().NumSet(set);
    Dates(c.Since, c.Before, "ON", "SINCE", "BEFORE");
    Dates(c.SentSince, c.SentBefore, "SENTON", "SENTSINCE", "SENTBEFORE");
    for (const auto& h : c.Header) {
      std::string key = textutil::ToUpperASCII(h.Key);
      // These five headers have search keys of their own. Any other name goes as HEADER with the
      // caller's spelling, e.g. {"subject","alpha"} gives SUBJECT "alpha" and {"X-Tag","a"} gives
      // HEADER "X-Tag" "a".
      if (key == "BCC" || key == "CC" || key == "FROM" || key == "SUBJECT" || key == "TO") {
        Key().Atom(key);
      } else {
        Key().Atom("HEADER").SP().String(h.Key);
      }
      // The value belongs to the same key, so it is written with a plain blank instead of through
      // Key().
      enc_.SP().String(h.Value);
    }
    for (const auto& s : c.Body) Key().Atom("BODY").SP().String(s);
    for (const auto& s : c.Text) Key().Atom("TEXT").SP().String(s);
    for (const auto& f : c.Flag) {
      std::string_view sys = SystemFlagKey(f);
      if (!sys.empty()) {
        Key().Atom(sys);
      } else {
        Key().Atom("KEYWORD").SP().Flag(f);
      }
    }
    for (const auto& f : c.NotFlag) {
      std::string_view sys = SystemFlagKey(f);
      if (!sys.empty()) {
        // A system flag negates by prefix, e.g. SEEN becomes UNSEEN.
        Key().Atom("UN" + std::string(sys));
      } else {
        Key().Atom("UNKEYWORD").SP().Flag(f);
      }
    }
    // Zero or negative sizes count as unset and write nothing.
    if (c.Larger > 0) Key().Atom("LARGER").SP().Number64(c.Larger);
    if (c.Smaller > 0) Key().Atom("SMALLER").SP().Number64(c.Smaller);
    if (c.ModSeq) {
      Key().Atom("MODSEQ");
      // The entry name and type go out only as a pair. If either is empty, neither is written.
      if (!c.ModSeq->MetadataName.empty() && !c.ModSeq->MetadataType.empty()) {
        // The entry name is a quoted string by the grammar (RFC 7162); Quoted
        // refuses the bytes that could end it.
        enc_.SP().Quoted(c.ModSeq->MetadataName).SP().Atom(c.ModSeq->MetadataType);
      }
      enc_.SP().ModSeq(c.ModSeq->ModSeq);
    }
    for (const auto& n : c.Not) {
      // Nested criteria are parenthesised. An empty one writes ALL through writeSearchKey, giving
      // "NOT (ALL)" rather than "NOT ()".
      Key().Atom("NOT").SP().Special('(');
      Nested(n);
      enc_.Special(')');
    }
    for (const auto& [a, b] : c.Or) {
      Key().Atom("OR").SP().Special('(');
      Nested(a);
      // OR takes exactly two keys, each in its own parentheses.
      enc_.Special(')').SP().Special('(');
      Nested(b);
      enc_.Special(')');
    }
  }

  bool Any() const { return any_; }

 private:
  // Writes the separating blank only before the second and later keys, and records that a key
  // exists so writeSearchKey can fall back to ALL.
  imapwire::Encoder& Key() {
    if (any_) enc_.SP();
    any_ = true;
    return enc_;
  }

  // Going through writeSearchKey gives each nested criteria its own KeyWriter, so its own
  // first-key blank handling and ALL fallback.
  void Nested(const imap::SearchCriteria& c) { writeSearchKey(enc_, c); }

  void Dates(const imap::DateTime& since, const imap::DateTime& before, std::string_view on,
             std::string_view since_key, std::string_view before_key) {
    // Bounds exactly 24 hours apart collapse into one ON key with the lower date. E.g. SentSince 7
    // Mar 00:00 and SentBefore 8 Mar 00:00 give SENTON "7-Mar-2024". Otherwise each set bound is
    // written alone.
    if (!since.IsZero() && !before.IsZero() && before.Time - since.Time == std::chrono::hours(24)) {
      Key().Atom(on).SP().String(searchDate(since));
      return;
    }
    if (!since.IsZero()) Key().Atom(since_key).SP().String(searchDate(since));
    if (!before.IsZero()) Key().Atom(before_key).SP().String(searchDate(before));
  }

  imapwire::Encoder& enc_;
  bool any_ = false;
};

util::Error ZeroNumber(std::string_view response) {
  return util::Error::Format("imapclient: server returned message number 0 in {} response", response);
}

}  // namespace

// Empty criteria write "ALL", the key that matches every message.
void writeSearchKey(imapwire::Encoder& enc, const imap::SearchCriteria& criteria) {
  KeyWriter w(enc);
  w.Keys(criteria);
  if (!w.Any()) enc.Atom("ALL");
}

// Only header names and values, Body and Text strings are checked, recursing into Not and Or.
// Flags, numbers and dates are not examined.
bool searchCriteriaIsASCII(const imap::SearchCriteria& c) {
  for (const auto& h : c.Header) {
    if (!IsASCII(h.Key) || !IsASCII(h.Value)) return false;
  }
  for (const auto& s : c.Body) {
    if (!IsASCII(s)) return false;
  }
  for (const auto& s : c.Text) {
    if (!IsASCII(s)) return false;
  }
  for (const auto& n : c.Not) {
    if (!searchCriteriaIsASCII(n)) return false;
  }
  for (const auto& [a, b] : c.Or) {
    if (!searchCriteriaIsASCII(a) || !searchCriteriaIsASCII(b)) return false;
  }
  return true;
}

std::string searchDate(const imap::DateTime& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The time is taken in its own zone, then floored to a day. E.g. 7 March 2024 gives
  // "7-Mar-2024": the day is unpadded and the year has four digits.
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t.Local())};
  return fmt::format("{}-{}-{:04}", unsigned(ymd.day()), kMonths[unsigned(ymd.month()) - 1], int(ymd.year()));
}

// An empty atom is refused, and every byte must pass IsAtomChar.
util::Status checkAtom(std::string_view what, std::string_view atom) {
  bool ok = !atom.empty();
  for (char c : atom) ok = ok && imapwire::IsAtomChar(static_cast<unsigned char>(c));
  if (!ok) return util::Failf("imapclient: invalid {} {}", what, util::Quote(atom));
  return {};
}

util::Status readSearch(imapwire::Decoder& dec, imapnum::Gather& nums, imap::SearchData& data,
                        replyBudget* budget) {
  // Defaults to a SeqSet only when the caller has chosen no kind. SearchCommand presets a UIDSet
  // for UID SEARCH.
  if (!data.All) data.All = imap::SeqSet();
  while (dec.SP()) {
    // A parenthesised item ends the number list: (MODSEQ n) comes last, so the loop stops after
    // it.
    if (dec.Special('(')) {
      std::string name;
      if (!dec.ExpectAtom(&name)) return util::Fail(dec.Err());
      if (textutil::ToUpperASCII(name) != "MODSEQ") {
        return util::Failf("in search-sort-mod-seq: expected {}, got {}", util::Quote("MODSEQ"), util::Quote(name));
      }
      if (!dec.ExpectSP() || !dec.ExpectModSeq(&data.ModSeq) || !dec.ExpectSpecial(')')) {
        return util::Fail(dec.Err());
      }
      break;
    }
    uint32_t n = 0;
    if (!dec.ExpectNumber(&n)) return util::Fail(dec.Err());
    // 0 would enter the set as "*".
    if (n == 0) return util::Fail(ZeroNumber("SEARCH"));
    // The budget is charged only when Add opens a new range. E.g. 5 after 4 extends 4:5 for free,
    // while 7 after 5 opens a range and costs kSearchRangeBytes.
    size_t ranges = nums.Ranges();
    nums.Add(n);
    if (budget && nums.Ranges() > ranges) {
      if (auto st = budget->add(kSearchRangeBytes); !st) return st;
    }
  }
  return {};
}

// Returns before touching data.All when nothing was gathered. std::visit builds the gathered set
// in whichever kind All holds, and Take empties nums. An empty set is replaced; a non-empty one is
// merged.
void addSearchNums(imapnum::Gather& nums, imap::SearchData& data) {
  if (nums.Empty()) return;
  if (!data.All) data.All = imap::SeqSet();
  std::visit(
      [&](auto& set) {
        std::decay_t<decltype(set)> found(nums.Take());
        if (set.Empty()) {
          set = std::move(found);
        } else {
          set.AddSet(found);
        }
      },
      static_cast<std::variant<imap::SeqSet, imap::UIDSet>&>(*data.All));
}

// Numbers are joined even when reading failed, so data holds everything read before the error.
util::Status readSearch(imapwire::Decoder& dec, imap::SearchData& data) {
  imapnum::Gather nums;
  auto st = readSearch(dec, nums, data);
  addSearchNums(nums, data);
  return st;
}

util::Result<ESearchResponse> readESearch(imapwire::Decoder& dec) {
  // esearch-response = "ESEARCH" [search-correlator] [SP "UID"]
  //                    *(SP search-return-data), where the correlator
  // brings its own leading blank.
  ESearchResponse resp;
  // A bare ESEARCH with nothing after it is a complete, empty answer.
  if (!dec.SP()) return resp;
  if (dec.Special('(')) {
    std::string name;
    if (!dec.ExpectAtom(&name) || !dec.ExpectSP() || !dec.ExpectAString(&resp.Tag) || !dec.ExpectSpecial(')')) {
      return util::Fail(dec.Err());
    }
    if (name != "TAG") return util::Failf("in search-correlator: name must be TAG, but got {}", util::Quote(name));
    // A correlator alone, as for a search with no matches, ends the response here.
    if (!dec.SP()) return resp;
  }
  std::string name;
  if (!dec.ExpectAtom(&name)) return util::Fail(dec.Err());
  if (name == "UID") {
    resp.UID = true;
    if (!dec.SP()) return resp;
    if (!dec.ExpectAtom(&name)) return util::Fail(dec.Err());
  }
  imap::SearchData& data = resp.Data;
  while (true) {
    // Every return item is followed by a blank and its value.
    if (!dec.ExpectSP()) return util::Fail(dec.Err());
    std::string item = textutil::ToUpperASCII(name);
    bool ok = true;
    if (item == "ALL") {
      imap::NumSet set;
      ok = dec.ExpectNumSet(resp.UID ? imapwire::NumKind::UID : imapwire::NumKind::Seq, &set);
      // A set containing "*" has no concrete numbers, so it is refused rather than stored.
      if (ok && set.Dynamic()) {
        return util::Fail(util::Error("imapclient: server returned a dynamic ALL number set in SEARCH response"));
      }
      // Kept as ranges: ALL 1:4294967294 is a few bytes on the wire.
      if (ok) data.All = std::move(set);
    } else if (item == "MIN") {
      ok = dec.ExpectNumber(&data.Min);
    } else if (item == "MAX") {
      ok = dec.ExpectNumber(&data.Max);
    } else if (item == "COUNT") {
      ok = dec.ExpectNumber(&data.Count);
    } else if (item == "MODSEQ") {
      ok = dec.ExpectModSeq(&data.ModSeq);
    } else {
      // An unknown item's value is skipped, so later known items are still read.
      ok = dec.DiscardValue();
    }
    if (!ok) return util::Fail(dec.Err());
    if (!dec.SP()) return resp;
    if (!dec.ExpectAtom(&name)) return util::Fail(dec.Err());
  }
}

// Zero is refused. Each number is charged 8 bytes, twice its size, because the vector's capacity
// may be double its length.
util::Status readSort(imapwire::Decoder& dec, std::vector<uint32_t>& nums, replyBudget* budget) {
  while (dec.SP()) {
    uint32_t n = 0;
    if (!dec.ExpectNumber(&n)) return util::Fail(dec.Err());
    if (n == 0) return util::Fail(ZeroNumber("SORT"));
    nums.push_back(n);
    // The vector may be twice its size.
    if (budget) {
      if (auto st = budget->add(2 * int64_t(sizeof(uint32_t))); !st) return st;
    }
  }
  return {};
}

namespace {

// A list's element, and the heap block of the list's first one.
template <typename T>
util::Status chargeElement(replyBudget* budget, const std::vector<T>& list) {
  if (!budget) return {};
  // The first element also pays kHeapBlock, for the vector's first allocation.
  return budget->add(int64_t(sizeof(T)) + (list.empty() ? kHeapBlock : 0));
}

}  // namespace

// Each top-level thread is charged before it is read, so an oversized reply stops before its next
// thread is parsed.
util::Status readThread(imapwire::Decoder& dec, std::vector<ThreadData>& threads, replyBudget* budget) {
  while (dec.SP()) {
    if (auto st = chargeElement(budget, threads); !st) return st;
    auto t = readThreadList(dec, budget);
    if (!t) return util::Fail(util::Error::Wrap(t.error(), "in thread-list"));
    threads.push_back(std::move(*t));
  }
  return {};
}

// Numbers go into Chain only until the first nested list. After that, every member is read as a
// sub-thread. E.g. (1 2 (3)(4)) gives Chain {1,2} and SubThreads {(3)},{(4)}. A bare number after
// a nested list is read as a list and fails.
util::Result<ThreadData> readThreadList(imapwire::Decoder& dec, replyBudget* budget) {
  ThreadData t;
  auto st = dec.ExpectList([&]() -> util::Status {
    if (t.SubThreads.empty()) {
      uint32_t n = 0;
      if (dec.Number(&n)) {
        if (n == 0) return util::Fail(ZeroNumber("THREAD"));
        if (auto st = chargeElement(budget, t.Chain); !st) return st;
        t.Chain.push_back(n);
        return {};
      }
    }
    if (auto st = chargeElement(budget, t.SubThreads); !st) return st;
    auto sub = readThreadList(dec, budget);
    if (!sub) return util::Fail(sub.error());
    t.SubThreads.push_back(std::move(*sub));
    return {};
  });
  if (!st) return util::Fail(st.error());
  return t;
}

// ---- commands ----

namespace {

// Any NumKind other than the two handled values panics.
std::string CommandName(imapwire::NumKind kind, std::string_view name) {
  switch (kind) {
    case imapwire::NumKind::Seq: return std::string(name);
    case imapwire::NumKind::UID: return "UID " + std::string(name);
  }
  util::RaisePanic("imapclient: invalid imapwire.NumKind");
}

// The error the encoder would record for the keys of criteria (an invalid
// keyword, an empty number set), found before anything is sent: a command
// line cut short would cost the connection.
util::Status CheckSearchKey(const imap::SearchCriteria& criteria) {
  // The discarding writer lets encoder errors surface without anything touching the connection.
  imapwire::BufferedWriter discard([](std::string_view) -> util::Status { return {}; });
  imapwire::Encoder enc(&discard, imapwire::ConnSide::Client);
  enc.LiteralPlus = true;
  writeSearchKey(enc, criteria);
  if (enc.Err()) return util::Fail(enc.Err());
  return {};
}

template <typename T>
util::Partial<T> Collected(util::Status st, const T& data) {
  return {data, st ? util::Error() : st.error()};
}

}  // namespace

util::Partial<imap::SearchData> SearchCommand::Wait(const util::Ctx& ctx) { return Collected(awaitOutcome(ctx), data_); }
// Joins the gathered SEARCH numbers into data_.All whatever the outcome, so Wait sees them even
// after NO or BAD.
void SearchCommand::onCompleted(Client&, const util::Error&) { addSearchNums(found_, data_); }
util::Partial<std::vector<uint32_t>> SortCommand::Wait(const util::Ctx& ctx) { return Collected(awaitOutcome(ctx), nums_); }
util::Partial<std::vector<ThreadData>> ThreadCommand::Wait(const util::Ctx& ctx) { return Collected(awaitOutcome(ctx), data_); }

std::shared_ptr<SearchCommand> Client::Search(const imap::SearchCriteria& criteria,
                                              const std::optional<imap::SearchOptions>& options) {
  return searchAs(imapwire::NumKind::Seq, criteria, options);
}

std::shared_ptr<SearchCommand> Client::UIDSearch(const imap::SearchCriteria& criteria,
                                                 const std::optional<imap::SearchOptions>& options) {
  return searchAs(imapwire::NumKind::UID, criteria, options);
}

std::shared_ptr<SearchCommand> Client::searchAs(imapwire::NumKind kind, const imap::SearchCriteria& criteria,
                                              const std::optional<imap::SearchOptions>& options) {
  std::string name = CommandName(kind, "SEARCH");
  // Before the write lock: Caps may wait for a capability exchange.
  bool utf8 = false;
  // Bounded by the capability time-out.
  if (auto caps = Caps(util::Ctx::Background()); caps && caps->Has("IMAP4rev2")) utf8 = true;
  {
    std::lock_guard lock(mutex_);
    // UTF8=ACCEPT enabled on this connection also lets strings go as UTF-8 without CHARSET.
    if (enabled_.Has("UTF8=ACCEPT")) utf8 = true;
  }
  // CHARSET is named only when neither UTF-8 mode applies and some string is non-ASCII. E.g. BODY
  // "Grüße" on a server with neither gives CHARSET UTF-8.
  bool charset = !utf8 && !searchCriteriaIsASCII(criteria);

  // The budget is MaxResponseSize times kCommandBudgetResponses, the same cap used for replies
  // nobody waits for.
  auto cmd = std::make_shared<SearchCommand>(options_.MaxResponseSize * kCommandBudgetResponses);
  // Presetting All's kind makes later SEARCH numbers land as UIDs for UID SEARCH, and makes Wait
  // return an empty set rather than none when nothing matches.
  if (kind == imapwire::NumKind::UID) {
    cmd->data_.All = imap::UIDSet();
  } else {
    cmd->data_.All = imap::SeqSet();
  }
  // Checked before beginCommand, so a bad key completes the command without a partial line on the
  // wire.
  if (auto st = CheckSearchKey(criteria); !st) {
    completeCommand(cmd, st.error());
    return cmd;
  }
  auto enc = beginCommand(name, cmd);
  auto& e = enc.Enc();
  if (options) {
    std::vector<std::string_view> words;
    if (options->ReturnMin) words.push_back("MIN");
    if (options->ReturnMax) words.push_back("MAX");
    if (options->ReturnAll) words.push_back("ALL");
    if (options->ReturnCount) words.push_back("COUNT");
    // RFC 5182: the result is kept on the server for later commands ("$").
    if (options->ReturnSave) words.push_back("SAVE");
    if (!words.empty()) {
      // The RETURN items go in a fixed order whatever the caller set. With every option false, no
      // RETURN is written and the server answers with plain SEARCH.
      e.SP().Atom("RETURN").SP().List(words.size(), [&](size_t i) { e.Atom(words[i]); });
    }
  }
  e.SP();
  // CHARSET must come after RETURN and before the first key.
  if (charset) e.Atom("CHARSET").SP().Atom("UTF-8").SP();
  writeSearchKey(e, criteria);
  enc.end();
  return cmd;
}

std::shared_ptr<SortCommand> Client::Sort(const SortOptions& options) { return sortAs(imapwire::NumKind::Seq, options); }
std::shared_ptr<SortCommand> Client::UIDSort(const SortOptions& options) {
  return sortAs(imapwire::NumKind::UID, options);
}

std::shared_ptr<SortCommand> Client::sortAs(imapwire::NumKind kind, const SortOptions& options) {
  std::string name = CommandName(kind, "SORT");
  auto cmd = std::make_shared<SortCommand>(options_.MaxResponseSize * kCommandBudgetResponses);
  // Checks stop at the first failure: sort keys are checked only after the search key passes, and
  // once st fails the rest are skipped.
  util::Status st = CheckSearchKey(options.SearchCriteria);
  for (const auto& c : options.SortCriteria) {
    if (st) st = checkAtom("sort key", c.Key);
  }
  if (!st) {
    completeCommand(cmd, st.error());
    return cmd;
  }
  auto enc = beginCommand(name, cmd);
  auto& e = enc.Enc();
  // Each criterion is written as "REVERSE KEY" or "KEY". An empty SortCriteria writes "()".
  e.SP().List(options.SortCriteria.size(), [&](size_t i) {
    const auto& c = options.SortCriteria[i];
    if (c.Reverse) e.Atom("REVERSE").SP();
    e.Atom(c.Key);
  });
  // The charset argument is required here and is always UTF-8.
  e.SP().Atom("UTF-8").SP();
  writeSearchKey(e, options.SearchCriteria);
  enc.end();
  return cmd;
}

std::shared_ptr<ThreadCommand> Client::Thread(const ThreadOptions& options) {
  return threadAs(imapwire::NumKind::Seq, options);
}
std::shared_ptr<ThreadCommand> Client::UIDThread(const ThreadOptions& options) {
  return threadAs(imapwire::NumKind::UID, options);
}

std::shared_ptr<ThreadCommand> Client::threadAs(imapwire::NumKind kind, const ThreadOptions& options) {
  std::string name = CommandName(kind, "THREAD");
  auto cmd = std::make_shared<ThreadCommand>(options_.MaxResponseSize * kCommandBudgetResponses);
  util::Status st = checkAtom("thread algorithm", options.Algorithm);
  if (st) st = CheckSearchKey(options.SearchCriteria);
  if (!st) {
    completeCommand(cmd, st.error());
    return cmd;
  }
  auto enc = beginCommand(name, cmd);
  auto& e = enc.Enc();
  e.SP().Atom(options.Algorithm).SP().Atom("UTF-8").SP();
  writeSearchKey(e, options.SearchCriteria);
  enc.end();
  return cmd;
}

// Counts the ranges in found_ plus those already in All, at kSearchRangeBytes each.
util::Status SearchCommand::charge() {
  size_t ranges = found_.Ranges();
  if (data_.All) {
    ranges += std::visit([](const auto& set) { return set.Ranges().size(); },
                         static_cast<const std::variant<imap::SeqSet, imap::UIDSet>&>(*data_.All));
  }
  return budget_.hold(int64_t(ranges) * kSearchRangeBytes);
}

// Data no command waits for is read and dropped, held no more than a
// command's budget while it is read.
util::Status Client::handleSearch(uint32_t) {
  // Untagged SEARCH carries no tag, so it goes to the first pending SearchCommand.
  auto cmd = findPendingCmdByType<SearchCommand>();
  if (!cmd) {
    imapnum::Gather nums;
    imap::SearchData dropped;
    replyBudget budget("SEARCH", options_.MaxResponseSize * kCommandBudgetResponses);
    return readSearch(*dec_, nums, dropped, &budget);
  }
  // readSearch charges per new range, then charge recounts the whole holding.
  if (auto st = readSearch(*dec_, cmd->found_, cmd->data_, &cmd->budget_); !st) return st;
  return cmd->charge();
}

util::Status Client::handleESearch(uint32_t) {
  auto resp = readESearch(*dec_);
  if (!resp) return util::Fail(resp.error());
  std::shared_ptr<SearchCommand> cmd;
  // A correlator's tag picks the exact command. Without one, the first pending SearchCommand takes
  // the reply.
  if (!resp->Tag.empty()) {
    cmd = std::static_pointer_cast<SearchCommand>(findPendingCmdFunc([&](CommandBase& c) {
      return dynamic_cast<SearchCommand*>(&c) && c.tag() == resp->Tag;
    }));
  } else {
    cmd = findPendingCmdByType<SearchCommand>();
  }
  if (!cmd) return {};
  // ESEARCH replaces data_ whole, and found_ is cleared so onCompleted does not merge numbers from
  // an earlier SEARCH reply.
  cmd->data_ = std::move(resp->Data);
  cmd->found_ = {};
  return cmd->charge();
}

util::Status Client::handleSort(uint32_t) {
  auto cmd = findPendingCmdByType<SortCommand>();
  // Sent to the pending command, or read against a fresh budget and dropped.
  if (cmd) return readSort(*dec_, cmd->nums_, &cmd->budget_);
  std::vector<uint32_t> dropped;
  replyBudget budget("SORT", options_.MaxResponseSize * kCommandBudgetResponses);
  return readSort(*dec_, dropped, &budget);
}

util::Status Client::handleThread(uint32_t) {
  auto cmd = findPendingCmdByType<ThreadCommand>();
  // Sent to the pending command, or read against a fresh budget and dropped.
  if (cmd) return readThread(*dec_, cmd->data_, &cmd->budget_);
  std::vector<ThreadData> dropped;
  replyBudget budget("THREAD", options_.MaxResponseSize * kCommandBudgetResponses);
  return readThread(*dec_, dropped, &budget);
}

}  // namespace imapclient
