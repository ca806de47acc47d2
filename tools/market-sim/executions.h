// The analytics executions the simulator has accepted. A query's rows are computed when it is
// submitted (the window is "now" at that moment) and are ready at once; the status answers only
// model the wait: the first `pending_polls` status requests of an execution see it running, the
// later ones see it completed. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/platform/json.h"

namespace morva::marketsim {

inline constexpr const char* kStateExecuting = "QUERY_STATE_EXECUTING";
inline constexpr const char* kStateCompleted = "QUERY_STATE_COMPLETED";

class Executions {
 public:
  // Only the newest `capacity` executions are kept, so a long run does not grow without bound.
  explicit Executions(int pending_polls, size_t capacity = 1000);

  // Stores the rows of a new execution and returns its ID.
  std::string Submit(json::Value rows);
  // The state one status request sees, or nullopt for an unknown ID.
  std::optional<std::string> PollState(const std::string& id);
  // The rows of an execution, or nullopt for an unknown ID.
  std::optional<json::Value> Rows(const std::string& id) const;

 private:
  struct Execution {
    json::Value rows;
    int polls = 0;
  };

  const int pending_polls_;
  const size_t capacity_;
  mutable std::mutex mu_;
  uint64_t next_id_ = 1;                    // guarded by mu_
  std::map<std::string, Execution> by_id_;  // guarded by mu_
  std::deque<std::string> order_;           // guarded by mu_: IDs, oldest first
};

}  // namespace morva::marketsim
