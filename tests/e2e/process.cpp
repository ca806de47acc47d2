/*
 * Spawns a child program with its output on two pipes and follows it with two threads: one drains
 * the pipes into text and lines, the other waits for the exit. Both threads publish what they
 * learn under one mutex and wake one condition variable, on which the waiting calls sleep. The
 * child counts as finished only when its exit status is known and both pipes are closed, so its
 * output is complete by then. The rest picks loopback ports by binding sockets that never listen.
 */
#include "tests/e2e/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/printf.h>

namespace morva::e2e {
namespace {

// Takes the error number as an argument because posix_spawn returns its error instead of setting
// errno, and because a cleanup call may change errno before the message is built.
Error sysError(std::string_view what, int err) {
  return Errorf("%s: %s", std::string(what), std::strerror(err));
}

// Closes the descriptors it holds unless released.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// The slot used in text_, lines_, partial_ and closed_; collect polls the two pipes in the same
// order.
size_t index(Output stream) { return stream == Output::kStdout ? 0 : 1; }

// util-linux's, on every Debian system.
constexpr const char* kPrlimit = "/usr/bin/prlimit";

}  // namespace

std::string ExitStatus::ToString() const {
  if (signal != 0) return fmt::sprintf("killed by signal %d", signal);
  return fmt::sprintf("exit status %d", code);
}

Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& options) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these descriptors out of other children started meanwhile; a stray copy of
  // a write end would delay end of file. The child keeps the copies that dup2 makes on 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(sysError("pipe", errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Fail(sysError("pipe", e));
  }
  // Closed on every return, success included: while the parent held a write end, the collector
  // would never see end of file.
  Fds write_ends{{out[1], err[1]}};
  Fds read_ends{{out[0], err[0]}};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.workdir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workdir.c_str());
  }

  // The child starts with no blocked signals and default actions, whatever the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so a child could otherwise start deaf to SIGTERM.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_group) {
    // Group 0 means the child's own pid becomes the group's id, which is what lets SignalGroup
    // address the group as -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_store{options.path};
  if (options.open_files > 0) {
    // posix_spawn sets no limits, and lowering the caller's own hard limit could not be undone;
    // prlimit sets them in the child and then becomes the program, under the same pid.
    argv_store = {kPrlimit, fmt::sprintf("--nofile=%d:%d", options.open_files, options.open_files),
                  "--", options.path};
  }
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  // Both pointer arrays point into the strings of their stores, so a store must be complete before
  // its pointers are taken and must outlive the spawn. With path /bin/x, open_files 64 and one
  // argument a, the child gets: prlimit --nofile=64:64 -- /bin/x a.
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (const auto& [k, v] : options.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // No PATH search is made. With open_files set, the program started here is prlimit, so a missing
  // options.path shows up as a failed exit status, not as an error from Start.
  int rc = ::posix_spawn(&pid, argv_store.front().c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(sysError("spawn " + options.path, rc));

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  // The collector closes the read ends from here on, so the guard must let go of them.
  read_ends.fds = {};
  // Both threads use the raw pointer, which stays valid when the unique_ptr moves; pid_ is set
  // before they start because reap reads it without the lock.
  p->collector_ = std::thread([proc = p.get(), o = out[0], e = err[0]] { proc->collect(o, e); });
  p->reaper_ = std::thread([proc = p.get()] { proc->reap(); });
  return p;
}

Process::~Process() {
  {
    // The lock must be released before the joins, since both threads need it to finish.
    std::lock_guard lock(mu_);
    if (!exit_) ::kill(pid_, SIGKILL);
  }
  if (reaper_.joinable()) reaper_.join();
  if (collector_.joinable()) collector_.join();
}

void Process::collect(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents; the read then returns 0 and the stream is closed
      // below.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, and the cleanup after the loop will not close this one
        // twice.
        fds[i].fd = -1;
        --open_count;
        if (!partial_[i].empty()) lines_[i].push_back(std::move(partial_[i]));
        partial_[i].clear();
        closed_[i] = true;
      } else {
        std::string_view chunk(buf, static_cast<size_t>(n));
        text_[i] += chunk;
        // A line may span reads: "ab" followed by "c\nd" stores the line "abc" and leaves "d" in
        // partial_ until its line end or the end of the stream.
        for (char c : chunk) {
          if (c == '\n') {
            lines_[i].push_back(std::move(partial_[i]));
            partial_[i].clear();
          } else {
            partial_[i] += c;
          }
        }
      }
      cv_.notify_all();
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  std::lock_guard lock(mu_);
  // After a poll failure, too, waiters must see the streams as closed, or they would sleep until
  // their timeout.
  closed_[0] = closed_[1] = true;
  cv_.notify_all();
}

void Process::reap() {
  // Wait without reaping: until the status is taken under the lock, the pid stays ours (a
  // zombie at worst), so Signal can never hit a recycled pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  std::lock_guard lock(mu_);
  int status = 0;
  ExitStatus result;
  // If the status cannot be taken, result keeps code -1 and signal 0, and exit_ is set all the
  // same so that waiters wake. A child killed by SIGKILL gives code -1 and signal 9.
  if (::waitpid(pid_, &status, 0) == pid_) {
    if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  exit_ = result;
  cv_.notify_all();
}

void Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (!exit_) ::kill(pid_, sig);
}

void Process::SignalGroup(int sig) {
  std::lock_guard lock(mu_);
  if (!exit_) ::kill(-pid_, sig);
}

// A descendant that still holds a pipe open makes this time out even though the child itself has
// ended. The status is kept, so later calls return it again.
std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The output is complete only once both pipes are closed as well.
  if (!cv_.wait_for(lock, timeout, [&] { return exit_ && closed_[0] && closed_[1]; })) {
    return std::nullopt;
  }
  return exit_;
}

std::optional<std::string> Process::WaitForLine(Output stream,
                                                const std::function<bool(std::string_view)>& match,
                                                std::chrono::milliseconds timeout) {
  const size_t i = index(stream);
  std::unique_lock lock(mu_);
  size_t seen = 0;
  std::optional<std::string> found;
  cv_.wait_for(lock, timeout, [&] {
    for (; seen < lines_[i].size(); ++seen) {
      if (match(lines_[i][seen])) {
        found = lines_[i][seen];
        return true;
      }
    }
    // The collector stores a last unfinished line before it sets closed_, under the same lock, so
    // the loop above has already seen it.
    return closed_[i];
  });
  return found;
}

std::optional<std::string> Process::WaitForLine(Output stream, std::string_view needle,
                                                std::chrono::milliseconds timeout) {
  return WaitForLine(
      stream, [needle](std::string_view line) { return line.find(needle) != line.npos; },
      timeout);
}

std::vector<std::string> Process::Lines(Output stream) const {
  std::lock_guard lock(mu_);
  return lines_[index(stream)];
}

std::string Process::Text(Output stream) const {
  std::lock_guard lock(mu_);
  return text_[index(stream)];
}

Result<int> ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(sysError("socket", errno));
  Fds guard{{fd}};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then writes the choice back into addr.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(sysError("bind", errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(sysError("getsockname", errno));
  }
  // Bound but never listening, then closed: a connection attempt is refused at once.
  return static_cast<int>(ntohs(addr.sin_port));
}

namespace {

// Whether a listening socket could take 127.0.0.1:port now.
bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  Fds guard{{fd}};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

int ApiPort() {
  // The initializer runs once, even with concurrent first callers. After 1000 taken candidates it
  // settles for a port the kernel picks, and for 3001 if that fails too.
  static const int port = [] {
    // 10000 to 19999: under the outgoing range (32768 and up by default) and apart from the
    // ports the test run's PostgreSQL is started on (20000 and up).
    std::random_device seed;
    std::uniform_int_distribution<int> pick(10000, 19999);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      int candidate = pick(seed);
      if (Bindable(candidate)) return candidate;
    }
    return ClosedLoopbackPort().value_or(3001);
  }();
  return port;
}

}  // namespace morva::e2e
