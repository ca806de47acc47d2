/*
 * Wraps the shared HTTP core with the simulator's fixed limits and turns a std::exception from a
 * handler into a JSON 500 answer before it reaches the core.
 */
#include "tools/market-sim/http_server.h"

#include <exception>
#include <utility>

#include "internal/httpcore/server.h"

namespace morva::marketsim {
namespace {

constexpr auto kIoLimit = std::chrono::seconds(10);
constexpr uint64_t kBodyLimit = 1 << 20;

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
        try {
          return handler(request);
        } catch (const std::exception& e) {
          return ErrorResponse(500, e.what());
        }
      });
  if (!server) return Fail(server.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(*server)));
}

HttpServer::HttpServer(std::unique_ptr<httpcore::Server> server) : server_(std::move(server)) {}

// main has already called Stop on a normal exit, so the core's Stop must tolerate a second call.
HttpServer::~HttpServer() { Stop(); }

uint16_t HttpServer::Port() const { return server_->Port(); }

void HttpServer::Stop() { server_->Stop(); }

}  // namespace morva::marketsim
