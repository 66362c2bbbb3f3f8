#include "imap/imapclient/idle.h"

#include <future>

#include "core/panic.h"

namespace imapclient {

namespace {

class steadyIdleClock : public IdleClock {
 public:
  util::Clock::time_point Now() override { return util::Clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 util::Clock::time_point deadline) override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

std::shared_ptr<IdleClock> SteadyIdleClock() {
  static const std::shared_ptr<IdleClock> clock = std::make_shared<steadyIdleClock>();
  return clock;
}

// ---- one IDLE command ----

void idleRound::onCompleted(Client&, const util::Error& outcome) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    arrived_ = true;
    outcome_ = outcome;
    notify = notify_;
  }
  if (notify) notify();
}

util::Status idleRound::Close() {
  {
    std::lock_guard lock(mu_);
    if (arrived_) {
      // Nothing to stop any more, but the write lock is still ours.
      if (enc_) {
        enc_->end();
        enc_.reset();
      }
      closed_ = true;
      if (outcome_) return util::Fail(outcome_);
      return {};
    }
  }
  if (closed_) return util::Failf("imapclient: IDLE command closed twice");
  closed_ = true;
  Client& c = *client_;
  c.conn_->SetWriteDeadline(util::Clock::now() + c.options_.Timeouts.Write);
  util::Status st = c.bw_->Write("DONE\r\n");
  if (st) st = c.bw_->Flush();
  enc_->end();  // clears the write deadline and releases the write lock
  enc_.reset();
  // As for any command line that cannot be written: the connection is gone.
  if (!st) return util::Fail(c.closeWithError(st.error()));
  return st;
}

util::Status idleRound::Wait(const util::Ctx& ctx) {
  if (!closed_) util::RaisePanic("imapclient: idleRound.Close must be called before Wait");
  return awaitOutcome(ctx);
}

util::Result<std::shared_ptr<idleRound>> Client::beginIdleRound(const util::Ctx& ctx) {
  auto cmd = std::make_shared<idleRound>();
  cmd->client_ = this;
  auto enc = beginCommand("IDLE", cmd);
  // Registered under the write lock: no other command can be waiting for a
  // "+" that would be taken for ours.
  auto req = registerContReq(cmd.get());
  if (auto st = enc.flush(); !st) {
    enc.end();
    return util::Fail(st.error());
  }
  // A tagged NO or BAD completes the command, which cancels the request
  // with that outcome; so does the end of the connection. Without the "+"
  // the DONE that would end IDLE cannot be sent: a done ctx ends the
  // connection.
  auto stop = ctx.OnDone([this, &ctx] { closeWithError(ctx.Err()); });
  if (auto r = req->Wait(); !r) {
    enc.end();
    return util::Fail(r.error());
  }
  cmd->enc_.emplace(std::move(enc));
  return cmd;
}

util::Result<std::shared_ptr<IdleCommand>> Client::Idle(const util::Ctx& ctx) {
  std::shared_ptr<IdleCommand> handle(new IdleCommand(shared_from_this()));
  if (auto st = handle->start(ctx); !st) return util::Fail(st.error());
  return handle;
}

// ---- the handle ----

IdleCommand::IdleCommand(std::shared_ptr<Client> client)
    : client_(std::move(client)),
      clock_(client_->options().IdleClock ? client_->options().IdleClock : SteadyIdleClock()),
      restart_(client_->options().Timeouts.IdleRestart) {}

util::Status IdleCommand::start(const util::Ctx& ctx) {
  // Every IDLE command is begun and ended on the handle's thread: the write
  // lock it holds in between must be released by the thread that took it.
  std::promise<util::Status> started;
  auto result = started.get_future();
  thread_ = std::thread([this, ctx, started = std::move(started)]() mutable {
    auto first = client_->beginIdleRound(ctx);
    if (!first) {
      started.set_value(util::Fail(first.error()));
      return;
    }
    watch(*first);
    // Armed before Idle returns: the restart is due a full interval after
    // the caller got the handle.
    auto deadline = clock_->Now() + restart_;
    started.set_value({});
    run(std::move(*first), deadline);
  });
  auto st = result.get();
  if (!st) {
    thread_.join();
    stopped_ = true;
  }
  return st;
}

IdleCommand::~IdleCommand() {
  if (!stopped_.load()) (void)Close();
  if (thread_.joinable()) thread_.join();
}

void IdleCommand::watch(const std::shared_ptr<idleRound>& cmd) {
  auto sig = signals_;
  const idleRound* id = cmd.get();
  {
    std::lock_guard lock(sig->mu);
    sig->active = id;
    sig->activeDone = false;
  }
  auto notify = [sig, id] {
    std::lock_guard lock(sig->mu);
    if (sig->active != id) return;  // an earlier command's late reply
    sig->activeDone = true;
    sig->cv.notify_all();
  };
  bool arrived;
  {
    std::lock_guard lock(cmd->mu_);
    cmd->notify_ = notify;
    arrived = cmd->arrived_;
  }
  if (arrived) notify();
}

void IdleCommand::run(std::shared_ptr<idleRound> active, util::Clock::time_point deadline) {
  auto& sig = *signals_;
  while (true) {
    bool timer = false;
    {
      std::unique_lock lock(sig.mu);
      while (!sig.stop && !sig.activeDone) {
        if (clock_->Now() >= deadline) {
          timer = true;
          break;
        }
        clock_->WaitUntil(sig.cv, lock, deadline);
      }
    }
    // Stopped, or the active command has ended (with the connection).
    if (!timer) break;
    deadline = clock_->Now() + restart_;
    if (auto st = active->Close(); !st) {
      err_ = st.error();
      break;
    }
    // The old command's tagged reply is not waited for.
    // Bounded by the reply time-out until the "+".
    auto next = client_->beginIdleRound(util::Ctx::Background());
    if (!next) {
      err_ = next.error();
      break;
    }
    active = std::move(*next);
    watch(active);
  }
  if (!active->closed_) {
    auto st = active->Close();
    if (!st && !err_) err_ = st.error();
  }
  lastChild_ = std::move(active);
  done_.Fire();
}

util::Status IdleCommand::Close() {
  if (stopped_.exchange(true)) return util::Failf("imapclient: IDLE already closed");
  {
    std::lock_guard lock(signals_->mu);
    signals_->stop = true;
  }
  signals_->cv.notify_all();
  done_.Wait();
  if (thread_.joinable()) thread_.join();
  if (err_) return util::Fail(err_);
  return {};
}

util::Status IdleCommand::Wait(const util::Ctx& ctx) {
  if (!done_.Wait(ctx)) return util::Fail(ctx.Err());
  if (err_) return util::Fail(err_);
  return lastChild_->Wait(ctx);
}

}  // namespace imapclient
