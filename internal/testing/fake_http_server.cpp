/*
 * Serves scripted HTTP answers on a loopback port and records what clients send. Each request runs
 * through Record, which splits its target, and Answer, which logs it and picks the reply by path.
 * Scripts and log are shared between the tests and the server's handler, so mu_ guards both, and
 * cv_ wakes WaitForRequests. The server starts in the constructor and is stopped first in the
 * destructor.
 */
#include "internal/testing/fake_http_server.h"

#include <cstdio>
#include <cstdlib>

namespace morva::testing {
namespace {

// Generous limits: the fake must take whatever a client under test sends.
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
constexpr uint64_t kMaxBodyBytes = 64 << 20;

RecordedRequest Record(const httpcore::Request& in) {
  RecordedRequest out;
  out.method = in.method;
  std::string_view target = in.target;
  // "/price?ids=eth" becomes path "/price" and query "ids=eth". Without a '?' q is npos and substr
  // takes the whole target as the path.
  size_t q = target.find('?');
  out.path = std::string(target.substr(0, q));
  out.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  out.headers = in.headers;
  out.body = in.body;
  return out;
}

FakeResponse WithFault(FakeResponse r, httpcore::Reply::Fault fault) {
  r.fault = fault;
  return r;
}

}  // namespace

FakeResponse FakeResponse::Json(int status, std::string body) {
  return {httpcore::Reply::Typed(status, "application/json", std::move(body))};
}

FakeResponse FakeResponse::Text(int status, std::string body) {
  return {httpcore::Reply::Typed(status, "text/plain; charset=utf-8", std::move(body))};
}

FakeResponse FakeResponse::Hang() { return WithFault({}, Fault::kHang); }

FakeResponse FakeResponse::EndlessBody() {
  return WithFault(Json(200, "{\"ethereum\":"), Fault::kEndlessBody);
}

FakeResponse FakeResponse::Drop() { return WithFault({}, Fault::kDrop); }

FakeHttpServer::FakeHttpServer() {
  httpcore::ServerOptions options;
  options.header_limit = kMaxHeaderBytes;
  options.body_limit = kMaxBodyBytes;
  options.keep_alive = false;  // one answer per connection
  // A request may arrive before server_ is assigned below, so the handler must not use it; Answer
  // does not.
  auto server = httpcore::LoopbackServer::Listen(options, [this](const httpcore::Request& request) {
    return httpcore::Reply(Answer(Record(request)));
  });
  if (!server) {
    std::fprintf(stderr, "FakeHttpServer: %s\n", server.error().message().c_str());
    std::abort();
  }
  server_ = std::move(*server);
}

// Stopping first: no handler may run on a half-destroyed fake.
FakeHttpServer::~FakeHttpServer() { server_->Stop(); }

int FakeHttpServer::port() const { return server_->Port(); }

std::string FakeHttpServer::URL() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeHttpServer::Handle(const std::string& path, FakeResponse response) {
  HandleSequence(path, {std::move(response)});
}

void FakeHttpServer::HandleSequence(const std::string& path, std::vector<FakeResponse> responses) {
  Script script;
  for (auto& r : responses) script.queue.push_back(std::move(r));
  // Answer reads the front of the queue without checking, so a script without a function must hold
  // at least one response.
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

FakeResponse FakeHttpServer::Answer(const RecordedRequest& request) {
  HandlerFunc func;
  {
    std::lock_guard lock(mu_);
    // Recorded before the path is looked up, so requests to unknown paths count too, and a waiter
    // may wake before the client has its answer.
    requests_.push_back(request);
    cv_.notify_all();
    auto it = scripts_.find(request.path);
    if (it == scripts_.end()) return FakeResponse::Text(404, "not found");
    Script& script = it->second;
    if (script.func) {
      // Copied so that it can be called after the lock is released: the handler may then use
      // Requests or Handle, which take mu_ themselves.
      func = script.func;
    } else {
      FakeResponse next = script.queue.front();
      // The last entry stays and repeats: a 500 followed by a 200 answers 500, 200, 200 and so on.
      if (script.queue.size() > 1) script.queue.pop_front();
      return next;
    }
  }
  return func(request);
}

}  // namespace morva::testing
