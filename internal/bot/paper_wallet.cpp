#include "internal/bot/paper_wallet.h"

#include "internal/bot/state_row.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace morva::bot {

Result<engine::Wallet> LoadPaperWallet(const Context& ctx, const repository::GridStateRepo& repo,
                                       double initialETH, double initialUSDC, Time now,
                                       size_t* storedTrades) {
  if (storedTrades) *storedTrades = 0;
  auto stored = repo.GetPaperWallet(ctx);
  if (!stored) return Fail(Error::Wrap("load paper state", stored.error()));

  engine::Wallet w = engine::Wallet::Fresh(initialETH, initialUSDC, now);
  // Any stored wallet is adopted, even one whose ETH ran out: its USDC and its trades are still
  // the simulation's history, and starting over would silently throw them away. A wallet with
  // figures no trade could have left is not: its P&L would be meaningless from then on, so it is
  // treated as missing (its row stays in the history; the first trade writes the fresh one).
  if (stored->has_value()) {
    const auto& pw = **stored;
    if (auto bad = models::CorruptWalletFigure(pw)) {
      log::Printf("[PAPER] Stored paper wallet is corrupt (%s) - starting a fresh one\n", *bad);
    } else {
      std::optional<Error> problem;
      w = WalletOf(pw, now, &problem);
      // The wallet stays: its balances are sound, and a trade list only feeds the counts.
      if (problem) {
        log::Printf("[PAPER] Stored paper trades are corrupt (%s) - keeping the %d readable\n",
                    EscapeControl(problem->message()), w.Trades.size());
      }
      log::Printf("[PAPER] Loaded from DB: %.6f ETH, %.2f USDC, %d trades\n", w.ETHBalance,
                  w.USDCBalance, w.Trades.size());
      if (storedTrades && !problem) *storedTrades = w.Trades.size();
      return w;
    }
  }

  log::Printf("[PAPER] Starting fresh paper wallet: %.4f ETH, %.2f USDC\n", initialETH,
              initialUSDC);
  if (auto st = repo.InitializePaperWallet(ctx, initialETH, initialUSDC); !st) {
    return Fail(Error::Wrap("initialize paper wallet", st.error()));
  }
  return w;
}

}  // namespace morva::bot
