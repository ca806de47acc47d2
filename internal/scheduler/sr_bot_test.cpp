// The scheduler wired to a real bot service, as the process entry wires it: the provider is the
// service's snapshot and the rebuild callback is the service's grid recalculation.
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/bot/bot_test_support.h"
#include "internal/bot/service.h"
#include "internal/config/config.h"
#include "internal/notifications/webhook.h"
#include "internal/repository/gridstate.h"
#include "internal/repository/price.h"
#include "internal/repository/trade.h"
#include "internal/scheduler/sr.h"
#include "internal/scheduler/sr_test_util.h"

namespace morva::scheduler {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

// The centre of a grid of an even number of levels built with a 2 % spacing: the geometric mean
// of the highest buy and the lowest sell.
std::optional<double> Centre(const std::optional<rules::BotState>& s) {
  if (!s || s->Grid.size() != 10) return std::nullopt;
  return std::sqrt(s->Grid[4].Price * s->Grid[5].Price);
}

bool CentredOn(const std::optional<rules::BotState>& s, double centre) {
  auto c = Centre(s);
  return c && std::abs(*c - centre) < 1e-6;
}

class SchedulerWithBotTest : public morva::testing::PgTest {
 protected:
  // How often the bot ticks, and how long each price answer takes.
  int64_t tickSeconds = 3600;
  std::chrono::milliseconds priceDelay{0};
  // When each price request reached the price server.
  std::mutex arrivalsMu;
  std::vector<std::chrono::steady_clock::time_point> arrivals;

  morva::testing::LogCapture logs;
  FakeHttpServer coingecko;
  FakeDune dune;
  std::unique_ptr<bot::Service> service = bot::NewService();
  std::pair<Context, CancelFunc> process = Context::WithCancel(Context::Background());

  void SetUp() override {
    PgTest::SetUp();
    coingecko.HandleFunc("/api/v3/simple/price", [this](const morva::testing::RecordedRequest&) {
      {
        std::lock_guard lock(arrivalsMu);
        arrivals.push_back(std::chrono::steady_clock::now());
      }
      auto answer = FakeResponse::Json(200, R"({"ethereum":{"usd":2000}})");
      answer.delay = priceDelay;
      return answer;
    });
    auto cfg = std::make_shared<config::Config>();
    cfg->CoinGeckoAPIURL = coingecko.URL();
    cfg->DuneAPIKey = "";  // the bot centres its first grid on the current price
    cfg->PriceCheckIntervalSeconds = tickSeconds;
    cfg->PostTradeCooldownSeconds = 0;
    cfg->GridLevels = 10;
    cfg->GridSpacingPercent = 2;
    auto pool = TestPool();
    auto st = service->Start(
        process.first,
        bot::testsupport::Parts(cfg, repository::NewPriceRepo(pool), repository::NewTradeRepo(pool),
                                repository::NewGridStateRepo(pool),
                                notifications::NewSender("", "SchedulerTest")));
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  void TearDown() override {
    process.second();
    service->Stop();
  }

  SRSchedulerConfig Wiring() {
    SRSchedulerConfig cfg;
    cfg.CronInterval = 1h;
    cfg.SRChangeThreshold = 5.0;
    cfg.GetBotState = service->Provider();
    cfg.OnGridRecalculate = [this](const external::SRResult& sr) {
      service->InitializeGrid(process.first, sr);
    };
    return cfg;
  }
};

TEST_F(SchedulerWithBotTest, FirstRefreshRecentresTheGridThenAPriceOutsideItRecentresAgain) {
  dune.Rows(R"([{"support":2300,"resistance":2700,"midpoint":2500,"avg_price":2480}])");
  // The bot's first check builds its first grid around the price. A refresh that came before
  // it would have that check meet a grid around 2500 and buy at 2000, a trade this test is not
  // about (rebuilds beside ticks are SchedulerBesideTicksTest's), so the scheduler starts after.
  ASSERT_TRUE(WaitUntil([&] { return CentredOn(service->BotState(), 2000); })) << logs.Out();
  auto sched = NewSRScheduler(dune.Client(), repository::NewSRRepo(TestPool()), Wiring());
  sched->Start();
  ASSERT_TRUE(WaitUntil([&] { return CentredOn(service->BotState(), 2500); })) << logs.Out();
  sched->Stop();

  EXPECT_THAT(logs.OutLines(),
              Contains("[SR-SCHEDULER] RECALCULATING GRID - Reasons: S/R midpoint changed "));
  EXPECT_THAT(logs.OutLines(), Contains("[BOT] Recalculating grid with new S/R midpoint..."));
  auto first = service->BotState();
  ASSERT_TRUE(first.has_value());
  for (const auto& level : first->Grid) EXPECT_FALSE(level.Filled);
  EXPECT_EQ(first->LastETHPrice, 2000);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM support_resistance_history WHERE grid_recalculated"),
            1);
  EXPECT_EQ(QueryInt("SELECT round(base_price)::bigint FROM grid_state WHERE is_active"), 2500);

  // The next refresh barely moves the midpoint (0.40 %), but the last price, 2000, now lies
  // below the grid around 2500.
  logs.Clear();
  dune.Rows(R"([{"support":2310,"resistance":2710,"midpoint":2510,"avg_price":2480}])");
  auto st = sched->fetchAndProcess(Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_THAT(logs.OutLines(),
              Contains(fmt::sprintf("[SR-SCHEDULER] RECALCULATING GRID - Reasons: Price $2000.00 "
                                    "outside grid range ($%.2f - $%.2f)",
                                    first->Grid.front().Price, first->Grid.back().Price)));
  EXPECT_TRUE(CentredOn(service->BotState(), 2510));
  EXPECT_EQ(QueryInt("SELECT count(*) FROM support_resistance_history WHERE grid_recalculated"),
            2);
}

TEST_F(SchedulerWithBotTest, StableRefreshLeavesTheBotsGridAlone) {
  ASSERT_TRUE(WaitUntil([&] { return CentredOn(service->BotState(), 2000); })) << logs.Out();
  auto before = service->BotState();
  // A stored earlier result close to the new one, and the price inside the grid: no rebuild.
  ASSERT_TRUE(morva::testing::TestDatabase::Get()
                  .Exec("INSERT INTO support_resistance_history (timestamp, method, "
                        "lookback_days, support, resistance, midpoint, avg_price, "
                        "grid_recalculated) VALUES (now() - interval '1 hour', 'simple', 14, "
                        "1900, 2100, 2000, 2000, true)")
                  .has_value());
  dune.Rows(R"([{"support":1905,"resistance":2105,"midpoint":2005,"avg_price":2000}])");
  auto sched = NewSRScheduler(dune.Client(), repository::NewSRRepo(TestPool()), Wiring());
  auto st = sched->fetchAndProcess(Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_THAT(logs.OutLines(), Contains("  S/R change: 0.25% (threshold: 5%)"));
  EXPECT_EQ(service->BotState()->Grid, before->Grid);
}

// The bot ticks every second and each price answer takes a while, so ticks are long; rebuilds
// requested meanwhile must not run beside the step of the tick in progress. Price fetches hold
// no lock, so the fetches of a tick and of a rebuild may overlap; the steps may not.
class SchedulerBesideTicksTest : public SchedulerWithBotTest {
 protected:
  void SetUp() override {
    tickSeconds = 1;
    priceDelay = 250ms;
    SchedulerWithBotTest::SetUp();
  }
};

TEST_F(SchedulerBesideTicksTest, RebuildsNeverRunBesideATick) {
  ASSERT_TRUE(WaitUntil([&] { return CentredOn(service->BotState(), 2000); })) << logs.Out();
  auto sched = NewSRScheduler(dune.Client(), repository::NewSRRepo(TestPool()), Wiring());
  size_t before = 0;
  {
    std::lock_guard lock(arrivalsMu);
    before = arrivals.size();
  }
  // Each refresh moves the midpoint by 10 %, so each one asks for a rebuild.
  double midpoint = 2000;
  for (int i = 0; i < 8; ++i) {
    midpoint *= 1.1;
    dune.Rows(fmt::sprintf(R"([{"support":%f,"resistance":%f,"midpoint":%f,"avg_price":1}])",
                           midpoint * 0.95, midpoint * 1.05, midpoint));
    auto st = sched->fetchAndProcess(Context::Background());
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  EXPECT_TRUE(CentredOn(service->BotState(), midpoint));
  process.second();
  service->Stop();

  {
    std::lock_guard lock(arrivalsMu);
    // At least the eight rebuilds and some ticks in between.
    ASSERT_GE(arrivals.size() - before, 10u);
  }
  // A rebuild announces its analysis and its grid from one step: no line of a tick (its status
  // report, its price lines) ever falls between the two.
  const auto lines = logs.OutLines();
  size_t rebuilds = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("S/R Analysis (simple, 14d)") == std::string::npos) continue;
    ++rebuilds;
    ASSERT_LT(i + 1, lines.size());
    EXPECT_NE(lines[i + 1].find("Grid initialized: 10 levels"), std::string::npos)
        << "a rebuild was split by: " << lines[i + 1];
  }
  EXPECT_GE(rebuilds, 8u);
}

}  // namespace
}  // namespace morva::scheduler
