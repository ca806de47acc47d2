// Servers and tools that a test fixture runs as child processes, so a crashed or killed test
// leaves none behind: every child gets a parent-death signal, and it is forked from one thread
// that lives as long as the process (the kernel sends that signal when the *thread* that forked
// the child ends, and test threads come and go).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"

namespace morva::testing {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string stdout_path;        // appended to; created when missing
  std::string stderr_path;        // empty: the same file as standard output
  std::string cwd;
  // Sent to the child when the test process ends in any way.
  int death_signal = SIGKILL;
  // Run as this user (from root), e.g. a server that refuses to run as root.
  std::optional<uid_t> uid;
  gid_t gid = 0;
  // The child leads a process group of its own, so KillGroup ends whatever it started too.
  bool own_group = false;
};

// Starts the child with standard input from /dev/null and no other descriptor of the test
// process open. Everything the child needs is prepared before fork: a threaded process may make
// only plain system calls there.
Result<pid_t> SpawnChild(const ChildOptions& options);

// Waits up to `limit` for `pid`: its exit status (128 + the signal when killed by one), -1 when
// it is not a child, or nullopt while it still runs.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit);

// SIGKILL to the process group that `pid` leads, then reaps `pid`.
void KillGroup(pid_t pid);

// The last `bytes` of a file (a log, for a failure message).
std::string Tail(const std::string& path, size_t bytes = 2000);

}  // namespace morva::testing
