// The two sides of a trade. Rows, JSON and log lines carry them as "buy" and "sell"; inside the
// trading core they are this type, so a misspelt side cannot compile.
#pragma once

#include <string_view>

namespace morva::engine {

enum class Side { kBuy, kSell };

// "buy" or "sell".
std::string_view SideText(Side side);
// "BUY" or "SELL", as the trade lines print it.
std::string_view SideLabel(Side side);
// "buy" is a buy; any other text is a sell, which is how stored trade lists have always been read.
Side SideFromText(std::string_view text);

}  // namespace morva::engine
