// The axes of --sweep, read against the settings a backtest reads.
#pragma once

#include <string_view>

#include "internal/backtest/research/sweep.h"

namespace morva::backtest {

// "KEY=FROM:TO:STEP": FROM, FROM+STEP, ... up to TO (inclusive, within rounding). KEY must be a
// sweepable setting; integer settings take integer bounds and steps. A text setting with choices
// (GRID_REARM_MODE) takes "KEY=VALUE,VALUE...", each one of them once, and runs them in the
// order of its choices, whatever the order written.
Result<SweepAxis> ParseSweepAxis(std::string_view text);

}  // namespace morva::backtest
