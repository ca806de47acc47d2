// Outbound HTTP over libcurl. One exchange per call: the transfer is bound to the caller's Context
// (ending it aborts the transfer at once) and to the client's overall time limit, only http and
// https are spoken, certificates are verified, redirects are never followed (a 3xx is an answer
// like any other: none of the services the process calls redirects, and following one would carry
// a key, or a message with the balances, to a host nobody configured), and the response body is
// capped. Errors are values;
// their text never contains the request address, because addresses may carry secrets.
//
// A Client holds only its options; it is safe to use from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/headers.h"

namespace morva::http {

// Initialises libcurl's global state. Call once from main before any other thread starts;
// later calls do nothing.
Status GlobalInit();

struct Request {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;
  // Decides from the status code whether the body is wanted at all. When it returns false the
  // transfer stops after the headers and the response has an empty body: an error answer that
  // streams forever then costs nothing. Unset means the body is always read.
  std::function<bool(int status)> want_body;
};

// Checks the method and the address (absolute, http or https, with a host) and builds a request.
// The error says what is wrong without repeating the address.
Result<Request> NewRequest(std::string method, std::string url, std::string body = {});

struct Response {
  int status = 0;
  // Headers of the final answer, in the order received.
  Headers headers;
  std::string body;
};

struct ClientOptions {
  // Overall limit for one exchange: connecting, sending, headers and body together.
  // Zero means no limit beyond the Context.
  std::chrono::milliseconds timeout{0};
  // Largest body accepted; a longer one fails the exchange.
  size_t max_body_bytes = 8 * 1024 * 1024;
  // A PEM file of the certificate authorities to trust instead of the system's (a private CA);
  // empty: the system's. Certificates are verified either way.
  std::string ca_file{};
  std::string user_agent = "morva-grid-trader";
};

class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions options) : options_(std::move(options)) {}

  // Performs one exchange. Fails with the Context's own error (kCanceled, kDeadlineExceeded) when
  // `ctx` ends first, otherwise with libcurl's description of the transport failure. Any status
  // code, 4xx and 5xx included, is a successful exchange.
  Result<Response> Do(const Context& ctx, const Request& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

// True when `url` is plain http to a host other than this machine (a loopback address or
// "localhost"): what travels there can be read and changed on the way. False for anything else,
// addresses that do not parse included.
bool InClearToAnotherHost(std::string_view url);

// Percent-encodes `text` so that it forms exactly one path segment: everything but letters,
// digits, '-', '_' and '~' is escaped, dots included, so "." and ".." cannot climb the path.
std::string EscapePathSegment(std::string_view text);

}  // namespace morva::http
