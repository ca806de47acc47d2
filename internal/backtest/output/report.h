// What a backtest writes: the summary as text or as one JSON object, and the lines of the trades
// and equity CSV files. Numbers in the files are shortest round-trip decimals, so a file read
// back gives the very amounts the replay computed.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "internal/backtest/replay/replay.h"
#include "internal/engine/engine.h"
#include "internal/platform/json.h"

namespace morva::backtest {

std::string SummaryText(const Summary& s);
json::Value SummaryJSON(const Summary& s);

// time,level,side,trigger_price,execution_price,eth_amount,usdc_amount,slippage_percent,gas_eth,
// eth_after,usdc_after
std::string TradesCsvHeader();
std::string TradeCsvLine(const engine::Fill& f);
// time,price,eth,usdc,value,hodl_value
std::string EquityCsvHeader();
std::string EquityCsvLine(const EquityPoint& p);

// An output file written line by line; the first failure is kept and reported by Close.
class OutputFile {
 public:
  // "create FILE: <why>".
  static Result<std::unique_ptr<OutputFile>> Create(const std::string& path);
  ~OutputFile();
  void Line(const std::string& line);
  Status Close();

 private:
  OutputFile(std::string path, std::FILE* f) : path_(std::move(path)), f_(f) {}
  std::string path_;
  std::FILE* f_;
  bool failed_ = false;
};

// A figure that may be missing, as JSON: its number, or null.
json::Value NumberOrNull(const std::optional<double>& v);

// Unix nanoseconds as RFC 3339 in UTC, with the fraction when there is one.
std::string TimeText(int64_t at);

}  // namespace morva::backtest
