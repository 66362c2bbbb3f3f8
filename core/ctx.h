// The call context: carried first by every call that does I/O. It holds the
// call's logger and a cancellation state with an optional deadline; a child
// context is cancelled with its parent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/log.h"

namespace util {

using Clock = std::chrono::steady_clock;

// "context canceled" (tag Canceled) and "context deadline exceeded" (tag Timeout).
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class CancelState;

// Unregisters a done-callback when destroyed.
class DoneSubscription {
 public:
  DoneSubscription() = default;
  DoneSubscription(std::shared_ptr<CancelState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  DoneSubscription(DoneSubscription&& o) noexcept { *this = std::move(o); }
  DoneSubscription& operator=(DoneSubscription&& o) noexcept;
  ~DoneSubscription() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<CancelState> state_;
  uint64_t id_ = 0;
};

class Ctx;

// Cancels the context it was made with (and its children); safe to call
// more than once and from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<CancelState> s) : state_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<CancelState> state_;
};

class Ctx {
 public:
  // The background context: never cancelled, no deadline, no logger.
  Ctx() = default;
  static Ctx Background() { return Ctx(); }

  // The call's logger, or the context fallback logger when none was attached.
  const Logger& Log() const;
  bool HasLogger() const { return logger_ != nullptr; }
  Ctx WithLogger(Logger l) const;

  std::pair<Ctx, CancelFunc> WithCancel() const;
  std::pair<Ctx, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Ctx, CancelFunc> WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

  bool Done() const;
  // Empty while not done; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when the context is done (at once, on this thread, when it
  // already is). Keep the subscription alive for as long as fn may run.
  [[nodiscard]] DoneSubscription OnDone(std::function<void()> fn) const;

  // Waits on cv (with lock held) until pred holds or the context is done.
  // Returns pred's final value.
  template <typename Pred>
  bool Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred pred) const;

  // Sleeps for d or until the context is done; false when cut short.
  bool SleepFor(Clock::duration d) const;

 private:
  std::shared_ptr<const Logger> logger_;
  std::shared_ptr<CancelState> state_;
};

class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  explicit CancelState(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}
  bool Done();
  Error Err();
  void Cancel(const Error& why);
  uint64_t Subscribe(std::function<void()> fn, bool* ran_now);
  void Unsubscribe(uint64_t id);
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Links this state to its parent: cancelled with it.
  DoneSubscription parent_sub;

 private:
  std::mutex mu_;
  bool done_ = false;
  Error err_;
  uint64_t next_id_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
  std::optional<Clock::time_point> deadline_;
  bool firing_ = false;
  std::thread::id firing_thread_;
  std::condition_variable fired_;
};

template <typename Pred>
bool Ctx::Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred pred) const {
  if (!state_) {
    cv.wait(lock, pred);
    return true;
  }
  // Already there: no done-callback to register (a queue drained message by
  // message would otherwise pay a subscription for each).
  if (pred()) return true;
  // The done-callback must notify under the waiter's mutex, or the wake-up
  // could fall between the predicate check and the wait.
  std::mutex* mu = lock.mutex();
  for (;;) {
    lock.unlock();
    auto sub = OnDone([&cv, mu] {
      std::lock_guard g(*mu);
      cv.notify_all();
    });
    lock.lock();
    bool done = false;
    while (!pred()) {
      if (Done()) {
        done = true;
        break;
      }
      if (auto d = state_->deadline()) {
        cv.wait_until(lock, *d);
      } else {
        cv.wait(lock);
      }
    }
    // Unsubscribing waits for a running callback, which needs the mutex.
    lock.unlock();
    sub.Reset();
    lock.lock();
    // The mutex was let go: another waiter may have taken what pred saw.
    if (pred()) return true;
    if (done || Done()) return false;
  }
}

}  // namespace util
