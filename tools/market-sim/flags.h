// The simulator's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/error.h"

namespace morva::marketsim {

struct SimOptions {
  uint16_t port = 3002;
  uint64_t seed = 1;
  double start_price = 2000;
  double step_interval_seconds = 1;
  double drift = 0;
  double volatility = 0.003;
  std::string csv_file;        // set: replay this file
  double speed = 1;            // market seconds per wall-clock second while replaying
  std::vector<double> script;  // not empty: scripted prices, one per request
  int history_days = 30;
  double history_volatility = 0.03;
  int pending_polls = 1;  // status requests answered "executing" before "completed"
  double webhook_delay_seconds = 0;  // the webhook holds each answer back this long
  bool help = false;
};

// Parses the arguments after the program name. "--name value" and "--name=value" both work.
Result<SimOptions> ParseFlags(const std::vector<std::string>& args);

std::string HelpText();

}  // namespace morva::marketsim
