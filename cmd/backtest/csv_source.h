// Prices from a CSV file of "timestamp,price" lines (the market simulator's format: RFC 3339,
// Unix seconds or Unix milliseconds, an optional header, blank lines ignored), read as a stream.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "cmd/backtest/price_source.h"
#include "tools/market-sim/csv_replay.h"

namespace morva::backtest {

class CsvSource final : public PriceSource {
 public:
  // "open FILE: <why>" when the file cannot be read.
  static Result<std::unique_ptr<CsvSource>> Open(const std::string& path);
  ~CsvSource() override;

  // A malformed line ends the series with an error naming the file, the line number and the
  // line: `prices.csv line 3: price is not a positive number: "1700000000,abc"`.
  Result<size_t> Read(std::span<Tick> out) override;

 private:
  CsvSource(std::string path, std::FILE* file);
  // The next line without its line end; false at the end of the file.
  Result<bool> nextLine(std::string_view& line);

  std::string path_;
  std::FILE* file_;
  std::string buffer_;  // read ahead; [pos_, buffer_.size()) is not yet consumed
  size_t pos_ = 0;
  bool eof_ = false;
  int64_t lineNo_ = 0;
  marketsim::PriceCsvLines lines_;
};

}  // namespace morva::backtest
