/*
 * Converts a side to text and back; matching is case-sensitive, so SideLabel's "BUY" reads back as
 * a sell.
 */
#include "internal/engine/side.h"

namespace morva::engine {

std::string_view SideText(Side side) { return side == Side::kBuy ? "buy" : "sell"; }

std::string_view SideLabel(Side side) { return side == Side::kBuy ? "BUY" : "SELL"; }

Side SideFromText(std::string_view text) { return text == "buy" ? Side::kBuy : Side::kSell; }

}  // namespace morva::engine
