// Fixtures for the scheduler tests: a scripted analytics server, an S/R store with fault
// switches over the real database, and a recorder for the callbacks.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/external/dune.h"
#include "internal/platform/context.h"
#include "internal/repository/sr.h"
#include "internal/scheduler/sr.h"
#include "internal/strategy/grid.h"
#include "internal/testing/fake_http_server.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/postgres.h"
#include "internal/testing/wait.h"

namespace morva::scheduler {

using morva::testing::FakeHttpServer;
using morva::testing::FakeResponse;
using morva::testing::QueryInt;
using morva::testing::TestPool;
using morva::testing::WaitUntil;

// An analytics server whose executions complete at once and return the scripted rows.
struct FakeDune {
  FakeHttpServer server;

  FakeDune() {
    server.Handle("/sql/execute", FakeResponse::Json(200, R"({"execution_id":"exec-1"})"));
    server.Handle("/execution/exec-1/status",
                  FakeResponse::Json(200, R"({"state":"QUERY_STATE_COMPLETED"})"));
  }
  // `rows` is the JSON list the results answer carries.
  void Rows(const std::string& rows) {
    server.Handle("/execution/exec-1/results",
                  FakeResponse::Json(200, R"({"result":{"rows":)" + rows + "}}"));
  }
  std::unique_ptr<external::DuneClient> Client(std::string method = "simple") {
    external::DuneOptions opts;
    opts.Method = std::move(method);
    opts.PollInterval = std::chrono::milliseconds(1);
    return external::NewDuneClient("test-key", opts, server.URL());
  }
};

// The real store, with switches that make a call fail the way a broken database would.
class FaultySRRepo : public repository::SRRepo {
 public:
  using SRRepo::SRRepo;

  std::optional<Error> checkError;
  std::optional<Error> recordError;

  Result<repository::ChangeAnalysis> CheckSignificantChange(
      const Context& ctx, const models::SupportResistance& newSR,
      double thresholdPercent) const override {
    if (checkError) return Fail(*checkError);
    return SRRepo::CheckSignificantChange(ctx, newSR, thresholdPercent);
  }
  Result<models::SupportResistance> Record(const Context& ctx,
                                           const models::SupportResistance& sr) const override {
    if (recordError) return Fail(*recordError);
    return SRRepo::Record(ctx, sr);
  }
};

// Records every callback, in order, with the result it received.
class Callbacks {
 public:
  SRCallback Recorder(std::string name) {
    return [this, name](const external::SRResult& sr) {
      std::lock_guard lock(mu_);
      calls_.emplace_back(name, sr);
    };
  }
  std::vector<std::pair<std::string, external::SRResult>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& c : Calls()) names.push_back(c.first);
    return names;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, external::SRResult>> calls_;
};

// Two buys and two sells between 1900 and 2100.
inline strategy::Grid TestGrid(bool buysFilled, bool sellsFilled) {
  strategy::Grid g;
  const std::pair<double, const char*> levels[] = {
      {1900, "buy"}, {1950, "buy"}, {2050, "sell"}, {2100, "sell"}};
  for (const auto& [price, side] : levels) {
    strategy::GridLevel l;
    l.Index = static_cast<int>(g.size());
    l.Price = price;
    l.Side = side;
    l.Filled = std::string_view(side) == "buy" ? buysFilled : sellsFilled;
    g.push_back(l);
  }
  return g;
}

}  // namespace morva::scheduler
