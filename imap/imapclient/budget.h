// What one command may keep of the server's replies. Each response is
// bounded by Options::MaxResponseSize, but a command can take any number of
// them (a LIST of millions of entries, SEARCH responses one after another,
// a collected FETCH of many large records): the records a command holds
// are charged to a budget of some responses' worth as they are read, and a
// reply that goes past it ends the command with an error that names the
// bound.
//
// The charge is the memory held, containers' slack included (the
// allocator's rounding aside), not the bytes on the wire: a few wire bytes
// can make a record of hundreds ("(NIL NIL NIL NIL)" is a whole address).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "imap/imap.h"
#include "imap/imapclient/fetch_buffer.h"
#include "imap/imapclient/fetch_items.h"
#include "core/error.h"

namespace imapclient {

// How many responses' worth (Options::MaxResponseSize) one command may keep:
// a SEARCH of a million scattered UIDs (runs of UIDs cost one range each)
// and a LIST of 25,000 folders fit. Vectors that grow by doubling hold up
// to three times their contents for a moment, so the peak is a few times
// the budget.
inline constexpr int64_t kCommandBudgetResponses = 1;
// The same for a collected FETCH, whose records the caller asked for by
// number and whose sections it asked for by name: a header record of a
// small message holds some 2.2 KB (its body structure and envelope most of
// it), 330 MB for 150,000 messages; a flags record some 250 bytes, 125 MB
// for 500,000.
inline constexpr int64_t kCollectBudgetResponses = 32;
// What one FETCH reply's items may hold while they wait for their
// consumer, literals read into memory included; and what the replies
// queued for a streaming consumer may hold together.
inline constexpr int64_t kReplyHeldResponses = 1;
inline constexpr int64_t kQueuedResponses = 2;

// A small heap block's bookkeeping and rounding.
inline constexpr int64_t kHeapBlock = 16;
// A range of a SEARCH result: a vector of ranges may be twice the size of
// what it holds.
inline constexpr int64_t kSearchRangeBytes = 2 * int64_t(sizeof(imapnum::Range));

class replyBudget {
 public:
  // what names the command in the error ("LIST", "SEARCH", ...); keeper
  // what the bound is for.
  replyBudget(std::string what, int64_t limit, std::string keeper = "one command")
      : what_(std::move(what)), keeper_(std::move(keeper)), limit_(limit) {}

  // Adds bytes newly held; fails once the total passes the limit.
  util::Status add(int64_t bytes);
  // The command's whole holding, replacing the earlier total.
  util::Status hold(int64_t bytes);
  // Whether bytes more would still fit; nothing is added.
  util::Status fits(int64_t bytes) const;
  int64_t held() const { return held_; }
  int64_t limit() const { return limit_; }

 private:
  util::Status refused() const;

  std::string what_;
  std::string keeper_;
  int64_t limit_;
  int64_t held_ = 0;
};

// The memory a record holds, its own size included.
int64_t heldBytes(const std::string& s);
int64_t heldBytes(const imap::Address& a);
int64_t heldBytes(const imap::Envelope& e);
int64_t heldBytes(const imap::BodyStructure& b);
int64_t heldBytes(const imap::ListData& l);
// A streamed item as it waits for its consumer: the bytes of a literal
// read into memory count, those left on the connection do not.
int64_t heldBytes(const FetchItemData& item);
// A collected record, the bytes of its sections included, without the slot
// of the vector that holds it.
int64_t heldBytes(const FetchMessageBuffer& m);

}  // namespace imapclient
