// A sweep whose rows go to its CSV as its parts finish, so that one killed part-way resumes where
// it stopped: which combinations still have to run (all, or those a resumed file lacks), the parts
// they run in, and the ranked file once every combination is in.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/backtest/output/sweep_csv.h"
#include "internal/backtest/replay/replay.h"
#include "internal/backtest/research/overrides.h"

namespace morva::backtest {

// The summaries of the combinations at the given positions, in their order.
using ReplayPart = std::function<Result<std::vector<Summary>>(std::span<const size_t>)>;

// How many combinations one part replays over one read of the series: enough to keep `jobs`
// threads busy, and few enough parts that re-reading the series costs little next to the
// replays, while a kill loses at most one part.
size_t PartSize(size_t pending, int jobs);

class SweepFile {
 public:
  // Without `resume` the file is started afresh. With it, an existing file must be of this sweep
  // (the same header, only its combinations, each with one set of figures); its rows are kept and
  // its torn last row, if any, dropped. Errors are the input's: the file or the flags.
  static Result<SweepFile> Open(const std::string& path, const std::string& header,
                                std::vector<Overrides> combinations, bool resume);

  size_t resumed() const { return combinations_.size() - pending_.size(); }
  const std::vector<size_t>& pending() const { return pending_; }

  // Replays the pending combinations part by part, appending each part's rows as it ends, then
  // rewrites the file ranked. `done` gets each summary with its combination's position.
  Status Run(int jobs, const ReplayPart& replay,
             const std::function<void(size_t, const Summary&)>& done);

 private:
  SweepFile(std::string path, std::string header, std::vector<Overrides> combinations)
      : path_(std::move(path)), header_(std::move(header)),
        combinations_(std::move(combinations)) {}

  std::string path_;
  std::string header_;
  std::vector<Overrides> combinations_;
  std::vector<size_t> pending_;
  std::optional<SweepCsvAppender> appender_;
};

}  // namespace morva::backtest
