#include "internal/db/own_connection.h"

#include <string>

#include "internal/db/pg_conn.h"
#include "internal/platform/url.h"

namespace morva::db {
namespace {

// The client probes after 1 s of silence, then every second, and gives up after 2 unanswered
// probes (about 3 s); a write unacknowledged for 3 s ends it too.
constexpr std::pair<std::string_view, std::string_view> kClientKeepalives[] = {
    {"keepalives", "1"},          {"keepalives_idle", "1"}, {"keepalives_interval", "1"},
    {"keepalives_count", "2"},    {"tcp_user_timeout", "3000"},
};
// The same on the server's side of the session: what frees a lock held by a client that is gone.
// Ignored on a Unix socket, where the kernel tells the server at once.
constexpr std::string_view kServerKeepalives =
    "SELECT set_config('tcp_keepalives_idle', '1', false), "
    "set_config('tcp_keepalives_interval', '1', false), "
    "set_config('tcp_keepalives_count', '2', false), "
    "set_config('tcp_user_timeout', '3000', false)";

}  // namespace

std::string WithConnOption(std::string_view conninfo, std::string_view key, std::string_view value) {
  std::string out(conninfo);
  if (conninfo.starts_with("postgres://") || conninfo.starts_with("postgresql://")) {
    out += conninfo.find('?') == std::string_view::npos ? '?' : '&';
    out += std::string(key) + "=" + PercentEncode(value);
    return out;
  }
  // key=value form: the value in single quotes, with quotes and backslashes escaped.
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '\'';
  if (!out.empty()) out += ' ';
  out += std::string(key) + "=" + quoted;
  return out;
}

OwnConnection::OwnConnection(std::unique_ptr<detail::PgConn> conn) : conn_(std::move(conn)) {}
OwnConnection::~OwnConnection() = default;

Result<std::unique_ptr<OwnConnection>> OwnConnection::Open(const Context& ctx,
                                                           const PoolConfig& config) {
  std::string conninfo = config.conninfo;
  for (auto [key, value] : kClientKeepalives) conninfo = WithConnOption(conninfo, key, value);
  MORVA_TRY(auto conn, detail::PgConn::Open(ctx, conninfo, config.connect_timeout));
  std::unique_ptr<OwnConnection> own(new OwnConnection(std::move(conn)));
  MORVA_RETURN_IF_ERROR(own->Query(ctx, kServerKeepalives));
  return own;
}

Result<Rows> OwnConnection::Query(const Context& ctx, std::string_view sql, const Params& params) {
  MORVA_TRY(detail::ResultPtr result, conn_->Execute(ctx, sql, params));
  return detail::RowsOf(std::move(result));
}

bool OwnConnection::Alive() { return conn_->Usable() && conn_->CheckAlive(); }

}  // namespace morva::db
