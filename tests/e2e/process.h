// Runs a program as a child process for whole-process tests: a given environment (and nothing
// else) and working directory, standard output and standard error collected line by line while
// it runs, signals, and a bounded wait for its exit. A Process still running when destroyed is
// killed, so a failing test never leaves a server behind. Safe to use from one test thread while
// the collector threads run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/error.h"

namespace morva::e2e {

enum class Output { kStdout, kStderr };

// Whether `text` holds `needle`: how the tests look for a line or a part of one in the output.
inline bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

struct ProcessOptions {
  std::string path;
  std::vector<std::string> args;               // after argv[0]
  std::map<std::string, std::string> env;      // the child's whole environment
  std::string workdir;                         // empty: the caller's
  // Soft and hard open-file limit of the child; 0 leaves the caller's.
  uint64_t open_files = 0;
  // The child leads a process group of its own, as a shell's foreground job does, so that
  // SignalGroup reaches it and whatever it starts in its group, as Ctrl-C would.
  bool own_group = false;
};

// How a process ended: its exit status, or the signal that killed it.
struct ExitStatus {
  int code = -1;    // valid when signal == 0
  int signal = 0;
  std::string ToString() const;
};

class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Sends `sig` unless the process has already ended.
  void Signal(int sig);
  // Sends `sig` to the process's group (ProcessOptions::own_group) while the process, its
  // leader, has not been reaped, so the group's id cannot have been reused.
  void SignalGroup(int sig);
  // Waits until the process ends; nullopt when `timeout` passes first.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);
  // Waits until some line of `stream` (from the start, including lines already read) satisfies
  // `match`, and returns it; nullopt when the stream closes or `timeout` passes first.
  std::optional<std::string> WaitForLine(Output stream,
                                         const std::function<bool(std::string_view)>& match,
                                         std::chrono::milliseconds timeout);
  // Shorthand: a line that contains `needle`.
  std::optional<std::string> WaitForLine(Output stream, std::string_view needle,
                                         std::chrono::milliseconds timeout);

  // Whole lines read so far; after Wait has returned a status, every line the process wrote
  // (a last line without its line end included).
  std::vector<std::string> Lines(Output stream) const;
  // Text read so far, line ends included.
  std::string Text(Output stream) const;

 private:
  Process() = default;
  void collect(int out_fd, int err_fd);
  void reap();

  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_[2];             // guarded by mu_
  std::vector<std::string> lines_[2];  // guarded by mu_
  std::string partial_[2];          // guarded by mu_
  bool closed_[2] = {false, false};  // guarded by mu_
  std::optional<ExitStatus> exit_;  // guarded by mu_; set once the child is reaped
  std::thread collector_;
  std::thread reaper_;
};

// A loopback TCP port that nothing listens on at the moment of the call.
Result<int> ClosedLoopbackPort();

// The REST API port of the services this test process starts (their API_PORT): a loopback port
// free at the first call, the same for the rest of the process. ctest runs every test in a process
// of its own, so whole-process tests side by side never meet on one port. It is taken below the
// kernel's range for outgoing connections, so no connection can take it in the meantime.
int ApiPort();

}  // namespace morva::e2e
