// morva-backtest merge FILES...: the sweep CSVs of one sweep's shards (or of any parts of it)
// ranked into one, as the sweep in one process would have written it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace morva::backtest {

// `args` are the files (after "merge"). Writes the ranked CSV to `out`; status 0, or 2 with one
// line on `err` when a file cannot be read or is unfinished (a killed shard's), the files'
// headers differ (not one sweep) or a combination has different figures in two of them.
int RunMerge(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

inline constexpr const char* kMergeUsage =
    "usage: morva-backtest merge FILE...\n"
    "\n"
    "Ranks the --sweep-csv files of one sweep's shards into one CSV on standard output: by final\n"
    "value, ties in combination order, as one process running the whole sweep writes it. Files of\n"
    "different sweeps (headers differ), unfinished ones (a killed shard's: resume it first) and a\n"
    "combination with two sets of figures are refused.\n";

}  // namespace morva::backtest
