// morva-backtest: replays a price series through the service's trading engine.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/backtest/app.h"
#include "internal/platform/log.h"

int main(int argc, char** argv) {
  // Standard output is the report. The service's modules announce their own doings there (the
  // database pool does); those lines are dropped, their warnings and errors still reach stderr.
  morva::log::SetSink([](morva::log::Stream stream, std::string_view text) {
    if (stream == morva::log::Stream::kErr) std::fwrite(text.data(), 1, text.size(), stderr);
  });
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args.front() == "--version") {
    std::fputs("morva-backtest " MORVA_VERSION "\n", stdout);
    return 0;
  }
  return morva::backtest::RunBacktest(args, stdout, stderr);
}
