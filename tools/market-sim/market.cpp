/*
 * Runs price path calls one at a time under a single mutex and stamps them with the clock. The
 * clock is read while the lock is held, so queued threads cannot hand the path their readings out
 * of turn.
 */
#include "tools/market-sim/market.h"

#include <chrono>

namespace morva::marketsim {

int64_t SystemNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Market::Market(std::unique_ptr<PricePath> path, WallClock clock)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : WallClock(SystemNowMs)) {}

double Market::Quote() {
  std::lock_guard lock(mu_);
  return path_->Quote(clock_());
}

std::vector<double> Market::Lookback(int days) {
  std::lock_guard lock(mu_);
  return path_->Lookback(clock_(), days);
}

}  // namespace morva::marketsim
