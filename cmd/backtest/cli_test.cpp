/*
 * Checks how HeaderFor turns options into a report's command line, quoted for a shell, and a short
 * name for the price series.
 */
#include "cmd/backtest/cli.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morva::backtest {
namespace {

TEST(HtmlReport, HeaderQuotesTheCommandLineSoItCanBePastedBack) {
  Options o;
  o.series.kind = SeriesInput::Kind::kCsv;
  o.series.csvPath = "my prices.csv";
  // Blanks, quotes and empty arguments need quoting; = and : alone do not, so the sweep stays
  // bare.
  o.args = {"--csv", "my prices.csv", "--set", "NOTE=it's", "--sweep", "GRID_LEVELS=4:8:2", ""};
  ReportHeader h = HeaderFor(o, "Backtest");
  EXPECT_EQ(h.command,
            "morva-backtest --csv 'my prices.csv' --set 'NOTE=it'\\''s' --sweep GRID_LEVELS=4:8:2 ''");
  EXPECT_EQ(h.input, "my prices.csv");
  o.series.kind = SeriesInput::Kind::kSim;
  o.series.simCount = 500;
  o.seed = 3;
  EXPECT_EQ(HeaderFor(o, "Backtest").input, "500 simulated prices, seed 3");
}

}  // namespace
}  // namespace morva::backtest
