// PostgreSQL connection pool over libpq. Queries use positional parameters ($1, $2, ...) sent as
// text and results read as text; a per-connection cache of prepared statements keyed by SQL
// text. Every call takes a Context: waiting for a free connection and waiting for the server both
// end when it ends (the running statement is cancelled on the server). Connections that fail at
// the transport level, or come back inside a transaction, are dropped rather than reused.
// Safe for concurrent use by any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/db/row.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace morva::db {

class Pool;

// A transaction on one pooled connection. Rolls back on destruction unless committed.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {});
  // Exactly the first row, or kNoRows.
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const Params& params = {});
  // Rows affected.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {});
  Status Commit(const Context& ctx);
  Status Rollback(const Context& ctx);

  struct Impl;
  explicit Tx(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct PoolConfig {
  // libpq connection string (URL or key=value form) with the pool settings removed.
  std::string conninfo;
  // The limit for the whole database side: this pool's connections and the `loop_conns` of them
  // set aside for the event-loop connections (LoopPool) of the same process.
  int max_conns = 20;
  int loop_conns = 0;
  int min_conns = 2;
  std::chrono::seconds max_conn_lifetime{300};
  std::chrono::seconds max_conn_idle_time{30};
  // From the string's connect_timeout (0: none); bounds each connection attempt besides the
  // caller's Context, since libpq applies it only to its blocking connect.
  std::chrono::seconds connect_timeout{0};
};

// Parses a connection string; pool settings found in it (pool_max_conns, pool_min_conns,
// pool_max_conn_lifetime, pool_max_conn_idle_time, ...) are read and removed. Fails with the
// parser's error for a malformed string.
Result<PoolConfig> ParsePoolConfig(std::string_view dsn);

class Pool {
 public:
  // Creates the pool; the minimum number of connections is established in the background, so
  // only an unusable configuration (or an ended context) fails here. Ping to reach the server.
  static Result<std::shared_ptr<Pool>> Open(const Context& ctx, PoolConfig config);
  ~Pool();

  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {});
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const Params& params = {});
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {});
  Result<Tx> Begin(const Context& ctx);
  // Test support: one or more statements without parameters (simple protocol), e.g. a schema
  // script. The service never runs a script: the schema is applied by the scripts.
  Status ExecScript(const Context& ctx, std::string_view sql);
  // A round trip to the server.
  Status Ping(const Context& ctx);
  // Closes every connection; later calls fail with "pool closed".
  void Close();

  struct Stats {
    int open = 0;
    int idle = 0;
    int in_use = 0;
  };
  Stats GetStats() const;
  const PoolConfig& config() const;

  struct Impl;

 private:
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morva::db
