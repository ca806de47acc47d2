/*
 * Runs a request's handler and completes its answer; ServeRequest does both and blocks its caller
 * until the callback has set finished.
 */
#include "internal/api/dispatch.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace morva::api {

void RunHandler(const AsyncHandler& handler, ResponseWriter& w, const Request& r,
                Task::Done done) {
  // A Task runs nothing before Start, so whatever the handler throws reaches `done`.
  handler(w, r).Start(std::move(done));
}

void CompleteAnswer(ResponseWriter& w, const Request& r, std::exception_ptr error) {
  if (error) writeHandlerFailure(w, r, error);
  finishResponse(r, w);
}

ResponseWriter ServeRequest(const Router& router, Request& r, const Access& access) {
  ResponseWriter w;
  w.version(r.message().version());
  const AsyncHandler* handler = Front(access, router, r, w);
  if (handler == nullptr) {
    finishResponse(r, w);
    return w;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  RunHandler(*handler, w, r, [&](std::exception_ptr error) {
    // Completed before finished is set, since the waiter returns w as soon as it sees the flag.
    CompleteAnswer(w, r, error);
    std::lock_guard lock(mu);
    finished = true;
    // Notified with mu held: the waiter cannot return, and so destroy cv, before notify_all is
    // done.
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return finished; });
  return w;
}

}  // namespace morva::api
