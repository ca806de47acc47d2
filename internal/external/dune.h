// Support/resistance analysis of recent on-chain ETH prices, run as an SQL query on the Dune
// Analytics API: submit, poll the execution's state, fetch the rows. A validated result is cached
// for the configured lifetime. Safe to call from several threads: the lock covers the cache only,
// never a request or a wait, so two calls that both miss the cache both run a query.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http_client.h"
#include "internal/platform/json.h"
#include "internal/platform/timeutil.h"

namespace morva::external {

inline constexpr std::string_view kDefaultDuneAPIURL = "https://api.dune.com/api/v1";

struct DuneOptions {
  std::string Method{};   // "percentile" or anything else (simple); empty means "simple"
  int LookbackDays = 0;   // <= 0 means 14
  int RefreshHours = 0;   // cache lifetime; <= 0 means 48
  // Wait before each status check; zero means the production 2 seconds. Tests shorten it.
  std::chrono::milliseconds PollInterval{0};
  // Clock for the cache's age; unset means the steady clock. Tests move it forward.
  std::function<std::chrono::steady_clock::time_point()> now{};
};

struct SRResult {
  double Support = 0;
  double Resistance = 0;
  double Midpoint = 0;
  double AvgPrice = 0;  // NaN when the analysis gave no number
  std::string Method{};
  int LookbackDays = 0;
  Time FetchedAt{};
};

// {"support","resistance","midpoint","avgPrice","method","lookbackDays","fetchedAt"}; a NaN
// average is written as null, the fetch time in RFC 3339 with its fraction.
void to_json(json::Value& out, const SRResult& sr);

// A row's member as a number, NaN unless it is present and a JSON number.
double jsonFloat(const json::Value& row, std::string_view key);

// The rows of a results answer's body: "result.rows" when present, else the top-level "rows".
Result<std::vector<json::Value>> DecodeResultRows(std::string_view body);
// The figures of the first row (method, look-back and time left unset); a failed analysis
// unless they are finite, ordered and inside the sane price range.
Result<SRResult> SRFromRows(const std::vector<json::Value>& rows);

class DuneClient {
 public:
  DuneClient(std::string apiKey, DuneOptions opts,
             std::string baseURL = std::string(kDefaultDuneAPIURL));
  DuneClient(const DuneClient&) = delete;
  DuneClient& operator=(const DuneClient&) = delete;

  // A fresh analysis, or with forceRefresh false a copy of a cached one younger than the cache
  // lifetime. `ctx` bounds every request and every wait between status checks.
  Result<SRResult> FetchSupportResistance(const Context& ctx, bool forceRefresh);

  // The SQL text for the configured method and look-back.
  std::string buildSRQuery() const;

  const std::string& method() const { return method_; }
  int lookbackDays() const { return lookbackDays_; }

 private:
  using Rows = std::vector<json::Value>;
  // Submits `sql`, polls its execution until it ends and reads its rows.
  Result<Rows> executeQuery(const Context& ctx, const std::string& sql);
  // The execution ID of the submitted query.
  Result<std::string> submitQuery(const Context& ctx, const std::string& sql);
  // Polls the execution's state until it completes (then its rows), fails or runs out of tries.
  Result<Rows> awaitResults(const Context& ctx, const std::string& executionID);
  Result<Rows> fetchResults(const Context& ctx, const std::string& executionID);
  // A request that carries the API key (the HTTP client never follows a redirect with it).
  Result<http::Request> keyedRequest(std::string method, std::string url,
                                     std::string body = {}) const;
  std::chrono::steady_clock::time_point Now() const;

  const std::string apiKey_;
  const std::string baseURL_;
  const std::string method_;
  const int lookbackDays_;
  const http::Client httpClient_;
  const std::chrono::steady_clock::duration cacheTTL_;
  const std::chrono::milliseconds pollInterval_;
  const std::function<std::chrono::steady_clock::time_point()> now_;

  std::mutex mu_;
  std::optional<SRResult> cachedResult_;            // guarded by mu_
  std::chrono::steady_clock::time_point lastFetch_;  // guarded by mu_
};

std::unique_ptr<DuneClient> NewDuneClient(std::string apiKey, DuneOptions opts,
                                          std::string baseURL = std::string(kDefaultDuneAPIURL));

}  // namespace morva::external
