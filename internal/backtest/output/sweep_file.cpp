/*
 * Runs a sweep's combinations in parts and keeps its CSV current, so that an interrupted run can
 * go on. Open compares the keys already in the file with the sweep's own, notes the positions
 * still pending and readies the file for appending. Run replays those part by part, appends a row
 * for each, and at the end rewrites the whole file ranked. It also gives up the appender there, so
 * a SweepFile serves one completed Run.
 */
#include "internal/backtest/output/sweep_file.h"

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include <sys/stat.h>

#include "internal/platform/format.h"

namespace morva::backtest {

// At least eight replays per job, and enough that 16 parts cover everything. With 4 jobs, 1000
// pending give max(32, 63) = 63, and 100 give max(32, 7) = 32. The result is never zero, so the
// loop in Run moves on.
size_t PartSize(size_t pending, int jobs) {
  constexpr size_t kMaxParts = 16;
  size_t busy = static_cast<size_t>(std::max(jobs, 1)) * 8;
  return std::max(busy, (pending + kMaxParts - 1) / kMaxParts);
}

Result<SweepFile> SweepFile::Open(const std::string& path, const std::string& header,
                                  std::vector<Overrides> combinations, bool resume) {
  SweepFile f(path, header, std::move(combinations));
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  std::unordered_set<std::string> held;
  if (resume && exists) {
    MORVA_TRY(SweepCsvContent c, ReadSweepCsv(path));
    if (c.header != header) {
      return Fail(Errorf("--resume: %s is the CSV of another sweep (its header is %s; this "
                         "sweep's is %s)",
                         path, c.header, header));
    }
    std::unordered_set<std::string> ours;
    for (const Overrides& o : f.combinations_) ours.insert(SweepRowKey(o));
    std::vector<SweepRow> rows;
    MORVA_RETURN_IF_ERROR(AddRows(rows, std::move(c.rows), path));
    for (const SweepRow& r : rows) {
      if (!ours.contains(r.key)) {
        return Fail(Errorf("--resume: %s holds %s, which is not a combination of this sweep "
                           "(another range, or another --shard)",
                           path, r.key));
      }
      held.insert(r.key);
    }
    // Reached only after the header and keys have matched, so the file of another sweep is refused
    // before it is cut.
    MORVA_TRY(auto a, SweepCsvAppender::Reopen(path, c.wholeBytes));
    f.appender_.emplace(std::move(a));
  } else {
    MORVA_TRY(auto a, SweepCsvAppender::Create(path, header));
    f.appender_.emplace(std::move(a));
  }
  for (size_t i = 0; i < f.combinations_.size(); ++i) {
    if (!held.contains(SweepRowKey(f.combinations_[i]))) f.pending_.push_back(i);
  }
  return f;
}

Status SweepFile::Run(int jobs, const ReplayPart& replay,
                      const std::function<void(size_t, const Summary&)>& done) {
  const size_t part = PartSize(pending_.size(), jobs);
  for (size_t from = 0; from < pending_.size(); from += part) {
    std::span<const size_t> ids(pending_.data() + from, std::min(part, pending_.size() - from));
    // `replay` must return one summary per id in the order of `ids`, as the two are paired by
    // position below. If it fails, the rows of earlier parts stay in the file.
    MORVA_TRY(std::vector<Summary> sums, replay(ids));
    for (size_t k = 0; k < ids.size(); ++k) {
      MORVA_RETURN_IF_ERROR(appender_->Line(SweepCsvLine(std::nullopt, combinations_[ids[k]],
                                                         sums[k])));
      if (done) done(ids[k], sums[k]);
    }
  }
  MORVA_RETURN_IF_ERROR(appender_->Close());
  appender_.reset();
  // Every combination is in: the file is read back and ranked, so a resumed sweep ranks its
  // rows from the file exactly as an uninterrupted one does.
  MORVA_TRY(SweepCsvContent c, ReadSweepCsv(path_));
  std::vector<SweepRow> rows;
  MORVA_RETURN_IF_ERROR(AddRows(rows, std::move(c.rows), path_));
  RankRows(rows);
  return ReplaceFile(path_, RankedCsv(header_, rows));
}

}  // namespace morva::backtest
