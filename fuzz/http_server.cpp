// The API server itself on a loopback port, with the service's routes and no database (every
// store read fails at once). Each input is what one client sends on one connection; the client
// then ends its sending side and reads until the server closes. This reaches what the in-process
// request target cannot: the connection's reading, pipelining, refusals and closing.
//
// Beyond "no crash": the server answers in HTTP or not at all, ends every such connection within
// its read limit, and keeps serving the next client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fuzz/check.h"
#include "internal/api/server.h"
#include "internal/platform/log.h"

using namespace morva;
using namespace std::chrono_literals;

namespace {

uint16_t ServerPort() {
  static const uint16_t port = [] {
    log::SetSink([](log::Stream, std::string_view) {});
    api::HttpServerOptions options;
    options.io_threads = 2;
    options.read_timeout = 1s;
    options.write_timeout = 1s;
    auto* server = new api::Server(nullptr, nullptr, 0, repository::NewStores(nullptr), options,
                                   [] { return std::string("up 1\n"); });
    MORVA_FUZZ_CHECK(server->Listen().has_value(), "the server listens");
    // Serves until the process ends.
    std::thread([server] { (void)server->Start(); }).detach();
    return server->Port();
  }();
  return port;
}

// Each connection from another loopback address: the client closes first, so each one leaves a
// TIME_WAIT entry, and one address has too few ports for a long run.
int Connect(uint16_t port) {
  static uint32_t next = 0;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  MORVA_FUZZ_CHECK(fd >= 0, "a socket");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7f000001u + (next++ % 250));  // 127.0.0.1 .. 127.0.0.250
  MORVA_FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0,
                   "a loopback source address");
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  if (rc != 0 && errno == EINTR) {
    // Interrupted by libFuzzer's alarm, the connection goes on being made: wait for its outcome.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    rc = err == 0 ? 0 : -1;
    errno = err;
  }
  if (rc != 0) std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
  MORVA_FUZZ_CHECK(rc == 0, "the server accepts the next client");
  return fd;
}

// Sends what it can (the server may refuse and close before it has read everything), ends its
// side, then waits for the server to end the connection. False when it does not within `limit`.
//
// The end goes out once the answer has begun (or after a few milliseconds without one): a
// complete request whose end arrives with it is answered and the connection then held for the
// whole read limit, which would make every such input cost that long.
bool Exchange(int fd, std::string_view bytes, std::string& answer,
              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  pollfd first{fd, POLLIN, 0};
  (void)::poll(&first, 1, 5);
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    // libFuzzer's time-out alarm interrupts the waits now and then.
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // closed, or reset after a refusal
    answer.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t port = ServerPort();
  int fd = Connect(port);
  std::string answer;
  const auto began = std::chrono::steady_clock::now();
  bool ended = Exchange(fd, fuzz::Text(data, size), answer, 5s);
  ::close(fd);
  if (!ended) {
    std::fprintf(stderr, "connection still open after %lld ms, %zu bytes of answer\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - began)
                                            .count()),
                 answer.size());
  }
  MORVA_FUZZ_CHECK(ended, "the server ends a connection whose client has stopped sending");
  MORVA_FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1."), "answers are HTTP");
  return 0;
}
