/*
 * Splits a request target at its first '?' into views of the Request's own string, and builds
 * replies with a single header.
 */
#include "internal/httpcore/message.h"

namespace morva::httpcore {

std::string_view Request::Path() const {
  std::string_view t = target;
  // Without a '?', npos makes substr keep the whole target.
  return t.substr(0, t.find('?'));
}

std::string_view Request::Query() const {
  std::string_view t = target;
  size_t mark = t.find('?');
  return mark == std::string_view::npos ? std::string_view() : t.substr(mark + 1);
}

Reply Reply::Typed(int status, std::string_view content_type, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", std::string(content_type)}};
  r.body = std::move(body);
  return r;
}

}  // namespace morva::httpcore
