#include "internal/api/access.h"

#include <algorithm>

#include "internal/platform/text.h"

namespace morva::api {
namespace {

std::string_view header(const Request& r, http::field f) {
  auto it = r.message().find(f);
  if (it == r.message().end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

// The host part of a Host header or of a listed name: "[::1]:3001" is "::1", "Bot.example:80"
// is "bot.example".
std::string hostPart(std::string_view host) {
  host = Trim(host);
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (size_t colon = host.find(':');
             colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);  // one colon: a port; more: an IPv6 address without brackets
  }
  if (host.ends_with('.')) host.remove_suffix(1);  // "localhost." names the same host
  return ToLower(host);
}

// Equal in a time that depends only on the length of `secret`.
bool sameSecret(std::string_view given, std::string_view secret) {
  volatile unsigned char diff = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < secret.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    diff = diff | static_cast<unsigned char>(g ^ secret[i]);
  }
  return diff == 0;
}

}  // namespace

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

Access::Access(AccessOptions options) : options_(std::move(options)) {
  for (std::string& host : options_.hosts) host = hostPart(host);
  any_origin_ = options_.origins.empty() ||
                std::ranges::find(options_.origins, "*") != options_.origins.end();
}

void Access::SetCORSHeaders(std::string_view origin, ResponseWriter& w) const {
  if (any_origin_) {
    w.set("Access-Control-Allow-Origin", "*");
  } else {
    // The answer depends on the asking page: caches must keep one per origin.
    w.set(http::field::vary, "Origin");
    const bool listed = std::ranges::any_of(
        options_.origins, [&](const std::string& o) { return EqualsIgnoreCase(o, origin); });
    if (listed) w.set("Access-Control-Allow-Origin", std::string(origin));
  }
  w.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  // A page on another origin sends the token in a header it must be allowed to send.
  w.set("Access-Control-Allow-Headers",
        TokenRequired() ? "Content-Type, Authorization" : "Content-Type");
}

bool Access::HostAllowed(const Request& r) const {
  if (options_.hosts.empty()) return true;
  const std::string host = hostPart(header(r, http::field::host));
  return !host.empty() && std::ranges::find(options_.hosts, host) != options_.hosts.end();
}

bool Access::Authorized(const Request& r) const {
  if (!TokenRequired()) return true;
  std::string_view value = Trim(header(r, http::field::authorization));
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() < kScheme.size() || !EqualsIgnoreCase(value.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  return sameSecret(Trim(value.substr(kScheme.size())), options_.token);
}

const AsyncHandler* Front(const Access& access, const Router& router, Request& r,
                          ResponseWriter& w) {
  access.SetCORSHeaders(header(r, http::field::origin), w);
  if (!access.HostAllowed(r)) {
    writePlain(w, http::status::misdirected_request, "421 Misdirected Request");
    return nullptr;
  }
  if (r.Method() == "OPTIONS") {
    r.SetRoute(kOptionsRoute);
    w.result(http::status::ok);
    w.body().clear();
    return nullptr;
  }
  const AsyncHandler* handler = router.Match(r, w);
  if (handler != nullptr && !r.OpenRoute() && !access.Authorized(r)) {
    w.set(http::field::www_authenticate, "Bearer");
    writeError(w, http::status::unauthorized, "unauthorized");
    return nullptr;
  }
  return handler;
}

}  // namespace morva::api
