// morva-backtest: replays a price series through the service's trading engine.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/backtest/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return morva::backtest::RunBacktest(args, stdout, stderr);
}
