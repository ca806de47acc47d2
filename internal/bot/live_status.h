// What a live bot shows its operator beside the metrics: how close it is to each limit, and the
// transactions in flight with their fees and confirmations. The bot writes it at every check;
// the API's health answer reads it from its own threads, so the board is locked for both.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/json.h"
#include "internal/platform/timeutil.h"

namespace morva::bot {

// A signed transaction not at its end yet.
struct InFlightTx {
  std::string Kind;  // "swap", or "approve"
  std::string Intent;
  std::string TxHash;
  std::string State;  // signed, sent, mined, confirmed
  int64_t Nonce = 0;
  std::string Side;  // empty for an approval
  std::optional<int64_t> GridLevel;
  // Its fee in ETH: what it paid once mined (Final), until then the most it may pay (its gas
  // limit at its fee cap).
  double FeeETH = 0;
  bool FeeFinal = false;
  std::optional<int64_t> BlockNumber;
  std::optional<int64_t> Confirmations;  // blocks deep, its own included, once mined
  Time SignedAt;
  std::optional<Time> SentAt;
};

struct LiveStatus {
  // Each limit beside the figure it bounds; a limit of 0 is off.
  std::optional<int64_t> TradesToday;  // none while not counted (the daily limit off)
  int64_t MaxDailyTrades = 0;
  std::optional<double> PositionUSD;  // the ETH held at the last price
  double MaxPositionUSD = 0;
  std::optional<double> PnLPercent;  // against the first live start; none without its price
  double StopLossPercent = 0;
  double TakeProfitPercent = 0;
  std::optional<double> ETH;
  double MinETHForGas = 0;
  int64_t FailedInRow = 0;
  int64_t MaxFailedInRow = 0;
  std::optional<std::string> Stopped;  // why no new trade begins: a limit, a pause, a nonce taken
  std::optional<int64_t> NextNonce;
  int64_t ConfirmationsNeeded = 0;
  std::vector<InFlightTx> InFlight;  // oldest first
};

class LiveStatusBoard {
 public:
  void Update(const std::function<void(LiveStatus&)>& change);
  // The members the health answer's `trading` object gains: stopped, nextNonce, limits and
  // inFlight; none (an empty object) until a bot wrote the board (a standby, live trading
  // without a node).
  json::Value JSON() const;

 private:
  mutable std::mutex mu_;
  LiveStatus status_;
  bool written_ = false;
};

}  // namespace morva::bot
