/*
 * Formats a replay's results and writes lines to files. SummaryText and SummaryJSON present the
 * same Summary for people and for programs, both taking profit and loss from one engine::Valuation
 * so that the two cannot disagree. The CSV functions return single lines without a line break,
 * which OutputFile::Line adds. An OutputFile is made by Create, takes lines while remembering a
 * failure, and reports it when Close is called.
 */
#include "internal/backtest/output/report.h"

#include <cerrno>
#include <cstring>

#include "internal/engine/valuation.h"
#include "internal/platform/format.h"
#include "internal/platform/timeutil.h"

namespace morva::backtest {
namespace {

std::string num(double v) { return json::FormatNumber(v); }

// A negative number brings its own minus from printf, so a prefix is needed just for zero and
// above.
const char* sign(double v) { return v >= 0 ? "+" : ""; }

// The span in hours, at 3.6e12 nanoseconds an hour: 5.4e12 nanoseconds give 1.5.
double hours(const Summary& s) {
  int64_t span = 0;
  // A series from 1677 to 2262 spans more nanoseconds than an int64 holds.
  if (__builtin_sub_overflow(s.lastAt, s.firstAt, &span)) {
    // Converting before subtracting keeps the difference from overflowing. Doubles this large are
    // about a microsecond apart, which does not matter in a figure of hours.
    return (static_cast<double>(s.lastAt) - static_cast<double>(s.firstAt)) / 3.6e12;
  }
  return static_cast<double>(span) / 3.6e12;
}

// An absent figure as "n/a", a present one as `show` writes it.
template <typename Show>
std::string orNA(const std::optional<double>& v, Show show) {
  return v ? show(*v) : "n/a";
}
std::string fixed2(double v) { return morva::Sprintf("%.2f", v); }
std::string percent2(double v) { return morva::Sprintf("%.2f%%", v); }
std::string signedPercent2(double v) { return morva::Sprintf("%+.2f%%", v); }
std::string dollars2(double v) { return morva::Sprintf("$%.2f", v); }

// The block of lines that SummaryText puts after the drawdown. A short span replaces the yearly
// lines with the reason; on a longer one a single figure can still be missing and then prints as
// n/a by itself.
std::string figuresText(const Figures& f) {
  std::string out;
  out += morva::Sprintf("Drawdown length:  %.1fh at most below an earlier peak\n", f.maxDrawdownHours);
  if (f.spanTooShort) {
    // A yearly figure of a few weeks would extrapolate their luck: each says why it is missing.
    const std::string why =
        morva::Sprintf("n/a (under %d days of prices: no yearly figure)", kMinAnnualisedDays);
    out += morva::Sprintf("CAGR:             %s\n", why);
    out += morva::Sprintf("Sharpe, Sortino:  %s\n", why);
    out += morva::Sprintf("Volatility:       %s\n", why);
  } else {
    out += morva::Sprintf("CAGR:             %s\n", orNA(f.cagrPercent, signedPercent2));
    out += morva::Sprintf("Sharpe, Sortino:  %s, %s (%ds samples, annualised)\n",
                          orNA(f.sharpe, fixed2), orNA(f.sortino, fixed2), f.intervalSeconds);
    out += morva::Sprintf("Volatility:       %s a year\n", orNA(f.volatilityPercent, percent2));
  }
  out += morva::Sprintf("Round trips:      %d (mean profit %s after gas and slippage, %s won)\n",
                        f.roundTrips, orNA(f.roundTripMeanProfitUSD, dollars2),
                        orNA(f.roundTripWinPercent, percent2));
  out += morva::Sprintf("Outside the grid: %.1fh (%.2f%% of the span)\n", f.outsideGridHours,
                        f.outsideGridPercent);
  out += morva::Sprintf("Costs paid:       gas $%.2f, slippage $%.2f\n", f.gasPaidUSD,
                        f.slippagePaidUSD);
  out += morva::Sprintf("Trades per day:   %s\n", orNA(f.tradesPerDay, fixed2));
  out += morva::Sprintf("Refusal reasons:  %d short of USDC, %d short of ETH, %d other\n",
                        f.refusedInsufficientUSDC, f.refusedInsufficientETH, f.refusedOther);
  return out;
}

// Adds the figures to the caller's own object rather than nesting them, so their keys must not
// clash with those SummaryJSON sets. Unlike figuresText it does not look at spanTooShort: a null
// comes from an empty optional alone, and the key stays present so that readers find the same set
// of keys in each summary.
void addFigures(json::Value& v, const Figures& f) {
  v["figureIntervalSeconds"] = f.intervalSeconds;
  v["cagrPercent"] = NumberOrNull(f.cagrPercent);
  v["maxDrawdownHours"] = f.maxDrawdownHours;
  v["sharpe"] = NumberOrNull(f.sharpe);
  v["sortino"] = NumberOrNull(f.sortino);
  v["volatilityPercent"] = NumberOrNull(f.volatilityPercent);
  // Why the yearly figures above are null when they are, and the ratio the sharpe objective ranks
  // by.
  v["annualisedMinDays"] = kMinAnnualisedDays;
  v["sampleSharpe"] = NumberOrNull(f.sampleSharpe);
  v["roundTrips"] = f.roundTrips;
  v["roundTripMeanProfitUSD"] = NumberOrNull(f.roundTripMeanProfitUSD);
  v["roundTripWinPercent"] = NumberOrNull(f.roundTripWinPercent);
  v["outsideGridHours"] = f.outsideGridHours;
  v["outsideGridPercent"] = f.outsideGridPercent;
  v["gasPaidUSD"] = f.gasPaidUSD;
  v["slippagePaidUSD"] = f.slippagePaidUSD;
  v["tradesPerDay"] = NumberOrNull(f.tradesPerDay);
  json::Value why = json::Value::object();
  why["insufficientUSDC"] = f.refusedInsufficientUSDC;
  why["insufficientETH"] = f.refusedInsufficientETH;
  why["other"] = f.refusedOther;
  v["refusedByReason"] = std::move(why);
}

// The replay values the wallet (engine::ValueAt); the P&L figures come from the one valuation.
engine::Valuation valuation(const Summary& s) { return {s.finalValue, s.hodlValue, s.startValue}; }

}  // namespace

json::Value NumberOrNull(const std::optional<double>& v) {
  return v ? json::Value(*v) : json::Value();
}

std::string TimeText(int64_t at) { return Time::FromUnixNanos(at).RFC3339Nano(); }

// PnL and PnLPercent are dereferenced without a test, so the summary's start value must be one for
// which the valuation yields both.
std::string SummaryText(const Summary& s) {
  const engine::Valuation v = valuation(s);
  const double pnl = *v.PnL();
  const double vsHodl = v.PnLVsHodl();
  std::string out;
  out += morva::Sprintf("Prices replayed:  %d\n", s.prices);
  out += morva::Sprintf("Time span:        %s to %s (%.1fh)\n", TimeText(s.firstAt),
                      TimeText(s.lastAt), hours(s));
  out += morva::Sprintf("Price checks:     %d (%d outside the sanity range, %d skipped in cooldown)\n",
                      s.checks, s.rejected, s.cooldownSkipped);
  out += morva::Sprintf("Trades:           %d (%d buys, %d sells)\n", s.trades, s.buys, s.sells);
  out += morva::Sprintf("Refused trades:   %d\n", s.refused);
  out += morva::Sprintf("Re-centrings:     %d\n", s.recenterings);
  out += morva::Sprintf("Final ETH:        %.6f\n", s.finalETH);
  out += morva::Sprintf("Final USDC:       %.2f\n", s.finalUSDC);
  out += morva::Sprintf("Final value:      $%.2f at $%.2f/ETH\n", s.finalValue, s.lastPrice);
  // The sign goes before the dollar, but a minus comes from the number after it: a gain of 12.5
  // prints as +$12.50 and a loss of 12.5 as $-12.50. The percentage borrows the sign of the
  // amount, so the two must agree in sign.
  out += morva::Sprintf("P&L vs start:     %s$%.2f (%s%.2f%%) against $%.2f\n", sign(pnl), pnl,
                      sign(pnl), *v.PnLPercent(), s.startValue);
  out += morva::Sprintf("P&L vs HODL:      %s$%.2f (%s%.2f%%) against $%.2f\n", sign(vsHodl), vsHodl,
                      sign(vsHodl), v.PnLVsHodlPercent(), s.hodlValue);
  out += morva::Sprintf("Gas spent:        %.6f ETH ($%.2f)\n", s.gasETH, s.gasUSD);
  out += morva::Sprintf("Max drawdown:     %.2f%% ($%.2f)\n", s.maxDrawdownPercent, s.maxDrawdownUSD);
  out += figuresText(s.figures);
  // Only a replay that kept the limits says what they did: the default summary is as it was.
  if (s.limits) {
    const LimitFigures& l = *s.limits;
    out += morva::Sprintf("Limits refused:   %d over the daily trades, %d over the position, %d "
                          "under the gas reserve (at most %d trades in a trading day)\n",
                          l.refusedDailyTrades, l.refusedPosition, l.refusedGasReserve,
                          l.mostTradesInADay);
    // The time of the stop is read just when there was a stop; otherwise the line says none.
    out += morva::Sprintf("Limit stop:       %s\n",
                          l.stop ? morva::Sprintf("%s at %s", *l.stop, TimeText(l.stoppedAt))
                                 : std::string("none"));
  }
  return out;
}

// SweepText reads pnlPercent and pnlVsHodlPercent back out of this object as doubles, so renaming
// those keys or making them null breaks the sweep table.
json::Value SummaryJSON(const Summary& s) {
  json::Value v = json::Value::object();
  v["prices"] = s.prices;
  v["from"] = TimeText(s.firstAt);
  v["to"] = TimeText(s.lastAt);
  v["hours"] = hours(s);
  v["priceChecks"] = s.checks;
  v["outsideSanityRange"] = s.rejected;
  v["skippedInCooldown"] = s.cooldownSkipped;
  v["trades"] = s.trades;
  v["buys"] = s.buys;
  v["sells"] = s.sells;
  v["refusedTrades"] = s.refused;
  v["recenterings"] = s.recenterings;
  v["firstPrice"] = s.firstPrice;
  v["lastPrice"] = s.lastPrice;
  v["finalETH"] = s.finalETH;
  v["finalUSDC"] = s.finalUSDC;
  v["startValue"] = s.startValue;
  v["finalValue"] = s.finalValue;
  const engine::Valuation value = valuation(s);
  v["pnl"] = *value.PnL();
  v["pnlPercent"] = *value.PnLPercent();
  v["hodlValue"] = s.hodlValue;
  v["pnlVsHodl"] = value.PnLVsHodl();
  v["pnlVsHodlPercent"] = value.PnLVsHodlPercent();
  v["gasETH"] = s.gasETH;
  v["gasUSD"] = s.gasUSD;
  v["maxDrawdownPercent"] = s.maxDrawdownPercent;
  v["maxDrawdownUSD"] = s.maxDrawdownUSD;
  addFigures(v, s.figures);
  // A replay without limits has no limits key at all. One that kept them and never stopped has the
  // key, with stop and stoppedAt null, so the two cases can be told apart.
  if (s.limits) {
    const LimitFigures& l = *s.limits;
    json::Value limits = json::Value::object();
    limits["refusedDailyTrades"] = l.refusedDailyTrades;
    limits["refusedPosition"] = l.refusedPosition;
    limits["refusedGasReserve"] = l.refusedGasReserve;
    limits["mostTradesInADay"] = l.mostTradesInADay;
    limits["stop"] = l.stop ? json::Value(*l.stop) : json::Value(nullptr);
    limits["stoppedAt"] = l.stop ? json::Value(TimeText(l.stoppedAt)) : json::Value(nullptr);
    v["limits"] = std::move(limits);
  }
  return v;
}

// The names are in the order in which TradeCsvLine prints its eleven fields; a column added or
// moved here must be changed there too.
std::string TradesCsvHeader() {
  return "time,level,side,trigger_price,execution_price,eth_amount,usdc_amount,slippage_percent,"
         "gas_eth,eth_after,usdc_after";
}

// Fields are joined without quoting, so none may contain a comma. Amounts go through num instead
// of a fixed number of decimals, because rounding to cents would lose the exact balances.
std::string TradeCsvLine(const engine::Fill& f) {
  const engine::PaperTrade& r = f.Record;
  return morva::Sprintf("%s,%d,%s,%s,%s,%s,%s,%s,%s,%s,%s", TimeText(f.At.UnixNanos()), r.GridLevel,
                      engine::SideText(r.Direction), num(r.TriggerPrice), num(r.ExecutionPrice),
                      num(r.ETHAmount), num(r.USDCAmount), num(r.SlippagePct), num(r.GasCost),
                      num(r.BalanceAfter.ETH), num(r.BalanceAfter.USDC));
}

std::string EquityCsvHeader() { return "time,price,eth,usdc,value,hodl_value"; }

// Follows the column order of EquityCsvHeader: the wallet's value comes before the value of
// holding.
std::string EquityCsvLine(const EquityPoint& p) {
  return morva::Sprintf("%s,%s,%s,%s,%s,%s", TimeText(p.at), num(p.price), num(p.eth), num(p.usdc),
                      num(p.value), num(p.hodl));
}

// Mode "wb" empties an existing file at once, and keeps the line breaks as a bare newline on
// platforms that would translate them. The error text is taken from errno straight after fopen,
// before another call can change it.
Result<std::unique_ptr<OutputFile>> OutputFile::Create(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Fail(Errorf("create %s: %s", path, std::strerror(errno)));
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<OutputFile>(new OutputFile(path, f));
}

// Covers a file dropped before Close, as on an early error return. A failure to write the
// remaining buffer goes unreported here, so a caller that cares about the result must call Close.
OutputFile::~OutputFile() {
  if (f_ != nullptr) std::fclose(f_);
}

// Must not be called after Close, which leaves no stream to write to. Once a write has failed,
// later lines are dropped, so the file does not go on after a gap.
void OutputFile::Line(const std::string& line) {
  if (failed_) return;
  if (std::fwrite(line.data(), 1, line.size(), f_) != line.size() || std::fputc('\n', f_) == EOF) {
    failed_ = true;
  }
}

Status OutputFile::Close() {
  // Closing also writes out what is still buffered, so a full disk may show for the first time
  // here even though the lines before seemed to succeed.
  int rc = std::fclose(f_);
  // Cleared before the result is checked, so that the destructor does not close the stream a
  // second time when this returns an error.
  f_ = nullptr;
  if (failed_ || rc != 0) return Fail(Errorf("write %s: %s", path_, std::strerror(errno)));
  return Ok();
}

}  // namespace morva::backtest
