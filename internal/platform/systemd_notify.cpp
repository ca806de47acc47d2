#include "internal/platform/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/platform/log.h"

namespace morva::systemd {

namespace {

// A status text is one line of the protocol: a line break would start another assignment.
std::string oneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

Notifier::Notifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && *socket != '\0';
  if (!enabled_) return;
  // sd_watchdog_enabled also checks WATCHDOG_PID, so a child that inherited the variables of its
  // parent does not ping on the parent's behalf. The variables stay set: nothing is spawned.
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdog_ = std::chrono::microseconds(static_cast<int64_t>(usec));
  }
}

Status Notifier::Ready(std::string_view status) const {
  return send("ready", "READY=1\nSTATUS=" + oneLine(status));
}

Status Notifier::Stopping(std::string_view status) const {
  return send("stopping", "STOPPING=1\nSTATUS=" + oneLine(status));
}

Status Notifier::Ping() const { return send("watchdog", "WATCHDOG=1"); }

Status Notifier::send(std::string_view what, std::string_view message) const {
  if (!enabled_) return Ok();
  const std::string text(message);
  int rc = sd_notify(0, text.c_str());
  if (rc < 0) return Fail(Errorf("systemd notify %s: %s", what, std::strerror(-rc)));
  return Ok();
}

WatchdogPinger::WatchdogPinger(const Notifier& notifier, std::shared_ptr<const Heartbeat> heartbeat)
    : notifier_(notifier), heartbeat_(std::move(heartbeat)) {
  if (auto interval = notifier_.WatchdogInterval()) {
    thread_ = std::thread([this, interval = *interval] { run(interval); });
  }
}

WatchdogPinger::~WatchdogPinger() {
  stop_.Raise();
  if (thread_.joinable()) thread_.join();
}

void WatchdogPinger::run(std::chrono::microseconds interval) {
  const auto period = interval / 2;
  // Each change is told once, not at every round: a stall, its end, a socket that fails.
  bool silent = false;
  bool failing = false;
  for (;;) {
    const bool progressing = heartbeat_->Progressing(Heartbeat::Clock::now(), interval);
    if (progressing) {
      auto sent = notifier_.Ping();
      if (!sent && !failing) log::Printf("[WARN] %s\n", sent.error().message());
      failing = !sent;
      if (silent) log::Println("[WATCHDOG] The trading loop is making progress again");
    } else if (!silent) {
      log::Printf("[WATCHDOG] The trading loop has been in one step for more than %.1fs - "
                  "watchdog pings stopped\n",
                  std::chrono::duration<double>(interval).count());
    }
    silent = !progressing;
    if (stop_.WaitFor(period)) return;
  }
}

}  // namespace morva::systemd
