// The backtest's streaming CSV reader on arbitrary file contents, read in small batches, checked
// against the market simulator's whole-text reader of the same format: where both accept the
// file, read as time and price in its first two columns, they must see the same prices. (A
// header may name them the other way round, which the simulator does not read.)
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "cmd/backtest/csv_source.h"
#include "fuzz/check.h"
#include "tools/market-sim/csv_replay.h"

using namespace morva;

namespace {

// One in-memory file, rewritten for each input; the reader opens it by path like any file.
int MemoryFile() {
  static const int fd = memfd_create("fuzz-csv", 0);
  return fd;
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

  std::vector<backtest::Tick> ticks;
  bool read_all = false;
  for (auto columns : {std::optional<backtest::CsvColumns>(),
                       std::optional<backtest::CsvColumns>({"1", "2"})}) {
    auto source = backtest::CsvSource::Open("/proc/self/fd/" + std::to_string(fd), columns);
    MORVA_FUZZ_CHECK(source.has_value(), "memory file opens");
    ticks.clear();
    read_all = false;
    std::array<backtest::Tick, 3> batch;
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
  }

  auto rows = marketsim::ParsePriceCsv(fuzz::Text(data, size));
  if (read_all && rows) {
    MORVA_FUZZ_CHECK(rows->size() == ticks.size(), "both readers see the same rows");
    for (size_t i = 0; i < ticks.size(); ++i) {
      MORVA_FUZZ_CHECK(ticks[i].at / 1'000'000 == (*rows)[i].at_ms &&
                           ticks[i].price == (*rows)[i].price,
                       "both readers see the same prices");
    }
  }
  return 0;
}
