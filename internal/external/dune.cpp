/*
 * Turns a look-back period into one SQL query, has the Dune service run it and reduces the first
 * returned row to checked price levels. A fetch is answered from the cache when that is allowed;
 * otherwise control passes through submitting, polling, fetching rows, decoding and the level
 * checks, and the cache is written last. A failure at one of those steps therefore leaves the
 * earlier result and its age untouched. The execution ID from the submit answer links the later
 * requests to the query. The cached result and its time stamp are the only members that change
 * after construction.
 */
#include "internal/external/dune.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/strategy/sane_price.h"

namespace morva::external {
namespace {

// With the default interval, 30 attempts wait 30 * 2 = 60 seconds; the time the requests take
// comes on top. The 2 in kPollWaitSeconds repeats the default interval by hand, so the two must be
// changed together.
constexpr int kMaxPollAttempts = 30;
constexpr auto kDefaultPollInterval = std::chrono::seconds(2);
// What the time-out message reports: the waits of a production poll, not the requests.
constexpr int kPollWaitSeconds = kMaxPollAttempts * 2;
// Beyond about a century the lifetime would overflow the clock's range; it means "for ever".
constexpr int kMaxRefreshHours = 1'000'000;

// The aliases support, resistance, midpoint and avg_price are the keys SRFromRows looks up, so
// renaming one here turns that figure into NaN. The 5th and 95th percentiles keep brief price
// spikes from stretching the range.
constexpr const char* kPercentileQuery =
    "\n\t\t\tSELECT\n"
    "\t\t\t\tapprox_percentile(price, 0.05) as support,\n"
    "\t\t\t\tapprox_percentile(price, 0.95) as resistance,\n"
    "\t\t\t\tapprox_percentile(price, 0.50) as midpoint,\n"
    "\t\t\t\tAVG(price) as avg_price,\n"
    "\t\t\t\tMIN(price) as absolute_low,\n"
    "\t\t\t\tMAX(price) as absolute_high\n"
    "\t\t\tFROM prices.usd\n"
    "\t\t\tWHERE symbol = 'WETH'\n"
    "\t\t\t\tAND blockchain = 'ethereum'\n"
    "\t\t\t\tAND minute > now() - interval '%d' day\n"
    "\t\t";

// The bounds here are the extremes, so a single outlying price sets one of them. The midpoint is
// their arithmetic middle, 2600 for 2400 and 2800, and not the median that the percentile query
// returns.
constexpr const char* kSimpleQuery =
    "\n\t\tSELECT\n"
    "\t\t\tMIN(price) as support,\n"
    "\t\t\tMAX(price) as resistance,\n"
    "\t\t\t(MIN(price) + MAX(price)) / 2 as midpoint,\n"
    "\t\t\tAVG(price) as avg_price\n"
    "\t\tFROM prices.usd\n"
    "\t\tWHERE symbol = 'WETH'\n"
    "\t\t\tAND blockchain = 'ethereum'\n"
    "\t\t\tAND minute > now() - interval '%d' day\n"
    "\t";

// Paths are appended with their own leading slash, so a base ending in "/v1//" is cut to "/v1" and
// "/v1/sql/execute" gets a single slash.
std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A text member, or "" when it is missing or not a text: status answers are read leniently.
std::string TextOrEmpty(const json::Value& object, std::string_view key) {
  const json::Value* v = json::Find(object, key);
  // The type is tested before the conversion, so a member such as 42 yields "" instead of a failed
  // conversion.
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Rows as a list of objects; a null list counts as absent (nullopt), a null row as an empty row.
Result<std::optional<std::vector<json::Value>>> RowsMember(const json::Value& object,
                                                            std::string_view where) {
  const json::Value* rows = json::Find(object, "rows");
  // Absent and empty must stay distinct: nullopt lets DecodeResultRows try the other place, while
  // an empty list is already an answer.
  if (rows == nullptr || rows->is_null()) return std::optional<std::vector<json::Value>>();
  if (!rows->is_array()) return Fail(Errorf("%s is not a list", where));
  std::vector<json::Value> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    if (row.is_null()) {
      // The null row keeps its position. As the first row it then fails CheckLevels with NaN
      // levels, instead of letting the second row take its place.
      out.push_back(json::Value::object());
    } else if (row.is_object()) {
      out.push_back(row);
    } else {
      return Fail(Errorf("a row of %s is not an object", where));
    }
  }
  return std::optional<std::vector<json::Value>>(std::move(out));
}

// The grid is centred on the midpoint and spans support to resistance, so an answer that is not
// a plausible ETH price range is refused as a whole rather than trusted in part.
Status CheckLevels(const SRResult& sr) {
  // This test has to come first: comparisons with NaN are false, so a missing support would slip
  // through the order checks below. The average is not tested, and may be NaN.
  if (!std::isfinite(sr.Support) || !std::isfinite(sr.Resistance) || !std::isfinite(sr.Midpoint)) {
    return Fail("invalid S/R data from Dune");
  }
  if (sr.Support >= sr.Resistance) {
    return Fail(Errorf("invalid S/R range: support %.2f >= resistance %.2f", sr.Support,
                       sr.Resistance));
  }
  // A midpoint equal to one of the bounds is accepted.
  if (sr.Midpoint < sr.Support || sr.Midpoint > sr.Resistance) {
    return Fail(Errorf("invalid S/R range: midpoint %.2f outside support %.2f - resistance %.2f",
                       sr.Midpoint, sr.Support, sr.Resistance));
  }
  // The midpoint needs no price check of its own, since it is already known to lie between these
  // two bounds.
  if (!strategy::InSanePriceRange(sr.Support) || !strategy::InSanePriceRange(sr.Resistance)) {
    return Fail(Errorf("invalid S/R range: support %.2f - resistance %.2f outside $%.0f - $%.0f",
                       sr.Support, sr.Resistance, strategy::kMinSanePrice,
                       strategy::kMaxSanePrice));
  }
  return Ok();
}

}  // namespace

void to_json(json::Value& out, const SRResult& sr) {
  out = json::Value::object();
  out["support"] = sr.Support;
  out["resistance"] = sr.Resistance;
  out["midpoint"] = sr.Midpoint;
  // JSON has no notation for NaN.
  if (std::isnan(sr.AvgPrice)) {
    out["avgPrice"] = nullptr;
  } else {
    out["avgPrice"] = sr.AvgPrice;
  }
  out["method"] = sr.Method;
  out["lookbackDays"] = sr.LookbackDays;
  // A result whose fetch time was not set, such as one straight from SRFromRows, gets the fixed
  // year-1 text.
  out["fetchedAt"] = sr.FetchedAt.IsZero() ? "0001-01-01T00:00:00Z" : sr.FetchedAt.RFC3339Nano();
}

double jsonFloat(const json::Value& row, std::string_view key) {
  const json::Value* v = json::Find(row, key);
  // A price sent as the text "2400" is not converted; it becomes NaN, which CheckLevels refuses
  // for the three levels.
  if (v == nullptr || !v->is_number()) return std::numeric_limits<double>::quiet_NaN();
  return v->get<double>();
}

Result<std::vector<json::Value>> DecodeResultRows(std::string_view body) {
  using Rows = std::vector<json::Value>;
  auto parsed = json::ParseFirst(body);
  if (!parsed) return Fail(Error::Wrap("decode results", Error(ForLog(parsed.error().message()))));
  const json::Value& root = *parsed;
  // A null answer counts as one without rows, so the caller sees the "no data" error of SRFromRows
  // and not a decoding error.
  if (root.is_null()) return Rows{};
  if (!root.is_object()) {
    return Fail(Error::Wrap("decode results", Error("answer is not an object")));
  }
  // A "rows" list inside "result" wins, even an empty one; otherwise the top-level list.
  if (const json::Value* nested = json::Find(root, "result"); nested && !nested->is_null()) {
    if (!nested->is_object()) {
      return Fail(Error::Wrap("decode results", Error("\"result\" is not an object")));
    }
    auto rows = RowsMember(*nested, "\"result.rows\"");
    if (!rows) return Fail(Error::Wrap("decode results", rows.error()));
    // This tests whether the list was present, not whether it has rows:
    // {"result":{"rows":[]},"rows":[...]} returns the empty list, while a null nested list goes on
    // to the top-level one.
    if (*rows) return std::move(**rows);
  }
  auto rows = RowsMember(root, "\"rows\"");
  if (!rows) return Fail(Error::Wrap("decode results", rows.error()));
  return rows->value_or(Rows{});
}

Result<SRResult> SRFromRows(const std::vector<json::Value>& rows) {
  if (rows.empty()) return Fail("dune returned no data for S/R query");
  // Later rows are ignored; both queries are plain aggregates without grouping and yield one row.
  const json::Value& row = rows.front();
  SRResult result;
  result.Support = jsonFloat(row, "support");
  result.Resistance = jsonFloat(row, "resistance");
  result.Midpoint = jsonFloat(row, "midpoint");
  result.AvgPrice = jsonFloat(row, "avg_price");
  MORVA_RETURN_IF_ERROR(CheckLevels(result));
  return result;
}

DuneClient::DuneClient(std::string apiKey, DuneOptions opts, std::string baseURL)
    : apiKey_(std::move(apiKey)),
      baseURL_(TrimTrailingSlashes(std::move(baseURL))),
      method_(opts.Method.empty() ? "simple" : opts.Method),
      lookbackDays_(opts.LookbackDays <= 0 ? 14 : opts.LookbackDays),
      httpClient_(http::ClientOptions{.timeout = std::chrono::seconds(90)}),
      cacheTTL_(std::chrono::hours(opts.RefreshHours <= 0 ? 48 : std::min(opts.RefreshHours, kMaxRefreshHours))),
      pollInterval_(opts.PollInterval.count() > 0
                        ? opts.PollInterval
                        : std::chrono::milliseconds(kDefaultPollInterval)),
      now_(std::move(opts.now)) {}

std::unique_ptr<DuneClient> NewDuneClient(std::string apiKey, DuneOptions opts,
                                          std::string baseURL) {
  return std::make_unique<DuneClient>(std::move(apiKey), std::move(opts), std::move(baseURL));
}

// The same clock stamps the cache and measures its age, so moving an injected clock shifts both
// alike.
std::chrono::steady_clock::time_point DuneClient::Now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

std::string DuneClient::buildSRQuery() const {
  // The comparison is exact: "Percentile" selects the simple query, though method_ keeps that
  // spelling.
  return method_ == "percentile" ? morva::Sprintf(kPercentileQuery, lookbackDays_)
                                 : morva::Sprintf(kSimpleQuery, lookbackDays_);
}

Result<SRResult> DuneClient::FetchSupportResistance(const Context& ctx, bool forceRefresh) {
  {
    std::unique_lock lock(mu_);
    auto age = Now() - lastFetch_;
    // Before the first success lastFetch_ holds no real fetch time, so the age counts only
    // together with cachedResult_. An age equal to the lifetime is already stale.
    if (!forceRefresh && cachedResult_ && age < cacheTTL_) {
      SRResult copy = *cachedResult_;
      // The copy is taken under the lock and the lock released before logging, so printing does
      // not hold up other callers.
      lock.unlock();
      double minutes = std::chrono::duration<double>(age).count() / 60.0;
      log::Printf("[DUNE] Using cached S/R data (age: %.1f min)\n", minutes);
      return copy;
    }
  }

  MORVA_TRY(Rows rows, executeQuery(ctx, buildSRQuery()));
  MORVA_TRY(SRResult result, SRFromRows(rows));
  result.Method = method_;
  result.LookbackDays = lookbackDays_;
  result.FetchedAt = Time::Now();

  {
    // Result and stamp change under one lock, so a reader cannot pair a new result with an old
    // age. The age runs from the end of the query, not from its submission.
    std::lock_guard lock(mu_);
    cachedResult_ = result;
    lastFetch_ = Now();
  }
  log::Printf("[DUNE] S/R fetched successfully:\n");
  log::Printf("   Support: $%.2f\n", result.Support);
  log::Printf("   Resistance: $%.2f\n", result.Resistance);
  log::Printf("   Midpoint: $%.2f\n", result.Midpoint);
  log::Printf("   Method: %s, Lookback: %d days\n", result.Method, result.LookbackDays);
  return result;
}

namespace {

// The execution ID of a submit answer; empty when the answer has none.
Result<std::string> DecodeExecutionID(std::string_view body) {
  auto parsed = json::ParseFirst(body);
  if (!parsed) {
    return Fail(
        Error::Wrap("decode execution response", Error(ForLog(parsed.error().message()))));
  }
  // A null answer passes and yields an empty ID, which submitQuery reports as a missing execution
  // ID.
  if (!parsed->is_null() && !parsed->is_object()) {
    return Fail(Error::Wrap("decode execution response", Error("answer is not an object")));
  }
  const json::Value* id = json::Find(*parsed, "execution_id");
  if (id == nullptr || id->is_null()) return std::string();
  if (!id->is_string()) {
    return Fail(Error::Wrap("decode execution response", Error("\"execution_id\" is not a text")));
  }
  return id->get<std::string>();
}

}  // namespace

Result<http::Request> DuneClient::keyedRequest(std::string method, std::string url,
                                               std::string body) const {
  MORVA_TRY(http::Request request, http::NewRequest(std::move(method), std::move(url),
                                                    std::move(body)));
  // This assigns the whole header list, so further headers have to be added after this call, as
  // submitQuery does.
  request.headers = {{"X-Dune-API-Key", apiKey_}};
  return request;
}

Result<DuneClient::Rows> DuneClient::executeQuery(const Context& ctx, const std::string& sql) {
  // Checked ahead of the first log line and request, so an unconfigured client fails without a
  // trace of a started query.
  if (apiKey_.empty()) return Fail("dune API key not configured");
  log::Println("[DUNE] Executing S/R query...");
  MORVA_TRY(std::string executionID, submitQuery(ctx, sql));
  log::Printf("[DUNE] Query submitted, execution ID: %s\n", ForLog(executionID));
  return awaitResults(ctx, executionID);
}

Result<std::string> DuneClient::submitQuery(const Context& ctx, const std::string& sql) {
  json::Value submit = json::Value::object();
  submit["performance"] = "medium";
  submit["sql"] = sql;
  auto request = keyedRequest("POST", baseURL_ + "/sql/execute", json::Encode(submit));
  if (!request) return Fail(Error::Wrap("build request", request.error()));
  request->headers.Add("Content-Type", "application/json");
  // The body is wanted for status 200 alone; a failure is reported by its status code.
  request->want_body = [](int status) { return status == 200; };

  auto response = httpClient_.Do(ctx, *request);
  if (!response) return Fail(Error::Wrap("submit query", response.error()));
  if (response->status != 200) {
    return Fail(Errorf("dune query execution failed: status %d", response->status));
  }
  MORVA_TRY(std::string executionID, DecodeExecutionID(response->body));
  if (executionID.empty()) return Fail("dune did not return an execution ID");
  return executionID;
}

Result<DuneClient::Rows> DuneClient::awaitResults(const Context& ctx,
                                                  const std::string& executionID) {
  // The ID comes from outside: escaped as one path segment it cannot change which address is
  // called ("../../x" or "a?b" stay inside /execution/<id>/).
  const std::string statusURL =
      baseURL_ + "/execution/" + http::EscapePathSegment(executionID) + "/status";
  for (int attempt = 1; attempt <= kMaxPollAttempts; ++attempt) {
    // Waiting comes first, so even the first check is one interval after the submit. If the
    // context ends meanwhile, its own error is returned without a prefix.
    if (ctx.WaitFor(pollInterval_)) return Fail(*ctx.Err());

    auto statusRequest = keyedRequest("GET", statusURL);
    if (!statusRequest) return Fail(Error::Wrap("build request", statusRequest.error()));
    auto status = httpClient_.Do(ctx, *statusRequest);
    if (!status) {
      // A failed request uses up an attempt; when it is the 30th, the loop ends in the time-out
      // below.
      log::Printf("[DUNE] Status check failed (attempt %d), retrying...\n", attempt);
      continue;
    }

    // Neither the status code nor a malformed body ends the poll: what cannot be read is empty.
    // The texts are the service's own words, so they are escaped wherever they are printed.
    std::string state;
    std::string errorText;
    if (auto parsed = json::ParseFirst(status->body)) {
      state = TextOrEmpty(*parsed, "state");
      errorText = TextOrEmpty(*parsed, "error");
    }
    if (state == "QUERY_STATE_COMPLETED" || state == "completed") {
      return fetchResults(ctx, executionID);
    }
    if (state == "QUERY_STATE_FAILED" || state == "failed") {
      return Fail(Errorf("dune query failed: %s",
                         errorText.empty() ? "unknown error" : ForLog(errorText)));
    }
    // Other states, the empty one included, mean that the query is still running.
    log::Printf("[DUNE] Query state: %s, waiting...\n", ForLog(state));
  }
  // The number is fixed: a client with a 1 ms interval also reports 60 seconds.
  return Fail(Errorf("dune query timed out after %d seconds", kPollWaitSeconds));
}

Result<DuneClient::Rows> DuneClient::fetchResults(const Context& ctx,
                                                  const std::string& executionID) {
  auto request = keyedRequest(
      "GET", baseURL_ + "/execution/" + http::EscapePathSegment(executionID) + "/results");
  if (!request) return Fail(Error::Wrap("fetch results", request.error()));
  request->want_body = [](int status) { return status == 200; };

  auto response = httpClient_.Do(ctx, *request);
  if (!response) return Fail(Error::Wrap("fetch results", response.error()));
  if (response->status != 200) {
    return Fail(Errorf("failed to fetch dune results: status %d", response->status));
  }

  // Decoding errors already carry the "decode results" prefix, so none is added here.
  return DecodeResultRows(response->body);
}

}  // namespace morva::external
