// Opening, testing and closing the process's one database pool. The pool opened by Connect is
// also kept here so that Close can close it at shutdown.
#pragma once

#include <memory>
#include <string_view>

#include "internal/db/pool.h"

namespace morva::db {

// The database side's connections: at most 20 in all. The REST API's I/O threads share 12 of them
// (its pipelined LoopPool, which carries many requests per connection); the blocking pool keeps
// the other 8 for the bot's ticks and trade transactions, the S/R scheduler and startup, which
// use one or two at a time.
inline constexpr int kMaxConnections = 20;
inline constexpr int kLoopConnections = 12;

// Parses `dsn` ("parse dsn: <why>" on failure), applies the fixed pool limits (kMaxConnections
// at most, kLoopConnections of them set aside for the API's loops, 2 kept, 5-minute lifetime,
// 30-second idle time), opens the pool and pings it, all within 5 seconds.
Result<std::shared_ptr<Pool>> Connect(std::string_view dsn);
// Runs the test query and prints "[DB] Connection successful at <server time>".
Status TestConnection(Pool& pool);
// Closes the pool kept by Connect, if any, and prints "[DB] Connection pool closed".
void Close();

}  // namespace morva::db
