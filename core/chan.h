// A bounded, closable queue between threads. Senders block while it is full;
// receivers drain what is left after Close and then see the end.
//
// With a batch size above 1, hand-offs go in batches: a waiting receiver is
// woken once `batch` values are queued (or by Flush, Close, or a sender
// that must wait for room), and a waiting sender once the queue has room
// for `batch` values again. A producer of many small values pays one
// wake-up per batch instead of one per value; it must call Flush before it
// stops sending for a while, or receivers may sleep on queued values.
//
// With a weight limit above 0, values may also carry a weight (the bytes
// they hold, say): the queue is full as well when the next value would take
// the queued weight past the limit, unless the queue is empty, so that a
// value heavier than the limit still goes through on its own.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "core/ctx.h"
#include "core/error.h"

namespace util {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity, size_t batch = 1, size_t weight_limit = 0)
      : cap_(capacity == 0 ? 1 : capacity), batch_(std::clamp<size_t>(batch, 1, cap_)), weightLimit_(weight_limit) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while full. False when the queue is (or becomes) closed.
  bool Send(T v, size_t weight = 0) {
    std::unique_lock lock(mu_);
    if (!closed_ && FullLocked(weight)) {
      WakeReceiversLocked();
      not_full_.wait(lock, [&] { return closed_ || !FullLocked(weight); });
    }
    if (closed_) return false;
    PushLocked(std::move(v), weight);
    return true;
  }

  enum class SendResult { Sent, Closed, TimedOut };
  // As Send, but waits at most d for room.
  SendResult SendFor(Clock::duration d, T v, size_t weight = 0) {
    std::unique_lock lock(mu_);
    if (!closed_ && FullLocked(weight)) {
      WakeReceiversLocked();
      if (!not_full_.wait_for(lock, d, [&] { return closed_ || !FullLocked(weight); })) return SendResult::TimedOut;
    }
    if (closed_) return SendResult::Closed;
    PushLocked(std::move(v), weight);
    return SendResult::Sent;
  }

  // Wakes receivers for values a batched Send left unannounced.
  void Flush() {
    std::lock_guard lock(mu_);
    WakeReceiversLocked();
  }

  // As Send, but gives up when the context is done.
  Status Send(const Ctx& ctx, T v, size_t weight = 0) {
    std::unique_lock lock(mu_);
    if (!closed_ && FullLocked(weight)) WakeReceiversLocked();
    if (!ctx.Wait(not_full_, lock, [&] { return closed_ || !FullLocked(weight); })) return Fail(ctx.Err());
    if (closed_) return Fail(Error("send on closed queue").Tagged(Tag::Closed));
    PushLocked(std::move(v), weight);
    return {};
  }

  bool TrySend(T v, size_t weight = 0) {
    std::lock_guard lock(mu_);
    if (closed_ || FullLocked(weight)) return false;
    PushLocked(std::move(v), weight);
    return true;
  }

  // Blocks while empty and open. nullopt once closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !q_.empty(); });
    return PopLocked();
  }

  // As Recv, but gives up when the context is done (an error then).
  Result<std::optional<T>> Recv(const Ctx& ctx) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(not_empty_, lock, [&] { return closed_ || !q_.empty(); })) return Fail(ctx.Err());
    return PopLocked();
  }

  // Waits at most d; nullopt on time-out or end. `timed_out` tells which.
  std::optional<T> RecvFor(Clock::duration d, bool* timed_out = nullptr) {
    std::unique_lock lock(mu_);
    bool ready = not_empty_.wait_for(lock, d, [&] { return closed_ || !q_.empty(); });
    if (timed_out) *timed_out = !ready;
    if (!ready) return std::nullopt;
    return PopLocked();
  }

  // Idempotent. Wakes every waiter; queued values stay receivable.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Closes and drops what is queued, so that no sender stays blocked.
  void CloseAndDiscard() {
    std::lock_guard lock(mu_);
    closed_ = true;
    q_.clear();
    weight_ = 0;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }
  // Whether a value of that weight would have to wait for room now.
  bool Full(size_t weight = 0) const {
    std::lock_guard lock(mu_);
    return !closed_ && FullLocked(weight);
  }
  // The weight of the values queued.
  size_t Weight() const {
    std::lock_guard lock(mu_);
    return weight_;
  }

 private:
  struct Entry {
    T v;
    size_t weight;
  };

  bool FullLocked(size_t weight) const {
    return q_.size() >= cap_ || (weightLimit_ > 0 && !q_.empty() && weight_ + weight > weightLimit_);
  }

  void PushLocked(T v, size_t weight) {
    q_.push_back(Entry{std::move(v), weight});
    weight_ += weight;
    if (++unsignalled_ >= batch_) WakeReceiversLocked();
  }

  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front().v));
    size_t weight = q_.front().weight;
    q_.pop_front();
    weight_ -= weight;
    if (unsignalled_ > q_.size()) unsignalled_ = q_.size();
    // A sender waiting for weight to go may fit now, whatever the count.
    if (q_.size() + batch_ <= cap_ || weight > 0) not_full_.notify_one();
    return v;
  }

  void WakeReceiversLocked() {
    if (unsignalled_ == 0) return;
    unsignalled_ = 0;
    if (batch_ == 1) {
      not_empty_.notify_one();
    } else {
      not_empty_.notify_all();
    }
  }

  const size_t cap_;
  const size_t batch_;
  const size_t weightLimit_;
  size_t weight_ = 0;  // of the values queued
  size_t unsignalled_ = 0;  // values queued since receivers were last woken
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<Entry> q_;
  bool closed_ = false;
};

}  // namespace util
