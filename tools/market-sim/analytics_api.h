// The analytics endpoints under /api/v1: POST /sql/execute takes {"sql": ...} and answers
// {"execution_id": ...}; GET /execution/<id>/status answers {"state": ...}; GET
// /execution/<id>/results answers {"result":{"rows":[...]}} with support/resistance figures of the
// market's recent prices. Every request must carry an X-Dune-API-Key header (any
// non-empty value), as the real service requires; without one the answer is 401.
#pragma once

#include <string_view>

#include "tools/market-sim/executions.h"
#include "tools/market-sim/http_message.h"
#include "tools/market-sim/market.h"

namespace morva::marketsim {

inline constexpr const char* kAnalyticsBasePath = "/api/v1";

class AnalyticsApi {
 public:
  AnalyticsApi(Market& market, Executions& executions) : market_(market), executions_(executions) {}

  // `route` is the path below kAnalyticsBasePath, e.g. "/sql/execute".
  Reply Handle(const Request& request, std::string_view route);

 private:
  Reply execute(const Request& request);
  Reply status(const std::string& id);
  Reply results(const std::string& id);

  Market& market_;
  Executions& executions_;
};

}  // namespace morva::marketsim
