// Process entry: builds every service, hands each its collaborators, starts them in a fixed
// order, waits for SIGINT or SIGTERM and stops them in a fixed order. A fatal start-up error
// ends the process at once with status 1; a signal-driven shutdown ends it with status 0.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/config/config.h"
#include "internal/db/connection.h"
#include "internal/platform/context.h"
#include "internal/platform/log.h"

namespace {

namespace config = morva::config;
namespace db = morva::db;
namespace log = morva::log;

constexpr std::string_view kTitle = "MORVA Grid Trading Bot v2.0";
constexpr std::string_view kEdition = "(C++ edition)";

template <typename... Args>
[[noreturn]] void fatalf(const char* format, const Args&... args) {
  log::Eprintf(format, args...);
  log::ExitNow(1);
}

// The shutdown signals, as one set for blocking and for sigwait.
sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Must run before any thread exists: threads inherit the mask, so afterwards no thread but the
// watcher's sigwait ever takes these signals and their default action (termination) never runs.
void blockShutdownSignals() {
  sigset_t set = shutdownSignals();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    fatalf("block signals: error %d\n", err);
  }
}

// Takes SIGINT and SIGTERM on a thread of its own: the first cancels the process context, the
// later ones are absorbed, so a second Ctrl-C neither aborts nor restarts the shutdown. The
// destructor ends and joins the thread; until then every shutdown signal is swallowed.
class SignalWatcher {
 public:
  explicit SignalWatcher(morva::CancelFunc cancel)
      : thread_([this, cancel = std::move(cancel)] { run(cancel); }) {}
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  ~SignalWatcher() {
    stopping_.store(true);
    // A signal aimed at the watcher thread itself wakes its sigwait; should it be busy with an
    // outside signal, this one stays pending and the next sigwait returns at once.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  void run(const morva::CancelFunc& cancel) {
    const sigset_t set = shutdownSignals();
    bool cancelled = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (stopping_.load()) return;
      if (!cancelled) {
        cancelled = true;
        cancel();
      }
    }
  }

  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// "║" + text at `indent`, padded with spaces to the box's inner width of 38 columns + "║".
std::string boxLine(int indent, std::string_view text) {
  constexpr int kInner = 38;
  std::string inner(static_cast<size_t>(indent), ' ');
  inner += text;
  if (inner.size() < kInner) inner.append(kInner - inner.size(), ' ');
  return "\u2551" + inner + "\u2551\n";
}

void printBanner() {
  std::string rule;
  for (int i = 0; i < 38; ++i) rule += "\u2550";
  log::Write(log::Stream::kOut, "\n\u2554" + rule + "\u2557\n" + boxLine(5, kTitle) +
                                    boxLine(10, kEdition) + "\u255a" + rule + "\u255d\n");
}

config::Config loadConfig() {
  auto cfg = config::Load();
  if (!cfg) fatalf("config load error: %s\n", cfg.error().message());
  if (auto valid = cfg->Validate(); !valid) fatalf("%s\n", valid.error().message());
  cfg->Print();
  return std::move(*cfg);
}

// Opens the pool and runs the test query. The DSN carries the password, so only host, port and
// database name are shown.
std::shared_ptr<db::Pool> connectDatabase(const config::Config& cfg) {
  log::Printf("\n[DB] Connecting to %s:%d/%s ...\n", cfg.DBHost, cfg.DBPort, cfg.DBName);
  auto pool = db::Connect(cfg.DSN());
  if (!pool) fatalf("[DB] Connection failed: %s\n", pool.error().message());
  if (auto ok = db::TestConnection(**pool); !ok) {
    fatalf("[DB] Test query failed: %s\n", ok.error().message());
  }
  return std::move(*pool);
}

}  // namespace

int main() {
  blockShutdownSignals();

  printBanner();
  const config::Config cfg = loadConfig();
  std::shared_ptr<db::Pool> pool = connectDatabase(cfg);
  // From here a normal end of the process closes the pool.

  // The stores and the notifier are built here, on the pool and the configuration.

  auto [ctx, cancel] = morva::Context::WithCancel(morva::Context::Background());
  SignalWatcher signals(cancel);

  // The API server, the bot service and the S/R scheduler start here, in that order.

  log::Println("\nAll services started successfully");
  ctx.Wait();

  log::Println("\nShutting down gracefully...");
  // The scheduler, the bot service and the API server stop here, in that order.
  db::Close();
  log::Println("Shutdown complete");
  return 0;
}
