// Per-account connection pools. A pool is a fixed set of lazily connecting
// wrappers kept in three bounded queues (regular, priority, background);
// callers hand a callback to a "with" operation, which checks a connection
// out, makes its client ready, runs the callback and puts the connection
// back whatever the callback did.
//
// Lock order: never take a folder lock while holding a pooled connection.
// An IMAP pool has only two regular connections; a holder that waited for a
// folder lock could wait on a folder holder that waits for a connection.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/emails/imapinterface/imapinterface.h"
#include "internal/emails/smtpinterface/smtpinterface.h"
#include "internal/types/names.h"
#include "internal/types/settings.h"
#include "core/ctx.h"
#include "core/error.h"

namespace emails {

// "connection unavailable": every checkout of a pool in offline mode.
const util::Error& ErrConnectionUnavailable();

// The two switches the pools read: MORVANE_DEBUG_OFFLINE (no checkout is
// served) and MORVANE_DEBUG_FAKE_IMAP (the fake clients, for IMAP and SMTP).
struct PoolSwitches {
  bool Offline = false;
  bool Fake = false;
};
// The switches of this process.
PoolSwitches PoolSwitchesFromEnvironment();

// Makes a new connected and authenticated client for the settings (dialling
// and login live with the connection establishment; tests pass their own).
using IMAPDialFunc = std::function<util::Result<std::shared_ptr<imapinterface::IMAPClient>>(
    const util::Ctx&, const types::ConnectionSettings&)>;
using SMTPDialFunc = std::function<util::Result<std::shared_ptr<smtpinterface::SMTPClient>>(
    const util::Ctx&, const types::ConnectionSettings&)>;

// The group a checkout serves from; its name is logged as "pool".
enum class PoolGroup { Regular, Priority, Background };
std::string_view PoolGroupName(PoolGroup g);

template <typename W>
class ConnectionPool {
 public:
  using Factory = std::function<std::unique_ptr<W>()>;
  using Callback = std::function<util::Status(W&)>;

  ConnectionPool(size_t regular, size_t priority, size_t background, const Factory& factory, bool disabled);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  virtual ~ConnectionPool() = default;

  // Each returns the callback's error unchanged, or "connection unavailable"
  // when the pool is disabled. A checkout waits without a time limit of its
  // own; it gives up only when the call context is done.
  // Within a queue, an idle wrapper that holds a client goes out before an
  // empty one, so that a connection dialled early is the one used.
  util::Status GetConnection(const util::Ctx& ctx, const Callback& cb) { return *checkout(ctx, PoolGroup::Regular, cb); }
  // Takes from the priority or the regular queue, whichever has one first.
  util::Status GetPriorityConnection(const util::Ctx& ctx, const Callback& cb) {
    return *checkout(ctx, PoolGroup::Priority, cb);
  }
  util::Status GetBackgroundConnection(const util::Ctx& ctx, const Callback& cb) {
    return *checkout(ctx, PoolGroup::Background, cb);
  }

  // Closes every wrapper's client, idle or in use; failures are logged.
  void CloseConnections(const util::Ctx& ctx);

  // For a pool whose settings are gone: closes the idle clients now and each
  // client in use when its holder returns it, so that no command in flight
  // is cut. Waits for no holder. A later checkout still works (it dials
  // anew) and its client is closed on return.
  void Retire(const util::Ctx& ctx);

  bool Disabled() const { return disabled_; }
  // Every wrapper, in creation order: regular, priority, background.
  const std::vector<std::unique_ptr<W>>& Connections() const { return connections_; }

 protected:
  // Checks out an idle wrapper of the group's own queue without waiting
  // (a priority one only from the priority queue); false, with the callback
  // not run, when that queue has none idle.
  bool CheckoutIdle(const util::Ctx& ctx, PoolGroup group, const Callback& cb);

 private:
  enum class Take { Wait, IdleOwnQueue };
  // The callback's error; nullopt only for Take::IdleOwnQueue with no idle wrapper.
  std::optional<util::Status> checkout(const util::Ctx& ctx, PoolGroup group, const Callback& cb,
                                       Take take = Take::Wait);

  const bool disabled_;
  // The three queues share one lock so that a priority checkout can wait on
  // two of them at once. Their capacities are the group sizes; as the number
  // of wrappers never changes, no put ever waits.
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<W*> pool_, priorityPool_, backgroundPool_;
  std::vector<std::unique_ptr<W>> connections_;
  std::minstd_rand pick_;  // guarded by mu_
  bool retired_ = false;   // guarded by mu_
};

// What the IMAP and SMTP wrappers share: the settings, the dialler and at
// most one client. Used by one holder at a time; the client itself is
// guarded only so that CloseConnections may close it from another thread.
// The members are defined in pool.cpp for the two instances.
template <typename Client, typename DialFunc>
class ConnectionWrapper {
 public:
  ConnectionWrapper(types::ConnectionSettings conf, DialFunc dial, bool fake)
      : conf_(std::move(conf)), dial_(std::move(dial)), fake_(fake) {}

  // Closes the client, if any; the wrapper keeps it.
  util::Status Close();
  // Closes and forgets the client; a close failure is logged.
  void Drop(const util::Ctx& ctx);
  // Forgets the client and hands it over (null when there is none).
  std::shared_ptr<Client> Take();

  const types::ConnectionSettings& Settings() const { return conf_; }
  // Whether it holds a client (checked or not).
  bool Connected() { return client() != nullptr; }

 protected:
  std::shared_ptr<Client> client();
  void setClient(std::shared_ptr<Client> c);

  const types::ConnectionSettings conf_;
  const DialFunc dial_;
  const bool fake_;

 private:
  std::mutex mu_;
  std::shared_ptr<Client> client_;
};

// One IMAP connection, its client made ready at every checkout.
class IMAPConnectionWrapper : public ConnectionWrapper<imapinterface::IMAPClient, IMAPDialFunc> {
 public:
  using ConnectionWrapper::ConnectionWrapper;

  // The client, checked (authenticated state, NOOP) and dialled again when it
  // fails the check; in fake mode the fake client, unchecked.
  util::Result<std::shared_ptr<imapinterface::IMAPClient>> Get(const util::Ctx& ctx);
};

class SMTPConnectionWrapper : public ConnectionWrapper<smtpinterface::SMTPClient, SMTPDialFunc> {
 public:
  using ConnectionWrapper::ConnectionWrapper;

  // The client as it is (an SMTP client is not checked), or a new one.
  util::Result<std::shared_ptr<smtpinterface::SMTPClient>> Get(const util::Ctx& ctx);
};

// A callback run on a ready client.
using IMAPClientFunc = std::function<util::Status(imapinterface::IMAPClient&)>;
using SMTPClientFunc = std::function<util::Status(smtpinterface::SMTPClient&)>;

class IMAPConnectionPool : public ConnectionPool<IMAPConnectionWrapper> {
 public:
  using ConnectionPool::ConnectionPool;

  // Each returns the first error of the checkout, the client's Get or the
  // callback.
  util::Status WithConnection(const util::Ctx& ctx, const IMAPClientFunc& cb);
  util::Status WithPriorityConnection(const util::Ctx& ctx, const IMAPClientFunc& cb);
  util::Status WithBackgroundConnection(const util::Ctx& ctx, const IMAPClientFunc& cb);

  // The same with the folder (the server's mailbox name) selected for the
  // length of the callback: a failed SELECT is returned unchanged and the
  // callback does not run; after the callback the folder is always left
  // (imapinterface::LeaveMailbox), its outcome ignored, before the
  // connection goes back.
  util::Status WithFolderConnection(const util::Ctx& ctx, const types::FolderName& folder, const IMAPClientFunc& cb);
  util::Status WithFolderPriorityConnection(const util::Ctx& ctx, const types::FolderName& folder,
                                            const IMAPClientFunc& cb);
  util::Status WithFolderBackgroundConnection(const util::Ctx& ctx, const types::FolderName& folder,
                                              const IMAPClientFunc& cb);

  // Dials one idle regular and one idle priority connection side by side,
  // each through a checkout of its own queue, and returns once both have
  // ended: the first calls of a start then find the two logins done. A
  // queue with nothing idle is skipped, nothing waits for a connection, and
  // a failed dial leaves its wrapper empty (dialled again at its next
  // checkout); failures are only logged, at debug level, as nobody asked.
  void DialEarly(const util::Ctx& ctx);
};

class SMTPConnectionPool : public ConnectionPool<SMTPConnectionWrapper> {
 public:
  using ConnectionPool::ConnectionPool;

  // A regular checkout, the only one an SMTP pool offers. A client whose
  // callback failed is dropped, so the next checkout dials again rather than
  // handing out a connection that may be broken.
  util::Status WithConnection(const util::Ctx& ctx, const SMTPClientFunc& cb);
};

std::unique_ptr<IMAPConnectionPool> NewIMAPConnectionPool(size_t regular, size_t priority, size_t background,
                                                          const types::ConnectionSettings& settings,
                                                          IMAPDialFunc dial,
                                                          PoolSwitches sw = PoolSwitchesFromEnvironment());
std::unique_ptr<SMTPConnectionPool> NewSMTPConnectionPool(size_t regular, size_t priority, size_t background,
                                                          const types::ConnectionSettings& settings,
                                                          SMTPDialFunc dial,
                                                          PoolSwitches sw = PoolSwitchesFromEnvironment());

// ---------------------------------------------------------------------------

namespace detail {
// Logs "Offline mode enabled" through the fallback logger.
void LogOfflineMode();
void LogPool(const util::Ctx& ctx, std::string_view message, PoolGroup g);
void LogCloseFailed(const util::Ctx& ctx, const util::Error& err);
unsigned RandomSeed();
}  // namespace detail

template <typename W>
ConnectionPool<W>::ConnectionPool(size_t regular, size_t priority, size_t background, const Factory& factory,
                                  bool disabled)
    : disabled_(disabled), pick_(detail::RandomSeed()) {
  connections_.reserve(regular + priority + background);
  auto make = [&](size_t n, std::deque<W*>& queue) {
    for (size_t i = 0; i < n; i++) {
      connections_.push_back(factory());
      queue.push_back(connections_.back().get());
    }
  };
  make(regular, pool_);
  make(priority, priorityPool_);
  make(background, backgroundPool_);
  if (disabled_) detail::LogOfflineMode();
}

template <typename W>
bool ConnectionPool<W>::CheckoutIdle(const util::Ctx& ctx, PoolGroup group, const Callback& cb) {
  return checkout(ctx, group, cb, Take::IdleOwnQueue).has_value();
}

template <typename W>
std::optional<util::Status> ConnectionPool<W>::checkout(const util::Ctx& ctx, PoolGroup group, const Callback& cb,
                                                        Take take) {
  if (disabled_) {
    if (take == Take::IdleOwnQueue) return std::nullopt;
    return util::Fail(ErrConnectionUnavailable());
  }

  W* w = nullptr;
  PoolGroup from = group;
  {
    std::unique_lock lock(mu_);
    auto ready = [&] {
      switch (group) {
        case PoolGroup::Regular:
          return !pool_.empty();
        case PoolGroup::Background:
          return !backgroundPool_.empty();
        case PoolGroup::Priority:
          return !pool_.empty() || !priorityPool_.empty();
      }
      return false;
    };
    auto own = [&]() -> std::deque<W*>& {
      return group == PoolGroup::Regular ? pool_ : group == PoolGroup::Priority ? priorityPool_ : backgroundPool_;
    };
    std::deque<W*>* q = nullptr;
    if (take == Take::IdleOwnQueue) {
      if (own().empty()) return std::nullopt;
      q = &own();
    } else {
      // Ctx::Wait may let go of the lock after its predicate held, so look
      // again before taking.
      while (!ready()) {
        if (!ctx.Wait(idle_, lock, ready)) return util::Fail(ctx.Err());
      }
      if (group != PoolGroup::Priority || pool_.empty()) {
        q = &own();
      } else if (priorityPool_.empty()) {
        q = &pool_;
      } else {
        q = (pick_() & 1) ? &pool_ : &priorityPool_;
      }
    }
    from = q == &pool_ ? PoolGroup::Regular : q == &priorityPool_ ? PoolGroup::Priority : PoolGroup::Background;
    auto it = std::find_if(q->begin(), q->end(), [](W* c) { return c->Connected(); });
    if (it == q->end()) it = q->begin();
    w = *it;
    q->erase(it);
  }
  detail::LogPool(ctx, "Acquired connection from pool", from);

  // Back to the queue it came from, whatever the callback does.
  struct Return {
    ConnectionPool* p;
    W* w;
    PoolGroup from;
    const util::Ctx& ctx;
    ~Return() {
      // A retired pool's client is closed once the lock is let go.
      std::function<util::Status()> close;
      {
        std::lock_guard lock(p->mu_);
        if (p->retired_) {
          if (auto c = w->Take()) close = [c] { return c->Close(); };
        }
        auto& q = from == PoolGroup::Regular ? p->pool_
                  : from == PoolGroup::Priority ? p->priorityPool_
                                                : p->backgroundPool_;
        q.push_back(w);
      }
      if (close) {
        if (auto st = close(); !st) detail::LogCloseFailed(ctx, st.error());
      }
      // Every waiter: a priority checkout and a regular one may wait on the
      // same queue.
      p->idle_.notify_all();
      detail::LogPool(ctx, "Returned connection to pool", from);
    }
  } back{this, w, from, ctx};
  return cb(*w);
}

template <typename W>
void ConnectionPool<W>::Retire(const util::Ctx& ctx) {
  std::vector<std::function<util::Status()>> idle;
  {
    std::lock_guard lock(mu_);
    retired_ = true;
    // Taken under the lock: a checkout cannot hand one out meanwhile.
    for (auto* q : {&pool_, &priorityPool_, &backgroundPool_}) {
      for (W* w : *q) {
        if (auto c = w->Take()) idle.push_back([c] { return c->Close(); });
      }
    }
  }
  for (auto& close : idle) {
    if (auto st = close(); !st) detail::LogCloseFailed(ctx, st.error());
  }
}

template <typename W>
void ConnectionPool<W>::CloseConnections(const util::Ctx& ctx) {
  for (auto& w : connections_) {
    if (auto st = w->Close(); !st) detail::LogCloseFailed(ctx, st.error());
  }
}

}  // namespace emails
