// The request and response the simulator's handlers exchange, independent of the socket layer
// so that routing can be tested without a network.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "internal/platform/json.h"

namespace morva::marketsim {

struct HttpRequest {
  std::string method;                          // "GET", "POST", ...
  std::string target;                          // path and query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string_view Path() const;
  // The text after '?', empty without one.
  std::string_view Query() const;
  // The header's value, or nullptr; `name` in lower case.
  const std::string* Header(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Hold the answer back this long; the server waits on a timer, so no thread is held.
  std::chrono::milliseconds delay{0};
};

HttpResponse JsonResponse(int status, const json::Value& value);
// {"error": message}
HttpResponse ErrorResponse(int status, std::string_view message);

}  // namespace morva::marketsim
