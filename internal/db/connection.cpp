#include "internal/db/connection.h"

#include <chrono>

#include "internal/platform/log.h"

namespace morva::db {
namespace {

// The pool opened by Connect, kept for Close. Written only at start and at shutdown, on the main
// thread.
std::shared_ptr<Pool> pool;

constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kTestQueryTimeout = std::chrono::seconds(3);

}  // namespace

Result<std::shared_ptr<Pool>> Connect(std::string_view dsn) {
  auto config = ParsePoolConfig(dsn);
  if (!config) return Fail(Error::Wrap("parse dsn", config.error()));
  // Whatever the string says, the service runs with these limits.
  config->max_conns = kMaxConnections;
  config->loop_conns = kLoopConnections;
  config->min_conns = 2;
  config->max_conn_lifetime = std::chrono::minutes(5);
  config->max_conn_idle_time = std::chrono::seconds(30);

  // One limit for creating the pool and the ping together.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kConnectTimeout);
  auto opened = Pool::Open(ctx, std::move(*config));
  if (!opened) {
    cancel();
    return Fail(Error::Wrap("create pool", opened.error()));
  }
  if (auto pinged = (*opened)->Ping(ctx); !pinged) {
    cancel();
    (*opened)->Close();
    return Fail(Error::Wrap("ping", pinged.error()));
  }
  cancel();
  pool = *opened;
  return pool;
}

Status TestConnection(Pool& p) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kTestQueryTimeout);
  auto row = p.QueryRow(ctx, "SELECT NOW()");
  cancel();
  if (!row) return Fail(Error::Wrap("test query", row.error()));
  auto now = row->Timestamp(0);
  if (!now) return Fail(Error::Wrap("test query", now.error()));
  log::Printf("[DB] Connection successful at %s\n", now->Local().RFC3339());
  return Ok();
}

void Close() {
  if (!pool) return;
  pool->Close();
  pool.reset();
  log::Println("[DB] Connection pool closed");
}

}  // namespace morva::db
