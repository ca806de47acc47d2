// The request and reply of the loopback HTTP server (server.h), the one message pair the market
// simulator's endpoints and the test fake answer with. Plain values, independent of the socket
// layer, so that handlers and routing can be tested without a network.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/platform/headers.h"

namespace morva::httpcore {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, as sent
  Headers headers;     // in the order sent, names as sent
  std::string body;    // a chunked body already joined

  // The target up to '?'.
  std::string_view Path() const;
  // The text after '?', empty without one.
  std::string_view Query() const;
};

struct Reply {
  enum class Fault {
    kNone,
    // Read the request and never answer (until the server stops).
    kHang,
    // Send the headers announcing a far longer body, then `body`, then a trickle of blanks
    // until the client goes away or the server stops.
    kEndlessBody,
    // Close the connection without any answer.
    kDrop,
  };

  int status = 200;
  Headers headers;  // sent in this order; Content-Length is added (none for a 204)
  std::string body;
  // Hold the answer (or the fault) back this long; the server waits on a timer, holding no
  // thread.
  std::chrono::milliseconds delay{0};
  Fault fault = Fault::kNone;

  // `body` with its Content-Type.
  static Reply Typed(int status, std::string_view content_type, std::string body);
};

}  // namespace morva::httpcore
