// The settings one run lays over the configuration: KEY=VALUE pairs in the order given, each
// value as the environment would hold it. A sweep's combinations are overrides too.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace morva::backtest {

using Overrides = std::vector<std::pair<std::string, std::string>>;

}  // namespace morva::backtest
