/*
 * Starts child processes, waits for them and kills them. SpawnChild hands the work to one thread
 * that never ends and blocks until SpawnHere, running there, has forked; the pid it returns
 * belongs to the caller, who must reap it through WaitExit or KillGroup. A child that cannot be
 * set up or executed still yields a pid: the failure shows later as exit status 126 or 127.
 */
#include "internal/testing/child.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

namespace morva::testing {
namespace {

// Runs jobs on one thread that lives as long as the process: children are forked from it.
class SpawnerThread {
 public:
  static SpawnerThread& Instance() {
    static SpawnerThread* instance = new SpawnerThread();  // never destroyed: see above
    return *instance;
  }

  template <typename F>
  auto Run(F fn) -> decltype(fn()) {
    // The queue holds only a reference to `task`, since a std::function must be copyable and a
    // packaged_task is not. Waiting for the result keeps it alive meanwhile. Calling Run from
    // within a job would wait forever on its own thread.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  SpawnerThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.erase(jobs_.begin());
        }
        job();
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> jobs_;
};

int OpenOutput(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

Result<pid_t> SpawnHere(const ChildOptions& o) {
  std::vector<char*> args;
  for (const auto& a : o.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out_fd = OpenOutput(o.stdout_path);
  if (out_fd < 0) return Fail(Errorf("open %s: %s", o.stdout_path, std::strerror(errno)));
  int err_fd = o.stderr_path.empty() ? out_fd : OpenOutput(o.stderr_path);
  if (err_fd < 0) {
    int e = errno;
    close(out_fd);
    return Fail(Errorf("open %s: %s", o.stderr_path, std::strerror(e)));
  }
  auto close_outputs = [&] {
    close(out_fd);
    if (err_fd != out_fd) close(err_fd);
  };
  if (o.uid && (fchown(out_fd, *o.uid, o.gid) != 0 || fchown(err_fd, *o.uid, o.gid) != 0)) {
    int e = errno;
    close_outputs();
    return Fail(Errorf("chown of the child's output: %s", std::strerror(e)));
  }
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Taken before the fork: a child that finds another parent id knows that the test process died
  // before the death signal was armed.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close_outputs();
    if (null_fd >= 0) close(null_fd);
    return Fail(Errorf("fork: %s", std::strerror(e)));
  }
  // The child leaves through _exit rather than exit, so it does not run the test process's exit
  // handlers or flush its copied buffers.
  if (pid == 0) {
    if (o.own_group) setpgid(0, 0);
    if (null_fd >= 0) dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // Sockets and files of the test process (a listening port, a database connection) must not
    // live on in a child that outlasts it.
    close_range(3, ~0U, 0);
    if (o.uid) {
      // The groups come first: after setuid to an ordinary user the process no longer has the
      // right to change them.
      if (setgroups(1, &o.gid) != 0 || setgid(o.gid) != 0 || setuid(*o.uid) != 0) _exit(126);
    }
    // After the change of user, which clears the setting.
    if (prctl(PR_SET_PDEATHSIG, o.death_signal) != 0 || getppid() != parent) _exit(126);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  close_outputs();
  if (null_fd >= 0) close(null_fd);
  return pid;
}

}  // namespace

Result<pid_t> SpawnChild(const ChildOptions& options) {
  return SpawnerThread::Instance().Run([&] { return SpawnHere(options); });
}

std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // A child killed by SIGKILL (9) gives 128 + 9 = 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return -1;
    // Checked after waitpid, so a limit of 0 still looks once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void KillGroup(pid_t pid) {
  // kill reads 0 and -1 as whole sets of processes, so an unset pid must not reach the calls
  // below.
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);  // in case it had not yet made its group
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string Tail(const std::string& path, size_t bytes) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With 5000 bytes and a limit of 2000, the text from offset 3000 on is kept. A file that cannot
  // be opened gives an empty string.
  if (text.size() > bytes) text = text.substr(text.size() - bytes);
  return text;
}

}  // namespace morva::testing
