/*
 * Turns a price file into ticks: LineReader cuts the open file into lines, PriceCsv turns lines
 * into ticks, and Read moves those into the caller's batch. Both helpers keep their state between
 * calls, so a batch may stop between two rows and the next Read goes on from there. Zero for a
 * non-empty batch means the end of the series.
 */
#include "internal/series/csv_source.h"

#include <cerrno>
#include <cstring>

namespace morva::series {

Result<std::unique_ptr<CsvSource>> CsvSource::Open(const std::string& path,
                                                   std::optional<CsvColumns> columns,
                                                   CandleTime candle) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  return std::unique_ptr<CsvSource>(new CsvSource(path, f, std::move(columns), candle));
}

CsvSource::CsvSource(std::string path, std::FILE* file, std::optional<CsvColumns> columns,
                     CandleTime candle)
    : path_(std::move(path)),
      file_(file),
      reader_(file, kMaxCsvLine),
      csv_(std::move(columns), candle) {}

CsvSource::~CsvSource() { std::fclose(file_); }

Result<size_t> CsvSource::Read(std::span<Tick> out) {
  size_t n = 0;
  while (n < out.size()) {
    std::string_view line;
    auto more = reader_.Next(line);
    if (!more) return Fail(Errorf("read %s: %s", path_, more.error().message()));
    if (!*more) {
      auto last = csv_.Finish();
      if (!last) return Fail(Errorf("%s: %s", path_, last.error().message()));
      // The loop condition leaves room for this tick, which PriceCsv gives out only once the input
      // has ended.
      if (*last) out[n++] = **last;
      break;
    }
    auto tick = csv_.Take(line);
    if (!tick) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      return Fail(Errorf("%s line %d: %s: %s", path_, reader_.number(), tick.error().message(),
                         QuoteLine(line)));
    }
    if (*tick) out[n++] = **tick;
  }
  // An empty `out` skips the loop, so its zero count says nothing about the file.
  if (n == 0 && !out.empty() && !csv_.sawRow()) {
    if (!csv_.sawLine()) return Fail(Errorf("%s is empty", path_));
    return Fail(Errorf("%s has no price rows", path_));
  }
  return n;
}

}  // namespace morva::series
