// HTTP routing for the REST API, independent of sockets: the request a handler sees, the route
// table with one-segment wildcards, the CORS layer in front of it, and the JSON answer writers.
// How a routed request is run and its answer completed is dispatch.h, the one path the network
// server and the socket-free callers share.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/task.h"
#include "internal/platform/context.h"
#include "internal/platform/json.h"

namespace morva::api {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;

// The route labels of requests that no route pattern names (see Request::Route).
inline constexpr std::string_view kUnmatchedRoute = "unmatched";
inline constexpr std::string_view kOptionsRoute = "options";
// What a handler fills in: status, headers and body. The server completes it for the wire.
using ResponseWriter = http::response<http::string_body>;

// One request as a handler sees it: method, path, query, the path values of its route and the
// Context that ends when the client goes away (or the server gives up on it).
class Request {
 public:
  Request(HttpRequest message, Context ctx);
  // Test support: a bodiless HTTP/1.1 request.
  static Request Make(std::string_view method, std::string_view target,
                      Context ctx = Context::Background());

  const HttpRequest& message() const { return message_; }
  http::verb method() const { return message_.method(); }
  std::string_view Method() const;
  // The path of the target as sent (still percent-encoded); empty when the target has none.
  const std::string& RawPath() const { return raw_path_; }
  // False for a target that is neither origin-form ("/...") nor absolute-form ("http://h/...").
  bool HasValidTarget() const { return valid_target_; }

  // The decoded value of a route wildcard ("date" of "/v1/prices/day/{date}"); "" when absent.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  // The first value of a query parameter, decoded; "" when missing or empty.
  std::string QueryValue(std::string_view name) const;

  const Context& ctx() const { return ctx_; }

  // What the request is counted under: the path pattern of its route ("/v1/prices/day/{date}",
  // also for a 405 on that path), kOptionsRoute for a preflight, kUnmatchedRoute otherwise.
  // A fixed set, whatever the client sends. Points into the Router, which outlives its requests.
  std::string_view Route() const { return route_; }
  void SetRoute(std::string_view route) { route_ = route; }
  // True once matched to a route that serves no data (Guard::kOpen): no token is asked for.
  bool OpenRoute() const { return open_route_; }
  void SetOpenRoute(bool open) { open_route_ = open; }

 private:
  HttpRequest message_;
  Context ctx_;
  std::string_view route_ = kUnmatchedRoute;
  bool open_route_ = false;
  std::string raw_path_;
  std::string raw_query_;
  bool valid_target_ = false;
  std::vector<std::pair<std::string, std::string>> path_values_;
};

// A handler that waits only by co_await (see task.h): the network server runs it on the I/O
// thread of its connection. `w` and `r` stay valid until the Task has finished.
using AsyncHandler = std::function<Task(ResponseWriter& w, const Request& r)>;
// A handler that answers at once from what it holds (memory, never the database or the
// network): it runs on an I/O thread as an AsyncHandler that never suspends.
using InstantHandler = std::function<void(ResponseWriter& w, const Request& r)>;

// Route table: patterns "GET /a/{name}/b" match whole paths; a wildcard matches exactly one
// non-empty segment. A GET route also serves HEAD (the server drops the body).
class Router {
 public:
  // Whether a route asks for the API token when one is set (see access.h): every route that
  // serves data does; the dashboard's files, which hold none, need not.
  enum class Guard { kToken, kOpen };

  void HandleAsync(std::string_view pattern, AsyncHandler handler, Guard guard = Guard::kToken);
  void Handle(std::string_view pattern, InstantHandler handler, Guard guard = Guard::kToken);

  // The handler for `r`, with its path values set; nullptr when `w` already holds the answer:
  // 404 for an unknown path, 405 (with Allow) for a known path and another method, 400 for a
  // target that cannot be decoded.
  const AsyncHandler* Match(Request& r, ResponseWriter& w) const;

  // Test support: the route labels requests are counted under (see Request::Route), every
  // pattern's path once, in the order added, then kOptionsRoute and kUnmatchedRoute; a test
  // holds RouteLabels, which the metrics are given, to them.
  std::vector<std::string_view> Labels() const;

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::string path;  // the pattern's path, the requests' label
    std::vector<Segment> segments;
    AsyncHandler handler;
    Guard guard = Guard::kToken;
  };
  void add(std::string_view pattern, AsyncHandler handler, Guard guard);
  std::vector<Route> routes_;
  size_t max_segments_ = 0;  // of the deepest route
};

// The three Access-Control headers every answer carries, routed or not.
void setCORSHeaders(ResponseWriter& w);

// The CORS layer in front of every route, with the default access (any Host, no token, any
// origin; see Front in access.h): sets the three Access-Control headers on `w` and answers
// OPTIONS for any path itself (200, empty). Returns the routed handler, or nullptr when `w` is
// already the answer.
const AsyncHandler* corsMiddleware(const Router& router, Request& r, ResponseWriter& w);

// The single way handlers answer: "application/json", compact JSON with <, > and & escaped,
// then a line feed.
void writeJSON(ResponseWriter& w, http::status status, const json::Value& v);
// The same answer from text that is already compact JSON, written by a route's own writer.
void writeJSONText(ResponseWriter& w, http::status status, std::string text);
// writeJSON of {"error": msg}.
void writeError(ResponseWriter& w, http::status status, std::string_view msg);
// A plain-text answer (404, 405, 400 and the like).
void writePlain(ResponseWriter& w, http::status status, std::string_view text);

// The "limit" query rule: the first value as a decimal integer with an optional sign; missing,
// malformed, out of the 64-bit range, zero or negative gives `fallback`.
int64_t parseLimit(const Request& r, int64_t fallback = 100);

// Sets Content-Length and, for HEAD, drops the body while keeping the GET length.
void finishResponse(const Request& r, ResponseWriter& w);

// The answer in place of one whose handler ended with `error`: logged, then a plain 500 (the
// Access-Control headers already set on `w` kept).
void writeHandlerFailure(ResponseWriter& w, const Request& r, std::exception_ptr error);

// Decodes %XX escapes (and '+' as a blank when `plus_is_space`); false on a malformed escape.
bool percentDecode(std::string_view in, std::string& out, bool plus_is_space);

}  // namespace morva::api
