#include "cmd/backtest/cli.h"

#include "tools/market-sim/number.h"

namespace morva::backtest {

std::string Usage() {
  return R"(usage: morva-backtest (--csv FILE | --from-db [--days FROM:TO] | --sim N) [options]

Replays a price series through the service's trading engine and reports what the grid would
have done. Settings are the service's (environment, completed from .env).

  --csv FILE               lines timestamp,price (RFC 3339, "YYYY-MM-DD HH:MM:SS" UTC, Unix
                           seconds or milliseconds), or wider lines under a header naming
                           time|timestamp|date|datetime and price|close|p
  --columns TIME,PRICE     the time and price columns of --csv (header names or 1-based numbers)
  --from-db                the service's price_history (DB_* settings)
  --days FROM:TO           trading days of --from-db, inclusive (YYYY-MM-DD:YYYY-MM-DD)
  --sim N                  N prices of the market simulator's seeded random walk
  --seed S                 seed of the simulated slippage and walk (default 1)
  --set KEY=VALUE          overrides a setting (repeatable)
  --sr none|simple|percentile
                           re-centre on the series' own support/resistance every hour
  --json                   the summary as one JSON object
  --trades-csv FILE        one line per trade
  --equity-csv FILE        the value over time, at most once per minute of series time
  --sweep KEY=FROM:TO:STEP every combination of the given values (repeatable)
  --sweep-csv FILE         every combination's row
  --jobs N                 threads of a sweep (default: all cores)
)";
}

Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  int inputs = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> inlineValue;
    if (size_t eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      inlineValue = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    auto value = [&]() -> Result<std::string> {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) return Fail(Errorf("%s needs a value", flag));
      return args[++i];
    };
    auto noValue = [&]() -> Status {
      if (inlineValue) return Fail(Errorf("%s takes no value", flag));
      return Ok();
    };
    if (flag == "--help" || flag == "-h") {
      o.help = true;
    } else if (flag == "--csv") {
      MORVA_TRY(o.csvPath, value());
      o.input = Options::Input::kCsv;
      ++inputs;
    } else if (flag == "--columns") {
      MORVA_TRY(std::string v, value());
      MORVA_TRY(o.columns, ParseCsvColumns(v));
    } else if (flag == "--from-db") {
      MORVA_RETURN_IF_ERROR(noValue());
      o.input = Options::Input::kDb;
      ++inputs;
    } else if (flag == "--sim") {
      MORVA_TRY(std::string v, value());
      auto n = marketsim::ParseUnsigned(v);
      if (!n || *n == 0 || *n > static_cast<uint64_t>(INT64_MAX)) {
        return Fail(Errorf("bad --sim %s: want a positive number of prices", v));
      }
      o.simCount = static_cast<int64_t>(*n);
      o.input = Options::Input::kSim;
      ++inputs;
    } else if (flag == "--days") {
      MORVA_TRY(std::string v, value());
      MORVA_TRY(o.days, ParseDayRange(v));
    } else if (flag == "--seed") {
      MORVA_TRY(std::string v, value());
      auto n = marketsim::ParseUnsigned(v);
      if (!n) return Fail(Errorf("bad --seed %s: want an unsigned integer", v));
      o.seed = *n;
    } else if (flag == "--set") {
      MORVA_TRY(std::string v, value());
      MORVA_TRY(auto kv, ParseOverride(v));
      o.overrides.push_back(std::move(kv));
    } else if (flag == "--sr") {
      MORVA_TRY(std::string v, value());
      if (v == "none") {
        o.sr = SrMode::kNone;
      } else if (v == "simple") {
        o.sr = SrMode::kSimple;
      } else if (v == "percentile") {
        o.sr = SrMode::kPercentile;
      } else {
        return Fail(Errorf("bad --sr %s: want none, simple or percentile", v));
      }
    } else if (flag == "--json") {
      MORVA_RETURN_IF_ERROR(noValue());
      o.json = true;
    } else if (flag == "--trades-csv") {
      MORVA_TRY(o.tradesCsv, value());
    } else if (flag == "--equity-csv") {
      MORVA_TRY(o.equityCsv, value());
    } else if (flag == "--sweep") {
      MORVA_TRY(std::string v, value());
      MORVA_TRY(auto axis, ParseSweepAxis(v));
      for (const SweepAxis& a : o.sweep) {
        if (a.key == axis.key) return Fail(Errorf("bad --sweep %s: %s is swept twice", v, a.key));
      }
      o.sweep.push_back(std::move(axis));
    } else if (flag == "--sweep-csv") {
      MORVA_TRY(o.sweepCsv, value());
    } else if (flag == "--jobs") {
      MORVA_TRY(std::string v, value());
      auto n = marketsim::ParseUnsigned(v);
      if (!n || *n == 0 || *n > 4096) return Fail(Errorf("bad --jobs %s: want 1 to 4096", v));
      o.jobs = static_cast<int>(*n);
    } else {
      return Fail(Errorf("unknown flag %s (see --help)", args[i]));
    }
  }
  if (o.help) return o;
  if (inputs != 1) return Fail("give exactly one of --csv FILE, --from-db, --sim N");
  if (o.days && o.input != Options::Input::kDb) return Fail("--days goes with --from-db");
  if (o.columns && o.input != Options::Input::kCsv) return Fail("--columns goes with --csv");
  if (!o.sweep.empty() && (!o.tradesCsv.empty() || !o.equityCsv.empty())) {
    return Fail("--trades-csv and --equity-csv describe one run; they do not go with --sweep");
  }
  if (o.sweep.empty() && !o.sweepCsv.empty()) return Fail("--sweep-csv needs --sweep");
  MORVA_RETURN_IF_ERROR(CheckCombinationCount(o.sweep));
  return o;
}

}  // namespace morva::backtest
