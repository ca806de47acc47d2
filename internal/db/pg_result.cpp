/*
 * Turns libpq's error fields into one-line Error values and into yes-or-no answers that callers
 * such as PgConn::Execute use to decide whether to retry.
 */
#include "internal/db/pg_result.h"

#include <string>

#include <fmt/format.h>

namespace morva::db::detail {
namespace {

// libpq ends its messages with a line break and puts hints on further lines.
std::string OneLine(std::string_view text) {
  // A run of breaks and tabs becomes one space, written only when another character follows, so
  // none is left at either end: "\na\n\tb\n" gives "a b".
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

Error ResultError(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (primary == nullptr) {
    std::string text = OneLine(PQresultErrorMessage(result));
    return Error(text.empty() ? std::string("statement failed") : text);
  }
  std::string message = fmt::format("{}: {}", severity ? severity : "ERROR", primary);
  if (code != nullptr) message += fmt::format(" (SQLSTATE {})", code);
  return Error(std::move(message));
}

// The view points into `result` and must not be used after PQclear.
std::string_view ResultSQLState(const PGresult* result) {
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return code ? std::string_view(code) : std::string_view();
}

Error ConnError(const PGconn* pg) {
  std::string text = OneLine(pg ? PQerrorMessage(pg) : "");
  return Unavailable(Error(text.empty() ? std::string("connection failed") : text));
}

bool StalePlan(const PGresult* result) {
  if (PQresultStatus(result) != PGRES_FATAL_ERROR) return false;
  std::string_view code = ResultSQLState(result);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  // 0A000 covers every unsupported feature, so the message text must also match; 26000 (no such
  // prepared statement) is enough alone.
  bool stale = code == "0A000" && primary != nullptr &&
               std::string_view(primary).find("cached plan") != std::string_view::npos;
  return stale || code == "26000";
}

bool EndsSession(const PGresult* result) {
  // The non-localized field stays in English whatever the server's lc_messages, so the comparisons
  // below hold.
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) return false;
  std::string_view s(severity);
  return s == "FATAL" || s == "PANIC";
}

}  // namespace morva::db::detail
