#include "internal/api/dispatch.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

namespace morva::api {

void RunHandler(const AsyncHandler& handler, ResponseWriter& w, const Request& r,
                std::move_only_function<void()> done) {
  // A Task runs nothing before Start, so whatever the handler throws ends up in `error`.
  Task task = handler(w, r);
  std::move(task).Start([&w, &r, done = std::move(done)](std::exception_ptr error) mutable {
    if (error) writeHandlerFailure(w, r, error);
    finishResponse(r, w);
    done();
  });
}

ResponseWriter ServeRequest(const Router& router, Request& r) {
  ResponseWriter w;
  w.version(r.message().version());
  const AsyncHandler* handler = corsMiddleware(router, r, w);
  if (handler == nullptr) {
    finishResponse(r, w);
    return w;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  RunHandler(*handler, w, r, [&] {
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return finished; });
  return w;
}

}  // namespace morva::api
