// How a request the route table has matched is run and its answer completed: the one path every
// answer of the API takes, over a socket (session.cpp) or without one (ServeRequest).
#pragma once

#include <exception>

#include "internal/api/access.h"
#include "internal/api/router.h"
#include "internal/api/task.h"

namespace morva::api {

// Starts `handler` for `r` into `w`; `done` runs once it has finished, with the exception it
// ended with, if any, on the thread that resumed it last: the request's I/O thread, or the
// caller's when the handler never suspended. `done` then completes the answer (CompleteAnswer).
void RunHandler(const AsyncHandler& handler, ResponseWriter& w, const Request& r,
                Task::Done done);

// The answer of a finished handler made ready for the wire: a plain 500 in its place when the
// handler ended with `error` (writeHandlerFailure), then finishResponse.
void CompleteAnswer(ResponseWriter& w, const Request& r, std::exception_ptr error);

// One request through the CORS layer, the route table, RunHandler and CompleteAnswer, waited for
// on the calling thread: for callers without a server (tests, the request fuzz target).
ResponseWriter ServeRequest(const Router& router, Request& r, const Access& access = Access());

}  // namespace morva::api
