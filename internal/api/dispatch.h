// How a request the route table has matched is run and its answer completed: the one path every
// answer of the API takes, over a socket (http_server.cpp) or without one (ServeRequest).
#pragma once

#include <functional>

#include "internal/api/router.h"

namespace morva::api {

// Runs `handler` for `r` into `w`. A handler that ends with an exception answers a plain 500
// instead (writeHandlerFailure). The answer is then completed (finishResponse) and `done` runs,
// on the thread that resumed the handler last: the request's I/O thread, or the caller's when
// the handler never suspended.
void RunHandler(const AsyncHandler& handler, ResponseWriter& w, const Request& r,
                std::move_only_function<void()> done);

// One request through the CORS layer, the route table and RunHandler, waited for on the calling
// thread: for callers without a server (tests, the request fuzz target).
ResponseWriter ServeRequest(const Router& router, Request& r);

}  // namespace morva::api
