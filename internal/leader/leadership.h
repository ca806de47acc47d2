// Which of the instances on one database trades. Every instance holds a connection of its own and
// tries a session-level advisory lock on it; the holder leads (runs the bot and the scheduler and
// writes), every other instance stands by (serves the API, which only reads) and tries again
// about once a second. Taking the lead raises the epoch stored in service_leader and starts a term
// of that epoch (repository::Term), which is handed to whatever trades for that lead: its writes
// are refused once a later term began, whether another instance took over or this one led again.
//
// A leader checks its lock connection twice a second: once the connection is gone (the server
// ended the session, the network dropped it, a check went unanswered) or a write was refused by
// the fence, it stops trading at once and stands by. An instance whose database role may not
// write the lead (db/roles.sql's read-only role) never tries for it: it serves the API only. The lock dies with the session, and both
// ends probe the connection with keepalives, so a leader that vanished frees the lead within a
// few seconds and a standby takes over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/db/own_connection.h"
#include "internal/db/pool.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/timeutil.h"
#include "internal/repository/fence.h"

namespace morva::leader {

// The advisory lock every instance of the service on one database competes for.
inline constexpr int64_t kLockKey = 0x4d4f5256414c4452;  // "MORVALDR"

// The instance that took the lead last, as service_leader records it.
struct Holder {
  int64_t epoch = 0;
  std::string host;
  int64_t pid = 0;
  Time since;
};

// What one attempt at the lead found.
struct Attempt {
  bool leading = false;
  int64_t epoch = 0;               // leading: the epoch taken
  repository::Term term;           // leading: the term of that epoch; otherwise no term
  bool readOnly = false;           // the database role may not write the lead: never tried for
  std::optional<Holder> previous;  // leading: the holder before; standing by: the holder now
};

class Leadership {
 public:
  struct Options {
    db::PoolConfig database;  // the connection string and timeout of the lock connection
    std::string host;         // recorded with the epoch, for the log of the other instances
    int64_t pid = 0;
    std::chrono::milliseconds retry{1000};        // standing by: how often the lock is tried
    std::chrono::milliseconds check{500};         // leading: how often the connection is checked
    std::chrono::milliseconds checkTimeout{3000}; // a check not answered by then loses the lead
    std::chrono::milliseconds pauseAfterFailedStart{5000};
  };
  // Called on the watching thread. `lead` starts trading for the term it is given (every write
  // of that trading carries the term); an error gives the lead up again. `lose` stops trading,
  // and returns once nothing trades any more.
  struct Roles {
    std::function<Status(const repository::Term& term)> lead;
    std::function<void(int64_t epoch, const std::string& why)> lose;
  };

  explicit Leadership(Options options);
  // Stops watching and gives the lead up.
  ~Leadership();
  Leadership(const Leadership&) = delete;
  Leadership& operator=(const Leadership&) = delete;

  // One attempt, on the caller's thread; prints what it found. An error is one the lock
  // connection or its statements met (no server, no service_leader table): nothing is held then.
  Result<Attempt> TryLead(const Context& ctx);
  // From now on, on a thread of its own until `ctx` ends or Stop: keeps the lead or tries for it,
  // and calls `roles` at every change.
  void Watch(const Context& ctx, Roles roles);
  // Ends the watching thread, waiting for a role change in progress; the lead, if held, is kept.
  void StopWatching();
  // StopWatching, then closes the lock connection, which frees the lead.
  void Stop();

  bool Leading() const { return leading_.load(); }
  // The epoch held while leading; 0 while standing by.
  int64_t Epoch() const { return leading_.load() ? epoch_.load() : 0; }

 private:
  void watch(const Context& ctx, const Roles& roles);
  // While leading: why the lead is lost, or none.
  std::optional<std::string> checkLead(const Context& ctx);
  void giveUp();
  Result<std::optional<Holder>> readHolder(const Context& ctx);

  Options options_;
  repository::Term term_;  // the last lead's; the watching thread's (the caller's before Watch)
  std::atomic<int64_t> epoch_{0};  // term_'s epoch, for readers on other threads
  std::unique_ptr<db::OwnConnection> conn_;  // the watching thread's (the caller's before Watch)
  std::atomic<bool> leading_{false};
  std::optional<std::string> lastProblem_;  // the last failed attempt's error, printed once
  std::optional<int64_t> shownHolder_;      // the leader's epoch last reported standing by
  bool shownReadOnly_ = false;              // the read-only role's line was printed
  bool takingOver_ = false;                 // a lead taken from now on is a takeover
  CancelFunc stopWatching_;
  std::thread watcher_;
};

}  // namespace morva::leader
