#include "tools/market-sim/http_server.h"

#include <exception>
#include <utility>

#include "internal/platform/text.h"
#include "internal/testing/http_core.h"

namespace morva::marketsim {
namespace {

constexpr auto kIoLimit = std::chrono::seconds(10);
constexpr uint64_t kBodyLimit = 1 << 20;

HttpRequest ToRequest(const httpcore::Request& in) {
  HttpRequest out;
  out.method = in.method;
  out.target = in.target;
  for (const auto& [name, value] : in.headers) out.headers[ToLower(name)] = value;
  out.body = in.body;
  return out;
}

httpcore::Reply ToReply(HttpResponse answer) {
  httpcore::Reply reply;
  reply.status = answer.status;
  if (!answer.content_type.empty()) reply.headers.emplace_back("Content-Type", answer.content_type);
  reply.body = std::move(answer.body);
  reply.delay = answer.delay;
  return reply;
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(uint16_t port, Handler handler,
                                                       int threads) {
  httpcore::ServerOptions options;
  options.port = port;
  options.threads = threads;
  options.io_limit = kIoLimit;
  options.body_limit = kBodyLimit;
  auto server = httpcore::Server::Listen(
      options, [handler = std::move(handler)](const httpcore::Request& request) {
        HttpResponse answer;
        try {
          answer = handler(ToRequest(request));
        } catch (const std::exception& e) {
          answer = ErrorResponse(500, e.what());
        }
        return ToReply(std::move(answer));
      });
  if (!server) return Fail(server.error());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(*server)));
}

HttpServer::HttpServer(std::unique_ptr<httpcore::Server> server) : server_(std::move(server)) {}

HttpServer::~HttpServer() { Stop(); }

uint16_t HttpServer::Port() const { return server_->Port(); }

void HttpServer::Stop() { server_->Stop(); }

}  // namespace morva::marketsim
