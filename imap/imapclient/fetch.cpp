#include "imap/imapclient/fetch.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>

#include "imap/imapclient/budget.h"
#include "core/panic.h"

namespace imapclient {

namespace {

constexpr size_t kMessageQueue = 128;
// Replies read whole are announced to a sleeping consumer this many at a
// time (or sooner, before the reader thread can block): one wake-up per
// reply costs more than a small reply's parsing. Half the queue, so that
// the reader goes on parsing while the consumer wakes instead of finding
// the queue full.
constexpr size_t kMessageBatch = 64;
constexpr size_t kItemQueue = 32;
// Small literals are read by the reader thread and handed out from memory:
// a hand-off between threads costs far more than copying them.
constexpr int64_t kSmallLiteral = 4096;

}  // namespace

// The hand-off of one open literal between the reader thread, which waits,
// and the consumer, which reads it.
struct literalHandoff {
  enum class State { Open, Finished, Abandoned, Cancelled };

  // The decoder's literal; the consumer's until the hand-off ends, the
  // reader thread's again after it.
  std::unique_ptr<imap::LiteralReader> lit;
  // Re-arms the connection's read deadline before each read: a download
  // fails when it stalls, however long it runs while bytes arrive.
  std::function<void()> renew;
  // Ends the connection: the rest of a literal cannot be skipped unread.
  std::function<void(const util::Error&)> abort;

  void fire(State s) {
    std::lock_guard lock(mu);
    if (state != State::Open) return;
    state = s;
    cv.notify_all();
  }
  State wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return state != State::Open; });
    return state;
  }

  std::mutex mu;
  std::condition_variable cv;
  State state = State::Open;
};

namespace {

// The stream a consumer gets for a section literal. The hand-off ends when
// the literal has been read to its end or a read failed; a reader dropped
// before that gives the rest back to the reader thread to drain.
class fetchLiteralReader : public imap::LiteralReader {
 public:
  explicit fetchLiteralReader(std::shared_ptr<literalHandoff> h) : h_(std::move(h)), size_(h_->lit->Size()) {}
  ~fetchLiteralReader() override {
    if (!done_) h_->fire(literalHandoff::State::Abandoned);
  }

  // The ctx of the Next that handed the literal out: reads end with it.
  void bind(const util::Ctx& ctx) { ctx_ = ctx; }

  util::Result<size_t> Read(char* buf, size_t size) override {
    if (done_) {
      if (err_) return util::Fail(err_);
      return 0;
    }
    h_->renew();
    auto stop = ctx_.OnDone([this] { h_->abort(ctx_.Err()); });
    auto n = h_->lit->Read(buf, size);
    stop.Reset();
    if (!n) {
      err_ = ctx_.Done() ? ctx_.Err() : n.error();
      finish();
      return util::Fail(err_);
    }
    read_ += int64_t(*n);
    // Ends at the last byte, not at the next read: the reader thread can go
    // on while the consumer works on what it got.
    if (read_ >= size_ || (*n == 0 && size > 0)) finish();
    return n;
  }
  int64_t Size() const override { return size_; }

 private:
  void finish() {
    done_ = true;
    h_->fire(literalHandoff::State::Finished);
  }

  std::shared_ptr<literalHandoff> h_;
  util::Ctx ctx_;
  int64_t size_;
  int64_t read_ = 0;
  bool done_ = false;
  util::Error err_;
};

util::Status drainLiteral(imap::LiteralReader& lit, const std::function<void()>& renew = nullptr) {
  char buf[16384];
  while (true) {
    if (renew) renew();
    auto n = lit.Read(buf, sizeof buf);
    if (!n) return util::Fail(n.error());
    if (*n == 0) return {};
  }
}

void discardItem(FetchItemData& item) {
  // A failed read ends the connection; the reader reports it.
  if (auto* s = std::get_if<FetchItemDataBodySection>(&item)) {
    (void)s->discard();
  } else if (auto* b = std::get_if<FetchItemDataBinarySection>(&item)) {
    (void)b->discard();
  }
}

std::unique_ptr<imap::LiteralReader>& literalOf(FetchItemData& item) {
  if (auto* s = std::get_if<FetchItemDataBodySection>(&item)) return s->Literal;
  return std::get<FetchItemDataBinarySection>(item).Literal;
}

FetchCommand* asFetchCommand(CommandBase& c) { return dynamic_cast<FetchCommand*>(&c); }

bool isSection(const FetchItemData& item) {
  return std::holds_alternative<FetchItemDataBodySection>(item) ||
         std::holds_alternative<FetchItemDataBinarySection>(item) ||
         std::holds_alternative<FetchItemDataBinarySectionSize>(item);
}

util::Error consumerStalled(util::Clock::duration d) {
  return util::Error::Format(
      "imapclient: the FETCH consumer took nothing for {:g}s; the rest of its replies was dropped",
      std::chrono::duration<double>(d).count());
}

// Hands v to a consumer's queue, waiting for room at most the reply
// time-out (for ever when that is off). The time waited went to the
// consumer, not the server: the response's read deadline starts again.
template <typename T>
typename util::Chan<T>::SendResult handOver(Client& c, util::Chan<T>& q, T v, size_t weight = 0) {
  using Result = typename util::Chan<T>::SendResult;
  const auto reply = c.options().Timeouts.Reply;
  const bool wait = q.Full(weight);
  Result sent;
  if (reply > util::Clock::duration::zero()) {
    sent = q.SendFor(reply, std::move(v), weight);
  } else {
    sent = q.Send(std::move(v), weight) ? Result::Sent : Result::Closed;
  }
  if (wait) c.extendReadDeadline(c.options().Timeouts.Response);
  return sent;
}

const mime::WordDecoder& defaultWords() {
  static const mime::WordDecoder words;
  return words;
}

}  // namespace

// ---- FetchMessageData ----

void FetchMessageData::cancel() {
  std::shared_ptr<literalHandoff> h;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    h = open_;
  }
  if (stream_) stream_->CloseAndDiscard();
  if (h) h->fire(literalHandoff::State::Cancelled);
}

void FetchMessageData::handingOut(std::shared_ptr<literalHandoff> h) {
  bool cancelled;
  {
    std::lock_guard lock(mu_);
    open_ = h;
    cancelled = cancelled_;
  }
  if (cancelled && h) h->fire(literalHandoff::State::Cancelled);
}

FetchItemData* FetchMessageData::Next(const util::Ctx& ctx) {
  if (prev_) {
    discardItem(*prev_);
    prev_.reset();
  }
  // Items read before the hand-over are lent in place: the reader thread
  // no longer touches them, and a move per item costs more than the item's
  // parsing for small ones.
  if (next_ > 0 && next_ <= early_.size()) discardItem(early_[next_ - 1]);
  if (next_ < early_.size()) return &early_[next_++];
  if (next_ == early_.size()) ++next_;  // the last lent item was discarded
  if (complete_ || !stream_ || stopped_) return nullptr;
  auto item = stream_->Recv(ctx);
  if (!item) {
    stopped_ = item.error();
    drop();
    return nullptr;
  }
  if (!*item) return nullptr;
  prev_ = std::move(**item);
  if (auto* r = dynamic_cast<fetchLiteralReader*>(itemLiteral(*prev_))) r->bind(ctx);
  return &*prev_;
}

void FetchMessageData::drop() {
  // An item's literal reader let go of hands the literal back to the
  // reader thread, which drains it.
  prev_.reset();
  if (stream_) stream_->CloseAndDiscard();
}

util::Partial<FetchMessageBuffer> FetchMessageData::Collect(const util::Ctx& ctx) {
  FetchMessageBuffer buf;
  util::Error err = collectInto(ctx, buf);
  return {std::move(buf), err};
}

util::Error FetchMessageData::collectInto(const util::Ctx& ctx, FetchMessageBuffer& buf, const replyBudget* budget) {
  buf.SeqNum = SeqNum;
  int64_t literals = 0;  // section bytes read into buf so far
  while (FetchItemData* item = Next(ctx)) {
    util::Status st;
    if (imap::LiteralReader* lit = itemLiteral(*item); lit && budget) {
      literals += lit->Size();
      st = budget->fits(literals);
    }
    if (st) st = populateItemData(buf, *item);
    if (!st) {
      while (Next(ctx)) {
      }
      return st.error();
    }
  }
  return Err();
}

// ---- FetchCommand ----

FetchCommand::FetchCommand(imap::NumSet num_set, int64_t max_response_size, const imap::FetchOptions& asked)
    : collectBudget_(max_response_size * kCollectBudgetResponses),
      bodySections_(asked.BodySection),
      binarySections_(asked.BinarySection),
      binarySizes_(asked.BinarySectionSize),
      numSet_(std::move(num_set)),
      msgs_(kMessageQueue, kMessageBatch, size_t(max_response_size * kQueuedResponses)) {}

bool FetchCommand::take(const FetchItemData& item, std::vector<bool>& answered) const {
  // The first request the item answers that is still open; the specifier
  // and fields decide, and the origin of a partial section when the reply
  // names one (it is the server's courtesy: some leave it out).
  auto first = [&](size_t offset, size_t n, const auto& matches) {
    for (size_t i = 0; i < n; ++i) {
      if (!answered[offset + i] && matches(i)) {
        answered[offset + i] = true;
        return true;
      }
    }
    return false;
  };
  if (const auto* s = std::get_if<FetchItemDataBodySection>(&item)) {
    return first(0, bodySections_.size(), [&](size_t i) {
      const imap::FetchItemBodySection& want = bodySections_[i];
      if (s->MatchCommand(want)) return true;
      if (s->Section.Partial || !want.Partial) return false;
      imap::FetchItemBodySection whole = want;
      whole.Partial.reset();
      return s->MatchCommand(whole);
    });
  }
  if (const auto* b = std::get_if<FetchItemDataBinarySection>(&item)) {
    return first(bodySections_.size(), binarySections_.size(),
                 [&](size_t i) { return b->MatchCommand(binarySections_[i]); });
  }
  if (const auto* z = std::get_if<FetchItemDataBinarySectionSize>(&item)) {
    return first(bodySections_.size() + binarySections_.size(), binarySizes_.size(),
                 [&](size_t i) { return z->MatchCommand(binarySizes_[i]); });
  }
  return true;
}

bool FetchCommand::claim(uint32_t seq_num, imap::UID uid) {
  if (const imap::UIDSet* set = numSet_.AsUIDSet()) {
    if (uid == 0) return false;
    // The SEARCHRES marker stands for a set only the server knows.
    if (!set->IsSearchRes() && !set->Contains(uid)) return false;
    return recvUIDs_.Add(uid);
  }
  const imap::SeqSet* set = numSet_.AsSeqSet();
  if (seq_num == 0 || !set->Contains(seq_num)) return false;
  return recvSeqNums_.Add(seq_num);
}

void FetchCommand::onCompleted(Client&, const util::Error&) { msgs_.Close(); }

void FetchCommand::cancelStreams() {
  std::shared_ptr<FetchMessageData> msg;
  {
    std::lock_guard lock(feedMu_);
    cancelled_ = true;
    msg = feeding_;
  }
  msgs_.CloseAndDiscard();
  if (msg) msg->cancel();
}

bool FetchCommand::deliver(Client& c, const std::shared_ptr<FetchMessageData>& msg, size_t weight) {
  if (msg->complete_) {
    // Nothing of it can block the reader: cancelling the queue is enough.
    if (msgs_.TrySend(msg, weight)) return true;
    // Full: the reader waits for room, so every consumer must be awake.
    c.wakeFetchConsumers();
  } else {
    std::lock_guard lock(feedMu_);
    feeding_ = msg;
    if (cancelled_) return false;
  }
  auto sent = handOver(c, msgs_, msg, weight);
  msgs_.Flush();
  if (sent == util::Chan<std::shared_ptr<FetchMessageData>>::SendResult::TimedOut) {
    stall(consumerStalled(c.options().Timeouts.Reply));
  }
  return sent == util::Chan<std::shared_ptr<FetchMessageData>>::SendResult::Sent;
}

void FetchCommand::stall(const util::Error& why) {
  {
    std::lock_guard lock(feedMu_);
    cancelled_ = true;
    stalled_ = why;
  }
  msgs_.CloseAndDiscard();
}

void FetchCommand::wakeConsumer() { msgs_.Flush(); }

std::shared_ptr<FetchMessageData> FetchCommand::Next(const util::Ctx& ctx) {
  if (stopped_) return nullptr;
  if (prev_) {
    while (prev_->Next(ctx)) {
    }
    if (prev_->stopped_) {
      stop(prev_->stopped_);
      return nullptr;
    }
    prev_.reset();
  }
  auto m = msgs_.Recv(ctx);
  if (!m) {
    stop(m.error());
    return nullptr;
  }
  if (!*m) {
    std::lock_guard lock(feedMu_);
    stopped_ = stalled_;
    return nullptr;
  }
  prev_ = std::move(**m);
  return prev_;
}

void FetchCommand::stop(const util::Error& why) {
  stopped_ = why;
  if (prev_) {
    prev_->drop();
    prev_.reset();
  }
  // From now on the reader drops this command's replies itself.
  std::shared_ptr<FetchMessageData> msg;
  {
    std::lock_guard lock(feedMu_);
    cancelled_ = true;
    msg = feeding_;
  }
  msgs_.CloseAndDiscard();
  if (msg && msg->stream_) msg->stream_->CloseAndDiscard();
}

util::Status FetchCommand::Close(const util::Ctx& ctx) {
  while (Next(ctx)) {
  }
  auto st = awaitOutcome(ctx);
  if (st && stopped_) return util::Fail(stopped_);
  return st;
}

util::Partial<std::vector<FetchMessageBuffer>> FetchCommand::Collect(const util::Ctx& ctx) {
  std::vector<FetchMessageBuffer> out;
  util::Error err;
  replyBudget budget("FETCH", collectBudget_);
  int64_t beyond = 0;  // what the records hold outside the vector
  while (auto msg = Next(ctx)) {
    // Filled in place: each record is written once, where it stays.
    auto e = msg->collectInto(ctx, out.emplace_back(), &budget);
    if (e) {
      out.pop_back();
      err = e;
      break;
    }
    beyond += heldBytes(out.back()) - int64_t(sizeof(FetchMessageBuffer));
    if (auto st = budget.hold(beyond + int64_t(out.capacity() * sizeof(FetchMessageBuffer))); !st) {
      err = st.error();
      break;
    }
  }
  auto st = Close(ctx);
  if (!err && !st) err = st.error();
  return {std::move(out), err};
}

// ---- the command and its replies ----

std::shared_ptr<FetchCommand> Client::Fetch(const imap::NumSet& num_set,
                                            const std::optional<imap::FetchOptions>& options) {
  bool uid = num_set.AsUIDSet() != nullptr;
  if (!uid && !num_set.AsSeqSet()) util::Panicf("imap: invalid NumSet type");
  const imap::FetchOptions& asked = options ? *options : imap::FetchOptions{};
  auto cmd = std::make_shared<FetchCommand>(num_set, options_.MaxResponseSize, asked);
  auto enc = beginCommand(uid ? "UID FETCH" : "FETCH", cmd);
  enc.Enc().SP().NumSet(num_set).SP();
  writeFetchItems(enc.Enc(), asked, uid);
  enc.end();
  return cmd;
}

// ---- unsolicited FETCH data ----

// The replies no command claims, handed to the Fetch handler one at a time
// in arrival order on one thread of the client's own, which Close joins.
struct unilateralFetchQueue {
  explicit unilateralFetchQueue(size_t weight_limit) : queue(kMessageQueue, 1, weight_limit) {}

  // The thread holds the queue: a handler that drops its own client
  // leaves it detached, still running until the queue is closed.
  static std::shared_ptr<unilateralFetchQueue> Start(std::function<void(FetchMessageData&)> handler,
                                                     size_t weight_limit) {
    auto q = std::make_shared<unilateralFetchQueue>(weight_limit);
    q->thread = std::thread([q, handler = std::move(handler)] {
      while (auto m = q->queue.Recv()) {
        handler(**m);
        while ((*m)->Next(util::Ctx::Background())) {
        }
        std::lock_guard lock(q->mu);
        if (q->feeding == *m) q->feeding.reset();
      }
    });
    return q;
  }

  // False once cancelled: the reader then drops the reply itself. A
  // handler that takes nothing for the reply time-out is given nothing
  // more.
  bool deliver(Client& c, const std::shared_ptr<FetchMessageData>& msg, size_t weight) {
    if (!msg->complete_) {
      std::lock_guard lock(mu);
      if (cancelled) return false;
      feeding = msg;
    }
    auto sent = handOver(c, queue, msg, weight);
    queue.Flush();
    if (sent == util::Chan<std::shared_ptr<FetchMessageData>>::SendResult::TimedOut) stall();
    return sent == util::Chan<std::shared_ptr<FetchMessageData>>::SendResult::Sent;
  }

  // The reader thread's: the handler is stuck.
  void stall() {
    {
      std::lock_guard lock(mu);
      cancelled = true;
    }
    queue.CloseAndDiscard();
  }

  // Drops what waits and unblocks a reader that feeds the handler.
  void cancel() {
    std::shared_ptr<FetchMessageData> msg;
    {
      std::lock_guard lock(mu);
      cancelled = true;
      msg = feeding;
    }
    queue.CloseAndDiscard();
    if (msg) msg->cancel();
  }

  util::Chan<std::shared_ptr<FetchMessageData>> queue;
  std::thread thread;
  std::mutex mu;  // guards feeding and cancelled
  std::shared_ptr<FetchMessageData> feeding;
  bool cancelled = false;
};

void Client::startUnilateralFetches() {
  if (options_.UnilateralDataHandler.Fetch) {
    unilateralFetches_ = unilateralFetchQueue::Start(options_.UnilateralDataHandler.Fetch,
                                                     size_t(options_.MaxResponseSize * kQueuedResponses));
  }
}

void Client::cancelUnilateralFetches() {
  if (unilateralFetches_) unilateralFetches_->cancel();
}

void Client::joinUnilateralFetches(bool final) {
  if (!unilateralFetches_ || !unilateralFetches_->thread.joinable()) return;
  // A handler that closes (or drops) its own client cannot wait for itself.
  if (unilateralFetches_->thread.get_id() == std::this_thread::get_id()) {
    if (final) unilateralFetches_->thread.detach();
    return;
  }
  unilateralFetches_->thread.join();
}

void Client::renewLiteralDeadline() {
  const auto& t = options_.Timeouts;
  extendReadDeadline(t.Reply > util::Clock::duration::zero() ? t.Reply : t.Literal);
}

void Client::wakeFetchConsumers() {
  for (auto& f : fetchUnwoken_) {
    f->quietlyQueued_ = false;
    f->wakeConsumer();
  }
  fetchUnwoken_.clear();
}

util::Status Client::handleFetch(uint32_t seq_num) {
  imapwire::Decoder& dec = decoder();
  const mime::WordDecoder& words = options().WordDecoder ? *options().WordDecoder : defaultWords();
  auto msg = std::make_shared<FetchMessageData>(seq_num);
  // Replies to one command usually carry the same items: one allocation.
  msg->early_.reserve(fetchItemsHint_);
  imap::UID uid = 0;
  size_t count = 0;
  bool dispatched = false;
  bool consumed = false;  // someone reads what follows the dispatch
  // The command that claimed the reply (none: the unilateral handler or
  // nobody), and which of the sections it asked for the reply answered.
  std::shared_ptr<FetchCommand> owner;
  std::vector<bool> answered;
  // What the items kept hold until their consumer takes them; charged as
  // each is read, so that a reply of many small items is refused before it
  // holds more than a response's worth of them.
  replyBudget held("FETCH", options_.MaxResponseSize * kReplyHeldResponses, "one response");
  auto keep = [&](const FetchItemData& item) { return !isSection(item) || (owner && owner->take(item, answered)); };

  // Hands the reply to the oldest pending command that claims it, else to
  // the unilateral handler; with neither, its items are dropped here.
  auto dispatch = [&](bool complete) {
    dispatched = true;
    msg->complete_ = complete;
    // The reader goes on to block on this reply's items or literal, whoever
    // reads them.
    if (!complete) wakeFetchConsumers();
    if (!complete) msg->stream_ = std::make_unique<util::Chan<FetchItemData>>(kItemQueue);
    auto claimed = findPendingCmdFunc([&](CommandBase& c) {
      FetchCommand* f = asFetchCommand(c);
      return f && f->claim(seq_num, uid);
    });
    if (claimed) {
      owner = std::static_pointer_cast<FetchCommand>(claimed);
      answered.assign(owner->sectionsAsked(), false);
    }
    // Read before the reply's owner was known: what it did not ask for
    // goes now (in wire order, so the first answer to a section stays).
    int64_t weight = int64_t(sizeof(FetchMessageData)) + held.held();
    std::erase_if(msg->early_, [&](const FetchItemData& item) {
      if (keep(item)) return false;
      weight -= heldBytes(item);
      return true;
    });
    if (owner) {
      consumed = owner->deliver(*this, msg, size_t(weight));
      if (complete && !owner->quietlyQueued_) {
        owner->quietlyQueued_ = true;
        fetchUnwoken_.push_back(owner);
      }
    } else if (unilateralFetches_) {
      consumed = unilateralFetches_->deliver(*this, msg, size_t(weight));
    }
  };
  // Item order is free: a literal that comes before the UID of a reply to
  // a UID FETCH is read into memory, so that the UID still decides who
  // gets the reply.
  auto waitingForUID = [&] {
    return uid == 0 && findPendingCmdFunc([](CommandBase& c) {
             FetchCommand* f = asFetchCommand(c);
             return f && f->isUIDFetch();
           });
  };
  // An item not kept: its literal, if open, is read and dropped.
  auto drop = [&](FetchItemData& item, bool open) {
    return open ? drainLiteral(*itemLiteral(item)) : util::Status();
  };

  auto st = dec.ExpectList([&]() -> util::Status {
    bool open = false;
    auto read = readMsgAtt(dec, words, &open);
    if (!read) return util::Fail(read.error());
    if (!*read) return {};  // an item the client does not know, skipped
    FetchItemData& item = **read;
    if (auto* u = std::get_if<FetchItemDataUID>(&item)) uid = u->UID;
    if (dispatched && !keep(item)) return drop(item, open);

    if (open && (itemLiteral(item)->Size() <= kSmallLiteral ||
                 (!dispatched && itemLiteral(item)->Size() <= dec.MaxLiteralSize && waitingForUID()))) {
      auto buffered = bufferLiteral(dec, *itemLiteral(item));
      if (!buffered) return util::Fail(buffered.error());
      literalOf(item) = std::move(*buffered);
      open = false;
    }

    // A consumer must exist before the reader can block on a full item
    // queue or on a literal.
    if (!dispatched && (++count > kItemQueue || open)) {
      dispatch(false);
      if (!keep(item)) return drop(item, open);
    }
    if (auto c = held.add(heldBytes(item)); !c) return c;
    if (!dispatched) {
      msg->early_.push_back(std::move(item));
      return {};
    }
    if (!consumed) return drop(item, open);

    std::shared_ptr<literalHandoff> handoff;
    if (open) {
      handoff = std::make_shared<literalHandoff>();
      handoff->lit = std::move(literalOf(item));
      handoff->renew = [this] { renewLiteralDeadline(); };
      handoff->abort = [this](const util::Error& why) { closeWithError(why); };
      literalOf(item) = std::make_unique<fetchLiteralReader>(handoff);
      msg->handingOut(handoff);
    }
    // Refused once the command was cancelled or its consumer stalled: the
    // item is dropped, and with it its literal reader, which gives the
    // literal back to be drained.
    if (handOver(*this, *msg->stream_, std::move(item)) == util::Chan<FetchItemData>::SendResult::TimedOut) {
      util::Error why = consumerStalled(options_.Timeouts.Reply);
      msg->cutShort_ = why;
      msg->stream_->CloseAndDiscard();
      consumed = false;
      if (owner) {
        owner->stall(why);
      } else if (unilateralFetches_) {
        unilateralFetches_->stall();
      }
    }
    if (open) {
      auto state = handoff->wait();
      msg->handingOut(nullptr);
      if (state == literalHandoff::State::Cancelled) return util::Fail(util::Error("imapclient: connection closed"));
      if (state == literalHandoff::State::Abandoned) {
        if (auto d = drainLiteral(*handoff->lit, handoff->renew); !d) return d;
      }
      extendReadDeadline(options().Timeouts.Response);
    }
    return {};
  });
  fetchItemsHint_ = std::min(count, kItemQueue);
  if (!st) {
    // A reply that was not read whole is never handed out as one: one
    // still unannounced is dropped (the connection ends with the error),
    // one being streamed says so at its end.
    if (dispatched && msg->stream_) {
      if (!msg->cutShort_) msg->cutShort_ = util::Error::Wrap(st.error(), "imapclient: FETCH reply cut short");
      msg->stream_->Close();
    }
    return st;
  }
  if (!dispatched) {
    dispatch(true);
  } else if (msg->stream_) {
    msg->stream_->Close();
  }
  return st;
}

}  // namespace imapclient
