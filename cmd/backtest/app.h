// morva-backtest from its arguments to its exit status: settings, series, replays, outputs.
// Status 0 on success, 2 for bad flags, unreadable or malformed files and invalid settings (one
// line on `err`), 1 when the database cannot be read or an output cannot be written.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace morva::backtest {

int RunBacktest(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace morva::backtest
