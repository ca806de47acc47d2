// A small blocking HTTP/1.1 client over a plain loopback socket, for tests that need to send
// exactly the bytes they choose (malformed, oversized, slow, half-sent requests) and to see when
// the server closes the connection. Every read is bounded by a timeout.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/headers.h"

namespace morva::api::testclient {

struct HttpResult {
  int status = 0;
  Headers headers;
  std::string body;
};

class RawClient {
 public:
  // `from`: the loopback address to connect from (all of 127/8 is the machine's own).
  explicit RawClient(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                     const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &source.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    SetTimeout(timeout);
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  void SetTimeout(std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  // False when the server has stopped taking bytes (closed or reset).
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool Get(std::string_view target, std::string_view extra_headers = "") {
    return Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" +
                std::string(extra_headers) + "\r\n");
  }

  // One response: headers, then a Content-Length body (none for HEAD). nullopt when the
  // connection ends or the timeout passes first.
  std::optional<HttpResult> ReadResponse(bool head_request = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    HttpResult result;
    std::string_view head(buf_.data(), end);
    size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    result.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    while (line_end != std::string_view::npos) {
      size_t next = head.find("\r\n", line_end + 2);
      std::string_view line = head.substr(line_end + 2, next == std::string_view::npos
                                                            ? std::string_view::npos
                                                            : next - line_end - 2);
      line_end = next;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      result.headers.Add(std::string(line.substr(0, colon)), std::string(value));
    }
    buf_.erase(0, end + 4);
    size_t length = 0;
    if (auto given = result.headers.Get("content-length"); given && !head_request) {
      length = std::stoul(*given);
    }
    while (buf_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    result.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return result;
  }

  // True when the server closes (or resets) the connection within `within`.
  bool WaitClosed(std::chrono::milliseconds within) {
    SetTimeout(within);
    char c[4096];
    while (true) {
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool Fill() {
    char chunk[8192];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// One GET on a fresh connection.
inline std::optional<HttpResult> HttpGet(uint16_t port, std::string_view target) {
  RawClient c(port);
  if (!c.Get(target, "Connection: close\r\n")) return std::nullopt;
  return c.ReadResponse();
}

}  // namespace morva::api::testclient
