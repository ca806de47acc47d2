// systemd's end of the notification protocol, for tests: a unix datagram socket in a private
// directory that records every message sent to it, with the time it came. Point NOTIFY_SOCKET
// at Path() (in the test process or a child's environment).
//
// Thread-safe; the destructor stops the reader and removes the socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morva::testing {

class NotifySocket {
 public:
  using Clock = std::chrono::steady_clock;
  struct Message {
    Clock::time_point at;
    std::string text;  // e.g. "READY=1\nSTATUS=..."
  };

  // Aborts the test process when the socket cannot be made.
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& Path() const { return path_; }

  std::vector<Message> Messages() const;
  // The messages that contain `assignment` as one of their lines ("WATCHDOG=1").
  std::vector<Message> With(const std::string& assignment) const;
  // Blocks until a message carries `assignment` (true) or `timeout` passes (false).
  bool WaitFor(const std::string& assignment, std::chrono::milliseconds timeout) const;

 private:
  void read();

  std::string dir_;
  std::string path_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};  // the destructor writes here to end the reader
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Message> messages_;  // guarded by mu_
  std::thread reader_;
};

// True when `text` has `assignment` as one of its lines.
bool HasLine(const std::string& text, const std::string& assignment);

}  // namespace morva::testing
