// Prices from a CSV file of "timestamp,price" lines (the market simulator's format: RFC 3339,
// Unix seconds or Unix milliseconds, an optional header, blank lines ignored), read as a stream.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "cmd/backtest/price_source.h"
#include "tools/market-sim/csv_replay.h"
#include "tools/market-sim/line_reader.h"

namespace morva::backtest {

class CsvSource final : public PriceSource {
 public:
  // "open FILE: <why>" when the file cannot be read.
  static Result<std::unique_ptr<CsvSource>> Open(const std::string& path);
  ~CsvSource() override;

  // A malformed line ends the series with an error naming the file, the line number and the
  // line (its start, when it is long): `prices.csv line 3: price is not a positive number:
  // "1700000000,abc"`. A line over 4 KiB is an error before it is read whole.
  Result<size_t> Read(std::span<Tick> out) override;

 private:
  CsvSource(std::string path, std::FILE* file);

  std::string path_;
  std::FILE* file_;
  marketsim::LineReader reader_;
  marketsim::PriceCsvLines lines_;
};

}  // namespace morva::backtest
