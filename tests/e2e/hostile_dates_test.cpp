// Whole-service tests: dates the database rejects, sent among good requests by several clients at
// once. Each bad one gets the database's refusal, every good one its answer, and the database
// backends serving the API do not grow with the number of refusals (a statement the server
// prepared must not be prepared again for every rejected parameter).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/context.h"
#include "internal/platform/http_client.h"
#include "internal/testing/wait.h"
#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;

using HostileDatesTest = ServiceTest;

// One request and what it must be answered with: a 200, or a 500 carrying `error`.
struct Ask {
  std::string path;
  std::string error;  // empty for a good request
};

// Sends `asks` from `clients` threads, each over connections of its own, and returns what went
// wrong (at most a few lines).
std::vector<std::string> SendAll(const std::vector<Ask>& asks, int clients) {
  std::mutex mu;
  std::vector<std::string> wrong;
  auto note = [&](std::string line) {
    std::lock_guard lock(mu);
    if (wrong.size() < 10) wrong.push_back(std::move(line));
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const http::Client client(http::ClientOptions{.timeout = 10s});
      for (size_t i = static_cast<size_t>(c); i < asks.size(); i += static_cast<size_t>(clients)) {
        const Ask& ask = asks[i];
        auto request = http::NewRequest("GET", fmt::format("http://127.0.0.1:{}{}", ApiPort(), ask.path));
        if (!request) return note(request.error().message());
        auto answer = client.Do(Context::Background(), *request);
        if (!answer) {
          note(ask.path + ": " + answer.error().message());
          continue;
        }
        if (ask.error.empty()) {
          if (answer->status != 200) {
            note(ask.path + ": " + std::to_string(answer->status) + " " + answer->body);
          }
          continue;
        }
        auto body = json::Parse(answer->body);
        if (answer->status != 500 || !body || !body->is_object() || !body->contains("error") ||
            (*body)["error"] != ask.error) {
          note(ask.path + ": " + std::to_string(answer->status) + " " + answer->body);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return wrong;
}

// Private memory of each backend of the test database, in KiB, read from /proc (the backends run
// on this machine, and a test that may start the cluster may read them); empty when it cannot be
// read.
std::map<int64_t, int64_t> BackendMemory() {
  std::map<int64_t, int64_t> kib;
  auto rows = QueryRows(
      "SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
      "AND backend_type = 'client backend'",
      "n");
  if (!rows) return kib;
  for (const auto& row : *rows) {
    const int64_t pid = row["pid"].get<int64_t>();
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "RssAnon:") {
        int64_t value = 0;
        if (status >> value) kib[pid] = value;
        break;
      }
      status.ignore(1 << 12, '\n');
    }
  }
  return kib;
}

TEST_F(HostileDatesTest, BadDatesFailAloneAndTheBackendsStayFlat) {
  auto sim = MarketSim::Start({"--script", "2000"});
  ASSERT_TRUE(sim) << sim.error().message();
  auto service = StartService(ServiceEnv(database(), **sim), workdir_.path());
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  ASSERT_TRUE(WaitForApi(kStartTimeout)) << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  // The answers are this service's only if it holds the port.
  ASSERT_FALSE(p.Wait(300ms)) << p.Text(Output::kStderr);
  // The latest price is among the good requests.
  ASSERT_TRUE(testing::WaitUntil(
      [] {
        auto rows = QueryRows("SELECT COUNT(*) AS n FROM price_history", "n");
        return rows && !rows->empty() && (*rows)[0]["n"].get<int64_t>() > 0;
      },
      kTradeTimeout, 50ms));

  // Good requests of other routes: a good date shares its statement with the bad ones, and
  // would hide a statement that a rejected parameter makes the service prepare anew.
  const std::vector<Ask> good = {
      {"/v1/prices/days", ""},
      {"/v1/trades/stats", ""},
      {"/v1/prices/latest", ""},
      {"/v1/trades/all", ""},
  };
  const std::vector<Ask> bad = {
      {"/v1/prices/day/x", R"(ERROR: invalid input syntax for type date: "x" (SQLSTATE 22007))"},
      {"/v1/trades/day/2024-02-30",
       R"(ERROR: date/time field value out of range: "2024-02-30" (SQLSTATE 22008))"},
      {"/v1/prices/day/2024-13-45",
       R"(ERROR: date/time field value out of range: "2024-13-45" (SQLSTATE 22008))"},
      {"/v1/trades/day/yesterday%20noon",
       R"(ERROR: invalid input syntax for type date: "yesterday noon" (SQLSTATE 22007))"},
  };
  // Three bad ones to a good one, interleaved, so that a loop's batch mixes them and a
  // connection often sees one bad date after another.
  auto mixed = [&](size_t count) {
    std::vector<Ask> asks;
    for (size_t i = 0; i < count; ++i) {
      asks.push_back(i % 4 == 3 ? good[(i / 4) % good.size()] : bad[i % bad.size()]);
    }
    return asks;
  };
  constexpr int kClients = 8;
  // Every connection the load asks for is open, and every statement prepared, before the
  // measurement starts.
  auto wrong = SendAll(mixed(400), kClients);
  ASSERT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  const auto before = BackendMemory();

  wrong = SendAll(mixed(2400), kClients);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);

  const auto after = BackendMemory();
  // Good dates on the same routes, after all that.
  wrong = SendAll({{"/v1/prices/day/" + TradingDayNow(), ""}, {"/v1/trades/day/2026-01-02", ""}},
                  2);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  EXPECT_EQ(Terminate(p).value_or(ExitStatus{}).code, 0) << p.Text(Output::kStderr);

  if (before.empty()) GTEST_SKIP() << "the backends' memory cannot be read here";
  // A rejected date used to leave a prepared statement behind: 1800 of them grew the backends
  // by some 27 MiB; without them they grow by well under one.
  int64_t growth = 0;
  int compared = 0;
  for (const auto& [pid, kib] : after) {
    if (auto it = before.find(pid); it != before.end()) {
      growth += kib - it->second;
      ++compared;
    }
  }
  EXPECT_GT(compared, 1);
  EXPECT_LT(growth, 4 * 1024) << "KiB over " << compared << " backends";
}

}  // namespace
}  // namespace morva::e2e
