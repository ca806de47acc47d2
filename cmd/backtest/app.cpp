#include "cmd/backtest/app.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "cmd/backtest/cli.h"
#include "internal/backtest/input/series_input.h"
#include "internal/backtest/output/html_report_data.h"
#include "internal/backtest/output/merge.h"
#include "internal/backtest/output/outputs.h"
#include "internal/backtest/output/report.h"
#include "internal/backtest/output/research_output.h"
#include "internal/backtest/output/sweep_csv.h"
#include "internal/backtest/output/sweep_file.h"
#include "internal/backtest/research/monte_carlo.h"
#include "internal/backtest/research/progress.h"
#include "internal/backtest/research/sweep.h"
#include "internal/backtest/research/sweep_series.h"
#include "internal/backtest/research/walk_forward.h"
#include "internal/backtest/settings/runs.h"
#include "internal/db/connection.h"
#include "internal/platform/format.h"
#include "internal/series/held.h"

namespace morva::backtest {
namespace {

constexpr int kBadInput = 2;
constexpr int kFailed = 1;

// An error with the exit status it calls for.
struct Failure {
  int status;
  Error error;
};

template <typename T>
using Outcome = std::expected<T, Failure>;

std::unexpected<Failure> failWith(int status, Error e) {
  return std::unexpected(Failure{status, std::move(e)});
}

void put(std::FILE* f, const std::string& text) { std::fwrite(text.data(), 1, text.size(), f); }

// Whether a series' errors are the input's fault (a malformed file, a walk the settings cannot
// make) or not (the database).
int errorStatusOf(const SeriesInput& in) {
  return in.kind == SeriesInput::Kind::kDb ? kFailed : kBadInput;
}

// The series, with the exit status its errors call for.
struct Series {
  std::unique_ptr<series::PriceSource> source;
  int errorStatus = kBadInput;
};

Outcome<Series> openSeries(const Options& o, const config::Config& cfg) {
  const int status = errorStatusOf(o.series);
  auto source = OpenSeries(o.series, o.seed, cfg);
  if (!source) return failWith(status, source.error());
  return Series{std::move(*source), status};
}

// The outputs of a run mode: a file that cannot be created is the flags' fault, one that cannot
// be written to the end is not.
Outcome<Outputs> openOutputs(const Options& o, Outputs::Lines lines) {
  auto files = Outputs::Open({o.tradesCsv, o.equityCsv, o.reportHtml}, lines);
  if (!files) return failWith(kBadInput, files.error());
  return std::move(*files);
}

Outcome<void> failed(Status st) {
  if (!st) return failWith(kFailed, st.error());
  return {};
}

Error noSanePrice() {
  return Error("no prices to replay: the series has no price in the sanity range");
}

// A walk-forward or Monte Carlo run's series, which it reads out of order.
Outcome<std::vector<series::Tick>> readWhole(Series& series, std::FILE* err) {
  auto held = ReadHeldShowingProgress(series.source, err);
  if (!held) return failWith(series.errorStatus, held.error());
  const std::span<const series::Tick> ticks = *held ? (*held)->ticks : std::span<const series::Tick>();
  if (!*held || ticks.size() > static_cast<size_t>(series::kMaxHeldPrices)) {
    return failWith(kBadInput, Errorf("the series has more than %d prices, the most a "
                                      "walk-forward or Monte Carlo run holds",
                                      series::kMaxHeldPrices));
  }
  if (std::none_of(ticks.begin(), ticks.end(),
                   [](const series::Tick& t) { return engine::IsSanePrice(t.price); })) {
    return failWith(kBadInput, noSanePrice());
  }
  if ((*held)->owner) return std::vector<series::Tick>(ticks.begin(), ticks.end());
  return std::move((*held)->copy);
}

int jobsOf(const Options& o) { return o.jobs > 0 ? o.jobs : UsableCores(); }

// A sweep's series as the run modes open it, with the exit status its errors call for: an
// opening's own, or the series' once it is open.
class SweepInput {
 public:
  SweepInput(const Options& o, const config::Config& cfg, std::optional<Series> opened = {})
      : o_(o),
        cfg_(cfg),
        opened_(std::move(opened)),
        series_([this] { return open(); }, o.series.kind == SeriesInput::Kind::kDb, jobsOf(o)) {}

  Outcome<void> Feed(std::vector<Replay>& replays, std::FILE* err) {
    openFailed_.reset();
    Status st = series_.Feed(replays, err);
    if (!st) return std::unexpected(openFailed_ ? *openFailed_ : Failure{status_, st.error()});
    return {};
  }

 private:
  Result<std::unique_ptr<series::PriceSource>> open() {
    Outcome<Series> s = opened_ ? Outcome<Series>(std::move(*opened_)) : openSeries(o_, cfg_);
    opened_.reset();
    if (!s) {
      openFailed_ = s.error();
      return Fail(s.error().error);
    }
    status_ = s->errorStatus;
    return std::move(s->source);
  }

  const Options& o_;
  const config::Config& cfg_;
  std::optional<Series> opened_;
  SweepSeries series_;
  std::optional<Failure> openFailed_;
  int status_ = kBadInput;
};

Outcome<void> printJSON(std::FILE* out, const json::Value& v) {
  put(out, json::Encode(v, {.escape_html = false}) + "\n");
  return {};
}

Outcome<void> runWalkForward(const Options& o, const std::vector<Run>& runs, Series& series,
                             std::FILE* out, std::FILE* err) {
  auto ticks = readWhole(series, err);
  if (!ticks) return std::unexpected(ticks.error());
  // A training window the series cannot hold is the flags' fault, said before anything runs.
  if (auto windows = SplitWindows(*ticks, *o.walkForward); !windows) {
    return failWith(kBadInput, Error::Wrap("--walk-forward " + o.walkForwardText, windows.error()));
  }
  MORVA_TRY(Outputs files, openOutputs(o, Outputs::Lines::kTradesAndEquity));
  WalkForwardInput in;
  in.ticks = *ticks;
  for (const Run& r : runs) in.candidates.push_back(r.options);
  in.plan = *o.walkForward;
  in.objective = o.objective.value_or(Objective::kFinalValue);
  in.jobs = jobsOf(o);
  Replay::TradeSink onTrade;
  if (files.trades) onTrade = [&](const engine::Fill& f) { files.trades->Line(TradeCsvLine(f)); };
  auto result = RunWalkForward(in, onTrade);
  if (!result) return failWith(series.errorStatus, result.error());
  if (files.equity) {
    for (const EquityPoint& p : result->equity) files.equity->Line(EquityCsvLine(p));
  }
  if (auto closed = failed(files.CloseLines()); !closed) return closed;

  WalkForwardLabels labels{o.walkForwardText, *o.walkForward, in.objective, o.sweep, {}};
  for (const Run& r : runs) labels.combinations.push_back(r.swept);
  if (files.report) {
    auto done = failed(files.WriteReport(WalkForwardData(
        HeaderFor(o, "Walk-forward"), WalkForwardJSON(*result, labels), result->equity)));
    if (!done) return done;
  }
  if (o.json) return printJSON(out, WalkForwardJSON(*result, labels));
  put(out, WalkForwardText(*result, labels));
  return {};
}

Outcome<void> runMonteCarlo(const Options& o, const config::Config& cfg, const Run& run,
                            std::FILE* out, std::FILE* err) {
  MonteCarloInput in;
  in.options = run.options;
  in.paths = o.monteCarlo;
  in.jobs = jobsOf(o);
  MonteCarloLabels labels{o.monteCarlo, 0, o.seed, 0, 0};
  std::vector<series::Tick> ticks;
  if (o.series.kind == SeriesInput::Kind::kSim) {
    auto sim = SimOptionsFor(o.series, o.seed, cfg);
    if (!sim) return failWith(kBadInput, sim.error());
    if (sim->count > series::kMaxHeldPrices) {
      return failWith(kBadInput, Errorf("bad --sim %d: at most %d prices a Monte Carlo path",
                                        sim->count, series::kMaxHeldPrices));
    }
    in.makePath = WalkPaths(*sim, o.seed);
    labels.prices = sim->count;
    labels.volatility = sim->walk.volatility;
  } else {
    auto series = openSeries(o, cfg);
    if (!series) return std::unexpected(series.error());
    auto read = readWhole(*series, err);
    if (!read) return std::unexpected(read.error());
    ticks = std::move(*read);
    labels.blockLength = o.blockLength.value_or(kDefaultBlockLength);
    in.makePath = BootstrapPaths(ticks, labels.blockLength, o.seed);
    labels.prices = std::count_if(ticks.begin(), ticks.end(),
                                  [](const series::Tick& t) { return engine::IsSanePrice(t.price); });
  }
  MORVA_TRY(Outputs files, openOutputs(o, Outputs::Lines::kFan));
  auto result = RunMonteCarlo(in);
  if (!result) return failWith(kBadInput, result.error());
  if (files.equity) {
    for (size_t k = 0; k < result->fan.size(); ++k) {
      files.equity->Line(FanCsvLine(result->fanTimes[k], result->fan[k]));
    }
  }
  if (auto closed = failed(files.CloseLines()); !closed) return closed;
  if (files.report) {
    auto done = failed(files.WriteReport(
        MonteCarloData(HeaderFor(o, "Monte Carlo"), MonteCarloJSON(*result, labels))));
    if (!done) return done;
  }
  if (o.json) return printJSON(out, MonteCarloJSON(*result, labels));
  put(out, MonteCarloText(*result, labels));
  return {};
}

// The value curves of a sweep's combinations for its report's comparison of the re-arm modes,
// one per run; none when the report does not compare them.
std::vector<CurveThinner> modeCurves(const Options& o, const std::vector<Run>& runs) {
  if (o.reportHtml.empty() || !ComparesModes(o.sweep, runs.size())) return {};
  return std::vector<CurveThinner>(runs.size(), CurveThinner(kComparedCurvePoints));
}

// `onEquity` that also feeds run `i`'s curve, when there are curves.
Replay::EquitySink withCurve(std::vector<CurveThinner>& curves, size_t i,
                             Replay::EquitySink onEquity = {}) {
  if (curves.empty()) return onEquity;
  return [curve = &curves[i], also = std::move(onEquity)](const EquityPoint& p) {
    curve->Add(p);
    if (also) also(p);
  };
}

// The --report page of a sweep, when one was asked for.
Outcome<void> writeSweepReport(const Options& o, const std::vector<Run>& runs,
                               const std::vector<Summary>& sums, Outputs& files,
                               const std::vector<CurveThinner>& curves) {
  if (files.report == nullptr) return {};
  const std::vector<Overrides> swept = SweptOf(runs);
  const std::vector<size_t> ranking = Ranking(sums);
  json::Value data = SweepData(HeaderFor(o, "Sweep"), o.sweep, swept, sums, ranking);
  if (!curves.empty()) {
    data["sweep"]["comparison"] = ModeComparison(o.sweep, swept, sums, ranking, curves);
  }
  return failed(files.WriteReport(data));
}

Outcome<void> printSweep(const Options& o, const std::vector<Run>& runs,
                         const std::vector<Summary>& sums, std::FILE* out) {
  std::vector<size_t> order = Ranking(sums);
  if (o.json) return printJSON(out, SweepJSON(SweptOf(runs), sums, order));
  put(out, SweepText(o.sweep, SweptOf(runs), sums, order));
  return {};
}

// One run, or every combination of a sweep, over one read of the series.
Outcome<void> runReplays(const Options& o, const config::Config& cfg,
                         const std::vector<Run>& runs, Series series, std::FILE* out,
                         std::FILE* err) {
  MORVA_TRY(Outputs files, openOutputs(o, Outputs::Lines::kTradesAndEquity));
  auto& trades = files.trades;
  auto& equity = files.equity;
  // A single run's report draws its trades, curve and grids; a sweep's only its summaries.
  RunRecorder recorder;
  const bool record = files.report && o.sweep.empty();
  std::vector<CurveThinner> curves = modeCurves(o, runs);

  std::vector<Replay> replays;
  replays.reserve(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& r = runs[i];
    Replay::TradeSink onTrade;
    Replay::EquitySink onEquity;
    if (trades) onTrade = [&](const engine::Fill& f) { trades->Line(TradeCsvLine(f)); };
    if (equity) onEquity = [&](const EquityPoint& p) { equity->Line(EquityCsvLine(p)); };
    if (record) {
      onTrade = recorder.TradeSink(std::move(onTrade));
      onEquity = recorder.EquitySink(std::move(onEquity));
    }
    onEquity = withCurve(curves, i, std::move(onEquity));
    auto replay = Replay::Create(r.options, std::move(onTrade), std::move(onEquity));
    if (!replay) return failWith(kBadInput, Error::Wrap("invalid settings", replay.error()));
    if (record) replay->OnGrid(recorder.GridSink());
    replays.push_back(std::move(*replay));
  }

  // A single run streams, so its memory does not grow with the series.
  if (runs.size() == 1) {
    Progress progress(err);
    Status st = RunAll(*series.source, replays, jobsOf(o), [&](int64_t n) { progress.Update(n); });
    progress.Done();
    if (!st) return failWith(series.errorStatus, st.error());
  } else if (auto fed = SweepInput(o, cfg, std::move(series)).Feed(replays, err); !fed) {
    return fed;
  }
  if (!replays.front().started()) return failWith(kBadInput, noSanePrice());
  if (auto closed = failed(files.CloseLines()); !closed) return closed;

  std::vector<Summary> sums;
  for (const Replay& r : replays) sums.push_back(r.Finish());
  if (record) {
    auto done = failed(files.WriteReport(recorder.Data(HeaderFor(o, "Backtest"), sums.front())));
    if (!done) return done;
  } else if (auto done = writeSweepReport(o, runs, sums, files, curves); !done) {
    return done;
  }
  if (o.sweep.empty()) {
    if (o.json) return printJSON(out, SummaryJSON(sums.front()));
    put(out, SummaryText(sums.front()));
    return {};
  }
  return printSweep(o, runs, sums, out);
}

// The summaries of the combinations at `ids`.
Outcome<std::vector<Summary>> replayPart(const std::vector<Run>& runs, SweepInput& series,
                                         std::span<const size_t> ids,
                                         std::vector<CurveThinner>& curves, std::FILE* err) {
  std::vector<Replay> replays;
  replays.reserve(ids.size());
  for (size_t i : ids) {
    auto replay = Replay::Create(runs[i].options, {}, withCurve(curves, i));
    if (!replay) return failWith(kBadInput, Error::Wrap("invalid settings", replay.error()));
    replays.push_back(std::move(*replay));
  }
  if (auto fed = series.Feed(replays, err); !fed) return std::unexpected(fed.error());
  if (!replays.front().started()) return failWith(kBadInput, noSanePrice());
  std::vector<Summary> sums;
  for (const Replay& r : replays) sums.push_back(r.Finish());
  return sums;
}

// A sweep with --sweep-csv runs in parts, each part's rows written when it ends, so a killed
// sweep keeps all but its last part and --resume runs only what the file lacks. The series is
// read with the first part and held for the others when it fits in memory.
Outcome<void> runSweepFile(const Options& o, const config::Config& cfg,
                           const std::vector<Run>& runs, std::FILE* out, std::FILE* err) {
  std::vector<Overrides> combinations;
  for (const Run& r : runs) combinations.push_back(r.swept);
  auto file = SweepFile::Open(o.sweepCsv, SweepCsvHeader(o.sweep), std::move(combinations),
                              o.resume);
  if (!file) return failWith(kBadInput, file.error());
  MORVA_TRY(Outputs files, openOutputs(o, Outputs::Lines::kNone));
  const size_t resumed = file->resumed();
  std::optional<Failure> failed;
  SweepInput series(o, cfg);
  // A resumed sweep writes no report, so the curves of the combinations it runs are all there
  // whenever one is written.
  std::vector<CurveThinner> curves = modeCurves(o, runs);
  ReplayPart replay = [&](std::span<const size_t> ids) -> Result<std::vector<Summary>> {
    auto sums = replayPart(runs, series, ids, curves, err);
    if (!sums) failed = sums.error();
    if (!sums) return Fail(failed->error);
    return std::move(*sums);
  };
  std::vector<Summary> sums(runs.size());
  Status st = file->Run(jobsOf(o), replay, [&](size_t i, const Summary& s) { sums[i] = s; });
  if (!st) return failed ? std::unexpected(*failed) : failWith(kFailed, st.error());
  if (resumed > 0) {
    put(out, Sprintf("%d combinations: %d were in %s, %d run now; ranked in %s\n", runs.size(),
                     resumed, o.sweepCsv, runs.size() - resumed, o.sweepCsv));
    return {};
  }
  if (auto done = writeSweepReport(o, runs, sums, files, curves); !done) return done;
  return printSweep(o, runs, sums, out);
}

// Closes the database pool that --from-db opened while the process is still whole: left to the
// exit handlers, it would be torn down after what it depends on.
struct CloseDatabase {
  ~CloseDatabase() { db::Close(); }
};

Outcome<void> run(const Options& o, std::FILE* out, std::FILE* err) {
  config::Config cfg;
  auto planned = PlanRuns(config::ProcessSettings(),
                          RunPlan{o.overrides, o.sweep, o.shard, o.sr, o.seed, o.enforceLimits}, cfg);
  if (!planned) return failWith(kBadInput, planned.error());
  const std::vector<Run>& runs = *planned;

  CloseDatabase closeDatabase;
  if (o.monteCarlo > 0) return runMonteCarlo(o, cfg, runs.front(), out, err);
  if (!o.sweepCsv.empty()) return runSweepFile(o, cfg, runs, out, err);
  auto series = openSeries(o, cfg);
  if (!series) return std::unexpected(series.error());
  if (o.walkForward) return runWalkForward(o, runs, *series, out, err);
  return runReplays(o, cfg, runs, std::move(*series), out, err);
}

}  // namespace

int RunBacktest(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (!args.empty() && args.front() == "merge") {
    return RunMerge(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
  }
  auto options = ParseArgs(args);
  if (!options) {
    put(err, "morva-backtest: " + options.error().message() + "\n");
    return kBadInput;
  }
  if (options->help) {
    put(out, Usage());
    return 0;
  }
  auto done = run(*options, out, err);
  std::fflush(out);
  if (!done) {
    put(err, "morva-backtest: " + done.error().error.message() + "\n");
    return done.error().status;
  }
  return 0;
}

}  // namespace morva::backtest
