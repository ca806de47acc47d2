/*
 * Turns the command-line arguments into an Options value, and an Options value back into a
 * pasteable command line for a report's header. ParseArgs walks the arguments with one FlagReader
 * and offers each flag to three groups in turn; the group that knows it takes the value from the
 * same reader, which moves the walk past it. A value is checked as it is read, but rules between
 * flags wait until the walk ends, because flags may come in any order. Errors go back to the
 * caller, which prints them and picks the exit status.
 */
#include "cmd/backtest/cli.h"

#include "internal/backtest/settings/sweep_axis.h"

#include "internal/backtest/research/monte_carlo.h"
#include "internal/platform/number.h"

namespace morva::backtest {

// The text is kept by hand beside the parser, so a new flag, range or default has to be changed in
// both. The Monte Carlo limit and the default block length, for instance, are plain numbers here,
// while the code uses kMaxPaths and kDefaultBlockLength. A closing parenthesis directly followed
// by a double quote would end the raw string early.
std::string Usage() {
  return R"(usage: morva-backtest (--csv FILE | --from-db [--days FROM:TO] | --sim N) [options]
       morva-backtest merge FILE...   (the --sweep-csv files of a sweep's shards, ranked)
       morva-backtest --help | --version

Replays a price series through the service's trading engine and reports what the grid would
have done. Settings are the service's (environment, completed from .env).

  --csv FILE               lines timestamp,price (RFC 3339, "YYYY-MM-DD HH:MM:SS" UTC, Unix
                           seconds or milliseconds), or wider lines under a header naming
                           time|timestamp|date|datetime and price|close|p
  --columns TIME,PRICE     the time and price columns of --csv (header names or 1-based numbers)
  --candle-time open|close what the times of --csv stamp (default close): with open, a close is
                           placed one candle after its row's time, the candle's length being
                           the first two rows' spacing (every later one a whole number of it)
  --cache                  keep the prices of --csv in binary beside it (FILE.morva-cache), made
                           again when the file's size or time changes: a later run over the
                           same file reads no text
  --from-db                the service's price_history (DB_* settings)
  --days FROM:TO           trading days of --from-db, inclusive (YYYY-MM-DD:YYYY-MM-DD)
  --sim N                  N prices of the market simulator's seeded random walk
  --volatility V           standard deviation of a --sim step's log return (default 0.003)
  --seed S                 seed of the simulated slippage, walk and resampling (default 1)
  --set KEY=VALUE          overrides a setting (repeatable)
  --sr none|simple|percentile
                           re-centre on the series' own support/resistance every hour
  --enforce-limits         keep the live bot's limits in the replay: MAX_DAILY_TRADES per
                           trading day, MAX_POSITION_SIZE_USD, MIN_ETH_FOR_GAS, and a
                           STOP_LOSS_PERCENT or TAKE_PROFIT_PERCENT ending the trading
  --json                   the summary as one JSON object
  --trades-csv FILE        one line per trade (of the test windows with --walk-forward)
  --equity-csv FILE        the value over time, at most once per minute of series time (the
                           stitched test windows with --walk-forward; the percentiles of the
                           value at each fan time with --monte-carlo)
  --report FILE.html       one HTML page of charts and figures that opens without a network
  --sweep KEY=FROM:TO:STEP every combination of the given values (repeatable)
  --sweep-csv FILE         every combination's row, written as parts of the sweep finish and
                           ranked at the end
  --resume                 keep the rows FILE of --sweep-csv holds (a killed sweep's) and run
                           only the combinations it lacks
  --shard K/N              run the K-th of N parts (K from 0): combination i if i mod N = K;
                           `morva-backtest merge FILE...` ranks the parts' --sweep-csv files
  --jobs N                 threads of a sweep, walk-forward or Monte Carlo (default: all cores)
  --walk-forward TRAIN:TEST[:STEP]
                           choose among the --sweep combinations on each training window (such
                           as 14d, 36h, 90m), run the choice on the test window after it,
                           carrying the wallet; windows start every STEP (default TEST)
  --objective final-value|sharpe|return-over-drawdown
                           what a walk-forward chooses by (default final-value)
  --monte-carlo N          replay on N resampled paths (1 to 10000): blocks of the series' log
                           returns, or N walks of --sim
  --block-length K         returns per bootstrap block (default 60)
)";
}

namespace {

// One flag and its value, whichever way it was written ("--jobs 3" or "--jobs=3").
class FlagReader {
 public:
  // Keeps a reference, not a copy: the vector must outlive the reader.
  explicit FlagReader(const std::vector<std::string>& args) : args_(args) {}
  // Moves to the next argument and splits it at its first equals sign, so "--set=KEY=VALUE" gives
  // the flag "--set" and the value "KEY=VALUE". An argument without two leading dashes is left
  // whole. False means the arguments are used up, and flag() and arg() must not be read for a new
  // flag then.
  bool Next() {
    if (++i_ >= args_.size()) return false;
    flag_ = args_[i_];
    // Without this reset, the value of an earlier "--jobs=3" would be handed to the next flag that
    // has none of its own.
    inline_.reset();
    if (size_t eq = flag_.find('='); flag_.starts_with("--") && eq != std::string::npos) {
      inline_ = flag_.substr(eq + 1);
      flag_ = flag_.substr(0, eq);
    }
    return true;
  }
  const std::string& flag() const { return flag_; }
  // The argument as typed, with any "=value" part. Once Value() has stepped forward it is the
  // value instead, so it names the flag only before that.
  const std::string& arg() const { return args_[i_]; }
  // An inline value wins, even an empty one: "--csv=" gives an empty string, not an error.
  // Otherwise the next argument is consumed whatever it looks like, so Next() will not offer it as
  // a flag. Call it once per flag, as a second call would take one argument more.
  Result<std::string> Value() {
    if (inline_) return *inline_;
    if (i_ + 1 >= args_.size()) return Fail(Errorf("%s needs a value", flag_));
    return args_[++i_];
  }
  // Flags that are plain switches call this, or "--json=false" would turn JSON on.
  Status NoValue() const {
    if (inline_) return Fail(Errorf("%s takes no value", flag_));
    return Ok();
  }

 private:
  const std::vector<std::string>& args_;
  // The largest size_t, so that the first increment in Next() wraps to 0, which unsigned
  // arithmetic guarantees.
  size_t i_ = static_cast<size_t>(-1);
  std::string flag_;
  std::optional<std::string> inline_;
};

// Each group of flags answers true when the flag is one of its own.
Result<bool> inputFlag(FlagReader& r, Options& o, int& inputs) {
  const std::string& flag = r.flag();
  if (flag == "--csv") {
    MORVA_TRY(o.series.csvPath, r.Value());
    o.series.kind = SeriesInput::Kind::kCsv;
    // Counts input flags, not distinct kinds: two --csv flags make 2 and are refused later,
    // although the last one has already overwritten the path.
    ++inputs;
  } else if (flag == "--cache") {
    MORVA_RETURN_IF_ERROR(r.NoValue());
    o.series.cache = true;
  } else if (flag == "--columns") {
    MORVA_TRY(std::string v, r.Value());
    MORVA_TRY(o.series.columns, series::ParseCsvColumns(v));
  } else if (flag == "--candle-time") {
    MORVA_TRY(std::string v, r.Value());
    MORVA_TRY(o.series.candleTime, series::ParseCandleTime(v));
  } else if (flag == "--from-db") {
    MORVA_RETURN_IF_ERROR(r.NoValue());
    o.series.kind = SeriesInput::Kind::kDb;
    ++inputs;
  } else if (flag == "--sim") {
    MORVA_TRY(std::string v, r.Value());
    auto n = ParseUnsigned(v);
    // The upper bound keeps the cast to int64_t below from overflowing: 9223372036854775807
    // passes, one more is refused.
    if (!n || *n == 0 || *n > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(Errorf("bad --sim %s: want a positive number of prices", v));
    }
    o.series.simCount = static_cast<int64_t>(*n);
    o.series.kind = SeriesInput::Kind::kSim;
    ++inputs;
  } else if (flag == "--volatility") {
    MORVA_TRY(std::string v, r.Value());
    auto x = ParseNumber(v);
    if (!x || *x < 0 || *x > 1) {
      return Fail(Errorf("bad --volatility %s: want 0 to 1, the standard deviation of a step's "
                         "log return", v));
    }
    o.series.volatility = *x;
  } else if (flag == "--days") {
    MORVA_TRY(std::string v, r.Value());
    MORVA_TRY(o.series.days, series::ParseDayRange(v));
  } else {
    // Value() and NoValue() are called only inside a matched branch, so a flag that is not this
    // group's leaves the reader untouched for the next group.
    return false;
  }
  return true;
}

Result<bool> runFlag(FlagReader& r, Options& o) {
  const std::string& flag = r.flag();
  if (flag == "--seed") {
    MORVA_TRY(std::string v, r.Value());
    auto n = ParseUnsigned(v);
    if (!n) return Fail(Errorf("bad --seed %s: want an unsigned integer", v));
    o.seed = *n;
  } else if (flag == "--set") {
    MORVA_TRY(std::string v, r.Value());
    MORVA_TRY(auto kv, ParseOverride(v));
    // Overrides are kept in the order given, and a repeated key is not refused here.
    o.overrides.push_back(std::move(kv));
  } else if (flag == "--sr") {
    MORVA_TRY(std::string v, r.Value());
    if (v == "none") {
      o.sr = SrMode::kNone;
    } else if (v == "simple") {
      o.sr = SrMode::kSimple;
    } else if (v == "percentile") {
      o.sr = SrMode::kPercentile;
    } else {
      return Fail(Errorf("bad --sr %s: want none, simple or percentile", v));
    }
  } else if (flag == "--enforce-limits") {
    MORVA_RETURN_IF_ERROR(r.NoValue());
    o.enforceLimits = true;
  } else if (flag == "--json") {
    MORVA_RETURN_IF_ERROR(r.NoValue());
    o.json = true;
  } else if (flag == "--trades-csv") {
    MORVA_TRY(o.tradesCsv, r.Value());
  } else if (flag == "--equity-csv") {
    MORVA_TRY(o.equityCsv, r.Value());
  } else if (flag == "--report") {
    MORVA_TRY(o.reportHtml, r.Value());
  } else if (flag == "--jobs") {
    MORVA_TRY(std::string v, r.Value());
    auto n = ParseUnsigned(v);
    // Zero is refused because an Options with no positive job count means all usable cores to the
    // run.
    if (!n || *n == 0 || *n > 4096) return Fail(Errorf("bad --jobs %s: want 1 to 4096", v));
    o.jobs = static_cast<int>(*n);
  } else {
    return false;
  }
  return true;
}

Result<bool> researchFlag(FlagReader& r, Options& o) {
  const std::string& flag = r.flag();
  if (flag == "--sweep") {
    MORVA_TRY(std::string v, r.Value());
    MORVA_TRY(auto axis, ParseSweepAxis(v));
    for (const SweepAxis& a : o.sweep) {
      // One axis per key: sweeping a key twice would give a combination two values for the same
      // setting.
      if (a.key == axis.key) return Fail(Errorf("bad --sweep %s: %s is swept twice", v, a.key));
    }
    o.sweep.push_back(std::move(axis));
  } else if (flag == "--sweep-csv") {
    MORVA_TRY(o.sweepCsv, r.Value());
  } else if (flag == "--resume") {
    MORVA_RETURN_IF_ERROR(r.NoValue());
    o.resume = true;
  } else if (flag == "--shard") {
    MORVA_TRY(std::string v, r.Value());
    MORVA_TRY(o.shard, ParseShard(v));
  } else if (flag == "--walk-forward") {
    // The text is kept beside the parsed plan because the run's labels and its error message quote
    // it as typed.
    MORVA_TRY(o.walkForwardText, r.Value());
    MORVA_TRY(o.walkForward, ParseWalkForward(o.walkForwardText));
  } else if (flag == "--objective") {
    MORVA_TRY(std::string v, r.Value());
    MORVA_TRY(o.objective, ParseObjective(v));
  } else if (flag == "--monte-carlo") {
    MORVA_TRY(std::string v, r.Value());
    auto n = ParseUnsigned(v);
    // Zero is refused since a count of 0 is how the run tells that Monte Carlo was not asked for.
    if (!n || *n == 0 || *n > static_cast<uint64_t>(kMaxPaths)) {
      return Fail(Errorf("bad --monte-carlo %s: want 1 to %d paths", v, kMaxPaths));
    }
    o.monteCarlo = static_cast<int64_t>(*n);
  } else if (flag == "--block-length") {
    MORVA_TRY(std::string v, r.Value());
    auto n = ParseUnsigned(v);
    if (!n || *n == 0 || *n > 1'000'000) {
      return Fail(Errorf("bad --block-length %s: want 1 to 1000000 returns", v));
    }
    // Left unset when the flag is absent, so that checkCombination can tell a given length from
    // the default, which the run fills in.
    o.blockLength = static_cast<int64_t>(*n);
  } else {
    return false;
  }
  return true;
}

// The flags that only make sense together.
Status checkCombination(const Options& o, int inputs) {
  // Comes first because the kind tested below means something only when exactly one input flag set
  // it.
  if (inputs != 1) return Fail("give exactly one of --csv FILE, --from-db, --sim N");
  const SeriesInput::Kind kind = o.series.kind;
  if (o.series.days && kind != SeriesInput::Kind::kDb) return Fail("--days goes with --from-db");
  if (o.series.columns && kind != SeriesInput::Kind::kCsv) return Fail("--columns goes with --csv");
  if (o.series.cache && kind != SeriesInput::Kind::kCsv) return Fail("--cache goes with --csv");
  if (o.series.candleTime && kind != SeriesInput::Kind::kCsv) {
    return Fail("--candle-time goes with --csv");
  }
  if (o.series.volatility && kind != SeriesInput::Kind::kSim) {
    return Fail("--volatility goes with --sim");
  }
  // A limit given for the replay but not kept by it would change nothing, and say nothing.
  for (const auto& [key, value] : o.overrides) {
    // Only limits named by --set or --sweep are checked; one that comes from the environment
    // passes without complaint.
    if (IsLimitSetting(key) && !o.enforceLimits) {
      return Fail(Errorf("--set %s=%s: a replay keeps the limits only with --enforce-limits", key,
                         value));
    }
  }
  for (const SweepAxis& axis : o.sweep) {
    if (IsLimitSetting(axis.key) && !o.enforceLimits) {
      return Fail(Errorf("--sweep %s: a replay keeps the limits only with --enforce-limits",
                         axis.key));
    }
  }
  if (o.walkForward && o.sweep.empty()) {
    return Fail("--walk-forward needs at least one --sweep to choose from");
  }
  if (o.objective && !o.walkForward) return Fail("--objective goes with --walk-forward");
  if (o.walkForward && !o.sweepCsv.empty()) {
    return Fail("--sweep-csv ranks a whole-series sweep; it does not go with --walk-forward");
  }
  // Without --walk-forward, a sweep's combinations would all write their lines to the same two
  // files. A walk-forward run is exempt, as its lines come from the stitched test windows of the
  // chosen combinations.
  if (!o.walkForward && !o.sweep.empty() && (!o.tradesCsv.empty() || !o.equityCsv.empty())) {
    return Fail("--trades-csv and --equity-csv describe one run; they do not go with --sweep");
  }
  if (o.sweep.empty() && !o.sweepCsv.empty()) return Fail("--sweep-csv needs --sweep");
  if (o.resume && o.sweepCsv.empty()) return Fail("--resume needs --sweep-csv, the file to resume");
  // A run that resumes rows replays only the missing combinations, so it has no full set of
  // summaries to rank or draw.
  if (o.resume && (o.json || !o.reportHtml.empty())) {
    return Fail("a resumed sweep's ranking is its --sweep-csv file; --json and --report do not go "
                "with --resume");
  }
  if (o.shard && (o.sweep.empty() || o.walkForward)) {
    return Fail("--shard splits a --sweep's combinations; it needs --sweep, without --walk-forward");
  }
  // This also keeps --monte-carlo and --walk-forward apart: the latter was refused above without a
  // --sweep, and a --sweep is refused here. --equity-csv stays allowed and holds the percentiles
  // of the paths.
  if (o.monteCarlo > 0 && !o.sweep.empty()) {
    return Fail("--monte-carlo runs one configuration; it does not go with --sweep");
  }
  if (o.monteCarlo > 0 && !o.tradesCsv.empty()) {
    return Fail("--trades-csv describes one run; it does not go with --monte-carlo");
  }
  if (o.blockLength && o.monteCarlo == 0) return Fail("--block-length goes with --monte-carlo");
  // The line above has already ensured that --monte-carlo is given.
  if (o.blockLength && o.series.kind == SeriesInput::Kind::kSim) {
    return Fail("--block-length resamples a --csv or --from-db series; --sim draws fresh walks "
                "(see --volatility)");
  }
  // Gets the whole sweep, not the part a --shard would run.
  return CheckCombinationCount(o.sweep);
}

}  // namespace

// The arguments are copied into the result, so HeaderFor can rebuild the command after the
// caller's vector is gone.
Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  o.args = args;
  int inputs = 0;
  FlagReader r(args);
  while (r.Next()) {
    if (r.flag() == "--help" || r.flag() == "-h") {
      o.help = true;
      // The walk goes on after --help, so an unknown flag or a bad value elsewhere is still an
      // error.
      continue;
    }
    // A group answers with an error when the flag is its own but the value is bad; that ends the
    // parsing here, and the later groups never see the flag.
    MORVA_TRY(bool input, inputFlag(r, o, inputs));
    if (input) continue;
    MORVA_TRY(bool run, runFlag(r, o));
    if (run) continue;
    MORVA_TRY(bool research, researchFlag(r, o));
    if (!research) return Fail(Errorf("unknown flag %s (see --help)", r.arg()));
  }
  // Must precede the combination check, or --help alone would fail for want of an input.
  if (o.help) return o;
  MORVA_RETURN_IF_ERROR(checkCombination(o, inputs));
  return o;
}

// Expects Options from ParseArgs, whose args hold the original arguments without the program's
// name.
ReportHeader HeaderFor(const Options& o, std::string title) {
  ReportHeader h;
  h.title = std::move(title);
  switch (o.series.kind) {
    case SeriesInput::Kind::kCsv:
      h.input = o.series.csvPath;
      break;
    case SeriesInput::Kind::kDb:
      h.input = o.series.days ? Sprintf("price_history, trading days %s to %s",
                                        o.series.days->from, o.series.days->to)
                              : "price_history";
      break;
    case SeriesInput::Kind::kSim:
      h.input = Sprintf("%d simulated prices, seed %d", o.series.simCount, o.seed);
      break;
  }
  // Shell quoting, so the line can be pasted back: every argument that is not plainly safe.
  constexpr std::string_view kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=:.,/+@%";
  h.command = "morva-backtest";
  for (const std::string& a : o.args) {
    // The empty argument needs its own test: it has no character outside the list, yet unquoted it
    // would vanish from the pasted line.
    const bool plain = !a.empty() && a.find_first_not_of(kPlain) == std::string::npos;
    if (plain) {
      h.command += " " + a;
      continue;
    }
    std::string q = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    h.command += " " + q + "'";
  }
  return h;
}

}  // namespace morva::backtest
