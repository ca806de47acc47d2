// The columns the stores read of each table, as one list per table. Every SELECT and RETURNING of
// a table names exactly its list (never *), and the row readers find each field by its name in
// the list, so a column is added in the schema, here and in the reader; a test compares each list
// with the tables db/schema.sql creates.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace morva::models {

// A text known at compile time that can be a template argument, so statements are joined from
// their parts (and a table's column list) without any work at run time.
template <size_t N>
struct Literal {
  char text[N]{};
  consteval Literal(const char (&s)[N]) { std::copy_n(s, N, text); }
  consteval Literal(const std::array<char, N>& s) { std::copy_n(s.begin(), N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};
template <size_t N>
Literal(const std::array<char, N>&) -> Literal<N>;

namespace detail {
template <Literal... parts>
struct Joined {
  static constexpr auto storage = [] {
    std::array<char, ((sizeof(parts.text) - 1) + ... + 1)> out{};
    size_t at = 0;
    ((std::copy_n(parts.text, sizeof(parts.text) - 1, out.begin() + at),
      at += sizeof(parts.text) - 1),
     ...);
    return out;
  }();
};
}  // namespace detail

// The parts joined into one statement text: Sql<"SELECT ", kPriceColumns, " FROM price_history">.
template <Literal... parts>
inline constexpr std::string_view Sql{detail::Joined<parts...>::storage.data(),
                                      detail::Joined<parts...>::storage.size() - 1};
// The parts joined into a Literal of their own, itself a part for Sql.
template <Literal... parts>
inline constexpr auto Join = Literal(detail::Joined<parts...>::storage);

// The position of `name` in a comma-separated column list; a name the list lacks is a compile
// error where it is used in a constant expression.
consteval int ColumnIndex(std::string_view list, std::string_view name) {
  // Plain indexing only: with the sanitizers on, GCC cannot evaluate string_view::find on a
  // constant at compile time.
  int index = 0;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = start;
    while (end < list.size() && list[end] != ',') ++end;
    size_t begin = start;
    while (begin < end && list[begin] == ' ') ++begin;
    bool same = end - begin == name.size();
    for (size_t k = 0; same && k < name.size(); ++k) same = list[begin + k] == name[k];
    if (same) return index;
    ++index;
    start = end + 1;
  }
  throw "column not in the list";
}

// How many columns a list names.
consteval int ColumnCount(std::string_view list) {
  int count = 1;
  for (size_t i = 0; i < list.size(); ++i) count += list[i] == ',';
  return count;
}

// A table's column list for the row readers: columns["price"] is the position of a column in
// rows selected with the list, found at compile time.
struct Columns {
  std::string_view list;
  consteval int operator[](std::string_view name) const { return ColumnIndex(list, name); }
  consteval int count() const { return ColumnCount(list); }
};

inline constexpr Literal kPriceColumns = "id, timestamp, price, trading_day, source, created_at";
inline constexpr Literal kTradeColumns =
    "id, timestamp, trading_day, side, price, quantity, usd_value, grid_level, tx_hash, "
    "is_paper_trade, slippage_percent, gas_cost_eth, created_at";
inline constexpr Literal kSRColumns =
    "id, timestamp, method, lookback_days, support, resistance, midpoint, avg_price, "
    "grid_recalculated, created_at";
// The paper wallet's columns of grid_state, the last of kGridStateColumns.
inline constexpr Literal kPaperColumns =
    "paper_eth_balance, paper_usdc_balance, paper_total_gas_spent, paper_trades_json, "
    "paper_start_time, paper_initial_eth, paper_initial_usdc";
inline constexpr auto kGridStateColumns =
    Join<"id, base_price, grid_levels_json, trades_executed, total_profit, last_sr_refresh, "
         "is_active, created_at, updated_at, ",
         kPaperColumns, ", paper_trade_list, paper_trade_count">;

inline constexpr Literal kChainTxColumns =
    "id, intent, grid_level, side, eth_amount_wei, token_limit, tick_price, chain_id, "
    "from_address, nonce, tx_hash, raw_tx, max_fee_per_gas, max_priority_fee_per_gas, gas_limit, "
    "state, signed_at, sent_at, mined_at, settled_at, updated_at, block_number, block_hash, "
    "gas_used, effective_gas_price, last_error, kind";

inline constexpr Literal kTradingStopColumns =
    "id, limit_name, setting, figure, reason, stopped_at, resumed_at, resume_reason";

inline constexpr Columns kPrice{kPriceColumns.view()};
inline constexpr Columns kChainTx{kChainTxColumns.view()};
inline constexpr Columns kTrade{kTradeColumns.view()};
inline constexpr Columns kSR{kSRColumns.view()};
inline constexpr Columns kGridState{kGridStateColumns.view()};
inline constexpr Columns kTradingStop{kTradingStopColumns.view()};

}  // namespace morva::models
