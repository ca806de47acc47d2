/*
 * Implements contexts as handles to a shared State that ends at most once. Each ending goes
 * through State::End, whether it comes from a cancel function, the deadline thread or the parent's
 * callback; it records the reason, wakes the waiters and runs the callbacks. A child holds its
 * parent strongly, while the parent, the timer and the cancel functions refer to the child weakly,
 * so a child dies with its last handle. Callbacks and End are called with no state's mutex held,
 * and new code must keep to that.
 */
#include "internal/platform/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace morva {

const Error kCanceled = Error::Sentinel("context canceled");
const Error kDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Link to the parent, so the parent's callback for this child can be removed when this
  // child goes away (request contexts under a process-long parent must not pile up).
  std::shared_ptr<State> parent;
  uint64_t parent_callback = 0;

  ~State() {
    // A child born ended keeps parent_callback at 0. Ids start at 1, so the erase then removes
    // nothing.
    if (parent) RemoveCallback(parent.get(), parent_callback);
  }

  static void RemoveCallback(void* raw, uint64_t id) {
    auto* s = static_cast<State*>(raw);
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id);
  }

  void End(const Error& why) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      // The first ending wins: a cancel after the deadline does not change err or run callbacks
      // again.
      if (done) return;
      done = true;
      err = why;
      // Taking the callbacks out under the lock and running them after it lets a callback call Err
      // or drop a registration on this context without deadlock.
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }
};

namespace {

// One thread for all deadlines: contexts with a timeout register here and are ended when due.
// The thread is intentionally never joined: it must outlive every context, including those
// still alive while the process exits.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    // Never deleted, because the detached thread goes on using the mutex and queue while static
    // objects are being destroyed.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  // The entry stays queued until it is due, even if the context ends earlier, but being weak it
  // does not keep the state alive.
  void Schedule(Clock::time_point when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(state));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        // Goes back to the top after any wake-up, since a newly scheduled deadline may now be
        // first: a wait for 10s must be cut short by a new entry due in 1s.
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context::State> weak = std::move(first->second);
      queue_.erase(first);
      // End runs callbacks, and one that creates a context with a timeout would need mu_ in
      // Schedule.
      lock.unlock();
      if (auto state = weak.lock()) state->End(kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> queue_;
};

}  // namespace

CallbackRegistration::CallbackRegistration(std::weak_ptr<void> state, uint64_t id,
                                           void (*remove)(void*, uint64_t))
    : state_(std::move(state)), id_(id), remove_(remove) {}

CallbackRegistration::CallbackRegistration(CallbackRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_), remove_(other.remove_) {
  // Leaves the moved-from object with nothing to remove, so its destructor does not take the
  // callback away.
  other.remove_ = nullptr;
}

CallbackRegistration& CallbackRegistration::operator=(CallbackRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    remove_ = other.remove_;
    other.remove_ = nullptr;
  }
  return *this;
}

CallbackRegistration::~CallbackRegistration() { Reset(); }

void CallbackRegistration::Reset() {
  if (remove_ != nullptr) {
    // If the context is gone, so are its callbacks. If it has already ended, the erase finds
    // nothing and does not wait for a callback still running.
    if (auto state = state_.lock()) remove_(state.get(), id_);
  }
  remove_ = nullptr;
  state_.reset();
}

Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  child->deadline = parent.Deadline();
  child->parent = parent.state_;
  std::weak_ptr<State> weak = child;
  {
    std::unique_lock lock(parent.state_->mu);
    // The check and the registration share one lock, so the parent cannot end between them and
    // miss the child.
    if (parent.state_->done) {
      Error why = *parent.state_->err;
      lock.unlock();
      child->End(why);
    } else {
      uint64_t id = parent.state_->next_id++;
      // A strong pointer here would form a cycle, as the child already owns its parent.
      parent.state_->callbacks.emplace(id, [weak] {
        if (auto s = weak.lock()) {
          std::optional<Error> why;
          {
            std::lock_guard l(s->parent->mu);
            why = s->parent->err;
          }
          s->End(why.value_or(kCanceled));
        }
      });
      child->parent_callback = id;
    }
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->End(kCanceled);
  };
  return {Context(child), cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  auto [ctx, cancel] = WithCancel(parent);
  Clock::time_point when = Clock::now() + timeout;
  {
    std::lock_guard lock(ctx.state_->mu);
    // The earlier deadline wins: under a parent due in 5s, a timeout of 10s still reports 5s.
    if (!ctx.state_->deadline || when < *ctx.state_->deadline) ctx.state_->deadline = when;
  }
  // A zero or negative timeout ends the context before it is returned, without the timer thread.
  if (timeout <= Clock::duration::zero()) {
    ctx.state_->End(kDeadlineExceeded);
  } else {
    DeadlineTimer::Instance().Schedule(when, ctx.state_);
  }
  return {ctx, cancel};
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point when) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, when, [&] { return state_->done; });
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

CallbackRegistration Context::OnDone(std::function<void()> fn) const {
  std::unique_lock lock(state_->mu);
  // Unlocks before calling fn so that fn may use this context; the empty registration has nothing
  // to remove.
  if (state_->done) {
    lock.unlock();
    fn();
    return {};
  }
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return CallbackRegistration(std::weak_ptr<void>(std::static_pointer_cast<void>(state_)), id,
                              &State::RemoveCallback);
}

}  // namespace morva
