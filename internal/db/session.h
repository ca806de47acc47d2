// How every connection of this process opens its session and hands libpq a statement's
// parameters, whichever driver runs it (the blocking pool's PgConn or a loop connection).
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "internal/db/row.h"
#include "internal/platform/error.h"

namespace morva::db::detail {

// The settings the row readers rely on: timestamps rendered in UTC, dates as YYYY-MM-DD. Each must
// succeed, ahead of any query, in a transaction no query shares (a failed query would roll them
// back).
inline constexpr std::array<std::string_view, 2> kSessionSettings = {
    "SET TimeZone TO 'UTC'", "SET DateStyle TO 'ISO, YMD'"};
// How often (ms) the server looks, while it runs a statement, whether its client has closed the
// connection: what stops the statement of a connection given up. A server older than 14 refuses
// it, and it only makes the server stop sooner, so its failure is ignored; it goes alone.
inline constexpr std::string_view kClientCheck = "SET client_connection_check_interval TO 250";
// Background connects have no caller to end them; they must not hang on a silent server.
inline constexpr std::chrono::seconds kBackgroundConnectLimit{10};

// Starts a non-blocking connect. A FATAL or PANIC notice that arrives later (the server ending
// an idle session) sets `*session_ended`, which must outlive the connection. Fails, with nothing
// left to free, when libpq refuses at once.
Result<PGconn*> StartConnect(const std::string& conninfo, bool* session_ended);
// "connect to <host>:<port>: <cause>".
Error ConnectError(const PGconn* pg, const Error& cause);
// Text parameters travel as C strings: one holding a NUL would silently be cut short.
Status CheckParams(const Params& params);
// The parameters as libpq takes them; valid while `params` is.
std::vector<const char*> ParamValues(const Params& params);

}  // namespace morva::db::detail
