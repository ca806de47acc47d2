#include "internal/platform/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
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

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A positive decimal number, nothing around it; none otherwise.
std::optional<uint64_t> positive(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

// The socket's address: a path, or after '@' a name in the abstract namespace (a leading NUL).
bool addressOf(const std::string& socket, sockaddr_un& addr, socklen_t& length) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const bool abstract = socket.front() == '@';
  if (!abstract && socket.front() != '/') return false;
  if (socket.size() > sizeof addr.sun_path - (abstract ? 0 : 1)) return false;
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  if (abstract) addr.sun_path[0] = '\0';
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() +
                                  (abstract ? 0 : 1));
  return true;
}

}  // namespace

NotifyEnvironment NotifyEnvironment::OfProcess() {
  return {variable("NOTIFY_SOCKET"), variable("WATCHDOG_USEC"), variable("WATCHDOG_PID")};
}

Notifier::Notifier(const NotifyEnvironment& env) : socket_(env.socket) {
  enabled_ = !socket_.empty();
  if (!enabled_) return;
  auto usec = positive(env.watchdogUsec);
  if (!usec || *usec > static_cast<uint64_t>(INT64_MAX)) return;
  // A watchdog named for another process (a parent whose variables this one inherited) is not
  // this one's to ping; without a PID the process is trusted, as systemd's own reader does.
  if (!env.watchdogPid.empty()) {
    auto pid = positive(env.watchdogPid);
    if (!pid || *pid != static_cast<uint64_t>(::getpid())) return;
  }
  watchdog_ = std::chrono::microseconds(static_cast<int64_t>(*usec));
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
  sockaddr_un addr;
  socklen_t length = 0;
  if (!addressOf(socket_, addr, length)) {
    return Fail(Errorf("systemd notify %s: NOTIFY_SOCKET is not a unix socket address", what));
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("systemd notify %s: %s", what, std::strerror(errno)));
  const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), length);
  const int err = errno;
  ::close(fd);
  if (sent < 0) return Fail(Errorf("systemd notify %s: %s", what, std::strerror(err)));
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
