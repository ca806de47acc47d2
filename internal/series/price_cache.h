// A binary copy of a CSV's prices kept beside it (FILE.morva-cache), so that a second run over
// the same file reads no text: the prices as 16-byte ticks, memory-mapped and handed out from
// the mapping. The copy names the CSV's size, modification time, the columns and the candle time
// it was read with; a copy that does not match them is made again from the CSV, so a copy made
// with one candle time is never read as the other.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/series/csv_source.h"
#include "internal/series/tick.h"

namespace morva::series {

// The CSV's prices from its cache, made first when it is missing or stale. The CSV's own errors
// come as CsvSource gives them, before any price; a cache that cannot be written is
// "write cache FILE: <why>".
Result<std::unique_ptr<PriceSource>> OpenCached(const std::string& csvPath,
                                                std::optional<CsvColumns> columns,
                                                CandleTime candle = CandleTime::kClose);

// The CSV's prices, from its cache with `cache`, from the text itself otherwise.
Result<std::unique_ptr<PriceSource>> OpenCsv(const std::string& csvPath,
                                             std::optional<CsvColumns> columns, bool cache,
                                             CandleTime candle = CandleTime::kClose);

std::string CachePath(const std::string& csvPath);

}  // namespace morva::series
