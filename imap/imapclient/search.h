// SEARCH, SORT and THREAD: the search-key writer they share, the records of
// sorting and threading, and the readers of the untagged SEARCH, ESEARCH,
// SORT and THREAD responses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imap/imap.h"
#include "imap/imapclient/budget.h"
#include "imap/imapclient/client.h"
#include "imap/internal/imapwire/decoder.h"
#include "imap/internal/imapwire/encoder.h"
#include "core/error.h"

namespace imapclient {

// A sort key atom as RFC 5256 names them ("ARRIVAL", "DATE", "SUBJECT", ...).
using SortKey = std::string;

struct SortCriterion {
  SortKey Key;
  bool Reverse = false;
};

struct SortOptions {
  imap::SearchCriteria SearchCriteria;
  std::vector<SortCriterion> SortCriteria;
};

struct ThreadOptions {
  imap::ThreadAlgorithm Algorithm;  // "REFERENCES", "ORDEREDSUBJECT", ...
  imap::SearchCriteria SearchCriteria;
};

// One thread: messages that follow one another, then the branches after them.
struct ThreadData {
  std::vector<uint32_t> Chain;
  std::vector<ThreadData> SubThreads;

  friend bool operator==(const ThreadData&, const ThreadData&) = default;
};

// The commands: each collects the untagged data that arrives before its
// tagged reply. Wait returns what was collected with the outcome (none
// after OK; the imap::Error of a NO or BAD; the connection's error).

class SearchCommand : public CommandBase {
 public:
  // budget: the most bytes the results may hold (budget.h).
  explicit SearchCommand(int64_t budget) : budget_("SEARCH", budget) {}
  // All is a SeqSet for SEARCH, a UIDSet for UID SEARCH; an ESEARCH reply
  // replaces the data whole (All is then absent unless ALL was returned).
  util::Partial<imap::SearchData> Wait(const util::Ctx& ctx);

 private:
  friend class Client;
  void onCompleted(Client&, const util::Error&) override;
  // Charges what data_ and found_ hold now; reader thread.
  util::Status charge();
  imap::SearchData data_;
  // The numbers of SEARCH replies so far, joined into data_.All at the end.
  imapnum::Gather found_;
  replyBudget budget_;
};

class SortCommand : public CommandBase {
 public:
  explicit SortCommand(int64_t budget) : budget_("SORT", budget) {}
  // The numbers in the server's order.
  util::Partial<std::vector<uint32_t>> Wait(const util::Ctx& ctx);

 private:
  friend class Client;
  std::vector<uint32_t> nums_;
  replyBudget budget_;
};

class ThreadCommand : public CommandBase {
 public:
  explicit ThreadCommand(int64_t budget) : budget_("THREAD", budget) {}
  // One ThreadData per top-level thread.
  util::Partial<std::vector<ThreadData>> Wait(const util::Ctx& ctx);

 private:
  friend class Client;
  std::vector<ThreadData> data_;
  replyBudget budget_;
};

// ---- writing ----

// The search keys of criteria, "ALL" when it has none. Strings go as quoted
// strings or literals as the encoder decides; dates as 7-Mar-2024.
void writeSearchKey(imapwire::Encoder& enc, const imap::SearchCriteria& criteria);
// Whether every header, body and text string of criteria (and of its Not
// and Or members) is ASCII, so that no CHARSET needs to be named.
bool searchCriteriaIsASCII(const imap::SearchCriteria& criteria);
// The calendar date of t in its own zone: 7-Mar-2024.
std::string searchDate(const imap::DateTime& t);
// A caller-given atom (sort key, thread algorithm, quota resource) that the
// encoder would refuse: checked before a command is begun, so that nothing
// of the command is sent.
util::Status checkAtom(std::string_view what, std::string_view atom);

// ---- reading (on the reader thread; each starts after the response name) ----
//
// A budget given to a reader is charged as the records are read, so that a
// response past it is refused before it holds much more.

// SEARCH: adds the numbers to nums, to be joined into data.All (which holds
// a set of the search's kind) by addSearchNums, and stores a trailing
// (MODSEQ n) item.
util::Status readSearch(imapwire::Decoder& dec, imapnum::Gather& nums, imap::SearchData& data,
                        replyBudget* budget = nullptr);
// Adds the numbers gathered to data.All and empties nums.
void addSearchNums(imapnum::Gather& nums, imap::SearchData& data);
// One SEARCH response straight into data.All.
util::Status readSearch(imapwire::Decoder& dec, imap::SearchData& data);

struct ESearchResponse {
  std::string Tag;  // the correlator's tag; empty without one
  bool UID = false;
  imap::SearchData Data;
};
util::Result<ESearchResponse> readESearch(imapwire::Decoder& dec);

// SORT: appends the numbers in the server's order.
util::Status readSort(imapwire::Decoder& dec, std::vector<uint32_t>& nums, replyBudget* budget = nullptr);

// THREAD: appends one ThreadData per top-level thread.
util::Status readThread(imapwire::Decoder& dec, std::vector<ThreadData>& threads, replyBudget* budget = nullptr);
// One parenthesised thread list.
util::Result<ThreadData> readThreadList(imapwire::Decoder& dec, replyBudget* budget = nullptr);

}  // namespace imapclient
