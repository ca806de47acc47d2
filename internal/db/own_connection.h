// One connection of the process's own, outside the pool, for a session whose state is the point:
// a session-level advisory lock lives exactly as long as the session holding it. Client and
// server both probe the connection with TCP keepalives, so a peer that vanished (a machine that
// died, a cable pulled) ends the session within seconds rather than hours. Not locked: one user
// at a time.
#pragma once

#include <memory>
#include <string_view>

#include "internal/db/pool.h"
#include "internal/db/row.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace morva::db {

namespace detail {
class PgConn;
}

class OwnConnection {
 public:
  // Connects with `config`'s connection string and timeout, within `ctx`.
  static Result<std::unique_ptr<OwnConnection>> Open(const Context& ctx, const PoolConfig& config);
  ~OwnConnection();
  OwnConnection(const OwnConnection&) = delete;
  OwnConnection& operator=(const OwnConnection&) = delete;

  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {});
  // False once the connection failed, or the server ended the session while it sat idle (a
  // terminated backend): a look without a round trip.
  bool Alive();

 private:
  explicit OwnConnection(std::unique_ptr<detail::PgConn> conn);
  std::unique_ptr<detail::PgConn> conn_;
};

// `conninfo` (URL or key=value form) with `key`=`value` added.
std::string WithConnOption(std::string_view conninfo, std::string_view key, std::string_view value);

}  // namespace morva::db
