// The thread-safe owner of the running grid bot. The process entry starts and stops the bot
// through it; the S/R refresh scheduler reaches the bot only through it, for a snapshot of the
// grid (BotState) and for grid recalculations (InitializeGrid). Each Start builds a fresh bot and
// runs its loop on a task of its own.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/bot/gridbot.h"

namespace morva::bot {

// How long Stop waits for a run loop that is still finishing its tick.
inline constexpr std::chrono::seconds kStopWaitTimeout{30};

class Service {
 public:
  // `stopWait`: how long Stop waits for the loop before it lets it go (tests shorten it).
  explicit Service(std::chrono::milliseconds stopWait = kStopWaitTimeout) : stopWait_(stopWait) {}
  // Stops a bot that is still held.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Builds and initialises a new bot on `parts` and starts its run loop on a task of its own;
  // "bot init: ..." when the bot cannot be initialised. Does nothing while the held bot is
  // still running. Refused while the loop of a bot that Stop let go is still running: the parts
  // of a new term must never trade beside a loop of the previous one.
  Status Start(const Context& ctx, BotParts parts);
  // Raises the bot's stop signal, drops the bot and waits (up to the stop wait) for its loop to
  // finish the tick it is in, so that whatever the caller closes next is no longer in use.
  void Stop();
  // A copy of the grid and the last price; none without a bot or before its first grid.
  std::optional<morva::bot::BotState> BotState();
  // Rebuilds the bot's grid around the midpoint of `sr`. Failures are printed, not returned.
  void InitializeGrid(const Context& ctx, const external::SRResult& sr);
  // Rebuilds the bot's grid around the current price (no analysis). Failures are printed.
  void Recentre(const Context& ctx);

  // The provider the scheduler is given.
  BotStateProvider Provider() {
    return [this] { return BotState(); };
  }

 private:
  // The run task of one bot and the signal it raises when Run has returned.
  struct RunTask {
    std::shared_ptr<Event> done = std::make_shared<Event>();
    std::thread thread;
  };
  // Waits for the task's end up to `timeout`; joins it when it ended, lets it go otherwise (it
  // owns what it uses, so it may finish on its own later) and keeps its end signal in letGo.
  void finishTask(std::chrono::steady_clock::duration timeout);

  // The bot held now, taken under mu; none when there is none.
  std::shared_ptr<GridBot> current();

  const std::chrono::milliseconds stopWait_;
  std::mutex mu;
  std::shared_ptr<GridBot> bot;   // guarded by mu
  RunTask task;                   // guarded by mu
  std::shared_ptr<Event> letGo;   // guarded by mu: raised when the loop let go has ended
};

std::unique_ptr<Service> NewService();

}  // namespace morva::bot
