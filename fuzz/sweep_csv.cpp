// The sweep CSV reader that --resume and merge run on files left by other processes (killed ones
// among them) on arbitrary contents: it reads or refuses, never crashes, and what it reads ranks
// into a file that reads back as the same rows, every one ranked, in the same order.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/check.h"
#include "internal/backtest/output/sweep_csv.h"

using namespace morva;

namespace {

// One in-memory file, rewritten for each input; the reader opens it by path like any file.
int MemoryFile() {
  static const int fd = memfd_create("fuzz-sweep-csv", 0);
  return fd;
}

void Write(int fd, const char* data, size_t size) {
  MORVA_FUZZ_CHECK(fd >= 0 && ftruncate(fd, 0) == 0, "memory file ready");
  for (size_t done = 0; done < size;) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    MORVA_FUZZ_CHECK(n > 0, "memory file written");
    done += static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = MemoryFile();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  Write(fd, reinterpret_cast<const char*>(data), size);
  auto read = backtest::ReadSweepCsv(path);
  if (!read) return 0;
  MORVA_FUZZ_CHECK(read->wholeBytes <= size, "whole lines within the file");

  std::vector<backtest::SweepRow> rows;
  if (!backtest::AddRows(rows, std::move(read->rows), "fuzz")) return 0;  // clashing duplicates
  backtest::RankRows(rows);
  const std::string ranked = backtest::RankedCsv(read->header, rows);

  Write(fd, ranked.data(), ranked.size());
  auto again = backtest::ReadSweepCsv(path);
  MORVA_FUZZ_CHECK(again.has_value(), "a ranked file reads back");
  MORVA_FUZZ_CHECK(again->wholeBytes == ranked.size(), "every ranked line whole");
  MORVA_FUZZ_CHECK(again->rows.size() == rows.size(), "the same rows");
  for (size_t i = 0; i < rows.size(); ++i) {
    MORVA_FUZZ_CHECK(again->rows[i].ranked, "every row ranked");
    MORVA_FUZZ_CHECK(again->rows[i].key == rows[i].key && again->rows[i].body == rows[i].body,
                     "the same rows in the same order");
  }
  return 0;
}
