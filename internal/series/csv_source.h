// Prices from a CSV file, read as a stream in the one price-CSV grammar (price_csv.h).
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "internal/series/line_reader.h"
#include "internal/series/price_csv.h"
#include "internal/series/tick.h"

namespace morva::series {

class CsvSource final : public PriceSource {
 public:
  // "open FILE: <why>" when the file cannot be read. `columns` and `candle` as PriceCsv takes
  // them.
  static Result<std::unique_ptr<CsvSource>> Open(const std::string& path,
                                                 std::optional<CsvColumns> columns = {},
                                                 CandleTime candle = CandleTime::kClose);
  ~CsvSource() override;

  // A malformed line ends the series with an error naming the file, the line number and the
  // line (its start, when it is long): `prices.csv line 3: price is not a positive number:
  // "1700000000,abc"`; a last candle that cannot be placed, `prices.csv: <why>`. A line over 4 KiB is an error before it is read whole. A file without a
  // single price row is an error too ("prices.csv is empty"), not an empty series.
  Result<size_t> Read(std::span<Tick> out) override;

 private:
  CsvSource(std::string path, std::FILE* file, std::optional<CsvColumns> columns,
            CandleTime candle);

  std::string path_;
  std::FILE* file_;
  LineReader reader_;
  PriceCsv csv_;
};

}  // namespace morva::series
