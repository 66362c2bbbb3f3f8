// What one command may keep of the server's replies. Each response is
// bounded by Options::MaxResponseSize, but a command can take any number of
// them (a LIST of millions of entries, SEARCH responses one after another,
// a collected FETCH of many large records): the records a command holds
// are charged to a budget of one to a few responses' worth, and a reply that goes
// past it ends the command with an error that names the bound.
//
// The charge is an estimate of the memory held, containers' slack
// included, not of the bytes on the wire: a few wire bytes can make a
// record of hundreds ("(NIL NIL NIL NIL)" is a whole address).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "imap/imap.h"
#include "imap/imapclient/fetch_buffer.h"
#include "core/error.h"

namespace imapclient {

struct ThreadData;

// How many responses' worth (Options::MaxResponseSize) one command may keep:
// a SEARCH of a million scattered UIDs (runs of UIDs cost one range each)
// and a LIST of 25,000 folders fit. Vectors that grow by doubling hold up
// to three times their contents for a moment, so the peak is a few times
// the budget.
inline constexpr int64_t kCommandBudgetResponses = 1;
// The same for a collected FETCH: a flags sync keeps a record per message,
// about 50 MB for 100,000 messages.
inline constexpr int64_t kCollectBudgetResponses = 4;

class replyBudget {
 public:
  // what names the command in the error ("LIST", "SEARCH", ...).
  replyBudget(std::string what, int64_t limit) : what_(std::move(what)), limit_(limit) {}

  // Adds bytes newly held; fails once the total passes the limit.
  util::Status add(int64_t bytes);
  // The command's whole holding, replacing the earlier total.
  util::Status hold(int64_t bytes);
  int64_t held() const { return held_; }
  int64_t limit() const { return limit_; }

 private:
  util::Status check();

  std::string what_;
  int64_t limit_;
  int64_t held_ = 0;
};

// The memory a record holds, its own size included.
int64_t heldBytes(const std::string& s);
int64_t heldBytes(const imap::Address& a);
int64_t heldBytes(const imap::Envelope& e);
int64_t heldBytes(const imap::BodyStructure& b);
int64_t heldBytes(const imap::ListData& l);
int64_t heldBytes(const ThreadData& t);
// Without the bytes of body and binary sections: those are literals the
// caller asked for by size, read one at a time (see fetch.h).
int64_t heldBytes(const FetchMessageBuffer& m);

}  // namespace imapclient
