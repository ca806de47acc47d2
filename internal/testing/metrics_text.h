// Reading samples out of a Prometheus text exposition, for tests that check what /metrics shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morva::testing {

// The value of the sample line `series` (a bare name, or a name with its labels exactly as
// rendered: `morva_trades_total{side="buy"}`); nullopt when there is no such line.
std::optional<double> MetricSample(std::string_view text, std::string_view series);

}  // namespace morva::testing
