// Who may read the API, applied in front of the route table: the Host names it answers to (a
// page that rebinds its own name to this machine's address sends its own name, and gets 421),
// an optional bearer token for every route that serves data, and the origins whose pages may
// read the answers (CORS). By default any Host, no token and any origin: the API as it always
// was. Read-only after construction, so any thread may use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/api/router.h"

namespace morva::api {

struct AccessOptions {
  // Empty: no token is asked for.
  std::string token = {};
  // Origins allowed to read answers in a browser ("https://bot.example.com"); empty or "*"
  // alone: any origin.
  std::vector<std::string> origins = {};
  // Host names (with or without a port) the API answers to; empty: any.
  std::vector<std::string> hosts = {};
};

// "a, b ,c" as {"a", "b", "c"}; empty entries dropped.
std::vector<std::string> SplitList(std::string_view list);

class Access {
 public:
  Access() = default;
  explicit Access(AccessOptions options);

  bool TokenRequired() const { return !options_.token.empty(); }

  // The Access-Control headers of an answer to a request from `origin` (its Origin header;
  // empty when it has none or is unknown).
  void SetCORSHeaders(std::string_view origin, ResponseWriter& w) const;
  // False when hosts are listed and the request's Host is not among them.
  bool HostAllowed(const Request& r) const;
  // True when no token is set, or the request carries "Authorization: Bearer <token>". The
  // token is compared in a time that does not depend on how much of it a guess got right.
  bool Authorized(const Request& r) const;

 private:
  AccessOptions options_;
  bool any_origin_ = true;
};

// The API's front: the Access-Control headers, then 421 for a Host not served, 200 for any
// OPTIONS, the route table's 404/405/400, and 401 for a guarded route without the token.
// Returns the routed handler, or nullptr when `w` is already the answer.
const AsyncHandler* Front(const Access& access, const Router& router, Request& r,
                          ResponseWriter& w);

}  // namespace morva::api
