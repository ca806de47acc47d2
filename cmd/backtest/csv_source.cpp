#include "cmd/backtest/csv_source.h"

#include <cerrno>
#include <cstring>

namespace morva::backtest {

Result<std::unique_ptr<CsvSource>> CsvSource::Open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  return std::unique_ptr<CsvSource>(new CsvSource(path, f));
}

CsvSource::CsvSource(std::string path, std::FILE* file)
    : path_(std::move(path)), file_(file), reader_(file, marketsim::kMaxCsvLine) {}

CsvSource::~CsvSource() { std::fclose(file_); }

Result<size_t> CsvSource::Read(std::span<Tick> out) {
  size_t n = 0;
  while (n < out.size()) {
    std::string_view line;
    auto more = reader_.Next(line);
    if (!more) return Fail(Errorf("read %s: %s", path_, more.error().message()));
    if (!*more) break;
    auto row = lines_.Take(line);
    if (!row) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      return Fail(Errorf("%s line %d: %s: %s", path_, reader_.number(), row.error().message(),
                         marketsim::QuoteLine(line)));
    }
    if (!*row) continue;
    out[n++] = Tick{(*row)->at_ms * 1'000'000, (*row)->price};
  }
  return n;
}

}  // namespace morva::backtest
