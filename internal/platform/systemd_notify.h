// The service's side of systemd's notification protocol (sd_notify(3)): readiness with a status
// text, watchdog pings and the start of shutdown. Under systemd with Type=notify the manager
// passes NOTIFY_SOCKET (and, with WatchdogSec=, WATCHDOG_USEC and WATCHDOG_PID); started any
// other way there is no socket and every call does nothing. The protocol is one datagram of
// newline-separated assignments to that unix socket, sent here directly, so the variables are
// taken as a value and a test hands in its own without touching the process environment.
//
// Thread-safe: each message is one datagram sent on its own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/platform/error.h"
#include "internal/platform/event.h"
#include "internal/platform/heartbeat.h"

namespace morva::systemd {

// The variables systemd hands the service; empty when unset.
struct NotifyEnvironment {
  std::string socket;        // NOTIFY_SOCKET: a path, or "@name" in the abstract namespace
  std::string watchdogUsec;  // WATCHDOG_USEC
  std::string watchdogPid;   // WATCHDOG_PID
  // The process's own.
  static NotifyEnvironment OfProcess();
};

class Notifier {
 public:
  // The socket and whether the watchdog is meant for this process, read once.
  explicit Notifier(const NotifyEnvironment& env = NotifyEnvironment::OfProcess());

  // True when systemd listens (NOTIFY_SOCKET is set).
  bool Enabled() const { return enabled_; }
  // The interval within which systemd expects a ping, when it watches this process.
  std::optional<std::chrono::microseconds> WatchdogInterval() const { return watchdog_; }

  // READY=1 with STATUS=<status>: every service has started.
  Status Ready(std::string_view status) const;
  // STOPPING=1 with STATUS=<status>: the shutdown has begun.
  Status Stopping(std::string_view status) const;
  // WATCHDOG=1.
  Status Ping() const;

 private:
  Status send(std::string_view what, std::string_view message) const;

  std::string socket_;
  bool enabled_ = false;
  std::optional<std::chrono::microseconds> watchdog_;
};

// Pings systemd's watchdog every half interval for as long as `heartbeat` shows progress: a
// step that runs past the whole interval stops the pings, so systemd, which waits one interval
// after the last ping, restarts the service once the loop has been stuck for one to two
// intervals. Pings resume by themselves when the step ends. Nothing runs without a watchdog.
// `notifier` must outlive the pinger.
class WatchdogPinger {
 public:
  WatchdogPinger(const Notifier& notifier, std::shared_ptr<const Heartbeat> heartbeat);
  // Stops the pings and joins the thread.
  ~WatchdogPinger();
  WatchdogPinger(const WatchdogPinger&) = delete;
  WatchdogPinger& operator=(const WatchdogPinger&) = delete;

  bool Running() const { return thread_.joinable(); }

 private:
  void run(std::chrono::microseconds interval);

  const Notifier& notifier_;
  std::shared_ptr<const Heartbeat> heartbeat_;
  Event stop_;
  std::thread thread_;
};

}  // namespace morva::systemd
