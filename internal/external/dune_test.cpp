/*
 * Drives the client end to end against a fake HTTP server and checks the requests it sends, the
 * lines it logs, the errors it returns and when it answers from its cache. The fixture scripts a
 * good answer for the submit, status and results addresses; a test then replaces the answer of the
 * step it is about while the others keep succeeding. Clients from the fixture poll after 1 ms and
 * read a clock that the test can move forward, so neither the time-out nor cache ageing takes real
 * time. The last two tests check number reading and the JSON form without a server.
 */
#include "internal/external/dune.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "internal/platform/text.h"
#include "internal/testing/fake_http_server.h"
#include "internal/testing/log_capture.h"

namespace morva::external {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using morva::testing::FakeHttpServer;
using morva::testing::FakeResponse;
using morva::testing::LogCapture;
using namespace std::chrono_literals;

// The scripted submit answer and the default paths below both use this ID; if they differed, the
// client would poll an address without a script.
constexpr const char* kExecID = "01HKZ9EXEC";
// The fractions .5, .25, .375 and .125 are exact in binary, so the tests can compare doubles with
// EXPECT_EQ. ResultsAndRowsChecks also relies on the midpoint 2600.375.
constexpr const char* kRow =
    R"({"support":2400.5,"resistance":2800.25,"midpoint":2600.375,"avg_price":2610.125})";

// The expected SQL is spelled out in full, tabs and line breaks included, with the look-back
// already filled in, so an accidental change to the template in the client shows up as a mismatch.
const std::string kSimpleQuery14 =
    "\n\t\tSELECT\n\t\t\tMIN(price) as support,\n\t\t\tMAX(price) as resistance,\n\t\t\t"
    "(MIN(price) + MAX(price)) / 2 as midpoint,\n\t\t\tAVG(price) as avg_price\n\t\tFROM "
    "prices.usd\n\t\tWHERE symbol = 'WETH'\n\t\t\tAND blockchain = 'ethereum'\n\t\t\tAND minute "
    "> now() - interval '14' day\n\t";
// This text is indented one tab deeper than the simple query, and that difference is part of the
// comparison.
const std::string kPercentileQuery7 =
    "\n\t\t\tSELECT\n\t\t\t\tapprox_percentile(price, 0.05) as support,\n\t\t\t\t"
    "approx_percentile(price, 0.95) as resistance,\n\t\t\t\tapprox_percentile(price, 0.50) as "
    "midpoint,\n\t\t\t\tAVG(price) as avg_price,\n\t\t\t\tMIN(price) as absolute_low,\n\t\t\t\t"
    "MAX(price) as absolute_high\n\t\t\tFROM prices.usd\n\t\t\tWHERE symbol = 'WETH'\n\t\t\t\t"
    "AND blockchain = 'ethereum'\n\t\t\t\tAND minute > now() - interval '7' day\n\t\t";

// The paths lack the "/api/v1" prefix, which the tests put in front when they script or look up an
// address.
std::string StatusPath(const std::string& id = kExecID) { return "/execution/" + id + "/status"; }
std::string ResultsPath(const std::string& id = kExecID) { return "/execution/" + id + "/results"; }

// Both texts are pasted into the JSON without escaping. A caller can therefore pass JSON escapes
// such as \n in a raw string and have the client decode a real line break, but a bare quote would
// break the answer.
FakeResponse State(const std::string& state, const std::string& error = "") {
  return FakeResponse::Json(200, R"({"execution_id":"x","state":")" + state + R"(","error":")" +
                                     error + "\"}");
}

// GoogleTest builds a new fixture for each test, so the recorded requests, the captured log and
// the clock offset do not carry over from one test to the next.
class DuneClientTest : public ::testing::Test {
 protected:
  // A client on the fake server with a short poll wait and a clock the test can move.
  std::unique_ptr<DuneClient> Client(DuneOptions opts = {}, std::string key = "dune-key") {
    // This overwrites whatever interval the options carried, so a test that needs a long wait has
    // to construct its DuneClient directly.
    opts.PollInterval = 1ms;
    // The lambda reads skew_ through the fixture, so a client must not be used after the fixture
    // is gone. The offset is added to the real clock, which keeps running.
    opts.now = [this] { return std::chrono::steady_clock::now() + skew_.load(); };
    return NewDuneClient(std::move(key), std::move(opts), server_.URL() + "/api/v1");
  }
  // Calling this again restores the three good answers after a test has replaced one of them.
  void ScriptSuccess(const std::string& row = kRow) {
    server_.Handle("/api/v1/sql/execute",
                   FakeResponse::Json(200, R"({"execution_id":")" + std::string(kExecID) +
                                               R"(","state":"QUERY_STATE_PENDING"})"));
    server_.Handle("/api/v1" + StatusPath(), State("QUERY_STATE_COMPLETED"));
    // The status and results answers carry the ID "x" instead of kExecID: the client goes by the
    // ID from the submit answer and ignores later ones.
    server_.Handle("/api/v1" + ResultsPath(),
                   FakeResponse::Json(200, R"({"execution_id":"x","result":{"rows":[)" + row +
                                               R"(],"metadata":{}}})"));
  }
  // Each query that is run sends one submit, so this count tells a cached answer from a fresh one.
  size_t Submits() const { return server_.RequestsTo("/api/v1/sql/execute").size(); }

  FakeHttpServer server_;
  LogCapture log_;
  // Atomic because the client's clock can be read on another thread than the test's, as in
  // CacheLockIsNotHeldAcrossAQuery.
  std::atomic<std::chrono::steady_clock::duration> skew_{std::chrono::steady_clock::duration(0)};
};

TEST_F(DuneClientTest, RunsSubmitPollAndFetchWithExactRequestsAndLines) {
  ScriptSuccess();
  // Only the four recognised texts end the poll; other spellings count as still running.
  server_.HandleSequence("/api/v1" + StatusPath(),
                         {State("QUERY_STATE_EXECUTING"), State("COMPLETED"), State("Completed"),
                          State("completed")});
  // Taken before the call so that the fetch time can be bracketed between two readings without
  // knowing it exactly.
  Time before = Time::Now();
  auto sr = Client()->FetchSupportResistance(Context::Background(), false);
  ASSERT_TRUE(sr.has_value()) << sr.error().message();
  EXPECT_EQ(sr->Support, 2400.5);
  EXPECT_EQ(sr->Resistance, 2800.25);
  EXPECT_EQ(sr->Midpoint, 2600.375);
  EXPECT_EQ(sr->AvgPrice, 2610.125);
  EXPECT_EQ(sr->Method, "simple");
  EXPECT_EQ(sr->LookbackDays, 14);
  EXPECT_FALSE(sr->FetchedAt < before);
  EXPECT_FALSE(Time::Now() < sr->FetchedAt);

  auto requests = server_.Requests();
  // One submit, four status checks and one results request make six.
  ASSERT_EQ(requests.size(), 6u);
  const auto& submit = requests[0];
  EXPECT_EQ(submit.method, "POST");
  EXPECT_EQ(submit.path, "/api/v1/sql/execute");
  EXPECT_EQ(submit.headers.Get("X-Dune-API-Key"), "dune-key");
  EXPECT_EQ(submit.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(submit.body,
            R"({"performance":"medium","sql":"\n\t\tSELECT\n\t\t\tMIN(price) as support,\n\t\t\t)"
            R"(MAX(price) as resistance,\n\t\t\t(MIN(price) + MAX(price)) / 2 as midpoint,\n\t\t\t)"
            R"(AVG(price) as avg_price\n\t\tFROM prices.usd\n\t\tWHERE symbol = 'WETH'\n\t\t\t)"
            R"(AND blockchain = 'ethereum'\n\t\t\tAND minute \u003e now() - interval '14' day\n\t"})");
  for (size_t i = 1; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "GET");
    // Requests 1 to 4 are the status checks and request 5 fetches the results.
    EXPECT_EQ(r.path, "/api/v1" + (i < 5 ? StatusPath() : ResultsPath()));
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.headers.Get("X-Dune-API-Key"), "dune-key");
    // The content type is added in submitQuery alone, so requests without a body do not carry one.
    EXPECT_FALSE(r.headers.Get("Content-Type").has_value());
    EXPECT_TRUE(r.body.empty());
  }

  // There are three waiting lines for four checks, since the completed state goes straight on to
  // the results. The midpoint 2600.375 is printed with two decimals as 2600.38.
  EXPECT_THAT(log_.OutLines(),
              ElementsAre("[DUNE] Executing S/R query...",
                          "[DUNE] Query submitted, execution ID: 01HKZ9EXEC",
                          "[DUNE] Query state: QUERY_STATE_EXECUTING, waiting...",
                          "[DUNE] Query state: COMPLETED, waiting...",
                          "[DUNE] Query state: Completed, waiting...",
                          "[DUNE] S/R fetched successfully:", "   Support: $2400.50",
                          "   Resistance: $2800.25", "   Midpoint: $2600.38",
                          "   Method: simple, Lookback: 14 days"));
}

TEST_F(DuneClientTest, MethodAndLookbackChooseTheQuery) {
  // The second case differs from the first method only in its capital letter: it gets the simple
  // query, yet the result reports the spelling that was configured. Look-backs of 0 and -3 both
  // fall back to 14.
  struct Case {
    DuneOptions opts;
    std::string sql;
    std::string method;
    int lookback;
  } cases[] = {
      {{.Method = "percentile", .LookbackDays = 7}, kPercentileQuery7, "percentile", 7},
      {{.Method = "Percentile", .LookbackDays = 0}, kSimpleQuery14, "Percentile", 14},
      {{.Method = "", .LookbackDays = -3}, kSimpleQuery14, "simple", 14},
  };
  ScriptSuccess();
  for (auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The number of requests so far is the index of the next one, which is this case's submit.
    size_t before = server_.Requests().size();
    auto sr = Client(c.opts)->FetchSupportResistance(Context::Background(), true);
    ASSERT_TRUE(sr.has_value()) << sr.error().message();
    EXPECT_EQ(sr->Method, c.method);
    EXPECT_EQ(sr->LookbackDays, c.lookback);
    auto submit = json::Parse(server_.Requests()[before].body);
    ASSERT_TRUE(submit.has_value());
    EXPECT_EQ((*submit)["sql"], c.sql);
  }
}

TEST_F(DuneClientTest, FailedStatusCheckIsRetriedAndThePollTimesOut) {
  ScriptSuccess();
  // Checks 1 to 4 see a pending query, the connection drops on check 5, and the last scripted
  // answer then serves checks 6 to 30.
  std::vector<FakeResponse> statuses(4, State("QUERY_STATE_PENDING"));
  statuses.push_back(FakeResponse::Drop());
  statuses.push_back(State("QUERY_STATE_EXECUTING"));
  server_.HandleSequence("/api/v1" + StatusPath(), statuses);

  auto sr = Client()->FetchSupportResistance(Context::Background(), false);
  ASSERT_FALSE(sr.has_value());
  // The message states the production wait of 60 seconds although this client waited 30 times 1
  // ms.
  EXPECT_EQ(sr.error().message(), "dune query timed out after 60 seconds");
  EXPECT_EQ(server_.RequestsTo("/api/v1" + StatusPath()).size(), 30u);
  EXPECT_TRUE(server_.RequestsTo("/api/v1" + ResultsPath()).empty());

  auto lines = log_.OutLines();
  // Two lines precede the poll and each of the 30 attempts adds one. Attempt n is therefore at
  // index n + 1: the dropped fifth at 6, the last at 31.
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines[5], "[DUNE] Query state: QUERY_STATE_PENDING, waiting...");
  EXPECT_EQ(lines[6], "[DUNE] Status check failed (attempt 5), retrying...");
  EXPECT_EQ(lines[31], "[DUNE] Query state: QUERY_STATE_EXECUTING, waiting...");
}

TEST_F(DuneClientTest, UnreadableStatusAnswerCountsAsEmptyState) {
  ScriptSuccess();
  // The first answer is not JSON and has an error status, the second has numbers where texts
  // belong. Both must read as an empty state and lead to another check, not to a failure.
  server_.HandleSequence("/api/v1" + StatusPath(),
                         {FakeResponse::Text(500, "<html>upstream error</html>"),
                          FakeResponse::Json(200, R"({"state":42,"error":7})"),
                          State("QUERY_STATE_COMPLETED")});
  auto sr = Client()->FetchSupportResistance(Context::Background(), false);
  ASSERT_TRUE(sr.has_value()) << sr.error().message();
  auto lines = log_.OutLines();
  ASSERT_GE(lines.size(), 4u);
  // The state is empty here, which leaves nothing between the colon and the comma.
  EXPECT_EQ(lines[2], "[DUNE] Query state: , waiting...");
  EXPECT_EQ(lines[3], "[DUNE] Query state: , waiting...");
}

TEST_F(DuneClientTest, FailedExecutionReportsTheServiceError) {
  struct Case {
    FakeResponse status;
    std::string error;
  } cases[] = {
      {State("failed", ""), "dune query failed: unknown error"},
      {State("QUERY_STATE_FAILED", "line 3: syntax error"), "dune query failed: line 3: syntax error"},
      // The service's words never start a line of their own in the log.
      {State("failed", R"(x\n[PAPER] BUY executed\r\u001b[2J)"),
       "dune query failed: x\\n[PAPER] BUY executed\\r\\x1b[2J"},
      // Nor does a megabyte of them make a line of its own size.
      {State("failed", std::string(1 << 20, 'e')),
       "dune query failed: " + std::string(kQuoteLimit, 'e') + "... (1048576 bytes)"},
  };
  ScriptSuccess();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The submit keeps succeeding and only the status answer changes, so the error must come from
    // the poll.
    server_.Handle("/api/v1" + StatusPath(), c.status);
    auto sr = Client()->FetchSupportResistance(Context::Background(), false);
    ASSERT_FALSE(sr.has_value());
    EXPECT_EQ(sr.error().message(), c.error);
  }
  // The server keeps its requests across the cases, so this one check covers the whole table.
  EXPECT_TRUE(server_.RequestsTo("/api/v1" + ResultsPath()).empty());
}

TEST_F(DuneClientTest, SubmitFailures) {
  FakeResponse redirect = FakeResponse::Text(307, "");
  // The target is on the same server, where a followed redirect would leave a recorded request.
  redirect.headers.Add("Location", server_.URL() + "/elsewhere/sql/execute");
  // A client that tried to read this body would be held up until its own time-out; the status
  // alone has to be enough.
  FakeResponse endlessError = FakeResponse::EndlessBody();
  endlessError.status = 503;
  struct Case {
    FakeResponse submit;
    std::string error;  // exact, or the beginning when it ends with ": "
  } cases[] = {
      {FakeResponse::Json(401, R"({"error":"invalid API Key"})"),
       "dune query execution failed: status 401"},
      {redirect, "dune query execution failed: status 307"},
      {endlessError, "dune query execution failed: status 503"},
      {FakeResponse::Text(200, "not json"), "decode execution response: "},
      {FakeResponse::Json(200, "[]"), "decode execution response: "},
      {FakeResponse::Json(200, R"({"execution_id":12})"), "decode execution response: "},
      {FakeResponse::Json(200, R"({"execution_id":""})"), "dune did not return an execution ID"},
      {FakeResponse::Json(200, R"({"state":"QUERY_STATE_PENDING"})"),
       "dune did not return an execution ID"},
      {FakeResponse::Json(200, "null"), "dune did not return an execution ID"},
      {FakeResponse::Drop(), "submit query: "},
  };
  // The target answers with a usable ID, so following the redirect would go on to polling instead
  // of failing with status 307.
  server_.Handle("/elsewhere/sql/execute", FakeResponse::Json(200, R"({"execution_id":"stolen"})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    server_.Handle("/api/v1/sql/execute", c.submit);
    auto sr = Client()->FetchSupportResistance(Context::Background(), false);
    ASSERT_FALSE(sr.has_value());
    // Where the rest of the message comes from the parser, the connection or a type check, only
    // the step's prefix is compared.
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(sr.error().message(), StartsWith(c.error));
    } else {
      EXPECT_EQ(sr.error().message(), c.error);
    }
  }
  // The key never followed the redirect to another address.
  EXPECT_TRUE(server_.RequestsTo("/elsewhere/sql/execute").empty());
  // Without an execution ID there is nothing to poll, so none of these cases may reach the status
  // address.
  EXPECT_TRUE(server_.RequestsTo("/api/v1" + StatusPath()).empty());
}

TEST_F(DuneClientTest, MissingKeyOrUnusableAddressFailsBeforeAnyRequest) {
  auto noKey = Client({}, "")->FetchSupportResistance(Context::Background(), true);
  ASSERT_FALSE(noKey.has_value());
  EXPECT_EQ(noKey.error().message(), "dune API key not configured");
  // The key is checked before the "Executing" line is printed, so the log stays empty.
  EXPECT_TRUE(log_.Out().empty());

  // Built directly because Client() would insert the fake server's address. The unsupported scheme
  // is refused while the request is being built, as the error prefix shows.
  DuneClient badBase("dune-key", {}, "ftp://api.dune.com/api/v1");
  auto bad = badBase.FetchSupportResistance(Context::Background(), true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), StartsWith("build request: "));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(DuneClientTest, ResultsAndRowsChecks) {
  FakeResponse redirect = FakeResponse::Text(302, "");
  redirect.headers.Add("Location", server_.URL() + "/elsewhere");
  // The cases follow the path of an answer: connection and status first, then the shape of the
  // JSON, then the levels. A null row becomes an empty object and so fails as missing levels,
  // while 1e400 is already refused by the decoder.
  struct Case {
    // Many cases share the same error text, so the name is what identifies a failing one.
    const char* name;
    FakeResponse results;
    std::string error;  // empty: success; exact, or the beginning when it ends with ": "
  } cases[] = {
      {"server error", FakeResponse::Text(500, "x"), "failed to fetch dune results: status 500"},
      {"redirect", redirect, "failed to fetch dune results: status 302"},
      {"dropped", FakeResponse::Drop(), "fetch results: "},
      {"not json", FakeResponse::Text(200, "<html>"), "decode results: "},
      {"rows as object", FakeResponse::Json(200, R"({"result":{"rows":{"support":1}}})"),
       "decode results: "},
      {"top rows as object", FakeResponse::Json(200, R"({"rows":{"support":1}})"), "decode results: "},
      {"row as number", FakeResponse::Json(200, R"({"rows":[5]})"), "decode results: "},
      {"result as list", FakeResponse::Json(200, R"({"result":[]})"), "decode results: "},
      {"empty nested rows win",
       FakeResponse::Json(200, std::string(R"({"result":{"rows":[]},"rows":[)") + kRow + "]}"),
       "dune returned no data for S/R query"},
      {"only top-level rows", FakeResponse::Json(200, std::string(R"({"rows":[)") + kRow + "]}"), ""},
      {"null nested rows fall back",
       FakeResponse::Json(200, std::string(R"({"result":{"rows":null},"rows":[)") + kRow + "]}"), ""},
      {"no rows at all", FakeResponse::Json(200, R"({"result":{}})"), "dune returned no data for S/R query"},
      {"support as text",
       FakeResponse::Json(200, R"({"rows":[{"support":"2400","resistance":2800,"midpoint":2600}]})"),
       "invalid S/R data from Dune"},
      {"midpoint null",
       FakeResponse::Json(200, R"({"rows":[{"support":2400,"resistance":2800,"midpoint":null}]})"),
       "invalid S/R data from Dune"},
      {"resistance missing", FakeResponse::Json(200, R"({"rows":[{"support":2400,"midpoint":2600}]})"),
       "invalid S/R data from Dune"},
      {"null row", FakeResponse::Json(200, R"({"rows":[null]})"), "invalid S/R data from Dune"},
      {"equal support and resistance",
       FakeResponse::Json(200, R"({"rows":[{"support":2500,"resistance":2500,"midpoint":2500}]})"),
       "invalid S/R range: support 2500.00 >= resistance 2500.00"},
      {"midpoint below support",
       FakeResponse::Json(200, R"({"rows":[{"support":2400,"resistance":2800,"midpoint":2399.99}]})"),
       "invalid S/R range: midpoint 2399.99 outside support 2400.00 - resistance 2800.00"},
      {"midpoint above resistance",
       FakeResponse::Json(200, R"({"rows":[{"support":2400,"resistance":2800,"midpoint":3000}]})"),
       "invalid S/R range: midpoint 3000.00 outside support 2400.00 - resistance 2800.00"},
      {"a range around $2 while ETH trades near 2000",
       FakeResponse::Json(200, R"({"rows":[{"support":1,"resistance":3,"midpoint":2}]})"),
       "invalid S/R range: support 1.00 - resistance 3.00 outside $100 - $100000"},
      {"resistance past the top",
       FakeResponse::Json(200, R"({"rows":[{"support":2400,"resistance":1e6,"midpoint":2600}]})"),
       "invalid S/R range: support 2400.00 - resistance 1000000.00 outside $100 - $100000"},
      {"midpoint past a double's range",
       FakeResponse::Json(200, R"({"rows":[{"support":2400,"resistance":2800,"midpoint":1e400}]})"),
       "decode results: "},
      {"range edges are sane",
       FakeResponse::Json(200, R"({"rows":[{"support":100,"resistance":100000,"midpoint":2600.375}]})"),
       ""},
      // 200 kB that parse into a row whose copy would recurse 100,000 levels deep.
      {"a row nested 100,000 levels deep",
       FakeResponse::Json(200, R"({"rows":[{"support":2400,"resistance":2800,"midpoint":2600,"x":)" +
                                   std::string(100'000, '[') + std::string(100'000, ']') + "}]}"),
       "decode results: JSON nested deeper than 64 levels"},
      {"only the first row counts",
       FakeResponse::Json(200, R"({"rows":[{"support":2900.456,"resistance":2800,"midpoint":2850},)"
                                   R"({"support":1,"resistance":2,"midpoint":1.5}]})"),
       "invalid S/R range: support 2900.46 >= resistance 2800.00"},
  };
  ScriptSuccess();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the results answer changes from case to case; submit and status stay as ScriptSuccess
    // left them.
    server_.Handle("/api/v1" + ResultsPath(), c.results);
    auto sr = Client()->FetchSupportResistance(Context::Background(), false);
    if (c.error.empty()) {
      ASSERT_TRUE(sr.has_value()) << sr.error().message();
      // The success cases all carry this midpoint, which shows that the intended row was read.
      EXPECT_EQ(sr->Midpoint, 2600.375);
    } else {
      ASSERT_FALSE(sr.has_value());
      if (c.error.ends_with(": ")) {
        EXPECT_THAT(sr.error().message(), StartsWith(c.error));
      } else {
        EXPECT_EQ(sr.error().message(), c.error);
      }
    }
  }
  EXPECT_TRUE(server_.RequestsTo("/elsewhere").empty());
}

TEST_F(DuneClientTest, MissingAverageIsNotANumber) {
  // Support, resistance and midpoint must be numbers, but the average takes no part in the level
  // checks, so null there must not fail the fetch.
  ScriptSuccess(R"({"support":2400,"resistance":2800,"midpoint":2600,"avg_price":null})");
  auto sr = Client()->FetchSupportResistance(Context::Background(), false);
  ASSERT_TRUE(sr.has_value()) << sr.error().message();
  EXPECT_TRUE(std::isnan(sr->AvgPrice));
  EXPECT_EQ(sr->Support, 2400);
}

TEST_F(DuneClientTest, ExecutionIdAndStateStayInsideTheirLogLines) {
  // The ID below holds a line break and brackets: the break becomes %0A, "[" becomes %5B and "]"
  // becomes %5D.
  const std::string escaped = "e%0A%5BPAPER%5D";
  ScriptSuccess();
  server_.Handle("/api/v1/sql/execute", FakeResponse::Json(200, R"({"execution_id":"e\n[PAPER]"})"));
  // The scripts exist under the escaped paths, so the fetch succeeds only if the client escapes
  // the ID in the same way for both requests.
  server_.HandleSequence("/api/v1" + StatusPath(escaped),
                         {State(R"(RUNNING\n[PAPER] SELL executed)"), State("QUERY_STATE_COMPLETED")});
  server_.Handle("/api/v1" + ResultsPath(escaped),
                 FakeResponse::Json(200, std::string(R"({"rows":[)") + kRow + "]}"));
  auto sr = Client()->FetchSupportResistance(Context::Background(), false);
  ASSERT_TRUE(sr.has_value()) << sr.error().message();
  auto lines = log_.OutLines();
  ASSERT_GE(lines.size(), 3u);
  // The doubled backslash in this literal is one character: the log shows a backslash and an n
  // where the ID had a line break.
  EXPECT_EQ(lines[1], "[DUNE] Query submitted, execution ID: e\\n[PAPER]");
  EXPECT_EQ(lines[2], "[DUNE] Query state: RUNNING\\n[PAPER] SELL executed, waiting...");
}

TEST_F(DuneClientTest, ExecutionIdStaysOneEscapedPathSegment) {
  const std::string id = "../../x?y#z";
  // Dots are escaped too, as %2E, because a plain ".." segment could be resolved to a parent path.
  // "/" becomes %2F, "?" becomes %3F and "#" becomes %23.
  const std::string escaped = "%2E%2E%2F%2E%2E%2Fx%3Fy%23z";
  ScriptSuccess();
  server_.Handle("/api/v1/sql/execute", FakeResponse::Json(200, R"({"execution_id":"../../x?y#z"})"));
  server_.Handle("/api/v1" + StatusPath(escaped), State("QUERY_STATE_COMPLETED"));
  server_.Handle("/api/v1" + ResultsPath(escaped), FakeResponse::Json(200, std::string(R"({"rows":[)") + kRow + "]}"));
  auto sr = Client()->FetchSupportResistance(Context::Background(), false);
  ASSERT_TRUE(sr.has_value()) << sr.error().message();
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/api/v1/execution/" + escaped + "/status");
  // An unescaped "?" would have started a query string here and cut the path short.
  EXPECT_EQ(requests[1].query, "");
  EXPECT_EQ(requests[2].path, "/api/v1/execution/" + escaped + "/results");
  // The log shows the ID as received, since it has no control characters to escape.
  EXPECT_EQ(log_.OutLines()[1], "[DUNE] Query submitted, execution ID: ../../x?y#z");
}

TEST_F(DuneClientTest, CancellationWhileWaitingBetweenPollsReturnsTheContextError) {
  ScriptSuccess();
  DuneOptions opts;
  // Long enough that the client is still in its first wait when the cancellation arrives. Client()
  // would reset this to 1 ms.
  opts.PollInterval = 30s;
  DuneClient client("dune-key", opts, server_.URL() + "/api/v1");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&, cancel = cancel] {
    // The submit must have arrived before the cancellation; the extra 50 ms let the client read
    // the answer and begin to wait.
    server_.WaitForRequests(1, 5s);
    std::this_thread::sleep_for(50ms);
    // Written before cancel() and read after the join, so the two threads do not touch it at the
    // same time.
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  auto sr = client.FetchSupportResistance(ctx, true);
  auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(sr.has_value());
  EXPECT_EQ(sr.error().message(), "context canceled");
  // Returning within 100 ms shows that the wait itself was interrupted, as it would otherwise have
  // lasted 30 seconds.
  EXPECT_LT(returnedAt - cancelledAt, 100ms);

  // The second call submits again and then runs out of its 100 ms during the same long wait, this
  // time with the deadline's error.
  auto [deadlineCtx, stop] = Context::WithTimeout(Context::Background(), 100ms);
  sr = client.FetchSupportResistance(deadlineCtx, true);
  stop();
  ASSERT_FALSE(sr.has_value());
  EXPECT_EQ(sr.error().message(), "context deadline exceeded");
  // Both calls ended in the wait before their first check.
  EXPECT_TRUE(server_.RequestsTo("/api/v1" + StatusPath()).empty());
}

TEST_F(DuneClientTest, CacheServesCopiesUntilItIsStaleOrBypassed) {
  ScriptSuccess();
  auto client = Client({.RefreshHours = 1});
  auto first = client->FetchSupportResistance(Context::Background(), false);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Submits(), 1u);

  log_.Clear();
  // 90 seconds are 1.5 minutes, well within the lifetime of one hour.
  skew_ = std::chrono::seconds(90);
  auto cached = client->FetchSupportResistance(Context::Background(), false);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(Submits(), 1u);
  // An equal fetch time shows that the stored result was returned, since a new query would have
  // set a new one.
  EXPECT_EQ(cached->FetchedAt, first->FetchedAt);
  EXPECT_EQ(cached->Midpoint, first->Midpoint);
  EXPECT_THAT(log_.OutLines(), ElementsAre("[DUNE] Using cached S/R data (age: 1.5 min)"));

  // A forced refresh always queries, and a failed one leaves the cache and its age alone.
  server_.Handle("/api/v1" + ResultsPath(), FakeResponse::Text(500, ""));
  // Submit and status still succeed here, so the count rises to 2 although the refresh fails at
  // its last step.
  EXPECT_FALSE(client->FetchSupportResistance(Context::Background(), true).has_value());
  EXPECT_EQ(Submits(), 2u);
  log_.Clear();
  EXPECT_EQ(client->FetchSupportResistance(Context::Background(), false)->FetchedAt,
            first->FetchedAt);
  // The age is still counted from the first fetch, which shows that the failed refresh did not
  // touch the stamp.
  EXPECT_THAT(log_.OutLines(), ElementsAre("[DUNE] Using cached S/R data (age: 1.5 min)"));

  // A successful forced refresh resets the age.
  ScriptSuccess();
  auto forced = client->FetchSupportResistance(Context::Background(), true);
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ(Submits(), 3u);
  EXPECT_TRUE(first->FetchedAt < forced->FetchedAt);
  log_.Clear();
  EXPECT_EQ(client->FetchSupportResistance(Context::Background(), false)->FetchedAt,
            forced->FetchedAt);
  // The new stamp was taken with the 90-second offset already in the clock, so the age starts
  // again from zero.
  EXPECT_THAT(log_.OutLines(), ElementsAre("[DUNE] Using cached S/R data (age: 0.0 min)"));

  // Once older than the lifetime, the cache is passed over.
  skew_ = std::chrono::seconds(90) + std::chrono::hours(1);
  ASSERT_TRUE(client->FetchSupportResistance(Context::Background(), false).has_value());
  EXPECT_EQ(Submits(), 4u);
}

TEST_F(DuneClientTest, CacheLockIsNotHeldAcrossAQuery) {
  ScriptSuccess();
  FakeResponse slow = FakeResponse::Json(200, std::string(R"({"rows":[)") + kRow + "]}");
  // The delay keeps the first query in flight long enough for the second call to start before the
  // cache is filled.
  slow.delay = 200ms;
  server_.Handle("/api/v1" + ResultsPath(), slow);
  auto client = Client();
  std::thread other([&] { EXPECT_TRUE(client->FetchSupportResistance(Context::Background(), false)); });
  // Once the submit has arrived, the other thread is past its look at the cache.
  ASSERT_TRUE(server_.WaitForRequests(1, 5s));
  // If the lock were held during a query, this call would wait for the first one and be served
  // from the cache, leaving one submit instead of two.
  EXPECT_TRUE(client->FetchSupportResistance(Context::Background(), false).has_value());
  other.join();
  // Both calls missed the cache while the other was in flight, so both ran a query.
  EXPECT_EQ(Submits(), 2u);
}

TEST_F(DuneClientTest, HugeCacheLifetimeMeansForever) {
  ScriptSuccess();
  // Two billion hours are 7.2e21 nanoseconds, more than a 64-bit count can hold; the constructor
  // cuts them to 1,000,000 hours, about 114 years.
  auto client = Client({.RefreshHours = 2'000'000'000});
  ASSERT_TRUE(client->FetchSupportResistance(Context::Background(), false).has_value());
  // Ten years are 87,600 hours, far below the cap, so the second call must still be answered from
  // the cache.
  skew_ = std::chrono::hours(24 * 365 * 10);
  ASSERT_TRUE(client->FetchSupportResistance(Context::Background(), false).has_value());
  EXPECT_EQ(Submits(), 1u);
}

TEST(JsonFloatTest, OnlyJsonNumbersCount) {
  auto row = json::Parse(R"({"int":2500,"float":2500.5,"neg":-1e3,"text":"2500","null":null,)"
                         R"("bool":true,"list":[1],"object":{"v":1}})");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(jsonFloat(*row, "int"), 2500);
  EXPECT_EQ(jsonFloat(*row, "float"), 2500.5);
  EXPECT_EQ(jsonFloat(*row, "neg"), -1000);
  // A text with digits and a boolean are refused although both could be converted, and "missing"
  // stands for a key that the row lacks.
  for (const char* key : {"text", "null", "bool", "list", "object", "missing"}) {
    EXPECT_TRUE(std::isnan(jsonFloat(*row, key))) << key;
  }
}

TEST(SRResultTest, JsonForm) {
  // The time is 14:03:07.5 UTC with an offset of 3600 seconds, so it is written as
  // 15:03:07.5+01:00. The NaN average must come out as null.
  SRResult sr{.Support = 2400.5, .Resistance = 2800, .Midpoint = 2600.25,
              .AvgPrice = std::nan(""), .Method = "percentile", .LookbackDays = 14,
              .FetchedAt = Time::FromUnixNanos(1705327387500000000, 3600)};
  EXPECT_EQ(json::Encode(json::Value(sr)),
            R"({"support":2400.5,"resistance":2800,"midpoint":2600.25,"avgPrice":null,)"
            R"("method":"percentile","lookbackDays":14,"fetchedAt":"2024-01-15T15:03:07.5+01:00"})");
  sr.AvgPrice = 2610;
  // A default-constructed time is the zero time and gets the fixed year-1 text.
  sr.FetchedAt = Time();
  EXPECT_EQ(json::Encode(json::Value(sr)),
            R"({"support":2400.5,"resistance":2800,"midpoint":2600.25,"avgPrice":2610,)"
            R"("method":"percentile","lookbackDays":14,"fetchedAt":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace morva::external
