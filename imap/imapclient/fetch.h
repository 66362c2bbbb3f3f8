// FETCH as a stream: the connection's reader thread parses each untagged
// FETCH reply item by item and hands the message, then each item as soon as
// it has been read, to the caller through two bounded queues (128 messages,
// and what two responses' worth of them hold, per command; 32 items per
// message). A section's literal is handed over open: the caller reads its
// bytes straight from the connection while the reader thread waits, so a
// large body is never held whole unless the caller collects it.
//
// What the reader holds is bounded by Options::MaxResponseSize: a reply's
// items and the literals it reads into memory (small ones, and those that
// come before the UID of a reply to UID FETCH) may hold one response's
// worth, or the reply is refused and the connection ends. Sections the
// command did not ask for, and a second answer to one it did, are dropped
// as they arrive (all of them in replies no command claims).
//
// A consumer that takes nothing for the reply time-out (Timeouts.Reply)
// while the reader waits on it loses the rest of the command's replies:
// they are dropped, and Next, Close and Collect report it.
//
// Consume in wire order: a message before the next one, an item's literal
// before the next item. Next reads and drops what the caller left unread;
// a message or literal the caller lets go of is drained by the reader
// thread, so a caller that stops early never leaves the connection stuck.
// A caller that keeps a command or message open without reading it stalls
// the connection, every other command on it included, until the reply
// time-out drops its replies (a literal handed out and held unread stalls
// it until the caller lets go of it). Commands, messages and literals must
// not outlive their Client.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "imap/imap.h"
#include "imap/imapclient/budget.h"
#include "imap/imapclient/client.h"
#include "imap/imapclient/fetch_buffer.h"
#include "imap/imapclient/fetch_items.h"
#include "core/chan.h"

namespace imapclient {

struct literalHandoff;

// One FETCH reply being streamed.
class FetchMessageData {
 public:
  friend struct unilateralFetchQueue;
  uint32_t SeqNum = 0;

  explicit FetchMessageData(uint32_t seq_num) : SeqNum(seq_num) {}
  FetchMessageData(const FetchMessageData&) = delete;
  FetchMessageData& operator=(const FetchMessageData&) = delete;

  // The next item in wire order, or null once the reply has been read. The
  // item stays valid until the next call, which first reads and drops the
  // unread rest of its literal. Reads of an item's literal end with ctx:
  // a ctx done while bytes are awaited closes the connection. A ctx done
  // while the next item is awaited drops the rest of the reply (Next then
  // gives null); the connection stays usable.
  FetchItemData* Next(const util::Ctx& ctx);
  // Reads every remaining item into a buffer. On the first error the rest
  // of the reply is dropped and the buffer filled so far comes with it.
  // A reply the connection's reader could not read whole gives its error.
  util::Partial<FetchMessageBuffer> Collect(const util::Ctx& ctx);
  // After Next returned null: why the reply ended before its end (a done
  // ctx, a decoding error, the connection's end), or none when it was
  // whole.
  const util::Error& Err() const { return stopped_ ? stopped_ : cutShort_; }

 private:
  friend class Client;
  friend class FetchCommand;

  // Collect's work, into a record the caller placed. With a budget, a
  // section literal that would take it past its limit is refused unread.
  util::Error collectInto(const util::Ctx& ctx, FetchMessageBuffer& buf, const replyBudget* budget = nullptr);
  // The consumer stops reading: the rest of the reply is dropped as the
  // reader thread reads it.
  void drop();
  // Client::Close: unblocks the reader thread whatever the consumer does.
  void cancel();
  // The literal the consumer reads now (null when none).
  void handingOut(std::shared_ptr<literalHandoff> h);

  // Written by the reader thread before the reply is handed to its
  // consumer, read by the consumer after: the items read so far, and
  // whether they are the whole reply.
  std::vector<FetchItemData> early_;
  bool complete_ = false;
  // The items that follow, one at a time, when the reply was handed over
  // before its end (its 33rd item, or a literal for the consumer to read);
  // closed at the end of the reply.
  std::unique_ptr<util::Chan<FetchItemData>> stream_;

  // The consumer's.
  size_t next_ = 0;  // early_[next_ - 1] is the item lent last, while next_ <= early_.size()
  std::optional<FetchItemData> prev_;  // the streamed item returned last
  util::Error stopped_;  // the ctx error that ended the consumer's reading

  // Set by the reader thread before it closes stream_.
  util::Error cutShort_;

  std::mutex mu_;  // guards open_ and cancelled_
  std::shared_ptr<literalHandoff> open_;
  bool cancelled_ = false;
};

// The streaming result of FETCH and UID FETCH (and of STORE, whose replies
// are FETCH data).
class FetchCommand : public CommandBase {
 public:
  // max_response_size (Options::MaxResponseSize) sizes the queue and
  // Collect's budget; asked says which sections replies may keep.
  FetchCommand(imap::NumSet num_set, int64_t max_response_size, const imap::FetchOptions& asked = {});

  // The next message, or null once the command has completed and every
  // message was returned. The unread rest of the previous one is dropped
  // first. A ctx done meanwhile ends the reading for good: Next gives null,
  // every later reply is dropped as it arrives, and Close and Collect
  // report the ctx's error; the connection stays usable.
  std::shared_ptr<FetchMessageData> Next(const util::Ctx& ctx);
  // Drops every remaining message and returns the command's outcome.
  util::Status Close(const util::Ctx& ctx);
  // Every message read whole, in arrival order, and the outcome. When
  // reading a message fails, the messages before it come with that error;
  // on a tagged NO or BAD, those received before it. The command is always
  // closed before Collect returns. Records that hold more than the
  // command's budget (budget.h; the bytes of their sections included) end
  // the collection with an error that names it: the rest of the reply is
  // dropped and the connection stays usable.
  util::Partial<std::vector<FetchMessageBuffer>> Collect(const util::Ctx& ctx);

 private:
  friend class Client;

  // The most bytes Collect's records may hold.
  const int64_t collectBudget_;
  // The sections asked for, in the order of the answered list of take.
  std::vector<imap::FetchItemBodySection> bodySections_;
  std::vector<imap::FetchItemBinarySection> binarySections_;
  std::vector<imap::FetchItemBinarySectionSize> binarySizes_;

  // Reader thread: whether the reply may keep the item. A section item must
  // answer a section asked for that no earlier item of the reply answered
  // (answered, one entry per section asked, records them); any other item
  // is kept.
  bool take(const FetchItemData& item, std::vector<bool>& answered) const;
  size_t sectionsAsked() const { return bodySections_.size() + binarySections_.size() + binarySizes_.size(); }

  // Under the client's state lock, by the reader thread: whether a reply
  // with this sequence number and UID (0: none read yet) belongs to this
  // command; it is then recorded as received.
  bool claim(uint32_t seq_num, imap::UID uid);
  bool isUIDFetch() const { return numSet_.AsUIDSet() != nullptr; }
  void onCompleted(Client&, const util::Error&) override;
  void cancelStreams() override;
  // The consumer stops reading (its ctx is done): the reader drops the
  // queued replies and every later one.
  void stop(const util::Error& why);
  // Hands a reply holding weight bytes to the consumer; false once the
  // command was cancelled or its consumer stalled. A reply read whole is
  // queued without waking the consumer (the reader wakes it before it can
  // block, see Client::wakeFetchConsumers); one still being read is
  // announced at once.
  bool deliver(Client& c, const std::shared_ptr<FetchMessageData>& msg, size_t weight);
  // Reader thread: the consumer took nothing for the reply time-out. The
  // command's replies are dropped from now on; the consumer learns why.
  void stall(const util::Error& why);
  // Wakes the consumer for the replies deliver queued quietly.
  void wakeConsumer();

  imap::NumSet numSet_;
  // Replies come in any order (descending UIDs are common).
  imapnum::Gather recvSeqNums_;
  imapnum::Gather recvUIDs_;
  util::Chan<std::shared_ptr<FetchMessageData>> msgs_;
  std::shared_ptr<FetchMessageData> prev_;
  bool quietlyQueued_ = false;  // reader thread: listed in Client::fetchUnwoken_
  util::Error stopped_;  // the consumer's

  std::mutex feedMu_;  // guards feeding_, cancelled_ and stalled_
  std::shared_ptr<FetchMessageData> feeding_;
  bool cancelled_ = false;
  util::Error stalled_;
};

}  // namespace imapclient
