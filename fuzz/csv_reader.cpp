// The price-CSV reader on arbitrary file contents, read in small batches: what it gives is in
// order and positive, the whole-text reader of the same grammar gives the same ticks, and every
// line the fast path reads gives the row the general rules give it; read as candles stamped at
// their open time, the same prices come a candle later.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/series/csv_source.h"
#include "internal/series/price_csv.h"

using namespace morva;

namespace {

// One in-memory file, rewritten for each input; the reader opens it by path like any file.
int MemoryFile() {
  static const int fd = memfd_create("fuzz-csv", 0);
  return fd;
}

// The first line a reader takes never goes through the fast path: columns named by number make
// it a row, not a header.
void CheckPlainRows(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto fast = series::PlainRow(line);
    if (!fast) continue;
    series::PriceCsv general(series::CsvColumns{"1", "2"});
    auto row = general.Take(line);
    MORVA_FUZZ_CHECK(row && *row && (*row)->at == fast->at && (*row)->price == fast->price,
                     "the fast path reads a line as the general rules do");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = MemoryFile();
  MORVA_FUZZ_CHECK(fd >= 0 && ftruncate(fd, 0) == 0, "memory file ready");
  for (size_t done = 0; done < size;) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    MORVA_FUZZ_CHECK(n > 0, "memory file written");
    done += static_cast<size_t>(n);
  }

  // Without columns named, then with the first two named by number.
  std::vector<series::Tick> unnamed;
  bool unnamed_all = false;
  for (auto columns : {std::optional<series::CsvColumns>(),
                       std::optional<series::CsvColumns>({"1", "2"})}) {
    auto source = series::CsvSource::Open("/proc/self/fd/" + std::to_string(fd), columns);
    MORVA_FUZZ_CHECK(source.has_value(), "memory file opens");
    std::vector<series::Tick> ticks;
    bool read_all = false;
    std::array<series::Tick, 3> batch;
    for (;;) {
      auto n = (*source)->Read(batch);
      if (!n) break;
      if (*n == 0) {
        read_all = true;
        break;
      }
      ticks.insert(ticks.end(), batch.begin(), batch.begin() + static_cast<long>(*n));
    }
    for (size_t i = 0; i < ticks.size(); ++i) {
      MORVA_FUZZ_CHECK(std::isfinite(ticks[i].price) && ticks[i].price > 0, "prices positive");
      MORVA_FUZZ_CHECK(i == 0 || ticks[i - 1].at <= ticks[i].at, "times in order");
    }
    if (!columns) {
      unnamed = std::move(ticks);
      unnamed_all = read_all;
    }
  }

  const std::string_view text = fuzz::Text(data, size);
  // The streamed reader ends a line too long to keep whole at its cap; the whole text is split
  // at every line feed.
  auto rows = series::ParsePriceCsv(text);
  if (unnamed_all && rows) {
    MORVA_FUZZ_CHECK(rows->size() == unnamed.size(), "both readers see the same rows");
    for (size_t i = 0; i < unnamed.size(); ++i) {
      MORVA_FUZZ_CHECK(unnamed[i].at == (*rows)[i].at && unnamed[i].price == (*rows)[i].price,
                       "both readers see the same prices");
    }
  }
  // Read as candles stamped at their open time: the same prices, each a candle later.
  auto opens = series::ParsePriceCsv(text, series::CandleTime::kOpen);
  if (opens && rows) {
    MORVA_FUZZ_CHECK(opens->size() == rows->size() && rows->size() >= 2,
                     "open times keep every row, of two or more");
    const int64_t length = (*rows)[1].at - (*rows)[0].at;
    for (size_t i = 0; i < rows->size(); ++i) {
      MORVA_FUZZ_CHECK((*opens)[i].at == (*rows)[i].at + length &&
                           (*opens)[i].price == (*rows)[i].price,
                       "each close one candle after its open");
    }
  }
  CheckPlainRows(text);
  return 0;
}
