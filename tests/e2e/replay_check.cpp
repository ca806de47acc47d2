/*
 * Loads the one active grid state with its wallet trades, runs the backtest binary against the
 * same environment, and compares the CSV and JSON it produces with what was stored. Problems that
 * leave nothing to compare end the check at once, while other differences are collected so that
 * one call reports them together. The line count is checked before the trades are walked, because
 * the walk pairs stored trade i with file line i + 1.
 */
#include "tests/e2e/replay_check.h"

#include <fstream>

#include <fmt/format.h>

namespace morva::e2e {
namespace {

// Keeps empty fields: "a,,b" gives three, and an empty line gives one empty field. On the last
// field `end` is npos, and substr cuts the oversized length down to the rest of the line.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(sep, start);
    out.push_back(line.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// A file that cannot be opened gives no lines, which the caller then reports as a count mismatch.
std::vector<std::string> fileLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::vector<std::string> ReplayDifferences(const std::string& backtestBinary, const Env& env,
                                           const std::filesystem::path& workdir, size_t* trades) {
  auto states = QueryRows(
      "SELECT paper_trades_json, paper_eth_balance, paper_usdc_balance, trades_executed, "
      "(SELECT count(*) FROM trade_history) AS rows FROM grid_state_snapshot WHERE is_active",
      "jnnnn");
  if (!states) return {states.error().message()};
  // With no active state, or several, there is no single wallet to hold the replay against.
  if (states->size() != 1) return {fmt::format("{} active grid states", states->size())};
  const json::Value& state = states->front();
  const json::Value& live = state["paper_trades_json"];
  if (!live.is_array()) return {"no wallet trade list stored"};
  // Set only once a trade list has been found; the earlier returns leave the caller's value
  // untouched.
  if (trades != nullptr) *trades = live.size();
  std::vector<std::string> out;
  // The history rows, the wallet's list and the counter must all give the same number. A mismatch
  // is noted, and the replay still runs against the wallet's list.
  if (state["rows"].get<double>() != static_cast<double>(live.size()) ||
      state["trades_executed"].get<double>() != static_cast<double>(live.size())) {
    out.push_back(fmt::format("{} trade rows, {} trades in the wallet, trades_executed {}",
                              state["rows"].dump(), live.size(), state["trades_executed"].dump()));
  }

  const auto tradesCsv = workdir / "replayed-trades.csv";
  auto backtest = Process::Start({.path = backtestBinary,
                                  .args = {"--from-db", "--json", "--trades-csv", tradesCsv.string()},
                                  .env = env,
                                  .workdir = workdir.string()});
  if (!backtest) return {backtest.error().message()};
  // A returned status also means both pipes are closed, so the JSON read from standard output
  // below is complete.
  auto done = (*backtest)->Wait(kExitTimeout);
  if (!done || done->code != 0) {
    out.push_back("backtest: " + (done ? done->ToString() : std::string("still running")) + " " +
                  (*backtest)->Text(Output::kStderr));
    return out;
  }
  auto summary = json::Parse((*backtest)->Text(Output::kStdout));
  if (!summary) return {"backtest output: " + (*backtest)->Text(Output::kStdout)};

  const auto lines = fileLines(tradesCsv);
  // One header line plus one line per trade: 3 stored trades need 4 lines. The message treats an
  // empty file separately because size() - 1 would wrap around.
  if (lines.size() != live.size() + 1) {
    out.push_back(fmt::format("{} trades stored, {} replayed", live.size(),
                              lines.empty() ? 0 : lines.size() - 1));
    return out;
  }
  if (lines[0] != "time,level,side,trigger_price,execution_price,eth_amount,usdc_amount,"
                  "slippage_percent,gas_eth,eth_after,usdc_after") {
    out.push_back("trades file header: " + lines[0]);
  }
  for (size_t i = 0; i < live.size(); ++i) {
    const json::Value& t = live[i];
    const auto f = split(lines[i + 1], ',');
    // Guards the indexing up to f[10] below. Columns 0 (time) and 7 (slippage_percent) are not
    // compared.
    if (f.size() != 11) {
      out.push_back("replayed trade line: " + lines[i + 1]);
      continue;
    }
    // Shortest round-trip text on both sides: equal numbers are equal doubles.
    const bool same = std::stoi(f[1]) == t["gridLevel"].get<int>() &&
                      f[2] == t["side"].get<std::string>() &&
                      std::stod(f[3]) == t["triggerPrice"].get<double>() &&
                      std::stod(f[4]) == t["executionPrice"].get<double>() &&
                      std::stod(f[5]) == t["ethAmount"].get<double>() &&
                      std::stod(f[6]) == t["usdcAmount"].get<double>() &&
                      std::stod(f[8]) == t["gasCost"].get<double>() &&
                      std::stod(f[9]) == t["balanceAfter"]["eth"].get<double>() &&
                      std::stod(f[10]) == t["balanceAfter"]["usdc"].get<double>();
    if (!same) out.push_back(fmt::format("trade {}: stored {}, replayed {}", i + 1, t.dump(), lines[i + 1]));
  }
  // Compares the wallet the replay ended with to the stored balances, exactly and without a
  // tolerance, and requires that the replay refused no trade.
  if ((*summary)["trades"] != live.size() ||
      (*summary)["finalETH"].get<double>() != state["paper_eth_balance"].get<double>() ||
      (*summary)["finalUSDC"].get<double>() != state["paper_usdc_balance"].get<double>() ||
      (*summary)["refusedTrades"] != 0) {
    out.push_back("replay summary differs: " + summary->dump());
  }
  return out;
}

}  // namespace morva::e2e
