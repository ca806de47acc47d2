// The signed transactions (chain_transactions), newest first, for an operator following the live
// swaps: each one's state, hashes, nonce, level and side, exact amounts, fees and block. The raw
// signed bytes stay out: nobody reading the list needs them, and they are the bulk of a row.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "internal/api/server.h"

namespace morva::api {
namespace {

using Wei = boost::multiprecision::cpp_int;

std::optional<Wei> parseWei(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return Wei(*text);
}

json::Value orNull(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

json::Value orNull(const std::optional<int64_t>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

json::Value orNull(const std::optional<Time>& v) {
  return v ? json::Value(v->RFC3339Nano()) : json::Value(nullptr);
}

// Wei as ether, for a glance; the exact figure is beside it as a decimal text.
double etherOf(const Wei& wei) { return static_cast<double>(wei) / 1e18; }

json::Value transactionJSON(const models::ChainTx& tx) {
  json::Value v = json::Value::object();
  v["id"] = tx.ID;
  v["txHash"] = tx.TxHash;
  v["state"] = tx.State;
  v["chainId"] = tx.ChainID;
  v["from"] = tx.From;
  v["nonce"] = tx.Nonce;
  v["kind"] = tx.Kind;
  // An approval trades nothing: it has no level, side, tick price or ETH amount, and its
  // tokenLimit is the allowance it grants.
  const bool swap = tx.Kind == "swap";
  v["gridLevel"] = swap ? json::Value(tx.GridLevel) : json::Value(nullptr);
  v["side"] = swap ? json::Value(tx.Side) : json::Value(nullptr);
  v["tickPrice"] = swap ? json::Value(tx.TickPrice) : json::Value(nullptr);
  v["ethAmountWei"] = swap ? json::Value(tx.ETHAmountWei) : json::Value(nullptr);
  v["tokenLimit"] = tx.TokenLimit;
  v["maxFeePerGas"] = tx.MaxFeePerGas;
  v["maxPriorityFeePerGas"] = tx.MaxPriorityFeePerGas;
  v["gasLimit"] = tx.GasLimit;
  v["gasUsed"] = orNull(tx.GasUsed);
  v["effectiveGasPrice"] = orNull(tx.EffectiveGasPrice);
  // What the transaction paid: known once it is mined (a reverted one pays too).
  const auto used = parseWei(tx.GasUsed);
  const auto price = parseWei(tx.EffectiveGasPrice);
  if (used && price) {
    const Wei fee = *used * *price;
    v["feeWei"] = fee.str();
    v["feeEth"] = etherOf(fee);
  } else {
    v["feeWei"] = nullptr;
    v["feeEth"] = nullptr;
  }
  v["blockNumber"] = orNull(tx.BlockNumber);
  v["blockHash"] = orNull(tx.BlockHash);
  v["signedAt"] = tx.SignedAt.RFC3339Nano();
  v["sentAt"] = orNull(tx.SentAt);
  v["minedAt"] = orNull(tx.MinedAt);
  v["settledAt"] = orNull(tx.SettledAt);
  v["updatedAt"] = tx.UpdatedAt.RFC3339Nano();
  v["lastError"] = orNull(tx.LastError);
  return v;
}

// `before`: a row id, digits only; anything else reads from the newest row, as a malformed
// `limit` reads the default.
std::optional<int64_t> parseBefore(const Request& r) {
  const std::string text = r.QueryValue("before");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || id <= 0) {
    return std::nullopt;
  }
  return id;
}

}  // namespace

Task Server::handleTransactions(ResponseWriter& w, const Request& r) const {
  // A server built without the store has signed nothing through it.
  if (!chainTxRepo_) co_return writeJSON(w, http::status::ok, json::Value::array());
  auto rows = co_await chainTxRepo_->RecentAsync(r.ctx(), parseLimit(r), parseBefore(r));
  if (!rows) co_return writeStoreFailure(w, "Error fetching transactions", rows.error());
  json::Value list = json::Value::array();
  for (const models::ChainTx& tx : *rows) list.push_back(transactionJSON(tx));
  writeJSON(w, http::status::ok, list);
}

}  // namespace morva::api
