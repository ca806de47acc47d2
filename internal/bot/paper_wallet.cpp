#include "internal/bot/paper_wallet.h"

#include "internal/platform/log.h"

namespace morva::bot {

Result<engine::Wallet> LoadPaperWallet(const Context& ctx, const repository::GridStateRepo& repo,
                                       double initialETH, double initialUSDC, Time now) {
  auto stored = repo.GetPaperWallet(ctx);
  if (!stored) return Fail(Error::Wrap("load paper state", stored.error()));

  engine::Wallet w = engine::Wallet::Fresh(initialETH, initialUSDC, now);
  // Any stored wallet is adopted, even one whose ETH ran out: its USDC and its trades are still
  // the simulation's history, and starting over would silently throw them away.
  if (stored->has_value()) {
    const auto& pw = **stored;
    w.ETHBalance = pw.ETHBalance;
    w.USDCBalance = pw.USDCBalance;
    w.TotalGas = pw.TotalGasSpent;
    w.InitialETH = pw.InitialETH;
    w.InitialUSDC = pw.InitialUSDC;
    if (pw.StartTime) w.StartTime = *pw.StartTime;
    w.Trades = engine::DecodePaperTrades(pw.Trades);
    log::Printf("[PAPER] Loaded from DB: %.6f ETH, %.2f USDC, %d trades\n", w.ETHBalance,
                w.USDCBalance, w.Trades.size());
    return w;
  }

  log::Printf("[PAPER] Starting fresh paper wallet: %.4f ETH, %.2f USDC\n", initialETH,
              initialUSDC);
  if (auto st = repo.InitializePaperWallet(ctx, initialETH, initialUSDC); !st) {
    return Fail(Error::Wrap("initialize paper wallet", st.error()));
  }
  return w;
}

}  // namespace morva::bot
