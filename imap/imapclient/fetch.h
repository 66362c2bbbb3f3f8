// FETCH as a stream: the connection's reader thread parses each untagged
// FETCH reply item by item and hands the message, then each item as soon as
// it has been read, to the caller through two bounded queues (128 messages
// per command, 32 items per message). A section's literal is handed over
// open: the caller reads its bytes straight from the connection while the
// reader thread waits, so a large body is never held whole unless the
// caller collects it.
//
// Consume in wire order: a message before the next one, an item's literal
// before the next item. Next reads and drops what the caller left unread;
// a message or literal the caller lets go of is drained by the reader
// thread, so a caller that stops early never leaves the connection stuck.
// A caller that keeps a command or message open without reading it stalls
// the connection, every other command on it included.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "imap/imap.h"
#include "imap/imapclient/client.h"
#include "imap/imapclient/fetch_buffer.h"
#include "imap/imapclient/fetch_items.h"
#include "internal/util/chan.h"

namespace imapclient {

struct fetchReply;

// One FETCH reply being streamed.
class FetchMessageData {
 public:
  uint32_t SeqNum = 0;

  FetchMessageData(uint32_t seq_num, std::shared_ptr<fetchReply> reply);
  // Lets go of the reply: whatever is left of it is read and dropped by the
  // reader thread.
  ~FetchMessageData();
  FetchMessageData(const FetchMessageData&) = delete;
  FetchMessageData& operator=(const FetchMessageData&) = delete;

  // The next item in wire order, or null once the reply has been read. The
  // item stays valid until the next call, which first reads and drops the
  // unread rest of its literal.
  FetchItemData* Next();
  // Reads every remaining item into a buffer. On the first error the rest
  // of the reply is dropped and the buffer filled so far comes with it.
  std::pair<FetchMessageBuffer, util::Error> Collect();

 private:
  std::shared_ptr<fetchReply> reply_;
  std::optional<FetchItemData> prev_;
};

// The streaming result of FETCH and UID FETCH (and of STORE, whose replies
// are FETCH data).
class FetchCommand : public CommandBase {
 public:
  explicit FetchCommand(imap::NumSet num_set);

  // The next message, or null once the command has completed and every
  // message was returned. The unread rest of the previous one is dropped
  // first.
  std::shared_ptr<FetchMessageData> Next();
  // Drops every remaining message and returns the command's outcome.
  util::Status Close();
  // Every message read whole, in arrival order, and the outcome. When
  // reading a message fails, the messages before it come with that error;
  // on a tagged NO or BAD, those received before it. The command is always
  // closed before Collect returns.
  std::pair<std::vector<FetchMessageBuffer>, util::Error> Collect();

 private:
  friend class Client;

  // Under the client's state lock, by the reader thread: whether a reply
  // with this sequence number and UID (0: none read yet) belongs to this
  // command; it is then recorded as received.
  bool claim(uint32_t seq_num, imap::UID uid);
  bool isUIDFetch() const { return numSet_.AsUIDSet() != nullptr; }
  void onCompleted(Client&, const util::Error&) override;
  void cancelStreams() override;
  // The reply the reader thread is feeding to this command's consumer.
  void feeding(std::shared_ptr<fetchReply> reply);

  imap::NumSet numSet_;
  imap::SeqSet recvSeqSet_;
  imap::UIDSet recvUIDSet_;
  util::Chan<std::shared_ptr<FetchMessageData>> msgs_{128};
  std::shared_ptr<FetchMessageData> prev_;

  std::mutex feedMu_;
  std::shared_ptr<fetchReply> feeding_;
  bool cancelled_ = false;
};

}  // namespace imapclient
