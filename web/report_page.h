// The backtest's --report page as the build bundles it (generated from web/report/ by
// report/build.mjs).
#pragma once

#include <string_view>

namespace morva::web {

// The whole page, with "{{data}}" where a run's data goes.
std::string_view ReportPageTemplate();

}  // namespace morva::web
