// The grid state store: keeps the bot's grid between runs, and the paper wallet beside it, in
// grid_state. Every save writes a new row and makes it the only active one, so the table is a
// history of snapshots whose active row is the current state; nothing deletes a row. The paper
// wallet lives in the paper_ columns of the active row and moves with it to each new snapshot;
// its trades are entries of a list in paper_trade that each snapshot points at (db/schema.sql),
// so a trade writes one entry, not the list. Rows read here carry the list whole, in
// PaperTradesJSON, as the snapshot view gives it.
// Stateless apart from the shared pools, so one instance may be used from any number of threads.
// Database errors come back unchanged. The reads the API serves also come in an event-loop form
// (see PriceRepo).
#pragma once

#include <memory>
#include <optional>

#include "internal/db/loop_pool.h"
#include "internal/db/pool.h"
#include "internal/repository/chaintx_row.h"
#include "internal/repository/fence.h"
#include "internal/models/models.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace morva::repository {

// SaveTrade's COMMIT got no answer or an error: whether the trade is stored is unknown.
extern const Error kCommitUncertain;

// COMMIT of a write; its failure is an error that Is(kCommitUncertain): sent but not answered,
// or answered with an error, either way the write may be stored, and writing it again is safe.
Status CommitOrUncertain(db::Tx& t, const Context& ctx);

class GridStateRepo {
 public:
  // With `term`, every write is fenced by it (fence.h); without one it is not.
  explicit GridStateRepo(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::LoopPool> loops = nullptr,
                     std::optional<Term> term = std::nullopt);
  // Virtual so that tests of callers can substitute a store that fails on purpose.
  virtual ~GridStateRepo() = default;

  // The most recently updated active row; none when no row is active.
  virtual Result<std::optional<models::GridState>> GetActive(const Context& ctx) const;
  // The same row without assembling its paper trades, for readers of the grid alone: its
  // PaperTradesJSON is what the row itself keeps (none for a list kept in paper_trade), so the
  // read costs the same however many trades the wallet holds.
  virtual db::Read<std::optional<models::GridState>> GetActiveAsync(const Context& ctx) const;

  // In one transaction: deactivates every active row and inserts a new active row from
  // BasePrice, GridLevelsJSON (stored as given; NULL when empty), TradesExecuted, TotalProfit and
  // LastSRRefresh of `data`. The new row carries over the paper wallet (the seven paper_ columns)
  // of the most recently updated row it deactivates, so the wallet last written survives the
  // save. Returns the inserted row as the table holds it (a wallet's trades kept in paper_trade
  // are pointed at, not assembled). On failure nothing changes: the previous row stays active.
  virtual Result<models::GridState> Save(const Context& ctx, const models::GridState& data) const;

  // A trade as one transaction: deactivates every active row, inserts `state` as the new active
  // row with its grid, counters and paper wallet (balances, gas, trades; a starting point already
  // stored is kept, as UpdatePaperWallet does, unless it holds an amount no trade could leave),
  // records `trade` in the trade history and, when given, the price of the check that made the
  // trade in the price history (its Price and Timestamp, as PriceRepo::Record stores them). All
  // of it is stored, or on any failure nothing. Returns the stored trade row. A failed COMMIT is
  // an error that Is(kCommitUncertain): the trade may be stored. Calling again with the same
  // arguments is then safe: a trade whose tx_hash is stored already is not stored again (the
  // unique index of db/schema.sql), nor is its price, and the trade row already stored is
  // returned.
  //
  // The wallet's trades: with PaperTradeCount set, PaperTradesJSON holds only the last of them
  // (a JSON array of the entries after the first PaperTradeCount − its length), and the rest are
  // those stored with the active row, whose list the new row goes on with; without it
  // PaperTradesJSON holds them all and starts a list. A wallet that goes on from more trades
  // than the active row holds is an error, and nothing is stored. Text that is no array, or an
  // empty one, is kept in the row itself as UpdatePaperWallet keeps it.
  virtual Result<models::Trade> SaveTrade(const Context& ctx, const models::GridState& state,
                                          const models::Trade& trade,
                                          const std::optional<models::PricePoint>& price) const;

  // A live swap's start as one transaction: `state` as the new active row (its grid marks the
  // swap's level pending; its wallet, when it has one, as SaveTrade writes it) and `tx`, signed
  // and not yet broadcast, as a row of chain_transactions in state signed. Both are stored, or
  // on any failure neither: so no swap is ever broadcast without its row, nor a level left
  // pending for a swap that has none. A nonce or intent another live row holds is refused (the
  // unique indexes of db/schema.sql). A failed COMMIT Is(kCommitUncertain). Returns the row.
  virtual Result<models::ChainTx> SaveSubmission(const Context& ctx, const models::GridState& state,
                                                 const models::ChainTx& tx) const;
  // A live swap's end as one transaction: `state` as the new active row (its level filled or
  // armed again), the transaction row's move `end` (to settled, reverted or dropped; an error
  // that Is(kStaleTransition) when the row is not in end.From) and, for a settled swap, its
  // trade, stored once as SaveTrade stores one. All of it or nothing.
  virtual Status SaveSwapEnd(const Context& ctx, const models::GridState& state,
                             const ChainTxTransition& end,
                             const std::optional<models::Trade>& trade) const;

  // Writes the wallet's balances, gas spent and trades into the active row. Trades are stored
  // compacted; empty trades are stored as the JSON literal null and text that is not JSON as [].
  // The starting point (InitialETH, InitialUSDC and StartTime, if set) is written only into
  // columns that are still NULL, so a wallet first written here also keeps where it started,
  // and a starting point once stored is never overwritten. Does nothing when no row is active.
  virtual Status UpdatePaperWallet(const Context& ctx, const models::PaperWallet& pw) const;

  // Sets up the wallet on the active row (both balances and initial amounts, no gas spent, no
  // trades, started now) unless the active row already has an ETH balance. The check and the
  // write are separate statements. Does nothing when no row is active.
  virtual Status InitializePaperWallet(const Context& ctx, double initialETH,
                                       double initialUSDC) const;

  // The wallet of the active row; none when no row is active or its wallet is not set up. Absent
  // amounts read as 0, absent trades as empty text.
  virtual Result<std::optional<models::PaperWallet>> GetPaperWallet(const Context& ctx) const;
  virtual db::Read<std::optional<models::PaperWallet>> GetPaperWalletAsync(
      const Context& ctx) const;

  // The wallet of the active row as GetPaperWallet reads it, except that its trades are not
  // assembled: Trades holds only a list kept in the row itself, and the facts kept beside a list
  // in paper_trade (db/schema.sql) say what the routes need of it. The read costs the same
  // however many trades the wallet holds.
  struct WalletSummary {
    models::PaperWallet wallet;
    // The list's place in paper_trade; absent for a list kept in the row.
    std::optional<int64_t> list;
    int64_t count = 0;
    // The facts of all `count` entries are kept: buys and sells count the readable trades, and
    // BalancesAsync gives their balances by time. Otherwise only the whole list tells.
    bool known = false;
    int64_t buys = 0;
    int64_t sells = 0;
  };
  virtual db::Read<std::optional<WalletSummary>> GetWalletSummaryAsync(const Context& ctx) const;

  // The balances a trade left, at the trade's time.
  struct TimedBalance {
    Time at;
    double eth = 0;
    double usdc = 0;
  };
  // Of the first `count` entries of `list` that are readable trades with a readable time: the
  // last at or before `from` (the one that comes last in the list among the latest), then every
  // one after `from` up to `to`, oldest first and in list order within one time. Only for a
  // list whose facts are known (WalletSummary::known).
  virtual db::Read<std::vector<TimedBalance>> GetBalancesAsync(const Context& ctx, int64_t list,
                                                               int64_t count, Time from,
                                                               Time to) const;

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<db::LoopPool> loops_;
  std::optional<Term> term_;
};

std::shared_ptr<GridStateRepo> NewGridStateRepo(std::shared_ptr<db::Pool> pool,
                                  std::shared_ptr<db::LoopPool> loops = nullptr,
                                  std::optional<Term> term = std::nullopt);

}  // namespace morva::repository
