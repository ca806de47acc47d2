#include "internal/api/server.h"

#include <fmt/format.h>

#include "internal/platform/log.h"

namespace morva::api {

Server::Server(std::shared_ptr<db::Pool> pool, int port, Stores stores, HttpServerOptions options,
               MetricsText metrics)
    : pool_(std::move(pool)),
      priceRepo_(std::move(stores.prices)),
      tradeRepo_(std::move(stores.trades)),
      srRepo_(std::move(stores.sr)),
      gridRepo_(std::move(stores.grid)),
      metrics_(std::move(metrics)),
      port_(port) {
  auto route = [this](std::string_view pattern, void (Server::*handler)(ResponseWriter&,
                                                                        const Request&) const) {
    router_.Handle(pattern, [this, handler](ResponseWriter& w, const Request& r) {
      (this->*handler)(w, r);
    });
  };
  route("GET /v1/prices/today", &Server::handlePricesToday);
  route("GET /v1/prices/day/{date}", &Server::handlePricesByDay);
  route("GET /v1/prices/days", &Server::handleAvailableDays);
  route("GET /v1/prices/latest", &Server::handleLatestPrice);
  route("GET /v1/trades/today", &Server::handleTradesToday);
  route("GET /v1/trades/day/{date}", &Server::handleTradesByDay);
  route("GET /v1/trades/all", &Server::handleAllTrades);
  route("GET /v1/trades/stats", &Server::handleTradeStats);
  route("GET /v1/grid/current", &Server::handleGridCurrent);
  route("GET /v1/support-resistance/latest", &Server::handleSRLatest);
  route("GET /v1/support-resistance/history", &Server::handleSRHistory);
  route("GET /health", &Server::handleHealth);
  route("GET /v1/wallet", &Server::handleWallet);
  route("GET /v1/wallet/history", &Server::handleWalletHistoryToday);
  route("GET /v1/wallet/history/day/{date}", &Server::handleWalletHistoryByDay);
  route("GET /", &Server::handleDashboard);
  route("GET /assets/{name}", &Server::handleDashboard);
  if (metrics_) route("GET /metrics", &Server::handleMetrics);

  options.port = static_cast<uint16_t>(port);
  httpServer_ = std::make_unique<HttpServer>(router_, options);
}

Status Server::Start() {
  // Printed before binding, so they appear even when the port turns out to be taken. With port
  // 0 (tests) the address is the bound one once known.
  uint16_t bound = httpServer_->Port();
  std::string addr = fmt::format(":{}", bound != 0 ? bound : port_);
  log::Printf("[API] REST API server started on http://localhost%s\n", addr);
  log::Printf("[API] Health check: http://localhost%s/health\n", addr);
  return httpServer_->Serve();
}

void Server::handleDashboard(ResponseWriter& w, const Request& r) const { dashboard_.Serve(w, r); }

Status Server::Shutdown(const Context& ctx) { return httpServer_->Shutdown(ctx); }

std::unique_ptr<Server> NewServer(std::shared_ptr<db::Pool> pool, int port) {
  return NewServer(std::move(pool), port, HttpServerOptions{});
}

std::unique_ptr<Server> NewServer(std::shared_ptr<db::Pool> pool, int port,
                                  HttpServerOptions options, MetricsText metrics) {
  // One worker per database connection: more would only queue inside the pool.
  if (pool) options.workers = pool->config().max_conns;
  Stores stores{repository::NewPriceRepo(pool), repository::NewTradeRepo(pool),
                repository::NewSRRepo(pool), repository::NewGridStateRepo(pool)};
  return std::make_unique<Server>(std::move(pool), port, std::move(stores), std::move(options),
                                  std::move(metrics));
}

void writeStoreFailure(ResponseWriter& w, const std::string& what, const Error& err) {
  log::Printf("%s: %s\n", what, err.message());
  writeError(w, http::status::internal_server_error, err.message());
}

}  // namespace morva::api
