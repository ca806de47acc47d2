#include "internal/backtest/output/html_report.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/backtest/output/html_report_data.h"
#include "internal/backtest/replay/replay_test_support.h"
#include "internal/series/test_support.h"
#include "web/report_page.h"

namespace morva::backtest {
namespace {

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Text that would end the data block, open a comment or a script, or break a JavaScript string.
const std::string kHostile = "</script><!--<script>alert(1)</script>&amp;\u2028\u2029</SCRIPT >";

TEST(HtmlReport, DataCannotLeaveItsScriptBlock) {
  json::Value data = json::Value::object();
  data["title"] = kHostile;
  data[kHostile] = {1.5, kHostile};
  const std::string text = EmbeddedJSON(data);
  EXPECT_EQ(text.find('<'), std::string::npos) << text;
  EXPECT_EQ(text.find('>'), std::string::npos) << text;
  EXPECT_EQ(text.find('&'), std::string::npos) << text;
  EXPECT_EQ(text.find("\u2028"), std::string::npos) << text;
  auto back = json::Parse(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, data);

  // In the page, the data block ends where the page says and holds the data whole.
  const std::string page = ReportPage(data);
  const std::string open = "<script type=\"application/json\" id=\"report-data\">";
  const size_t begin = page.find(open);
  ASSERT_NE(begin, std::string::npos);
  const size_t from = begin + open.size();
  const size_t end = page.find("</script>", from);
  auto inPage = json::Parse(page.substr(from, end - from));
  ASSERT_TRUE(inPage) << inPage.error().message();
  EXPECT_EQ(*inPage, data);
  // Only the page's own two blocks close: the data's and the bundle's.
  EXPECT_EQ(count(page, "</script>"), 2u);
  EXPECT_EQ(count(page, "{{data}}"), 0u);
}

TEST(HtmlReport, PageAllowsOnlyItsOwnInlineScript) {
  const std::string page(web::ReportPageTemplate());
  const size_t csp = page.find("http-equiv=\"Content-Security-Policy\"");
  ASSERT_NE(csp, std::string::npos);
  const std::string meta = page.substr(csp, page.find('>', csp) - csp);
  EXPECT_NE(meta.find("default-src 'none'"), std::string::npos) << meta;
  EXPECT_NE(meta.find("script-src 'sha256-"), std::string::npos) << meta;
  EXPECT_EQ(meta.find("unsafe-inline"), std::string::npos) << meta;
  EXPECT_EQ(count(page, "{{data}}"), 1u);
  // Nothing is fetched: no external script, style or image.
  for (std::string_view ref : {"src=\"http", "href=\"http", "src=\"//", "<link"}) {
    EXPECT_EQ(page.find(ref), std::string::npos) << ref;
  }
}

EquityPoint point(int64_t at, double price, double value) {
  return EquityPoint{at, price, 0, 0, value, 1000};
}

TEST(HtmlReport, EquityColumnsKeepEachStretchsExtremesAndTheDrawdownOfEveryPoint) {
  // Peak 1200 at 1 s, trough 900 at 3 s: a drawdown of -25 %; the highest price at 2 s.
  std::vector<EquityPoint> eq = {point(0, 100, 1000),         point(series::kSec, 101, 1200),
                                 point(2 * series::kSec, 150, 1100),  point(3 * series::kSec, 99, 900),
                                 point(4 * series::kSec, 100, 1000),  point(5 * series::kSec, 100, 1000),
                                 point(6 * series::kSec, 50, 1150),   point(7 * series::kSec, 100, 1250)};
  json::Value all = EquityColumns(eq);
  EXPECT_EQ(all["t"], json::Value({0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(all["drawdown"][3].get<double>(), -25);
  EXPECT_EQ(all["drawdown"][7].get<double>(), 0);

  // Thinned to six points: two stretches of four, each keeping its first and last point and those
  // of its lowest and highest price and deepest drawdown (0 s to 3 s: 0, 2 and 3; 4 s to 7 s: 4,
  // the first of the highest price and of the deepest drawdown, 6 and 7).
  json::Value thin = EquityColumns(eq, 6);
  EXPECT_EQ(thin["t"], json::Value({0, 2, 3, 4, 6, 7}));
  EXPECT_EQ(thin["price"], json::Value({100, 150, 99, 100, 50, 100}));
  EXPECT_EQ(thin["drawdown"][2].get<double>(), -25);

  // Points inside one second: the last of them stands for it.
  std::vector<EquityPoint> close = {point(0, 100, 1000), point(series::kSec / 2, 101, 1000),
                                    point(series::kSec, 102, 1000)};
  json::Value c = EquityColumns(close);
  EXPECT_EQ(c["t"], json::Value({0, 1}));
  EXPECT_EQ(c["price"], json::Value({101, 102}));
  // Before 1970 a time rounds down too, so the order holds.
  EXPECT_EQ(EquityColumns(std::vector{point(-series::kSec / 2, 1, 1)})["t"], json::Value({-1}));
}

TEST(HtmlReport, LongCurveStaysBoundedAndKeepsItsExtremes) {
  // A million samples of a flat price with one spike and one crash; the value falls 40 % once.
  CurveThinner curve(kMaxCurvePoints);
  constexpr int64_t n = 1'000'000;
  for (int64_t i = 0; i < n; ++i) {
    double price = i == 333'333 ? 5000 : i == 777'777 ? 500 : 2000;
    curve.Add(point(i * 60 * series::kSec, price, i == 555'555 ? 600 : 1000));
  }
  std::vector<CurveThinner::Point> kept = curve.Points();
  EXPECT_LE(kept.size(), kMaxCurvePoints);
  EXPECT_GE(kept.size(), kMaxCurvePoints / 4);
  auto at = [&](int64_t i) {
    return std::find_if(kept.begin(), kept.end(),
                        [&](const auto& p) { return p.sample.at == i * 60 * series::kSec; });
  };
  for (int64_t i : {int64_t{0}, int64_t{333'333}, int64_t{555'555}, int64_t{777'777}, n - 1}) {
    SCOPED_TRACE(i);
    EXPECT_NE(at(i), kept.end());
  }
  EXPECT_EQ(at(555'555)->drawdownPercent, -40);
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end(),
                             [](const auto& a, const auto& b) { return a.sample.at < b.sample.at; }));
}

TEST(HtmlReport, RecorderGathersTheReplaysGridTradesAndCurve) {
  ReplayOptions o = FourLevels();
  RunRecorder rec;
  auto r = Replay::Create(o, rec.TradeSink(), rec.EquitySink());
  ASSERT_TRUE(r) << r.error().message();
  r->OnGrid(rec.GridSink());
  // 2000 centres the grid; 1955 buys level 1; 2045 sells level 2.
  ASSERT_TRUE(r->Feed(series::MinuteTicks({2000, 2000, 1955, 2045, 2045})));
  json::Value d = rec.Data({"Backtest", "test", "morva-backtest --sim 5"}, r->Finish());
  EXPECT_EQ(d["kind"], "run");
  EXPECT_EQ(d["summary"]["trades"], 2);
  const int64_t t0 = series::kT0 / series::kSec;
  EXPECT_EQ(d["trades"]["t"], json::Value({t0 + 120, t0 + 180}));
  EXPECT_EQ(d["trades"]["side"], json::Value({"buy", "sell"}));
  EXPECT_DOUBLE_EQ(d["trades"]["trigger"][0].get<double>(), 2000 / 1.02);
  EXPECT_EQ(d["trades"]["price"][0], 1955);
  ASSERT_EQ(d["grids"].size(), 1u);
  EXPECT_EQ(d["grids"][0]["t"], t0);
  EXPECT_EQ(d["grids"][0]["buy"].size(), 2u);
  EXPECT_EQ(d["grids"][0]["sell"].size(), 2u);
  EXPECT_EQ(d["equity"]["t"].size(), 5u);
  EXPECT_EQ(d["from"], "2024-05-10T17:00:00Z");
}

TEST(HtmlReport, SweepCellsHoldTheBestOfEachPairAndTheRowsTheTopOfTheRanking) {
  const std::vector<SweepAxis> axes = {{"GRID_LEVELS", {"4", "6"}},
                                       {"GRID_SPACING_PERCENT", {"0.5", "1"}},
                                       {"AMOUNT_PER_GRID", {"50", "100"}}};
  std::vector<Overrides> combos = Combinations(axes);
  std::vector<Summary> sums(combos.size());
  // Combination i ends at 1000 + i, except that a larger amount loses for 4 levels at 0.5 %.
  for (size_t i = 0; i < sums.size(); ++i) sums[i].finalValue = 1000 + static_cast<double>(i);
  sums[1].finalValue = 0;
  json::Value d = SweepData({}, axes, combos, sums, Ranking(sums));
  const json::Value& sw = d["sweep"];
  EXPECT_EQ(sw["combinations"], 8);
  EXPECT_EQ(sw["axes"][1]["values"], json::Value({0.5, 1}));
  ASSERT_EQ(sw["rows"].size(), 8u);
  EXPECT_EQ(sw["rows"][0]["settings"],
            json::Value({{"GRID_LEVELS", 6}, {"GRID_SPACING_PERCENT", 1}, {"AMOUNT_PER_GRID", 100}}));
  struct Cell {
    int levels;
    double spacing;
    int amount;
    double finalValue;
  };
  const Cell want[] = {{6, 1, 100, 1007}, {6, 0.5, 100, 1005}, {4, 1, 100, 1003}, {4, 0.5, 50, 1000}};
  ASSERT_EQ(sw["cells"].size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const json::Value& c = sw["cells"][i];
    EXPECT_EQ(c["settings"]["GRID_LEVELS"], want[i].levels);
    EXPECT_EQ(c["settings"]["GRID_SPACING_PERCENT"], want[i].spacing);
    EXPECT_EQ(c["settings"]["AMOUNT_PER_GRID"], want[i].amount);
    EXPECT_EQ(c["finalValue"], want[i].finalValue);
  }

  // A ranking longer than the page shows, over more cells than it draws.
  std::vector<SweepAxis> wide = {{"GRID_LEVELS", std::vector<std::string>(101, "4")},
                                 {"GRID_SPACING_PERCENT", std::vector<std::string>(100, "1")}};
  std::vector<Overrides> many(kRankedRows + 5, {{"GRID_LEVELS", "4"}, {"GRID_SPACING_PERCENT", "1"}});
  std::vector<Summary> manySums(many.size());
  json::Value big = SweepData({}, wide, many, manySums, Ranking(manySums));
  EXPECT_EQ(big["sweep"]["rows"].size(), kRankedRows);
  EXPECT_TRUE(big["sweep"]["cells"].is_null());
}

TEST(HtmlReport, TheModesAreComparedOnTheBestCombinationsOtherSettings) {
  const std::vector<SweepAxis> axes = {{"GRID_LEVELS", {"4", "6"}},
                                       {"GRID_REARM_MODE", {"classic", "neighbour"}},
                                       {"GRID_SPACING_PERCENT", {"0.5", "1"}}};
  EXPECT_TRUE(ComparesModes(axes, 8));
  EXPECT_FALSE(ComparesModes(axes, kMaxComparedCombinations + 1));
  EXPECT_FALSE(ComparesModes({{"GRID_REARM_MODE", {"classic"}}}, 1));
  EXPECT_FALSE(ComparesModes({{"GRID_LEVELS", {"4", "6"}}}, 2));

  std::vector<Overrides> combos = Combinations(axes);
  std::vector<Summary> sums(combos.size());
  std::vector<CurveThinner> curves(combos.size(), CurveThinner(kComparedCurvePoints));
  // The best: 6 levels, neighbour, 0.5 %; its twin in classic is 6 levels, 0.5 %.
  for (size_t i = 0; i < sums.size(); ++i) {
    sums[i].finalValue = i == 6 ? 5000 : 1000 + static_cast<double>(i);
    EquityPoint p;
    p.price = 2000;
    p.value = p.hodl = 3000;
    curves[i].Add(p);
    p.at = 60'000'000'000;
    p.value = sums[i].finalValue;
    curves[i].Add(p);
  }
  json::Value c = ModeComparison(axes, combos, sums, Ranking(sums), curves);
  EXPECT_EQ(c["key"], "GRID_REARM_MODE");
  ASSERT_EQ(c["runs"].size(), 2u);
  EXPECT_EQ(c["runs"][0]["settings"], json::Value({{"GRID_LEVELS", 6},
                                                   {"GRID_REARM_MODE", "classic"},
                                                   {"GRID_SPACING_PERCENT", 0.5}}));
  EXPECT_EQ(c["runs"][0]["summary"]["finalValue"], 1004);
  EXPECT_EQ(c["runs"][1]["settings"]["GRID_REARM_MODE"], "neighbour");
  EXPECT_EQ(c["runs"][1]["equity"]["value"], json::Value({3000, 5000}));
}

}  // namespace
}  // namespace morva::backtest
