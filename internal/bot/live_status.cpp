/*
 * Holds one status record behind a mutex and turns it into JSON. A writer passes Update a function
 * that edits the record in place; JSON builds its answer under the same lock, so it shows the
 * record between two updates, not halfway through one. Once the board is written, unset values
 * come out as null rather than being left out.
 */
#include "internal/bot/live_status.h"

namespace morva::bot {
namespace {

template <typename T>
json::Value orNull(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// Chosen over the template for times, as a plain function wins an equal match; it gives UTC text
// with milliseconds.
json::Value orNull(const std::optional<Time>& v) {
  return v ? json::Value(v->UTCMillis()) : json::Value(nullptr);
}

// One limit: the figure now, the setting (null while off).
template <typename Setting>
json::Value limit(json::Value now, Setting setting) {
  json::Value v = json::Value::object();
  v["now"] = std::move(now);
  // A setting of 0 or less gives null: a take-profit of 0 yields a null limit beside its figure.
  v["limit"] = setting > 0 ? json::Value(setting) : json::Value(nullptr);
  return v;
}

}  // namespace

void LiveStatusBoard::Update(const std::function<void(LiveStatus&)>& change) {
  std::lock_guard lock(mu_);
  // Runs with mu_ held, so it must not call back into this board. Fields it leaves alone keep
  // their last values, so a writer that lists InFlight anew has to clear it first.
  change(status_);
  written_ = true;
}

json::Value LiveStatusBoard::JSON() const {
  std::lock_guard lock(mu_);
  if (!written_) return json::Value::object();
  const LiveStatus& s = status_;
  json::Value limits = json::Value::object();
  limits["dailyTrades"] = limit(orNull(s.TradesToday), s.MaxDailyTrades);
  limits["positionUsd"] = limit(orNull(s.PositionUSD), s.MaxPositionUSD);
  limits["stopLossPercent"] = limit(orNull(s.PnLPercent), s.StopLossPercent);
  limits["takeProfitPercent"] = limit(orNull(s.PnLPercent), s.TakeProfitPercent);
  limits["gasReserveEth"] = limit(orNull(s.ETH), s.MinETHForGas);
  limits["failedInRow"] = limit(json::Value(s.FailedInRow), s.MaxFailedInRow);
  json::Value inFlight = json::Value::array();
  for (const InFlightTx& tx : s.InFlight) {
    json::Value v = json::Value::object();
    v["kind"] = tx.Kind;
    v["intent"] = tx.Intent;
    v["txHash"] = tx.TxHash;
    v["state"] = tx.State;
    v["nonce"] = tx.Nonce;
    v["side"] = tx.Side.empty() ? json::Value(nullptr) : json::Value(tx.Side);
    v["gridLevel"] = orNull(tx.GridLevel);
    v["feeEth"] = tx.FeeETH;
    v["feeFinal"] = tx.FeeFinal;
    v["blockNumber"] = orNull(tx.BlockNumber);
    v["confirmations"] = orNull(tx.Confirmations);
    v["confirmationsNeeded"] = s.ConfirmationsNeeded;
    v["signedAt"] = tx.SignedAt.UTCMillis();
    v["sentAt"] = orNull(tx.SentAt);
    inFlight.push_back(std::move(v));
  }
  json::Value out = json::Value::object();
  out["stopped"] = orNull(s.Stopped);
  out["nextNonce"] = orNull(s.NextNonce);
  out["limits"] = std::move(limits);
  out["inFlight"] = std::move(inFlight);
  return out;
}

}  // namespace morva::bot
