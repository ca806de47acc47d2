#include "tools/market-sim/http_message.h"

namespace morva::marketsim {

std::string_view HttpRequest::Path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::Query() const {
  std::string_view t = target;
  size_t mark = t.find('?');
  return mark == std::string_view::npos ? std::string_view() : t.substr(mark + 1);
}

const std::string* HttpRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

HttpResponse JsonResponse(int status, const json::Value& value) {
  return HttpResponse{status, "application/json", json::Encode(value)};
}

HttpResponse ErrorResponse(int status, std::string_view message) {
  json::Value body = json::Value::object();
  body["error"] = std::string(message);
  return JsonResponse(status, body);
}

}  // namespace morva::marketsim
