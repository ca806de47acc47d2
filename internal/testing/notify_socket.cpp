/*
 * Collects datagrams sent to a Unix socket in a fresh temporary directory, each with its arrival
 * time. A reader thread polls the socket together with a wake pipe, appends messages under the
 * mutex and notifies waiters. Destruction wakes and joins that thread before the descriptors are
 * closed.
 */
#include "internal/testing/notify_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace morva::testing {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "NotifySocket: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

// Matches whole lines only: "READY=1" is found in "READY=1\nSTATUS=up" but not in "READY=10".
bool HasLine(const std::string& text, const std::string& assignment) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, assignment) == 0) return true;
    start = end + 1;
  }
  return false;
}

NotifySocket::NotifySocket() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "morva-notify.XXXXXX").string();
  // mkdtemp replaces the X characters in place, so dir_ must be copied afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  dir_ = tmpl;
  path_ = dir_ + "/notify";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, because the copy below includes the terminating null byte.
  if (path_.size() >= sizeof addr.sun_path) die("socket path too long");
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) die("socket");
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::pipe2(wake_, O_CLOEXEC) != 0) die("pipe2");
  // Started last, as the thread uses the socket and the pipe at once.
  reader_ = std::thread([this] { read(); });
}

NotifySocket::~NotifySocket() {
  // The reader's poll has no timeout, so this byte is what ends it.
  char byte = 0;
  (void)::write(wake_[1], &byte, 1);
  reader_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void NotifySocket::read() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so shutdown wins over datagrams still waiting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    char buf[4096];
    // One recv takes one whole datagram, so messages need no framing; bytes beyond the buffer are
    // discarded.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) continue;
    {
      std::lock_guard lock(mu_);
      messages_.push_back({Clock::now(), std::string(buf, static_cast<size_t>(n))});
    }
    cv_.notify_all();
  }
}

std::vector<NotifySocket::Message> NotifySocket::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<NotifySocket::Message> NotifySocket::With(const std::string& assignment) const {
  std::vector<Message> found;
  // Messages() returns a copy, so moving out of it leaves the stored list intact.
  for (Message& m : Messages()) {
    if (HasLine(m.text, assignment)) found.push_back(std::move(m));
  }
  return found;
}

bool NotifySocket::WaitFor(const std::string& assignment, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const Message& m : messages_) {
      if (HasLine(m.text, assignment)) return true;
    }
    return false;
  });
}

}  // namespace morva::testing
