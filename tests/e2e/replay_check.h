// The strongest check of what a run stored: morva-backtest replays the prices in the database with
// the run's settings, and must find the very trades the trade history and the wallet hold (level,
// side, prices, amounts, balances after each) and end with the same wallet.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace morva::e2e {

// Every difference between the stored trades and the replay of the stored prices (a replay that
// fails is one); empty when they agree. `trades` receives how many trades were stored.
std::vector<std::string> ReplayDifferences(const std::string& backtestBinary, const Env& env,
                                           const std::filesystem::path& workdir,
                                           size_t* trades = nullptr);

}  // namespace morva::e2e
