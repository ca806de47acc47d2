/*
 * Keeps submitted rows in a map and their IDs in a queue, adding to and evicting from both under
 * one lock, so an evicted ID looks like an unknown one.
 */
#include "tools/market-sim/executions.h"

#include <fmt/format.h>

namespace morva::marketsim {

// With a capacity of 0, Submit would evict the very execution whose ID it returns.
Executions::Executions(int pending_polls, size_t capacity)
    : pending_polls_(pending_polls), capacity_(capacity == 0 ? 1 : capacity) {}

std::string Executions::Submit(json::Value rows) {
  std::lock_guard lock(mu_);
  std::string id = fmt::format("01SIM{:020d}", next_id_++);
  by_id_[id] = Execution{std::move(rows), 0};
  order_.push_back(id);
  while (order_.size() > capacity_) {
    by_id_.erase(order_.front());
    order_.pop_front();
  }
  return id;
}

std::optional<std::string> Executions::PollState(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  Execution& execution = it->second;
  // The count stops at the limit; with pending_polls_ 0 the first poll already sees completion.
  if (execution.polls < pending_polls_) {
    ++execution.polls;
    return kStateExecuting;
  }
  return kStateCompleted;
}

std::optional<json::Value> Executions::Rows(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second.rows;
}

}  // namespace morva::marketsim
