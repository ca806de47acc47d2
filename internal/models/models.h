// The row records of the four tables (price_history, trade_history, support_resistance_history,
// grid_state), the persisted paper wallet and the trade statistics, with their JSON forms. Each
// table record's fields stand in the order of its table's columns, because rows are read by
// position (see scan.h).
//
// JSON: one object per record, keys in field order; an absent optional is null unless the key is
// marked "omitted" below; times are RFC 3339 with up to nine fractional digits and their offset
// ("Z" for UTC); raw JSON fields hold JSON text and are embedded as JSON values. Raw text that is
// not valid JSON (which the jsonb columns cannot hold) is written as null, so the answer stays
// valid JSON. Write the values with json::Encode:  json::Encode(json::Value(trades)).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/platform/json.h"
#include "internal/platform/timeutil.h"

namespace morva::models {

// A row of price_history: one accepted ETH spot price.
struct PricePoint {
  int64_t ID = 0;
  Time Timestamp;
  double Price = 0;        // USD per ETH
  std::string TradingDay;  // YYYY-MM-DD
  std::string Source;
  Time CreatedAt;
};

// A row of trade_history: one executed trade. gridLevel, txHash, slippagePercent and gasCostEth
// are omitted from the JSON when absent.
struct Trade {
  int64_t ID = 0;
  Time Timestamp;
  std::string TradingDay;  // YYYY-MM-DD
  std::string Side;        // "buy" or "sell"
  double Price = 0;        // USD per ETH
  double Quantity = 0;     // ETH
  double USDValue = 0;     // USD
  std::optional<int64_t> GridLevel;
  std::optional<std::string> TxHash;
  bool IsPaperTrade = false;
  std::optional<double> SlippagePercent;
  std::optional<double> GasCostETH;
  Time CreatedAt;
};

// A row of support_resistance_history: one support/resistance result. avgPrice is omitted from
// the JSON when absent.
struct SupportResistance {
  int64_t ID = 0;
  Time Timestamp;
  std::string Method;
  int64_t LookbackDays = 0;
  double Support = 0;
  double Resistance = 0;
  double Midpoint = 0;
  std::optional<double> AvgPrice;
  bool GridRecalculated = false;
  Time CreatedAt;
};

// A row of grid_state: one snapshot of the bot's grid; the active row also carries the paper
// wallet in its paper_ fields (all absent until the wallet is first written). Every optional key
// is omitted from the JSON when absent, and both raw JSON keys when empty.
struct GridState {
  int64_t ID = 0;
  std::optional<double> BasePrice;
  std::string GridLevelsJSON;  // raw JSON (the grid's level array); empty for NULL
  int64_t TradesExecuted = 0;
  double TotalProfit = 0;
  std::optional<Time> LastSRRefresh;
  bool IsActive = false;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<double> PaperETHBalance;
  std::optional<double> PaperUSDCBalance;
  std::optional<double> PaperTotalGasSpent;
  std::string PaperTradesJSON;  // raw JSON (the paper trades array); empty for NULL
  std::optional<Time> PaperStartTime;
  std::optional<double> PaperInitialETH;
  std::optional<double> PaperInitialUSDC;
  // Where the paper trades are kept once they are not in PaperTradesJSON: the first
  // PaperTradeCount entries of list PaperTradeList in paper_trade. Both absent for a list kept in
  // the row itself. A row read through the snapshot view has its whole list in PaperTradesJSON
  // either way.
  std::optional<int64_t> PaperTradeList;
  std::optional<int64_t> PaperTradeCount;
};

// A row of chain_transactions: one transaction the service signed, from its signing to its end.
// Amounts are decimal integers of their smallest unit, kept as text so they stay exact.
struct ChainTx {
  int64_t ID = 0;
  // "swap", or "approve": the quote token's approve(router, TokenLimit). An approval has no
  // level, side, ETH amount or tick price (stored as NULL, read as empty and 0).
  std::string Kind = "swap";
  // The swap's intent, the pending mark of its grid level; an approval's own ("approve-<nonce>").
  std::string Intent;
  int GridLevel = 0;
  std::string Side;          // "buy" or "sell"
  std::string ETHAmountWei;  // bought (exact out) or sold (the value sent)
  std::string TokenLimit;    // amountInMax of a buy, amountOutMin of a sell; an approval's amount
  double TickPrice = 0;      // the price that triggered the order
  int64_t ChainID = 0;
  std::string From;  // lower-case hex address
  int64_t Nonce = 0;
  std::string TxHash;  // 0x hex of keccak(raw)
  std::string RawTx;   // 0x hex of the signed bytes, broadcast as they are
  std::string MaxFeePerGas;
  std::string MaxPriorityFeePerGas;
  int64_t GasLimit = 0;
  std::string State;  // signed, sent, mined, confirmed, settled, reverted, replaced, dropped
  Time SignedAt;
  std::optional<Time> SentAt;
  std::optional<Time> MinedAt;
  std::optional<Time> SettledAt;
  Time UpdatedAt;
  std::optional<int64_t> BlockNumber;
  std::optional<std::string> BlockHash;
  std::optional<std::string> GasUsed;
  std::optional<std::string> EffectiveGasPrice;
  std::optional<std::string> LastError;
};

// A row of trading_stops: why live trading stopped, at which value of the setting that stopped
// it, and whether a later start resumed it.
struct TradingStop {
  int64_t ID = 0;
  std::string Limit;   // the setting's name: STOP_LOSS_PERCENT, TAKE_PROFIT_PERCENT, ...
  double Setting = 0;  // its value when trading stopped
  double Figure = 0;   // what reached it: the P&L in percent, or the failures in a row
  std::string Reason;  // the line that said so
  Time StoppedAt;
  std::optional<Time> ResumedAt = {};
  std::optional<std::string> ResumeReason = {};
};

// The persisted form of the paper wallet, kept in the active grid_state row.
struct PaperWallet {
  double ETHBalance = 0;
  double USDCBalance = 0;
  double TotalGasSpent = 0;  // ETH
  std::string Trades;        // raw JSON (the paper trades array); empty when absent
  std::optional<Time> StartTime;
  double InitialETH = 0;
  double InitialUSDC = 0;
};

// The one mapping between the paper wallet and the seven paper_ fields of a grid_state row. A
// row has a wallet once its ETH balance is set; PaperWalletOf reads absent amounts as 0 and
// absent trades as empty text, and SetPaperWallet sets all seven.
bool HasPaperWallet(const GridState& row);
PaperWallet PaperWalletOf(const GridState& row);
void SetPaperWallet(GridState& row, const PaperWallet& pw);

// Whether a stored wallet amount (USDC balance, gas spent, initial amounts) is one that trades
// could have left: finite and not negative. A double precision column also holds NaN and
// Infinity, and a hand edit anything.
bool IsStoredAmount(double v);
// The first figure of `pw` that trades could not have left, named with its value ("gas spent
// nan"); none when all are sound. The ETH balance may be negative (the gas of a buy smaller than
// the gas takes it below zero), never NaN or infinite.
std::optional<std::string> CorruptWalletFigure(const PaperWallet& pw);

// Aggregates over every row of trade_history; the four optional values are absent when the
// table is empty.
struct TradeStats {
  int64_t TotalTrades = 0;
  int64_t BuyCount = 0;
  int64_t SellCount = 0;
  std::optional<double> TotalVolume;  // sum of usd_value
  std::optional<double> AvgPrice;     // plain mean of price
  std::optional<Time> FirstTrade;
  std::optional<Time> LastTrade;
};

// JSON forms (found by nlohmann through argument-dependent lookup, so lists convert too).
void to_json(json::Value& out, const PricePoint& p);
void to_json(json::Value& out, const Trade& t);
void to_json(json::Value& out, const SupportResistance& sr);
void to_json(json::Value& out, const GridState& gs);
void to_json(json::Value& out, const PaperWallet& pw);
void to_json(json::Value& out, const TradeStats& s);

// A raw JSON text as a JSON value: null for empty or invalid text.
json::Value RawJSONValue(const std::string& text);

}  // namespace morva::models
