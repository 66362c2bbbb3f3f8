/*
 * Implements cancellation for call contexts. Each Ctx shares a CancelState that records whether it
 * is done, why, and which callbacks to run once. WithDeadline builds a child state and subscribes
 * it to its parent, so a parent's Cancel cascades down. Any deadline is registered with one
 * background timer thread that calls Cancel when it passes. Done and Err also compare the clock to
 * the deadline themselves, so callers see expiry before the timer thread gets to it.
 * DoneSubscription ties a callback's registration to an object's lifetime.
 */
#include "core/ctx.h"

#include <map>
#include <thread>

namespace util {

// Function-local statics build each sentinel once, so every caller gets the same identity and Is
// matches against it.
const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("context canceled").Tagged(Tag::Canceled);
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded").Tagged(Tag::Timeout);
  return e;
}

namespace {

// One thread fires every deadline, so waiters and done-callbacks see a
// deadline pass even when nobody polls.
class DeadlineTimer {
 public:
  // Allocated and never deleted, so the detached thread's this pointer stays valid for the rest of
  // the process.
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  // Holds only a weak reference, so a timer entry does not keep a context's state alive. Notifying
  // lets Run re-check the earliest entry, which may now be sooner than the one it sleeps toward.
  void Add(Clock::time_point at, std::weak_ptr<CancelState> s) {
    std::lock_guard lock(mu_);
    timers_.emplace(at, std::move(s));
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }
  // Sleeps until the earliest entry in the multimap is due, then cancels its state if that state
  // still exists. The mutex is dropped around Cancel because Cancel runs callbacks, which may call
  // Add and take this same mutex.
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = timers_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto weak = it->second;
      timers_.erase(it);
      lock.unlock();
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded());
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<CancelState>> timers_;
};

}  // namespace

// ---- CancelState ----

bool CancelState::Done() {
  std::lock_guard lock(mu_);
  // Reports done once the deadline has passed even before the timer thread calls Cancel. done_
  // stays false until then, so the callbacks still run exactly once, from Cancel.
  if (!done_ && deadline_ && Clock::now() >= *deadline_) {
    // The timer thread will run the callbacks; report done already.
    return true;
  }
  return done_;
}

Error CancelState::Err() {
  std::lock_guard lock(mu_);
  if (done_) return err_;
  // Gives the same early view as Done: the error that the pending timer Cancel will record.
  if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded();
  return Error();
}

// Only the first call records its error. The callbacks are moved out and run without the mutex, so
// they may call back into this state. firing_ and the thread id let Unsubscribe wait until those
// callbacks finish.
void CancelState::Cancel(const Error& why) {
  std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = why;
    cbs.swap(callbacks_);
    firing_ = true;
    firing_thread_ = std::this_thread::get_id();
  }
  for (auto& [id, fn] : cbs) fn();
  {
    std::lock_guard lock(mu_);
    firing_ = false;
  }
  fired_.notify_all();
}

// Either registers fn and returns its id, or, when already done, runs fn at once on this thread
// and returns 0. DoneSubscription::Reset treats an id of 0 as nothing to unregister.
uint64_t CancelState::Subscribe(std::function<void()> fn, bool* ran_now) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      uint64_t id = next_id_++;
      callbacks_.emplace_back(id, std::move(fn));
      *ran_now = false;
      return id;
    }
  }
  *ran_now = true;
  fn();
  return 0;
}

void CancelState::Unsubscribe(uint64_t id) {
  std::unique_lock lock(mu_);
  auto n = std::erase_if(callbacks_, [id](const auto& p) { return p.first == id; });
  // A callback already taken out to run may still be running: wait for it, so
  // that what it captured outlives it (unless it is this very thread).
  if (n == 0 && firing_ && firing_thread_ != std::this_thread::get_id()) {
    fired_.wait(lock, [this] { return !firing_; });
  }
}

// ---- DoneSubscription / CancelFunc ----

DoneSubscription& DoneSubscription::operator=(DoneSubscription&& o) noexcept {
  // Releases this object's own registration before taking over the other's. Zeroing o.id_ keeps
  // o's destructor from unregistering the callback that moved here.
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void DoneSubscription::Reset() {
  if (state_ && id_) state_->Unsubscribe(id_);
  state_.reset();
  id_ = 0;
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrCanceled());
}

// ---- Ctx ----

const Logger& Ctx::Log() const { return logger_ ? *logger_ : ContextFallbackLogger(); }

Ctx Ctx::WithLogger(Logger l) const {
  Ctx c = *this;
  c.logger_ = std::make_shared<const Logger>(std::move(l));
  return c;
}

// Inherits the parent's deadline, or time_point::max meaning none, which WithDeadline turns back
// into no deadline.
std::pair<Ctx, CancelFunc> Ctx::WithCancel() const {
  std::optional<Clock::time_point> dl;
  if (state_) dl = state_->deadline();
  return WithDeadline(dl ? *dl : Clock::time_point::max());
}

std::pair<Ctx, CancelFunc> Ctx::WithDeadline(Clock::time_point deadline) const {
  std::optional<Clock::time_point> dl;
  if (deadline != Clock::time_point::max()) dl = deadline;
  // Keeps the earlier of the requested deadline and the parent's. For example, a parent due in
  // 10ms and a child asking for 1h gives the child the 10ms deadline.
  if (state_ && state_->deadline() && (!dl || *state_->deadline() < *dl)) dl = state_->deadline();
  auto st = std::make_shared<CancelState>(dl);
  if (state_) {
    std::weak_ptr<CancelState> weak = st;
    auto parent = state_;
    bool ran = false;
    // The callback holds the child weakly and passes on the parent's own error, so a child of a
    // timed-out parent reports a timeout. If the parent is already done, the callback runs here
    // and cancels the child before it is returned, and no subscription is kept.
    uint64_t id = parent->Subscribe(
        [weak, parent_raw = parent.get()] {
          if (auto s = weak.lock()) s->Cancel(parent_raw->Err());
        },
        &ran);
    if (!ran) st->parent_sub = DoneSubscription(parent, id);
  }
  // Every deadline, inherited ones included, gets its own timer entry, so this state's callbacks
  // fire at that time even when nobody polls.
  if (dl) DeadlineTimer::Get().Add(*dl, st);
  Ctx c = *this;
  c.state_ = st;
  return {c, CancelFunc(st)};
}

bool Ctx::Done() const { return state_ && state_->Done(); }

Error Ctx::Err() const { return state_ ? state_->Err() : Error(); }

std::optional<Clock::time_point> Ctx::Deadline() const {
  return state_ ? state_->deadline() : std::nullopt;
}

DoneSubscription Ctx::OnDone(std::function<void()> fn) const {
  if (!state_) return {};
  bool ran = false;
  uint64_t id = state_->Subscribe(std::move(fn), &ran);
  if (ran) return {};
  return DoneSubscription(state_, id);
}

// The callback and the waiter share a local mutex and flag, so a cancel arriving between
// subscribing and waiting is not missed. Reset runs before returning so that the callback, which
// captures these locals, has finished.
bool Ctx::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  auto sub = OnDone([&] {
    std::lock_guard g(mu);
    cancelled = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait_until(lock, until, [&] { return cancelled; });
  bool slept = !cancelled;
  lock.unlock();
  sub.Reset();
  return slept;
}

}  // namespace util
