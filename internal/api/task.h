// The coroutine type of asynchronous handlers. A handler written as
//
//   Task Server::handleX(ResponseWriter& w, const Request& r) const {
//     auto rows = co_await store->ReadAsync(r.ctx());
//     ...
//   }
//
// reads like a blocking one, but each co_await on a database read suspends it on its I/O thread
// until the answer is there, and that thread serves other connections meanwhile.
//
// A Task does nothing until Start; it then runs on the calling thread up to its first
// suspension, and calls `done` (with the exception it ended with, if any) once it has finished.
// Its frame is released at the end. One Task, one Start.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <utility>

namespace morva::api {

class Task {
 public:
  using Done = std::move_only_function<void(std::exception_ptr)>;

  struct promise_type {
    Done done;
    std::exception_ptr error;

    Task get_return_object() { return Task(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Finish {
        bool await_ready() noexcept { return false; }
        void await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          Done done = std::move(h.promise().done);
          std::exception_ptr error = h.promise().error;
          h.destroy();
          if (done) done(error);
        }
        void await_resume() noexcept {}
      };
      return Finish{};
    }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  void Start(Done done) && {
    Handle h = std::exchange(h_, {});
    h.promise().done = std::move(done);
    h.resume();
  }

 private:
  explicit Task(Handle h) : h_(h) {}
  Handle h_;
};

}  // namespace morva::api
