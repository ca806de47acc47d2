// The HTML report of a backtest (--report FILE.html): one page that holds its script, its style
// and the run's data, and draws the charts and figures in a browser with no network. The page
// itself is bundled from web/report/ at build time; this writes a run's data into it.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/json.h"

namespace morva::backtest {

// `data` as JSON text that can stand inside <script type="application/json">: every <, > and &
// (and U+2028, U+2029) is escaped as \u003c..., so no "</script>" or "<!--" can end the block,
// while JSON.parse of the block's text gives `data` back unchanged.
std::string EmbeddedJSON(const json::Value& data);

// The page with `data` in it.
std::string ReportPage(const json::Value& data);

}  // namespace morva::backtest
