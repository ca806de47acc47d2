// The read-only REST API: GET routes (plus HEAD) over the price, trade, S/R and grid-state stores
// and a health check of the database, behind an open CORS layer, served as JSON over HTTP; beside
// them the dashboard that reads them, from files compiled into the binary. Handlers keep no state;
// they await their store reads with their request's Context, which ends when the client goes
// away. The reads run on the I/O thread of the request over that thread's pipelined database
// connections (db::LoopPool), which the server attaches to each I/O thread. Nothing in a Server
// changes after construction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/http_server.h"
#include "internal/api/router.h"
#include "internal/api/static_assets.h"
#include "internal/db/loop_pool.h"
#include "internal/db/pool.h"
#include "internal/repository/stores.h"

namespace morva::api {

// The stores the handlers read, built by the caller over the same loop connections.
using repository::Stores;

// The body of GET /metrics: the process's metrics in the Prometheus text format. It must not
// wait on the database, so the route answers while the database is down.
using MetricsText = std::function<std::string()>;

// The answer of GET /metrics: `metrics` rendered, as Prometheus reads it.
void writeMetrics(ResponseWriter& w, const MetricsText& metrics);

// What the service trades with, for the health answer: a live service names its chain and wallet
// there, so the dashboard can tell live trading from paper at a glance. Paper trading adds
// nothing to the answer.
struct Trading {
  bool live = false;
  uint64_t chain_id = 0;
  std::string wallet;  // the trading wallet's address
  // Live: further members of the answer's `trading` object (the limits and the swaps in flight,
  // as the bot last saw them), read at each request; none: nothing more.
  std::function<json::Value()> status = {};
};

class Server {
 public:
  // `options.port` is replaced by `port`; 0 binds a free port (tests). `loops` are the I/O
  // threads' connections that the stores' event-loop reads and the health check use; the
  // server attaches them to its I/O threads. GET /metrics exists only with `metrics`.
  Server(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::LoopPool> loops, int port,
         Stores stores, HttpServerOptions options, MetricsText metrics = {}, Trading trading = {});

  // Prints the two start lines, then listens on ":port" on all interfaces and serves until
  // Shutdown. Returns kServerClosed after Shutdown (a normal end), or the listen error.
  Status Start();
  // Start in two halves, for a caller that prints on its own thread and serves on another: the
  // start lines then appear in the caller's order, never after a shutdown that came first.
  void Announce() const;
  Status Serve() { return httpServer_->Serve(); }
  // Stops accepting, closes idle connections and waits for running requests until `ctx` ends;
  // then returns the context's error.
  Status Shutdown(const Context& ctx);

  // Binds now instead of inside Start, so a caller can learn the port before serving.
  Status Listen() { return httpServer_->Listen(); }
  // The bound port; 0 before listening.
  uint16_t Port() const { return httpServer_->Port(); }
  // The CORS-wrapped route table, for serving a request without sockets.
  const Router& router() const { return router_; }
  // The HTTP server's connections now, for monitoring.
  ConnectionStats Connections() const { return httpServer_->Connections(); }

 private:
  friend std::vector<std::string_view> RouteLabels();
  // The route table, in matching order.
  struct RouteEntry {
    std::string_view pattern;
    Task (Server::*handler)(ResponseWriter&, const Request&) const;
  };
  static const RouteEntry kRoutes[];

  Task handlePricesToday(ResponseWriter& w, const Request& r) const;
  Task handlePricesByDay(ResponseWriter& w, const Request& r) const;
  Task handleAvailableDays(ResponseWriter& w, const Request& r) const;
  Task handleLatestPrice(ResponseWriter& w, const Request& r) const;
  Task handleTradesToday(ResponseWriter& w, const Request& r) const;
  Task handleTradesByDay(ResponseWriter& w, const Request& r) const;
  Task handleAllTrades(ResponseWriter& w, const Request& r) const;
  Task handleTradeStats(ResponseWriter& w, const Request& r) const;
  Task handleGridCurrent(ResponseWriter& w, const Request& r) const;
  Task handleSRLatest(ResponseWriter& w, const Request& r) const;
  Task handleSRHistory(ResponseWriter& w, const Request& r) const;
  Task handleHealth(ResponseWriter& w, const Request& r) const;
  Task handleWallet(ResponseWriter& w, const Request& r) const;
  Task handleTransactions(ResponseWriter& w, const Request& r) const;
  Task handleWalletHistoryToday(ResponseWriter& w, const Request& r) const;
  Task handleWalletHistoryByDay(ResponseWriter& w, const Request& r) const;
  Task writeWalletHistory(ResponseWriter& w, const Request& r, std::string day) const;
  Task handleDashboard(ResponseWriter& w, const Request& r) const;
  Task handleMetrics(ResponseWriter& w, const Request& r) const;

  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<db::LoopPool> loops_;
  std::shared_ptr<repository::PriceRepo> priceRepo_;
  std::shared_ptr<repository::TradeRepo> tradeRepo_;
  std::shared_ptr<repository::SRRepo> srRepo_;
  std::shared_ptr<repository::GridStateRepo> gridRepo_;
  std::shared_ptr<repository::ChainTxRepo> chainTxRepo_;
  StaticAssets dashboard_{EmbeddedDashboard()};
  MetricsText metrics_;
  Trading trading_;
  int port_;
  Router router_;
  std::unique_ptr<HttpServer> httpServer_;
};

// The server for the process over what the caller built: `loops` from NewLoopPool over `pool`
// with the same `options`, and `stores` reading through them (repository::NewStores(pool,
// loops)). Limits of 10 s for reading and writing, 1 MiB for headers and bodies unless
// `options` says otherwise. Does not listen yet.
std::unique_ptr<Server> NewServer(std::shared_ptr<db::Pool> pool,
                                  std::shared_ptr<db::LoopPool> loops, Stores stores, int port,
                                  HttpServerOptions options = {}, MetricsText metrics = {},
                                  Trading trading = {});

// The loop connections for a server over `pool` with `options`: the pool's loop_conns (or
// db::kLoopConnections for a pool that set none aside), divided between the I/O threads, of
// which there are no more than connections.
std::shared_ptr<db::LoopPool> NewLoopPool(const db::Pool& pool, const HttpServerOptions& options);

// Every label a Server counts its requests under (Request::Route): its route patterns' paths,
// "/metrics" among them, then "options" and "unmatched". For metrics registered up front.
std::vector<std::string_view> RouteLabels();

// The answer to a failed store call: the handler's line on standard output (`what` followed by
// ": " and the error's message, escaped and bounded), then 500 with {"error": message}, where
// the message of a connection-level failure (db::kUnavailable) is "database unavailable".
void writeStoreFailure(ResponseWriter& w, const std::string& what, const Error& err);

}  // namespace morva::api
