/*
 * Sends log text to the installed sink or, without one, to the process's standard streams, with
 * one mutex guarding both the writes and the choice of sink.
 */
#include "internal/platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace morva::log {
namespace {

std::mutex& LogMutex() {
  // Never deleted, so threads can still log while static objects are being destroyed.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

Sink& CurrentSink() {
  static Sink* sink = new Sink();
  return *sink;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Write(Stream stream, std::string_view text) {
  std::lock_guard lock(LogMutex());
  Sink& sink = CurrentSink();
  if (sink) {
    // The mutex is not recursive, so a sink must not log.
    sink(stream, text);
    return;
  }
  WriteAll(stream == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO, text);
}

void SetSink(Sink sink) {
  std::lock_guard lock(LogMutex());
  CurrentSink() = std::move(sink);
}

void ExitNow(int status) { std::_Exit(status); }

}  // namespace morva::log
