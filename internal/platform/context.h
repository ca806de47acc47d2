// Cancellable context: the scope of a blocking call. A context ends when it is cancelled, when its
// deadline passes, or when its parent ends; every blocking call takes one and returns promptly
// once it ends. Callbacks registered with OnDone let a blocked transfer or query be aborted at
// once. Contexts are cheap handles to shared state and safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/platform/error.h"

namespace morva {

// The errors a context ends with; test with err.Is(kCanceled).
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

class Context;
using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

// Removes its callback from the context when destroyed (or when Reset), so short-lived waits on
// long-lived contexts leave nothing behind.
class CallbackRegistration {
 public:
  CallbackRegistration() = default;
  CallbackRegistration(CallbackRegistration&&) noexcept;
  CallbackRegistration& operator=(CallbackRegistration&&) noexcept;
  CallbackRegistration(const CallbackRegistration&) = delete;
  CallbackRegistration& operator=(const CallbackRegistration&) = delete;
  ~CallbackRegistration();
  void Reset();

 private:
  friend class Context;
  struct State;
  CallbackRegistration(std::weak_ptr<void> state, uint64_t id, void (*remove)(void*, uint64_t));
  std::weak_ptr<void> state_;
  uint64_t id_ = 0;
  void (*remove_)(void*, uint64_t) = nullptr;
};

class Context {
 public:
  // The root context: never ends.
  static Context Background();
  // A child that ends when `cancel` is called or the parent ends.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends after `timeout` with kDeadlineExceeded.
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  bool Done() const;
  // kCanceled or kDeadlineExceeded once ended; nullopt while live.
  std::optional<Error> Err() const;
  // Blocks until the context ends.
  void Wait() const;
  // Blocks for up to `d`; returns true when the context ended (possibly before `d`).
  bool WaitFor(Clock::duration d) const;
  // Blocks until `when` or the end of the context; true when the context ended.
  bool WaitUntil(Clock::time_point when) const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Runs `fn` once when the context ends, on the thread that ends it (at once, on this thread,
  // when already ended). Keep `fn` short and non-blocking.
  [[nodiscard]] CallbackRegistration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace morva
