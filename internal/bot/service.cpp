#include "internal/bot/service.h"

#include <utility>

#include "internal/platform/log.h"

namespace morva::bot {

std::unique_ptr<Service> NewService() { return std::make_unique<Service>(); }

Service::~Service() {
  std::lock_guard lock(mu);
  if (bot) {
    bot->Shutdown();
    bot.reset();
  }
  finishTask(stopWait_);
}

void Service::finishTask(std::chrono::steady_clock::duration timeout) {
  if (!task.thread.joinable()) return;
  if (task.done->WaitFor(timeout)) {
    task.thread.join();
  } else {
    log::Println("[BOT] Run loop still busy - not waiting any longer");
    // Joining would hold the stop for as long as the loop is stuck; the loop owns what it uses,
    // and letGo tells when it has ended.
    task.thread.detach();
    letGo = task.done;
  }
}

Status Service::Start(const Context& ctx, BotParts parts) {
  std::lock_guard lock(mu);
  // A loop that has been launched but not yet marked itself running counts as running too.
  if (bot && (bot->IsRunning() || (task.thread.joinable() && !task.done->Raised()))) {
    log::Println("[BOT] Already running");
    return Ok();
  }
  if (letGo && !letGo->Raised()) {
    return Fail("bot start: the run loop of the previous bot is still running");
  }
  letGo.reset();

  const char* mode = parts.cfg->PaperTradingEnabled ? "PAPER MODE" : "LIVE MODE";
  parts.notify->Send(
      morva::Sprintf("Starting ETH Grid Trader (ETH/%s) - %s", parts.cfg->QuoteTokenSymbol, mode));

  auto next = NewGridBot(std::move(parts));
  if (auto st = next->Init(ctx); !st) return Fail(Error::Wrap("bot init", st.error()));

  // The previous bot's loop has ended (or was let go by Stop); collect its task first.
  finishTask(stopWait_);
  bot = next;
  log::Println("[BOT] Grid trading bot initialized");
  if (next->StateLoaded()) log::Println("[BOT] State loaded from database");

  task = RunTask{};
  // The task holds its own references, so it stays valid even if the service lets it go.
  task.thread = std::thread([runBot = next, done = task.done, ctx] {
    runBot->Run(ctx);
    log::Println("[BOT] Run loop exited");
    done->Raise();
  });
  log::Println("[BOT] Started successfully");
  return Ok();
}

void Service::Stop() {
  std::lock_guard lock(mu);
  if (bot) {
    bot->Shutdown();
    bot.reset();
  }
  finishTask(stopWait_);
  log::Println("[BOT] Stopped");
}

std::optional<morva::bot::BotState> Service::BotState() {
  std::lock_guard lock(mu);
  if (!bot) return std::nullopt;
  return bot->Snapshot();
}

std::shared_ptr<GridBot> Service::current() {
  std::lock_guard lock(mu);
  return bot;
}

void Service::InitializeGrid(const Context& ctx, const external::SRResult& sr) {
  auto running = current();
  if (!running) return;
  log::Println("[BOT] Recalculating grid with new S/R midpoint...");
  if (auto st = running->Recalculate(ctx, sr); !st) {
    log::Printf("[BOT] Grid recalculation failed: %s\n", st.error().message());
  }
}

void Service::Recentre(const Context& ctx) {
  auto running = current();
  if (!running) return;
  log::Println("[BOT] Recentring grid on the current price...");
  if (auto st = running->Recentre(ctx); !st) {
    log::Printf("[BOT] Grid recalculation failed: %s\n", st.error().message());
  }
}

}  // namespace morva::bot
