#include "internal/engine/next_trigger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "internal/engine/engine.h"

namespace morva::engine {
namespace {

const Time kT0 = Time::FromUnixNanos(1'715'360'400'000'000'000);

// A grid of `levels` around 2000 with the levels of `filled` filled.
Engine gridWith(int levels, std::vector<int> filled) {
  Settings s;
  s.LevelCount = levels;
  State st;
  st.Holdings = Wallet::Fresh(1, 1000, kT0);
  Engine e(s, std::move(st));
  SeededRandom unused(0);
  Stepped b = e.Step(Observation{kT0, 2000.0, Rebuild{SRLevels{1800, 2200, 2000, "simple", 14}}},
                     unused);
  EXPECT_TRUE(e.Commit(*e.Preview(b)));
  State next = e.state();
  for (int i : filled) next.Grid[static_cast<size_t>(i)].Filled = true;
  EXPECT_TRUE(e.Restore(next));
  return e;
}

// The band is the engine's own check seen from outside: a price inside it steps to NoTrigger
// with the price accepted, one on its edge or past it does not, whatever is filled.
TEST(QuietBandTest, AgreesWithTheCheckAtAndAroundEveryEdge) {
  const std::vector<std::vector<int>> fills = {{}, {3}, {5, 6}, {0, 1, 2, 3, 4}, {5, 6, 7, 8, 9},
                                               {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
  for (const auto& filled : fills) {
    Engine e = gridWith(10, filled);
    QuietBand band = e.Quiet();
    std::vector<double> probes = {0, 1, 1e-12, kMinSanePrice, kMaxSanePrice, 1e12, NAN};
    for (const auto& level : e.state().Grid) {
      for (double d : {-1e-9, 0.0, 1e-9}) probes.push_back(level.Price * (1 + d));
      probes.push_back(std::nextafter(level.Price, 0.0));
      probes.push_back(std::nextafter(level.Price, 1e9));
    }
    probes.push_back(std::nextafter(kMinSanePrice, 0.0));
    probes.push_back(std::nextafter(kMaxSanePrice, 1e300));
    for (double p : probes) {
      SeededRandom random(7);
      Stepped s = e.Step(Observation{kT0, p}, random);
      const bool quiet = std::holds_alternative<NoTrigger>(s.Effect) &&
                         s.Verdict == PriceVerdict::kAccepted;
      EXPECT_EQ(band.Holds(p), quiet) << "price " << p << " with " << filled.size() << " filled";
    }
  }
}

TEST(QuietBandTest, PassQuietCountsLikeSteppingEachCheck) {
  Engine stepped = gridWith(10, {4}), passed = stepped;
  SeededRandom random(3);
  for (double p : {1990.0, 2001.0, 2010.5}) {
    ASSERT_TRUE(stepped.Commit(*stepped.Preview(stepped.Step({kT0, p}, random))));
  }
  passed.PassQuiet(3, 2010.5);
  EXPECT_EQ(passed.state().PriceChecks, stepped.state().PriceChecks);
  EXPECT_EQ(passed.state().LastETHPrice, stepped.state().LastETHPrice);
}

// The refusals at the band's edges seen from outside, as AgreesWithTheCheck sees the quiet band:
// every price in a refused span steps to a refusal for the span's reason, drawing the slippage
// just when the span says so; the span ends exactly where that stops being true. Wallets short
// of USDC for every buy, short of it only from some price of a level up, short of ETH; live
// trading; partly filled grids.
TEST(StillBandTest, RefusedSpansAgreeWithTheCheckToTheBit) {
  struct Case {
    double eth, usdc;
    bool paper;
    std::vector<int> filled;
  };
  const Case cases[] = {
      {1, 50, true, {}},         {1, 99.5, true, {}},   {1, 99.5, true, {4}},
      {0.02, 1000, true, {}},    {0.02, 50, true, {5}}, {1, 1000, false, {}},
      {1, 1000, true, {}},       {0.02, 99.9, true, {0, 1, 2, 3, 4}},
  };
  std::mt19937_64 rng(5);
  for (const auto& c : cases) {
    Engine e = gridWith(10, c.filled);
    State st = e.state();
    st.Holdings->ETHBalance = c.eth;
    st.Holdings->USDCBalance = c.usdc;
    Settings settings = e.settings();
    settings.PaperTrading = c.paper;
    e = Engine(settings, st);
    const StillBand b = e.Still();
    // The spans lie on their own sides: the whole band holds the quiet one, so a replay passes
    // what it would otherwise step through price by price (the same results, slower).
    EXPECT_LE(b.low.bound, b.quiet.low);
    EXPECT_GE(b.high.bound, b.quiet.high);
    if (b.quiet.low < b.quiet.high) {
      EXPECT_TRUE(b.Whole().Holds(std::nextafter(b.quiet.low, INFINITY)));
    }
    std::vector<double> probes = {kMinSanePrice, kMaxSanePrice};
    for (double edge : {b.low.bound, b.high.bound, b.quiet.low, b.quiet.high}) {
      probes.insert(probes.end(), {edge, std::nextafter(edge, 0.0), std::nextafter(edge, 1e9)});
    }
    for (const auto& level : e.state().Grid) {
      probes.insert(probes.end(), {level.Price, std::nextafter(level.Price, 0.0),
                                   std::nextafter(level.Price, 1e9), level.Price * 0.996});
    }
    for (int i = 0; i < 200; ++i) {
      probes.push_back(1500 + static_cast<double>(rng() % 100000) / 100);
    }
    for (double p : probes) {
      SeededRandom random(7), reference(7);
      Stepped s = e.Step(Observation{kT0, p}, random);
      const auto* refused = std::get_if<Refused>(&s.Effect);
      const RefusedSpan* span = p > b.low.bound && p <= b.quiet.low     ? &b.low
                                : p >= b.quiet.high && p < b.high.bound ? &b.high
                                                                          : nullptr;
      const std::string where = "price " + std::to_string(p) + " usdc " +
                                std::to_string(c.usdc) + " eth " + std::to_string(c.eth);
      if (span != nullptr) {
        ASSERT_NE(refused, nullptr) << where;
        EXPECT_EQ(refused->Reason, span->reason) << where;
        if (span->draws) reference.Uniform();
        EXPECT_EQ(random.Uniform(), reference.Uniform()) << where;
      } else if (!b.quiet.Holds(p) && refused != nullptr && IsSanePrice(p)) {
        // A refusal next to a span would have belonged in it.
        EXPECT_TRUE(p != b.low.bound && p != std::nextafter(b.high.bound, 0.0)) << where;
      }
    }
  }
}

struct Tick {
  int64_t at;
  double price;
};

Series of(const std::vector<Tick>& ticks) {
  return Series{&ticks[0].price, &ticks[0].at, 2, ticks.size()};
}

// The vector path against the scalar one and against the plain definition, over random series
// whose triggers fall anywhere in a block, at its edges and at the series' ends.
TEST(NextTriggerTest, VectorAndScalarPathsFindTheFirstTrigger) {
  std::mt19937_64 rng(11);
  const QuietBand band{1990, 2010};
  for (int round = 0; round < 2000; ++round) {
    const size_t n = rng() % 70;
    std::vector<Tick> ticks(n + 1);
    for (size_t i = 0; i < n; ++i) {
      ticks[i] = Tick{static_cast<int64_t>(i) * 1000, 1995 + static_cast<double>(rng() % 10)};
    }
    // One disturbance at a random place, of a random kind.
    const size_t at = n == 0 ? 0 : rng() % n;
    const int kind = static_cast<int>(rng() % 6);
    if (n > 0) {
      if (kind == 0) ticks[at].price = 1990;  // on the edge: not quiet
      if (kind == 1) ticks[at].price = 2010;
      if (kind == 2) ticks[at].price = NAN;
      if (kind == 3) ticks[at].at = -5;  // before the window
    }
    std::vector<TimeWindow> windows = {From(0), Before(kind == 4 ? static_cast<int64_t>(at) * 1000
                                                                 : INT64_MAX)};
    Series s = of(ticks);
    s.size = n;
    size_t want = n;
    for (size_t i = 0; i < n; ++i) {
      bool in = band.Holds(ticks[i].price);
      for (const auto& w : windows) in = in && w.Holds(ticks[i].at);
      if (!in) {
        want = i;
        break;
      }
    }
    ASSERT_EQ(NextTriggerScalar(s, band, windows), want) << "round " << round;
    ASSERT_EQ(NextTrigger(s, band, windows), want) << "round " << round;
  }
}

TEST(NextTriggerTest, WindowsAtTheEndsOfTime) {
  struct Case {
    TimeWindow w;
    int64_t at;
    bool holds;
  };
  const Case cases[] = {
      {From(INT64_MIN), INT64_MIN, true}, {From(INT64_MIN), 0, true},
      {From(0), -1, false},               {From(0), INT64_MAX, true},
      {Before(INT64_MIN), INT64_MIN, false}, {Before(0), -1, true},
      {Before(0), 0, false},              {Before(INT64_MAX), INT64_MIN, true},
      {TimeWindow{INT64_MAX, 2}, INT64_MIN, true},  // wraps
      {TimeWindow{INT64_MAX, 2}, INT64_MIN + 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.w.Holds(c.at), c.holds) << c.w.from << " " << c.at;
}

}  // namespace
}  // namespace morva::engine
