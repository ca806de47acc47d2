#include "internal/testing/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "internal/platform/text.h"

namespace morva::testing {
namespace {

constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kMaxBodyBytes = 64 << 20;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "FakeHttpServer: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads from `fd` into `buf` until `buf` holds at least `want` bytes. False on EOF or error.
bool ReadAtLeast(int fd, std::string& buf, size_t want) {
  char chunk[16 * 1024];
  while (buf.size() < want) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Reads until `buf` contains `marker` (searching from `from`); returns its position or npos.
size_t ReadUntil(int fd, std::string& buf, std::string_view marker, size_t from, size_t limit) {
  for (;;) {
    size_t pos = buf.find(marker, from);
    if (pos != std::string::npos) return pos;
    if (buf.size() > limit) return std::string::npos;
    if (!ReadAtLeast(fd, buf, buf.size() + 1)) return std::string::npos;
  }
}

// Reads one request; false when the peer closed or sent something unreadable.
bool ReadRequest(int fd, RecordedRequest& out) {
  std::string buf;
  size_t head_end = ReadUntil(fd, buf, "\r\n\r\n", 0, kMaxHeaderBytes);
  if (head_end == std::string::npos) return false;
  std::string_view head(buf.data(), head_end);

  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out.method = std::string(request_line.substr(0, sp1));
  std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  out.path = std::string(target.substr(0, q));
  out.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));

  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      out.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                               std::string(Trim(line.substr(colon + 1))));
    }
    pos = end + 2;
  }

  size_t body_start = head_end + 4;
  auto te = out.Header("Transfer-Encoding");
  if (te && EqualsIgnoreCase(*te, "chunked")) {
    size_t at = body_start;
    for (;;) {
      size_t size_end = ReadUntil(fd, buf, "\r\n", at, at + 1024);
      if (size_end == std::string::npos) return false;
      size_t size = std::strtoul(buf.substr(at, size_end - at).c_str(), nullptr, 16);
      at = size_end + 2;
      if (size > kMaxBodyBytes || !ReadAtLeast(fd, buf, at + size + 2)) return false;
      out.body.append(buf, at, size);
      at += size + 2;
      if (size == 0) break;
    }
    return true;
  }
  size_t length = 0;
  if (auto cl = out.Header("Content-Length")) length = std::strtoul(cl->c_str(), nullptr, 10);
  if (length > kMaxBodyBytes) return false;
  if (!ReadAtLeast(fd, buf, body_start + length)) return false;
  out.body = buf.substr(body_start, length);
  return true;
}

}  // namespace

FakeResponse FakeResponse::Json(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::Text(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::Hang() {
  FakeResponse r;
  r.hang = true;
  return r;
}

FakeResponse FakeResponse::EndlessBody() {
  FakeResponse r = Json(200, "{\"ethereum\":");
  r.endless_body = true;
  return r;
}

FakeResponse FakeResponse::Drop() {
  FakeResponse r;
  r.drop = true;
  return r;
}

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

FakeHttpServer::FakeHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Die("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // the kernel picks a free port
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (::listen(listen_fd_, 64) != 0) Die("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) Die("getsockname");
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) Die("pipe");
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  char byte = 1;
  while (::write(wake_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  accept_thread_.join();
  // No thread adds connections any more.
  for (auto& conn : connections_) {
    ::shutdown(conn->fd, SHUT_RDWR);  // unblocks a pending recv or send
    conn->thread.join();
    ::close(conn->fd);
  }
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string FakeHttpServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::Handle(const std::string& path, FakeResponse response) {
  HandleSequence(path, {std::move(response)});
}

void FakeHttpServer::HandleSequence(const std::string& path, std::vector<FakeResponse> responses) {
  Script script;
  for (auto& r : responses) script.queue.push_back(std::move(r));
  if (script.queue.empty()) script.queue.push_back(FakeResponse::Text(404, "not found"));
  std::lock_guard lock(mu_);
  scripts_[path] = std::move(script);
}

void FakeHttpServer::HandleFunc(const std::string& path, HandlerFunc handler) {
  Script script;
  script.func = std::move(handler);
  std::lock_guard lock(mu_);
  scripts_[path] = std::move(script);
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::RequestsTo(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool FakeHttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeHttpServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ReapFinished();
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    Connection* raw = conn.get();
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conn->thread = std::thread([this, raw] { Serve(raw); });
    connections_.push_back(std::move(conn));
  }
}

void FakeHttpServer::ReapFinished() {
  std::vector<std::unique_ptr<Connection>> done;
  {
    std::lock_guard lock(mu_);
    auto it = std::partition(connections_.begin(), connections_.end(),
                             [](const auto& c) { return !c->finished.load(); });
    std::move(it, connections_.end(), std::back_inserter(done));
    connections_.erase(it, connections_.end());
  }
  for (auto& conn : done) {
    conn->thread.join();
    ::close(conn->fd);
  }
}

bool FakeHttpServer::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

FakeResponse FakeHttpServer::Answer(const RecordedRequest& request) {
  HandlerFunc func;
  {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(request.path);
    if (it == scripts_.end()) return FakeResponse::Text(404, "not found");
    Script& script = it->second;
    if (script.func) {
      func = script.func;
    } else {
      FakeResponse next = script.queue.front();
      if (script.queue.size() > 1) script.queue.pop_front();
      return next;
    }
  }
  return func(request);
}

void FakeHttpServer::Serve(Connection* conn) {
  int fd = conn->fd;
  RecordedRequest request;
  if (ReadRequest(fd, request)) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    cv_.notify_all();
    FakeResponse response = Answer(request);
    bool go_on = !response.drop;
    if (go_on && response.hang) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_; });
      go_on = false;
    }
    if (go_on && response.delay.count() > 0) go_on = Sleep(response.delay);
    if (go_on) {
      std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                         Reason(response.status) + "\r\n";
      for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
      size_t announced = response.endless_body ? response.body.size() + (size_t{1} << 40)
                                               : response.body.size();
      head += "Content-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n\r\n";
      bool sent = SendAll(fd, head) && SendAll(fd, response.body);
      if (sent && response.endless_body) {
        // Keep the body flowing slowly: only an overall time limit ends such a transfer.
        const std::string filler(1024, ' ');
        while (SendAll(fd, filler) && Sleep(std::chrono::milliseconds(20))) {
        }
      }
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  conn->finished = true;
}

}  // namespace morva::testing
