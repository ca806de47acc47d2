/*
 * Turns an HTTP message into a Request, picks its handler from a route table and writes and
 * completes answers. The Request constructor splits the target once into a path and a query, both
 * still encoded; Match decodes the path segment by segment, and QueryValue decodes the query on
 * demand. Routes have to be added before the first Match, because labels and handler pointers
 * refer into routes_, which moves its elements as it grows. Match writes its own 400, 404 or 405
 * and returns nullptr, while writeHandlerFailure replaces a half-written answer.
 */
#include "internal/api/router.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <exception>

#include "internal/api/access.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/platform/url.h"

namespace morva::api {
namespace {

// The segments of `path` into `out`; false once there would be more than `max` of them: a path
// deeper than every route matches none, and a client must not make us build a segment per '/'
// it sends. The leading '/' starts the first segment; "/a/" gives "a" and "", so a trailing
// slash never matches a route without one.
bool splitPath(std::string_view path, size_t max, std::vector<std::string_view>& out) {
  // Skips the first character unchecked, so callers pass a path that starts with '/'. "/" alone
  // gives one empty segment.
  size_t pos = 1;
  while (out.size() < max) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      out.push_back(path.substr(pos));
      return true;
    }
    out.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  // A path of exactly `max` segments returns from inside the loop; with `max` 2, "/a/b/c" stores
  // "a" and "b" and ends here.
  return false;
}

void writeNotFound(ResponseWriter& w) {
  writePlain(w, http::status::not_found, "404 page not found");
}

// The Date header every answer carries (IMF-fixdate). Formatting is cached per second and per
// thread, since a busy server answers many requests within one.
std::string httpDate() {
  // No present time equals -1, so a thread's first call formats the date.
  thread_local time_t cached_second = -1;
  thread_local std::string cached;
  time_t now = ::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_second = now;
  }
  return cached;
}

// The coroutine an InstantHandler runs as: `handler` lives in the Router, which outlives every
// request, so the frame may refer to it.
Task answerAtOnce(const InstantHandler& handler, ResponseWriter& w, const Request& r) {
  handler(w, r);
  co_return;
}

}  // namespace

void setCORSHeaders(ResponseWriter& w) {
  w.set("Access-Control-Allow-Origin", "*");
  w.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  w.set("Access-Control-Allow-Headers", "Content-Type");
}

bool percentDecode(std::string_view in, std::string& out, bool plus_is_space) {
  std::optional<std::string> decoded = PercentDecode(in, {.plus_is_space = plus_is_space});
  // A failed decode empties `out`, so a caller that reuses its string never reads the previous
  // value.
  out = decoded.value_or(std::string());
  return decoded.has_value();
}

Request::Request(HttpRequest message, Context ctx) : message_(std::move(message)), ctx_(std::move(ctx)) {
  // Views the member, since the parameter has been moved from by now.
  std::string_view target(message_.target().data(), message_.target().size());
  std::string_view rest;
  if (!target.empty() && target.front() == '/') {
    rest = target;
  } else if (size_t scheme_end = target.find("://"); scheme_end != std::string_view::npos &&
                                                      scheme_end > 0) {
    // Absolute form, as proxies send it: the path starts after the authority.
    size_t path_start = target.find_first_of("/?#", scheme_end + 3);
    rest = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
    if (rest.front() != '/') raw_path_ = "/";
  } else {
    // A target such as "*" keeps an empty path and valid_target_ false, which Match answers with
    // 400.
    return;
  }
  valid_target_ = true;
  // The fragment goes first, so that a '?' inside it starts no query: "/a#b?c" is the path "/a"
  // alone.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  if (raw_path_.empty()) raw_path_ = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) raw_query_ = std::string(rest.substr(q + 1));
}

Request Request::Make(std::string_view method, std::string_view target, Context ctx) {
  HttpRequest msg;
  msg.method_string(boost::beast::string_view(method.data(), method.size()));
  msg.target(boost::beast::string_view(target.data(), target.size()));
  msg.version(11);
  return Request(std::move(msg), std::move(ctx));
}

std::string_view Request::Method() const {
  auto m = message_.method_string();
  return std::string_view(m.data(), m.size());
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [key, value] : path_values_) {
    if (key == name) return value;
  }
  return "";
}

void Request::SetPathValue(std::string name, std::string value) {
  // Replacing an existing name keeps names unique; a pattern that repeats a wildcard name ends up
  // with its last segment's value.
  for (auto& [key, v] : path_values_) {
    if (key == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

std::string Request::QueryValue(std::string_view name) const {
  std::string_view query = raw_query_;
  std::string key;
  std::string value;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Moves on before any `continue` below, or a skipped pair would be read again forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Pairs with a ';' are ambiguous between old and new separators; they are ignored, as are
    // pairs with malformed escapes.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Keys are compared decoded, so "l%69mit=5" answers for "limit".
    if (!percentDecode(raw_key, key, true) || key != name) continue;
    // A malformed value does not end the search: "limit=%zz&limit=5" gives "5".
    if (!percentDecode(raw_value, value, true)) continue;
    return value;
  }
  return "";
}

void Router::HandleAsync(std::string_view pattern, AsyncHandler handler, Guard guard) {
  add(pattern, std::move(handler), guard);
}

void Router::Handle(std::string_view pattern, InstantHandler handler, Guard guard) {
  add(pattern,
      [handler = std::move(handler)](ResponseWriter& w, const Request& r) {
        // Refers to the closure's own copy of the handler, which lives as long as the route.
        return answerAtOnce(handler, w, r);
      },
      guard);
}

std::vector<std::string_view> Router::Labels() const {
  std::vector<std::string_view> labels;
  for (const Route& route : routes_) {
    // Routes that differ only in method share one label.
    if (std::find(labels.begin(), labels.end(), route.path) == labels.end()) {
      labels.push_back(route.path);
    }
  }
  labels.push_back(kOptionsRoute);
  labels.push_back(kUnmatchedRoute);
  return labels;
}

void Router::add(std::string_view pattern, AsyncHandler handler, Guard guard) {
  Route route;
  route.guard = guard;
  // The pattern needs one space between method and path: "GET /a/{id}" gives "GET" and "/a/{id}".
  size_t space = pattern.find(' ');
  route.method = std::string(pattern.substr(0, space));
  std::string_view path = pattern.substr(space + 1);
  route.path = std::string(path);
  std::vector<std::string_view> segments;
  // A path of n characters has at most n segments, so this limit is never reached and the result
  // needs no check.
  splitPath(path, path.size() + 1, segments);
  for (std::string_view seg : segments) {
    Segment s;
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      s.wildcard = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
    } else {
      s.text = std::string(seg);
    }
    route.segments.push_back(std::move(s));
  }
  route.handler = std::move(handler);
  max_segments_ = std::max(max_segments_, route.segments.size());
  routes_.push_back(std::move(route));
}

const AsyncHandler* Router::Match(Request& r, ResponseWriter& w) const {
  if (!r.HasValidTarget() || r.RawPath().empty() || r.RawPath().front() != '/') {
    writePlain(w, http::status::bad_request, "400 Bad Request");
    return nullptr;
  }
  std::vector<std::string_view> segments;
  // Checked before decoding, so a path that is too deep is a 404 even with a malformed escape in
  // it.
  if (!splitPath(r.RawPath(), max_segments_, segments)) {
    writeNotFound(w);
    return nullptr;
  }
  std::vector<std::string> decoded;
  // Decoding after the split keeps an encoded slash inside its segment: "/a%2Fb" is the single
  // segment "a/b".
  for (std::string_view seg : segments) {
    std::string d;
    if (!percentDecode(seg, d, false)) {
      writePlain(w, http::status::bad_request, "400 Bad Request");
      return nullptr;
    }
    decoded.push_back(std::move(d));
  }

  std::string_view method = r.Method();
  std::vector<std::string> allowed;
  for (const Route& route : routes_) {
    if (route.segments.size() != decoded.size()) continue;
    bool matches = true;
    for (size_t i = 0; i < decoded.size() && matches; ++i) {
      const Segment& s = route.segments[i];
      matches = s.wildcard ? !decoded[i].empty() : s.text == decoded[i];
    }
    if (!matches) continue;
    // Labels the request by the first route whose path fits, which is what a 405 is counted under;
    // a later route that also fits the method overwrites it.
    if (r.Route() == kUnmatchedRoute) r.SetRoute(route.path);
    // The first fitting route in the order added wins, so a HEAD route added after a GET route on
    // the same path is not reached.
    if (route.method == method || (route.method == "GET" && method == "HEAD")) {
      // Set only for the chosen route, so no values stay behind from one that fitted the path but
      // not the method.
      for (size_t i = 0; i < decoded.size(); ++i) {
        if (route.segments[i].wildcard) r.SetPathValue(route.segments[i].text, decoded[i]);
      }
      r.SetRoute(route.path);
      r.SetOpenRoute(route.guard == Guard::kOpen);
      return &route.handler;
    }
    allowed.push_back(route.method);
    if (route.method == "GET") allowed.push_back("HEAD");
  }
  // Empty means no path fitted. With GET and POST routes on the path, a DELETE gets "GET, HEAD,
  // POST".
  if (allowed.empty()) {
    writeNotFound(w);
    return nullptr;
  }
  std::string allow;
  for (const std::string& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  writePlain(w, http::status::method_not_allowed, "Method Not Allowed");
  w.set(http::field::allow, allow);
  return nullptr;
}

const AsyncHandler* corsMiddleware(const Router& router, Request& r, ResponseWriter& w) {
  // Built on the first call and shared by later ones; C++ makes this initialisation thread-safe.
  static const Access kOpenAccess;
  return Front(kOpenAccess, router, r, w);
}

void writeJSON(ResponseWriter& w, http::status status, const json::Value& v) {
  writeJSONText(w, status, json::Encode(v));
}

void writeJSONText(ResponseWriter& w, http::status status, std::string text) {
  w.set(http::field::content_type, "application/json");
  w.result(status);
  text += '\n';
  w.body() = std::move(text);
}

void writeError(ResponseWriter& w, http::status status, std::string_view msg) {
  json::Value body = json::Value::object();
  body["error"] = std::string(msg);
  writeJSON(w, status, body);
}

void writePlain(ResponseWriter& w, http::status status, std::string_view text) {
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.result(status);
  w.body() = std::string(text);
  w.body() += '\n';
}

int64_t parseLimit(const Request& r, int64_t fallback) {
  std::string text = r.QueryValue("limit");
  std::string_view digits = text;
  bool negative = false;
  // A bare '+' in a query decodes to a blank, so "limit=+5" gives the fallback while "limit=%2B5"
  // gives 5.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars would accept a second sign; only digits may follow the one optional sign.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fallback;
  }
  // from_chars reads a '-' but not a '+', so only the minus is put back.
  std::string normalized = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(normalized.data(), normalized.data() + normalized.size(), value);
  // "9223372036854775808" is one past the int64_t maximum and fails with an error code; "-5"
  // parses and is refused by the sign test.
  if (ec != std::errc() || end != normalized.data() + normalized.size() || value <= 0) {
    return fallback;
  }
  return value;
}

void finishResponse(const Request& r, ResponseWriter& w) {
  w.set(http::field::date, httpDate());
  if (r.method() == http::verb::head) {
    // Read before the body is cleared, or HEAD would report a length of 0. The body must be final
    // by now, as later changes would not be counted.
    size_t length = w.body().size();
    w.body().clear();
    w.content_length(length);
  } else {
    w.prepare_payload();
  }
}

void writeHandlerFailure(ResponseWriter& w, const Request& r, std::exception_ptr error) {
  std::string what = "unknown exception";
  try {
    // `error` must not be null, since rethrowing a null exception_ptr is undefined. What is not a
    // std::exception keeps the default text.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // A handler fault must not take the connection or the server with it.
  log::Eprintf("[API] Handler failure for %s %s: %s\n", ForLog(r.Method()),
               ForLog(r.RawPath()), ForLog(what));
  // Starting afresh drops the status, body and other headers the handler had set. The kept fields
  // are copied before `w` is overwritten, as the loop reads them from it.
  ResponseWriter failure;
  failure.version(r.message().version());
  for (const auto& field : w) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    if (name.starts_with("Access-Control-") || field.name() == http::field::vary) {
      failure.set(field.name_string(), field.value());
    }
  }
  w = std::move(failure);
  writePlain(w, http::status::internal_server_error, "Internal Server Error");
}

}  // namespace morva::api
