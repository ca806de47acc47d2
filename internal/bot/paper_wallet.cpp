#include "internal/bot/paper_wallet.h"

#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include <unistd.h>

#include "internal/platform/log.h"

namespace morva::bot {
namespace {

// Seeds from the OS entropy source mixed with the clock and the process id, so two processes
// never replay the same slippage sequence even if the entropy source is weak.
std::mt19937_64& slippageEngine() {
  static std::mt19937_64 engine = [] {
    std::random_device rd;
    std::seed_seq seq{static_cast<uint64_t>(rd()), static_cast<uint64_t>(rd()),
                      static_cast<uint64_t>(
                          std::chrono::high_resolution_clock::now().time_since_epoch().count()),
                      static_cast<uint64_t>(::getpid())};
    return std::mt19937_64(seq);
  }();
  return engine;
}
std::mutex slippageMu;

// Reads a number member; absent or null leaves `out` alone, any other kind rejects the trade.
bool readNumber(const json::Value& obj, const char* key, double& out) {
  const json::Value* v = json::Find(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_number()) return false;
  out = v->get<double>();
  return true;
}

bool readInt(const json::Value& obj, const char* key, int64_t& out) {
  const json::Value* v = json::Find(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d != static_cast<double>(static_cast<int64_t>(d))) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

bool readString(const json::Value& obj, const char* key, std::string& out) {
  const json::Value* v = json::Find(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

std::optional<PaperTrade> paperTradeFromJSON(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  PaperTrade t;
  bool ok = readInt(v, "id", t.ID) && readString(v, "timestamp", t.Timestamp) &&
            readString(v, "side", t.Side) && readInt(v, "gridLevel", t.GridLevel) &&
            readNumber(v, "triggerPrice", t.TriggerPrice) &&
            readNumber(v, "executionPrice", t.ExecutionPrice) &&
            readNumber(v, "ethAmount", t.ETHAmount) && readNumber(v, "usdcAmount", t.USDCAmount) &&
            readNumber(v, "slippagePercent", t.SlippagePct) &&
            readNumber(v, "gasCost", t.GasCost);
  if (!ok) return std::nullopt;
  if (const json::Value* b = json::Find(v, "balanceAfter"); b != nullptr && !b->is_null()) {
    if (!b->is_object()) return std::nullopt;
    if (!readNumber(*b, "eth", t.BalanceAfter.ETH) || !readNumber(*b, "usdc", t.BalanceAfter.USDC))
      return std::nullopt;
  }
  return t;
}

}  // namespace

json::Value PaperTradeToJSON(const PaperTrade& t) {
  json::Value v = json::Value::object();
  v["id"] = t.ID;
  v["timestamp"] = t.Timestamp;
  v["side"] = t.Side;
  v["gridLevel"] = t.GridLevel;
  v["triggerPrice"] = t.TriggerPrice;
  v["executionPrice"] = t.ExecutionPrice;
  v["ethAmount"] = t.ETHAmount;
  v["usdcAmount"] = t.USDCAmount;
  v["slippagePercent"] = t.SlippagePct;
  v["gasCost"] = t.GasCost;
  json::Value bal = json::Value::object();
  bal["eth"] = t.BalanceAfter.ETH;
  bal["usdc"] = t.BalanceAfter.USDC;
  v["balanceAfter"] = std::move(bal);
  return v;
}

std::string EncodePaperTrades(const std::vector<PaperTrade>& trades) {
  json::Value arr = json::Value::array();
  for (const auto& t : trades) arr.push_back(PaperTradeToJSON(t));
  return json::Encode(arr, {.escape_html = false});
}

std::vector<PaperTrade> DecodePaperTrades(std::string_view text) {
  std::vector<PaperTrade> out;
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& item : *parsed) {
    if (auto t = paperTradeFromJSON(item)) out.push_back(std::move(*t));
  }
  return out;
}

double randomSlippage(double maxPct) {
  uint64_t bits;
  {
    std::lock_guard lock(slippageMu);
    bits = slippageEngine()();
  }
  // The top 53 bits make a double in [0, 1) exactly; 1.0 itself can never come out.
  double u = static_cast<double>(bits >> 11) * 0x1.0p-53;
  return u * maxPct / 100;
}

PaperWallet::PaperWallet(std::shared_ptr<repository::GridStateRepo> gridRepo, double initialETH,
                         double initialUSDC)
    : ETHBalance(initialETH),
      USDCBalance(initialUSDC),
      StartTime(Time::Now()),
      gridRepo_(std::move(gridRepo)),
      initialETH_(initialETH),
      initialUSDC_(initialUSDC) {}

std::unique_ptr<PaperWallet> NewPaperWallet(std::shared_ptr<repository::GridStateRepo> gridRepo,
                                            double initialETH, double initialUSDC) {
  return std::make_unique<PaperWallet>(std::move(gridRepo), initialETH, initialUSDC);
}

Status PaperWallet::Init(const Context& ctx) {
  auto stored = gridRepo_->GetPaperWallet(ctx);
  if (!stored) return Fail(Error::Wrap("load paper state", stored.error()));

  // Any stored wallet is adopted, even one whose ETH ran out: its USDC and its trades are still
  // the simulation's history, and starting over would silently throw them away.
  if (stored->has_value()) {
    const auto& pw = **stored;
    ETHBalance = pw.ETHBalance;
    USDCBalance = pw.USDCBalance;
    TotalGas = pw.TotalGasSpent;
    initialETH_ = pw.InitialETH;
    initialUSDC_ = pw.InitialUSDC;
    if (pw.StartTime) StartTime = *pw.StartTime;
    Trades = DecodePaperTrades(pw.Trades);
    log::Printf("[PAPER] Loaded from DB: %.6f ETH, %.2f USDC, %d trades\n", ETHBalance,
                USDCBalance, Trades.size());
    return Ok();
  }

  log::Printf("[PAPER] Starting fresh paper wallet: %.4f ETH, %.2f USDC\n", initialETH_,
              initialUSDC_);
  if (auto st = gridRepo_->InitializePaperWallet(ctx, initialETH_, initialUSDC_); !st) {
    return Fail(Error::Wrap("initialize paper wallet", st.error()));
  }
  return Ok();
}

Status PaperWallet::ExecuteBuy(const Context& ctx, double usdcAmount, double ethAmount) {
  if (usdcAmount > USDCBalance) {
    return Fail(Errorf("insufficient USDC: have %.2f, need %.2f", USDCBalance, usdcAmount));
  }
  USDCBalance -= usdcAmount;
  ETHBalance += ethAmount;
  save(ctx);
  return Ok();
}

Status PaperWallet::ExecuteSell(const Context& ctx, double ethAmount, double usdcAmount) {
  if (ethAmount > ETHBalance) {
    return Fail(Errorf("insufficient ETH: have %.6f, need %.6f", ETHBalance, ethAmount));
  }
  ETHBalance -= ethAmount;
  USDCBalance += usdcAmount;
  save(ctx);
  return Ok();
}

void PaperWallet::DeductGas(const Context& ctx, double gasETH) {
  ETHBalance -= gasETH;
  TotalGas += gasETH;
  save(ctx);
}

void PaperWallet::RecordTrade(const Context& ctx, PaperTrade t) {
  t.ID = static_cast<int64_t>(Trades.size()) + 1;
  t.Timestamp = Time::NowUTC().RFC3339();
  t.BalanceAfter = BalSnap{ETHBalance, USDCBalance};
  Trades.push_back(std::move(t));
  save(ctx);
}

PaperStats PaperWallet::Stats(double price) const {
  PaperStats s;
  s.InitialETH = initialETH_;
  s.InitialUSDC = initialUSDC_;
  s.CurrentETH = ETHBalance;
  s.CurrentUSDC = USDCBalance;
  s.InitialValueUSD = initialETH_ * price + initialUSDC_;
  s.CurrentValueUSD = ETHBalance * price + USDCBalance;
  s.UnrealizedPnL = s.CurrentValueUSD - s.InitialValueUSD;
  s.UnrealizedPnLPct = s.InitialValueUSD > 0 ? s.UnrealizedPnL / s.InitialValueUSD * 100 : 0;
  s.TotalTrades = static_cast<int64_t>(Trades.size());
  for (const auto& t : Trades) {
    if (t.Side == "buy") {
      ++s.BuyTrades;
    } else {
      ++s.SellTrades;
    }
  }
  s.TotalGasSpent = TotalGas;
  s.GasSpentUSD = TotalGas * price;
  s.RunningTimeHours =
      std::chrono::duration<double, std::ratio<3600>>(Time::Now().Sub(StartTime)).count();
  return s;
}

void PaperWallet::save(const Context& ctx) {
  models::PaperWallet pw;
  pw.ETHBalance = ETHBalance;
  pw.USDCBalance = USDCBalance;
  pw.TotalGasSpent = TotalGas;
  pw.Trades = EncodePaperTrades(Trades);
  // The starting point goes with every write; the store keeps the first one it is given, so the
  // P&L after any number of restarts is measured against the very first start.
  pw.StartTime = StartTime;
  pw.InitialETH = initialETH_;
  pw.InitialUSDC = initialUSDC_;
  if (auto st = gridRepo_->UpdatePaperWallet(ctx, pw); !st) {
    log::Printf("[PAPER] Failed to save paper state: %s\n", st.error().message());
  }
}

}  // namespace morva::bot
