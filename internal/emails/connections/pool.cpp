/*
 * Keeps mail clients for the connection pools. Each wrapper holds at most one client behind a
 * mutex, creates it on first Get by dialling (or as a fake when the Fake switch is on) and drops
 * it after failures. The IMAP pool's With methods check a wrapper out of the base ConnectionPool
 * by group and get a checked client. For folder calls they SELECT the folder and try to leave it
 * once the callback returns, and they drop the client when a command's outcome is unknown. The
 * SMTP pool drops its client after any failed callback.
 */
#include "internal/emails/connections/pool.h"

#include <thread>

#include "imap/imap.h"
#include "internal/constants/constants.h"
#include "internal/emails/imapinterface/fake/fakeclient.h"
#include "internal/emails/smtpinterface/fakeclient.h"
#include "core/panic.h"

namespace emails {

// Built on the first call, and the same object for every caller.
const util::Error& ErrConnectionUnavailable() {
  static const util::Error e = util::Error::Sentinel("connection unavailable");
  return e;
}

PoolSwitches PoolSwitchesFromEnvironment() {
  const auto& env = constants::Env();
  return PoolSwitches{constants::On(env.DebugOffline), constants::On(env.DebugFakeIMAP)};
}

// The return after the switch covers a value outside the three enumerators.
std::string_view PoolGroupName(PoolGroup g) {
  switch (g) {
    case PoolGroup::Regular:
      return "regular";
    case PoolGroup::Priority:
      return "priority";
    case PoolGroup::Background:
      return "background";
  }
  return "regular";
}

namespace detail {

void LogOfflineMode() { util::ContextFallbackLogger().Warn().Msg("Offline mode enabled"); }

void LogPool(const util::Ctx& ctx, std::string_view message, PoolGroup g) {
  ctx.Log().Trace().Str("pool", PoolGroupName(g)).Msg(message);
}

void LogCloseFailed(const util::Ctx& ctx, const util::Error& err) {
  ctx.Log().Error().Err(err).Msg("Failed to close connection");
}

unsigned RandomSeed() { return std::random_device{}(); }

}  // namespace detail

// ---------------------------------------------------------------------------
// Wrappers

template <typename Client, typename DialFunc>
std::shared_ptr<Client> ConnectionWrapper<Client, DialFunc>::client() {
  // Returns a copy of the pointer, so the caller keeps the client alive even if Drop runs in the
  // meantime.
  std::lock_guard lock(mu_);
  return client_;
}

template <typename Client, typename DialFunc>
void ConnectionWrapper<Client, DialFunc>::setClient(std::shared_ptr<Client> c) {
  std::lock_guard lock(mu_);
  client_ = std::move(c);
}

template <typename Client, typename DialFunc>
void ConnectionWrapper<Client, DialFunc>::Drop(const util::Ctx& ctx) {
  // The client is moved out under the lock and closed after the lock is released, so other callers
  // of client() are not held while Close talks to the server.
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(client_);
    client_.reset();
  }
  if (!c) return;
  if (auto st = c->Close(); !st) ctx.Log().Error().Err(st.error()).Msg("Client close failed");
}

template <typename Client, typename DialFunc>
std::shared_ptr<Client> ConnectionWrapper<Client, DialFunc>::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(client_, nullptr);
}

template <typename Client, typename DialFunc>
util::Status ConnectionWrapper<Client, DialFunc>::Close() {
  auto c = client();
  if (!c) return {};
  return c->Close();
}

// The member templates are defined in this file, so both client kinds are instantiated here
// explicitly.
template class ConnectionWrapper<imapinterface::IMAPClient, IMAPDialFunc>;
template class ConnectionWrapper<smtpinterface::SMTPClient, SMTPDialFunc>;

// ---------------------------------------------------------------------------
// IMAP wrapper

util::Result<std::shared_ptr<imapinterface::IMAPClient>> IMAPConnectionWrapper::Get(const util::Ctx& ctx) {
  // In fake mode the first Get makes a fake client, and later Gets reuse it without the state and
  // NOOP checks.
  if (fake_) {
    auto c = client();
    if (!c) {
      ctx.Log().Info().Msg("Using fake IMAP client for debugging");
      c = imapinterface::NewFakeIMAPClient();
      setClient(c);
    }
    return c;
  }

  if (auto c = client()) {
    // A client left in another state, such as one still selected after a failed unselect, is
    // dropped and dialled again instead of reused.
    imap::ConnState state = c->State();
    if (state != imap::ConnState::Authenticated) {
      ctx.Log().Warn().Str("state", imap::String(state)).Msg("Connection is in wrong state");
      Drop(ctx);
    } else if (auto st = c->Noop(ctx)->Wait(); !st) {
      ctx.Log().Warn().Err(st.error()).Msg("NOOP failed, re-creating client");
      Drop(ctx);
    } else {
      return c;
    }
  }

  if (!dial_) util::RaisePanic("imap connection pool made without a dialer");
  // The new client is kept, so the next Get reuses it after the checks above.
  auto c = dial_(ctx, conf_);
  if (!c) return util::Fail(c.error());
  setClient(*c);
  return *c;
}

// ---------------------------------------------------------------------------
// SMTP wrapper

util::Result<std::shared_ptr<smtpinterface::SMTPClient>> SMTPConnectionWrapper::Get(const util::Ctx& ctx) {
  // An existing SMTP client is returned unchecked; SMTPConnectionPool::WithConnection drops it
  // after any failed callback instead.
  if (auto c = client()) return c;
  if (fake_) {
    ctx.Log().Info().Msg("Using fake SMTP client for debugging");
    std::shared_ptr<smtpinterface::SMTPClient> c = smtpinterface::NewFakeSMTPClient();
    setClient(c);
    return c;
  }
  if (!dial_) util::RaisePanic("smtp connection pool made without a dialer");
  auto c = dial_(ctx, conf_);
  if (!c) return util::Fail(c.error());
  setClient(*c);
  return *c;
}

// ---------------------------------------------------------------------------
// IMAP pool

namespace {

using IMAPBase = ConnectionPool<IMAPConnectionWrapper>;

// A client whose command went unanswered (its reply lost, or given up on by
// a cancelled call) is not handed out again: its reply may still come, or
// never, and the NOOP of the next checkout would wait behind it for the
// whole reply time-out. The next checkout dials afresh.
util::Status droppedIfUnanswered(const util::Ctx& ctx, IMAPConnectionWrapper& w, util::Status st) {
  // Only a failure tagged OutcomeUnknown drops the client; any other failure, such as a NO, keeps
  // it for the next checkout.
  if (!st && st.error().Has(util::Tag::OutcomeUnknown)) w.Drop(ctx);
  return st;
}

util::Status withClient(const util::Ctx& ctx, IMAPConnectionWrapper& w, const IMAPClientFunc& cb) {
  auto c = w.Get(ctx);
  if (!c) return util::Fail(c.error());
  return droppedIfUnanswered(ctx, w, cb(**c));
}

util::Status withSelected(const util::Ctx& ctx, IMAPConnectionWrapper& w, const types::FolderName& folder,
                          const IMAPClientFunc& cb) {
  auto got = w.Get(ctx);
  if (!got) return util::Fail(got.error());
  imapinterface::IMAPClient& c = **got;
  // A failed SELECT returns before Unselect exists, so no leave is tried; withFolder still passes
  // the failure through droppedIfUnanswered.
  if (auto sel = c.Select(ctx, folder, std::nullopt)->Wait(); !sel) return util::Fail(sel.error());

  // Leave the folder whatever the callback does, before the connection goes back.
  struct Unselect {
    const util::Ctx& ctx;
    imapinterface::IMAPClient& c;
    const types::FolderName& folder;
    // Runs when withSelected returns, after the callback and before withFolder checks the status,
    // so the leave is tried on success and failure alike.
    ~Unselect() {
      try {
        (void)imapinterface::LeaveMailbox(ctx, c);
        ctx.Log().Trace().Str("folder", folder).Msg("Unselected folder");
      } catch (...) {
        // A destructor must not throw; the next checkout finds the client
        // still selected and dials again.
      }
    }
  } unselect{ctx, c, folder};
  ctx.Log().Trace().Str("folder", folder).Msg("Selected folder");
  return cb(c);
}

util::Status withFolder(const util::Ctx& ctx, IMAPConnectionWrapper& w, const types::FolderName& folder,
                        const IMAPClientFunc& cb) {
  return droppedIfUnanswered(ctx, w, withSelected(ctx, w, folder, cb));
}

}  // namespace

// The six With methods differ only in the group they ask of the base pool and in whether a folder
// is selected around the callback.
util::Status IMAPConnectionPool::WithConnection(const util::Ctx& ctx, const IMAPClientFunc& cb) {
  return GetConnection(ctx, [&](IMAPConnectionWrapper& w) { return withClient(ctx, w, cb); });
}

util::Status IMAPConnectionPool::WithPriorityConnection(const util::Ctx& ctx, const IMAPClientFunc& cb) {
  return GetPriorityConnection(ctx, [&](IMAPConnectionWrapper& w) { return withClient(ctx, w, cb); });
}

util::Status IMAPConnectionPool::WithBackgroundConnection(const util::Ctx& ctx, const IMAPClientFunc& cb) {
  return GetBackgroundConnection(ctx, [&](IMAPConnectionWrapper& w) { return withClient(ctx, w, cb); });
}

util::Status IMAPConnectionPool::WithFolderConnection(const util::Ctx& ctx, const types::FolderName& folder,
                                                      const IMAPClientFunc& cb) {
  return GetConnection(ctx, [&](IMAPConnectionWrapper& w) { return withFolder(ctx, w, folder, cb); });
}

util::Status IMAPConnectionPool::WithFolderPriorityConnection(const util::Ctx& ctx, const types::FolderName& folder,
                                                              const IMAPClientFunc& cb) {
  return GetPriorityConnection(ctx, [&](IMAPConnectionWrapper& w) { return withFolder(ctx, w, folder, cb); });
}

util::Status IMAPConnectionPool::WithFolderBackgroundConnection(const util::Ctx& ctx,
                                                                const types::FolderName& folder,
                                                                const IMAPClientFunc& cb) {
  return GetBackgroundConnection(ctx, [&](IMAPConnectionWrapper& w) { return withFolder(ctx, w, folder, cb); });
}

// Dials the priority and regular groups in parallel through CheckoutIdle, with priority on a new
// thread; the background group is not dialled early. Failures are logged at debug level and never
// returned.
void IMAPConnectionPool::DialEarly(const util::Ctx& ctx) {
  auto dial = [this, &ctx](PoolGroup group) {
    (void)CheckoutIdle(ctx, group, [&](IMAPConnectionWrapper& w) -> util::Status {
      // A wrapper reported as Connected is not dialled again.
      if (w.Connected()) return {};
      if (auto c = w.Get(ctx); !c) {
        ctx.Log().Debug().Str("pool", PoolGroupName(group)).Err(c.error()).Msg("Early dial failed");
      }
      return {};
    });
  };
  std::thread priority([&] { dial(PoolGroup::Priority); });
  dial(PoolGroup::Regular);
  // Joined before returning, since the thread uses ctx and dial by reference.
  priority.join();
}

// ---------------------------------------------------------------------------
// SMTP pool

util::Status SMTPConnectionPool::WithConnection(const util::Ctx& ctx, const SMTPClientFunc& cb) {
  return GetConnection(ctx, [&](SMTPConnectionWrapper& w) -> util::Status {
    auto c = w.Get(ctx);
    if (!c) return util::Fail(c.error());
    auto st = cb(**c);
    // Any failed callback drops the SMTP client, so the next checkout dials afresh.
    if (!st) w.Drop(ctx);
    return st;
  });
}

// ---------------------------------------------------------------------------

std::unique_ptr<IMAPConnectionPool> NewIMAPConnectionPool(size_t regular, size_t priority, size_t background,
                                                          const types::ConnectionSettings& settings,
                                                          IMAPDialFunc dial, PoolSwitches sw) {
  // The factory gives each wrapper the same settings, dialer and fake switch; the offline switch
  // goes to the pool itself.
  return std::make_unique<IMAPConnectionPool>(
      regular, priority, background,
      [&] { return std::make_unique<IMAPConnectionWrapper>(settings, dial, sw.Fake); }, sw.Offline);
}

std::unique_ptr<SMTPConnectionPool> NewSMTPConnectionPool(size_t regular, size_t priority, size_t background,
                                                          const types::ConnectionSettings& settings,
                                                          SMTPDialFunc dial, PoolSwitches sw) {
  return std::make_unique<SMTPConnectionPool>(
      regular, priority, background,
      [&] { return std::make_unique<SMTPConnectionWrapper>(settings, dial, sw.Fake); }, sw.Offline);
}

}  // namespace emails
