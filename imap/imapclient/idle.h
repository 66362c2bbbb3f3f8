// IDLE (RFC 2177): the connection waits for the server's pushes (EXISTS,
// EXPUNGE, FETCH), which go to the UnilateralDataHandler as usual. The
// handle restarts IDLE (DONE, then IDLE again) every Timeouts.IdleRestart,
// before servers drop the quiet connection, on its own thread. While it
// runs it holds the connection's write lock: other commands wait until it
// is closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "imap/imapclient/client.h"
#include "core/ctx.h"
#include "core/error.h"

namespace imapclient {

// The clock of the restart timer. Tests supply a manual one to see the
// restart without waiting for it.
class IdleClock {
 public:
  virtual ~IdleClock() = default;
  virtual util::Clock::time_point Now() = 0;
  // Blocks on cv (lock held) until notified or, at the latest, until the
  // clock reaches deadline. May return early: callers check again.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         util::Clock::time_point deadline) = 0;
};

// The steady clock.
std::shared_ptr<IdleClock> SteadyIdleClock();

// One IDLE command on the wire: from "IDLE" to "DONE" it holds the write
// lock.
class idleRound : public CommandBase {
 public:
  // Writes DONE and releases the write lock; the tagged reply completes the
  // command later. When the outcome has already arrived (the connection
  // ended, or the server ended IDLE on its own), only releases the lock and
  // returns that outcome.
  util::Status Close();
  // The outcome; Close must have been called (a programming error
  // otherwise: panics).
  util::Status Wait(const util::Ctx& ctx);

 private:
  friend class Client;
  friend class IdleCommand;
  // Only once the server accepted IDLE: until its "+" the reply time-out
  // holds, as for any command.
  bool longRunning() const override { return accepted_.load(); }
  void onContinuation() override { accepted_ = true; }
  void onCompleted(Client&, const util::Error& outcome) override;

  Client* client_ = nullptr;
  std::optional<commandEncoder> enc_;  // present until DONE: the write lock
  bool closed_ = false;                // Close ran; only the handle's thread calls it
  std::atomic<bool> accepted_{false};  // the server's "+" arrived

  std::mutex mu_;
  bool arrived_ = false;
  util::Error outcome_;
  std::function<void()> notify_;  // tells the handle that the outcome arrived
};

// The IDLE handle that Client::Idle returns.
class IdleCommand {
 public:
  ~IdleCommand();
  IdleCommand(const IdleCommand&) = delete;
  IdleCommand& operator=(const IdleCommand&) = delete;

  // Stops IDLE (DONE) and waits for the handle's thread; the error of
  // writing DONE or of a failed restart. A second call fails with
  // "imapclient: IDLE already closed".
  util::Status Close();
  // Waits until IDLE has ended (Close, the end of the connection, a failed
  // restart); the handle's error, or else the tagged outcome of the last
  // IDLE command. A done ctx ends only the wait: IDLE goes on until Close.
  util::Status Wait(const util::Ctx& ctx);

 private:
  friend class Client;
  explicit IdleCommand(std::shared_ptr<Client> client);
  // Starts the handle's thread, which begins the first IDLE; returns once
  // the server accepted it, or with the refusal.
  util::Status start(const util::Ctx& ctx);
  void run(std::shared_ptr<idleRound> active, util::Clock::time_point deadline);
  // Makes cmd the active command: its outcome wakes the thread.
  void watch(const std::shared_ptr<idleRound>& cmd);

  std::shared_ptr<Client> client_;
  std::shared_ptr<IdleClock> clock_;
  util::Clock::duration restart_;

  std::atomic<bool> stopped_{false};
  OneShot done_;
  util::Error err_;                         // read after done_
  std::shared_ptr<idleRound> lastChild_;  // read after done_

  // What the handle's thread waits for: the stop signal, or the outcome of
  // the active IDLE command (which the end of the connection always
  // delivers). Shared with the commands' notifiers.
  struct Signals {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    const idleRound* active = nullptr;
    bool activeDone = false;
  };
  std::shared_ptr<Signals> signals_ = std::make_shared<Signals>();
  std::thread thread_;
};

}  // namespace imapclient
