#include "internal/api/server.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/db/connection.h"

#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace morva::api {

namespace {

int loopShare(const db::Pool& pool) {
  const db::PoolConfig& config = pool.config();
  return config.loop_conns > 0 ? config.loop_conns : db::kLoopConnections;
}

// Every I/O thread needs a connection of its own, so there are no more of them than the share.
int loopThreads(const db::Pool& pool, const HttpServerOptions& options) {
  return std::min(IoThreadCount(options.io_threads), loopShare(pool));
}

}  // namespace

// The metrics route is left out of a server without metrics.
const Server::RouteEntry Server::kRoutes[] = {
    {"GET /v1/prices/today", &Server::handlePricesToday},
    {"GET /v1/prices/day/{date}", &Server::handlePricesByDay},
    {"GET /v1/prices/days", &Server::handleAvailableDays},
    {"GET /v1/prices/latest", &Server::handleLatestPrice},
    {"GET /v1/trades/today", &Server::handleTradesToday},
    {"GET /v1/trades/day/{date}", &Server::handleTradesByDay},
    {"GET /v1/trades/all", &Server::handleAllTrades},
    {"GET /v1/trades/stats", &Server::handleTradeStats},
    {"GET /v1/grid/current", &Server::handleGridCurrent},
    {"GET /v1/support-resistance/latest", &Server::handleSRLatest},
    {"GET /v1/support-resistance/history", &Server::handleSRHistory},
    {"GET /health", &Server::handleHealth},
    {"GET /v1/wallet", &Server::handleWallet},
    {"GET /v1/wallet/history", &Server::handleWalletHistoryToday},
    {"GET /v1/wallet/history/day/{date}", &Server::handleWalletHistoryByDay},
    {"GET /v1/transactions", &Server::handleTransactions},
    {"GET /", &Server::handleDashboard},
    {"GET /assets/{name}", &Server::handleDashboard},
    {"GET /metrics", &Server::handleMetrics},
};

std::vector<std::string_view> RouteLabels() {
  std::vector<std::string_view> labels;
  for (const auto& entry : Server::kRoutes) {
    std::string_view path = entry.pattern.substr(entry.pattern.find(' ') + 1);
    if (std::find(labels.begin(), labels.end(), path) == labels.end()) labels.push_back(path);
  }
  labels.push_back(kOptionsRoute);
  labels.push_back(kUnmatchedRoute);
  return labels;
}

Server::Server(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::LoopPool> loops, int port,
               Stores stores, HttpServerOptions options, MetricsText metrics, Trading trading)
    : pool_(std::move(pool)),
      loops_(std::move(loops)),
      priceRepo_(std::move(stores.prices)),
      tradeRepo_(std::move(stores.trades)),
      srRepo_(std::move(stores.sr)),
      gridRepo_(std::move(stores.grid)),
      chainTxRepo_(std::move(stores.chainTxs)),
      metrics_(std::move(metrics)),
      trading_(std::move(trading)),
      port_(port) {
  for (const RouteEntry& entry : kRoutes) {
    if (entry.handler == &Server::handleMetrics && !metrics_) continue;
    // The dashboard's files hold no data: a browser loads them before it has a token to send.
    const Router::Guard guard =
        entry.handler == &Server::handleDashboard ? Router::Guard::kOpen : Router::Guard::kToken;
    router_.HandleAsync(
        entry.pattern,
        [this, handler = entry.handler](ResponseWriter& w, const Request& r) {
          return (this->*handler)(w, r);
        },
        guard);
  }

  options.port = static_cast<uint16_t>(port);
  if (pool_) options.io_threads = loopThreads(*pool_, options);
  if (loops_) {
    // Each I/O thread gets its own connections, and lets them go when it stops serving.
    options.on_loop_start = [l = loops_](boost::asio::io_context& loop) { l->Attach(loop); };
    options.on_loop_stop = [l = loops_](boost::asio::io_context& loop) { l->Detach(loop); };
    // The queries of everything a loop had ready go out together, in one batch per connection.
    options.on_loop_idle = [l = loops_](boost::asio::io_context&) { l->FlushQueued(); };
  }
  httpServer_ = std::make_unique<HttpServer>(router_, options);
}

Status Server::Start() {
  Announce();
  return Serve();
}

void Server::Announce() const {
  // Printed before binding, so they appear even when the port turns out to be taken. With port
  // 0 (tests) the address is the bound one once known.
  uint16_t bound = httpServer_->Port();
  std::string addr = fmt::format(":{}", bound != 0 ? bound : port_);
  log::Printf("[API] REST API server started on http://localhost%s\n", addr);
  log::Printf("[API] Health check: http://localhost%s/health\n", addr);
}

// Answered from memory at once; a coroutine only to sit in the same route table.
Task Server::handleDashboard(ResponseWriter& w, const Request& r) const {
  co_return dashboard_.Serve(w, r);
}

Status Server::Shutdown(const Context& ctx) { return httpServer_->Shutdown(ctx); }

std::shared_ptr<db::LoopPool> NewLoopPool(const db::Pool& pool, const HttpServerOptions& options) {
  const db::PoolConfig& config = pool.config();
  const int share = loopShare(pool);
  const int threads = loopThreads(pool, options);
  db::LoopPoolConfig loops;
  loops.conninfo = config.conninfo;
  loops.conns_per_loop = share / threads;
  loops.extra_conns = share % threads;
  loops.max_conn_lifetime = config.max_conn_lifetime;
  loops.connect_timeout = config.connect_timeout;
  loops.flush_when_idle = true;
  return std::make_shared<db::LoopPool>(std::move(loops));
}

std::unique_ptr<Server> NewServer(std::shared_ptr<db::Pool> pool,
                                  std::shared_ptr<db::LoopPool> loops, Stores stores, int port,
                                  HttpServerOptions options, MetricsText metrics, Trading trading) {
  return std::make_unique<Server>(std::move(pool), std::move(loops), port, std::move(stores),
                                  std::move(options), std::move(metrics), std::move(trading));
}

void writeStoreFailure(ResponseWriter& w, const std::string& what, const Error& err) {
  // Both may quote the request (a path value, the database echoing it): the line escapes and
  // bounds them, as the answer's JSON does not need to.
  log::Printf("%s: %s\n", ForLog(what), ForLog(err.message()));
  // A connection's failure names the database's hosts, ports and users: the log keeps that, the
  // client learns only that the database is unavailable. A statement's own error (a date the
  // database rejects) is the client's to read.
  writeError(w, http::status::internal_server_error,
             err.Is(db::kUnavailable) ? db::kUnavailable.message() : err.message());
}

}  // namespace morva::api
