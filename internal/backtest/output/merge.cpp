/*
 * Turns several sweep CSV files into one ranked CSV. RunMerge answers help and a missing file list
 * itself, then hands the paths to merge, which checks and gathers the rows in file order and ranks
 * them at the end. No CSV text reaches `out` until the whole of it is ready, so a refused file
 * leaves no partial output.
 */
#include "internal/backtest/output/merge.h"

#include "internal/backtest/output/sweep_csv.h"
#include "internal/platform/format.h"

namespace morva::backtest {
namespace {

Result<std::string> merge(const std::vector<std::string>& files) {
  std::string header;
  std::vector<SweepRow> rows;
  for (const std::string& path : files) {
    MORVA_TRY(SweepCsvContent c, ReadSweepCsv(path));
    // The first file sets the header that the later ones must equal.
    if (header.empty()) {
      header = c.header;
    } else if (c.header != header) {
      return Fail(Errorf("%s is not of the same sweep as %s: its header is %s, not %s", path,
                         files.front(), c.header, header));
    }
    // A shard still running or killed has not ranked its file: merged, it would silently lack
    // the combinations it has not run.
    for (const SweepRow& r : c.rows) {
      if (!r.ranked) {
        return Fail(Errorf("%s is unfinished (its rows are not ranked yet): run its shard again "
                           "with --resume",
                           path));
      }
    }
    MORVA_RETURN_IF_ERROR(AddRows(rows, std::move(c.rows), path));
  }
  // A shard's ranks compare its own rows, so the joined rows are ranked afresh.
  RankRows(rows);
  return RankedCsv(header, rows);
}

}  // namespace

int RunMerge(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (!args.empty() && (args.front() == "--help" || args.front() == "-h")) {
    std::fputs(kMergeUsage, out);
    return 0;
  }
  if (args.empty()) {
    std::fputs("morva-backtest merge: name the sweep CSV files to merge (see merge --help)\n", err);
    return 2;
  }
  auto text = merge(args);
  if (!text) {
    std::fputs(("morva-backtest merge: " + text.error().message() + "\n").c_str(), err);
    return 2;
  }
  std::fwrite(text->data(), 1, text->size(), out);
  // Flushing here lets a failed write of buffered text show as status 1; 2 means refused input.
  return std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace morva::backtest
