#include "internal/repository/gridstate.h"

#include <algorithm>
#include <string>

#include "internal/models/columns.h"
#include "internal/models/scan.h"
#include "internal/repository/price_row.h"
#include "internal/repository/reads.h"
#include "internal/repository/trade_row.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"

namespace morva::repository {

const Error kCommitUncertain = Error::Sentinel("outcome of COMMIT unknown");

Status CommitOrUncertain(db::Tx& t, const Context& ctx) {
  if (auto committed = t.Commit(ctx); !committed) {
    return Fail(Error::Wrap(committed.error().message(), kCommitUncertain));
  }
  return Ok();
}

namespace {

using models::kGridStateColumns;
using models::kPaperColumns;
using models::Sql;

// Through the snapshot view, which gives each row's paper trades as the one list they form.
constexpr std::string_view kSelectActiveGridState =
    Sql<"SELECT ", kGridStateColumns,
        " FROM grid_state_snapshot WHERE is_active = true ORDER BY updated_at DESC LIMIT 1">;
constexpr std::string_view kSelectActiveGrid =
    Sql<"SELECT ", kGridStateColumns,
        " FROM grid_state WHERE is_active = true ORDER BY updated_at DESC LIMIT 1">;
constexpr auto kActive = &OptionalFirst<models::GridState, models::scanGridState>;

// The active row with the facts of its list's last entry (none for a list kept in the row).
constexpr std::string_view kSelectActiveSummary =
    Sql<"SELECT ", kGridStateColumns, ", p.known, p.buys, p.sells "
        "FROM grid_state g LEFT JOIN paper_trade p "
        "ON p.list_id = g.paper_trade_list AND p.seq = g.paper_trade_count - 1 "
        "WHERE g.is_active = true ORDER BY g.updated_at DESC LIMIT 1">;

// The parentheses keep each part's order and limit its own; the reader sorts the two together.
constexpr std::string_view kSelectBalances =
    "(SELECT at_ns, seq, eth_after, usdc_after FROM paper_trade "
    "WHERE list_id = $1 AND seq < $2 AND at_ns IS NOT NULL AND at_ns <= $3 "
    "ORDER BY at_ns DESC, seq DESC LIMIT 1) UNION ALL "
    "(SELECT at_ns, seq, eth_after, usdc_after FROM paper_trade "
    "WHERE list_id = $1 AND seq < $2 AND at_ns > $3 AND at_ns <= $4 ORDER BY at_ns, seq)";

// Deactivation hands back the wallet of every row it deactivates, so the new row can carry it
// over without a second read (and without a window in which another save could slip between).
// It reads the table itself: a wallet whose trades are in paper_trade is carried over as the
// list and count that point at them, never as a copy of the trades.
constexpr std::string_view kDeactivateGridStates =
    Sql<"UPDATE grid_state SET is_active = false WHERE is_active = true RETURNING ",
        kGridStateColumns>;

constexpr std::string_view kInsertGridState =
    Sql<"INSERT INTO grid_state (base_price, grid_levels_json, trades_executed, total_profit, "
        "last_sr_refresh, is_active, updated_at, ", kPaperColumns,
        ", paper_trade_list, paper_trade_count) "
        "VALUES ($1,$2,$3,$4,$5,true,NOW(),$6,$7,$8,$9,$10,$11,$12,$13,$14) RETURNING ",
        kGridStateColumns>;

// The parameters in the order of kPaperColumns (PaperParams). The list given is kept in the row.
constexpr std::string_view kUpdatePaperWallet =
    "UPDATE grid_state SET paper_eth_balance = $1, paper_usdc_balance = $2, "
    "paper_total_gas_spent = $3, paper_trades_json = $4, "
    "paper_trade_list = NULL, paper_trade_count = NULL, "
    "paper_start_time = COALESCE(paper_start_time, $5), "
    "paper_initial_eth = COALESCE(paper_initial_eth, $6), "
    "paper_initial_usdc = COALESCE(paper_initial_usdc, $7), "
    "updated_at = NOW() WHERE is_active = true";

constexpr std::string_view kInitializePaperWallet =
    "UPDATE grid_state SET paper_eth_balance = $1, paper_usdc_balance = $2, "
    "paper_initial_eth = $1, paper_initial_usdc = $2, paper_total_gas_spent = 0, "
    "paper_trades_json = '[]'::jsonb, paper_trade_list = NULL, paper_trade_count = NULL, "
    "paper_start_time = NOW(), updated_at = NOW() WHERE is_active = true";

constexpr std::string_view kNewTradeList = "SELECT nextval('paper_trade_list_seq')";

// The entries of list $1 from position $2 on, from the elements of the FROM item between head
// and tail (`e(trade, ord)`, ord from 1), each with its facts (db/schema.sql): the running counts and
// `known` go on from those of the entry before, which a list continued at $2 holds. An entry
// stored already (a trade written again) stays as it is.
constexpr models::Literal kAppendHead =
    "INSERT INTO paper_trade (list_id, seq, trade, known, buys, sells, at_ns, eth_after, "
    "usdc_after) "
    "SELECT $1, $2 + e.ord - 1, e.trade, "
    "CASE WHEN $2 = 0 THEN true ELSE prev.known END AND bool_and(f.known) OVER w, "
    "CASE WHEN $2 = 0 THEN 0 ELSE prev.buys END "
    "+ count(*) FILTER (WHERE f.readable AND f.buy) OVER w, "
    "CASE WHEN $2 = 0 THEN 0 ELSE prev.sells END "
    "+ count(*) FILTER (WHERE f.readable AND NOT f.buy) OVER w, "
    "f.at_ns, f.eth, f.usdc FROM ";
constexpr models::Literal kAppendTail =
    " CROSS JOIN LATERAL paper_trade_facts(e.trade) f "
    "LEFT JOIN paper_trade prev ON prev.list_id = $1 AND prev.seq = $2 - 1 "
    "WINDOW w AS (ORDER BY e.ord) "
    "ON CONFLICT DO NOTHING";

// $3 (a JSON array) as the entries of list $1 from position $2 on.
constexpr std::string_view kAppendPaperTrades =
    Sql<kAppendHead, "jsonb_array_elements($3::jsonb) WITH ORDINALITY AS e(trade, ord)",
        kAppendTail>;

// The first $3 trades of the list grid_state row $4 keeps in itself, as the start of list $1
// ($2 is 0).
constexpr std::string_view kCopyRowTrades = Sql<kAppendHead,
    "(SELECT x.trade, x.ord FROM grid_state g, jsonb_array_elements(CASE WHEN "
    "jsonb_typeof(g.paper_trades_json) = 'array' THEN g.paper_trades_json ELSE '[]' END) "
    "WITH ORDINALITY AS x(trade, ord) WHERE g.id = $4 AND x.ord <= $3) AS e", kAppendTail>;

// The seven paper_ fields of `row` as parameters, in the order of kPaperColumns; absent ones
// (and empty trades) as NULL.
db::Params PaperParams(const models::GridState& row) {
  return {db::Param::OptFloat(row.PaperETHBalance),
          db::Param::OptFloat(row.PaperUSDCBalance),
          db::Param::OptFloat(row.PaperTotalGasSpent),
          row.PaperTradesJSON.empty() ? db::Param::Null() : db::Param::Text(row.PaperTradesJSON),
          db::Param::OptTimestamp(row.PaperStartTime),
          db::Param::OptFloat(row.PaperInitialETH),
          db::Param::OptFloat(row.PaperInitialUSDC)};
}

// A row the deactivation found.
struct Deactivated {
  models::GridState row;
  // False when the wallet holds a figure that trades could not have left: the bot then started
  // a fresh wallet, whose starting point replaces this one.
  bool sound = true;
};

// The JSON text stored for the wallet's trades.
std::string TradesText(const std::string& trades) {
  if (trades.empty()) return "null";
  auto compact = json::Compact(trades);
  return compact ? *compact : "[]";
}

}  // namespace

GridStateRepo::GridStateRepo(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::LoopPool> loops,
                     std::optional<Term> term)
    : pool_(std::move(pool)), loops_(std::move(loops)), term_(std::move(term)) {}

std::shared_ptr<GridStateRepo> NewGridStateRepo(std::shared_ptr<db::Pool> pool,
                                  std::shared_ptr<db::LoopPool> loops,
                                  std::optional<Term> term) {
  return std::make_shared<GridStateRepo>(std::move(pool), std::move(loops), std::move(term));
}

Result<std::optional<models::GridState>> GridStateRepo::GetActive(const Context& ctx) const {
  return kActive(pool_->Query(ctx, kSelectActiveGridState));
}

db::Read<std::optional<models::GridState>> GridStateRepo::GetActiveAsync(
    const Context& ctx) const {
  return {loops_.get(), ctx, kSelectActiveGrid, {}, kActive};
}

namespace {

// The trades of a trade's new row (see SaveTrade): the ones `data` brings are appended to the
// list they continue, and `wallet` is pointed at it. A wallet that brings no list of trades
// keeps what it brings in the row, as every row once did.
Status placeTrades(db::Tx& tx, const Context& ctx, const models::GridState& data,
                   const std::optional<Deactivated>& carried, models::GridState& wallet) {
  if (data.PaperTradesJSON.empty()) return Ok();
  auto parsed = json::Parse(data.PaperTradesJSON);
  if (!parsed || !parsed->is_array() || parsed->empty()) return Ok();
  const int64_t given = static_cast<int64_t>(parsed->size());
  const int64_t count = data.PaperTradeCount.value_or(given);
  const int64_t from = count - given;
  if (from < 0) {
    return Fail(Errorf("paper trades: %d given for a wallet of %d", given, count));
  }

  std::optional<int64_t> list;
  if (from > 0) {
    // The wallet goes on from the trades stored with the row it replaces.
    const models::GridState* stored = carried && carried->sound ? &carried->row : nullptr;
    if (stored && stored->PaperTradeCount) {
      if (*stored->PaperTradeCount >= from) list = stored->PaperTradeList;
    } else if (stored) {
      // Kept in the row itself (written before paper_trade, or by UpdatePaperWallet): moved
      // into a list of its own once, here.
      MORVA_TRY(db::Row next, tx.QueryRow(ctx, kNewTradeList));
      MORVA_TRY(int64_t id, next.Int(0));
      MORVA_TRY(int64_t copied, tx.Exec(ctx, kCopyRowTrades, {db::Param::Int(id),
                                                             db::Param::Int(0),
                                                             db::Param::Int(from),
                                                             db::Param::Int(stored->ID)}));
      if (copied == from) list = id;
    }
    if (!list) {
      return Fail(Errorf("paper trades: the wallet goes on from %d stored trades the active row "
                         "does not hold",
                         from));
    }
  } else {
    MORVA_TRY(db::Row next, tx.QueryRow(ctx, kNewTradeList));
    MORVA_TRY(int64_t id, next.Int(0));
    list = id;
  }
  MORVA_RETURN_IF_ERROR(tx.Exec(ctx, kAppendPaperTrades,
                                {db::Param::Int(*list), db::Param::Int(from),
                                 db::Param::Text(json::Encode(*parsed))}));
  wallet.PaperTradesJSON.clear();
  wallet.PaperTradeList = list;
  wallet.PaperTradeCount = count;
  return Ok();
}

// Inside `tx`: deactivates every active row and inserts `data` as the new active row. With
// `walletFromData` the seven paper_ columns come from `data` (a trade's new wallet), except that
// a starting point already stored is kept; otherwise they are carried over from the row the
// deactivation found.
Result<models::GridState> insertActive(db::Tx& tx, const Context& ctx,
                                       const models::GridState& data, bool walletFromData) {
  MORVA_TRY(db::Rows deactivated, tx.Query(ctx, kDeactivateGridStates));
  // With several active rows, the wallet to keep is that of the one updated last: the row
  // GetActive would have returned, which is where the wallet was last written.
  std::optional<Deactivated> carried;
  while (deactivated.Next()) {
    MORVA_TRY(models::GridState row, models::scanGridState(deactivated.row()));
    if (!carried || carried->row.UpdatedAt < row.UpdatedAt ||
        (carried->row.UpdatedAt == row.UpdatedAt && carried->row.ID < row.ID)) {
      bool sound = !models::CorruptWalletFigure(models::PaperWalletOf(row));
      carried = Deactivated{std::move(row), sound};
    }
  }

  db::Params params = {
      db::Param::OptFloat(data.BasePrice),
      data.GridLevelsJSON.empty() ? db::Param::Null() : db::Param::Text(data.GridLevelsJSON),
      db::Param::Int(data.TradesExecuted),
      db::Param::Float(data.TotalProfit),
      db::Param::OptTimestamp(data.LastSRRefresh),
  };
  // The wallet to insert: a trade's own, or the one carried over (none without a row to carry).
  models::GridState wallet;
  if (walletFromData) {
    wallet = data;
    wallet.PaperTradesJSON = TradesText(data.PaperTradesJSON);
    wallet.PaperTradeList.reset();
    wallet.PaperTradeCount.reset();
    MORVA_RETURN_IF_ERROR(placeTrades(tx, ctx, data, carried, wallet));
    // The starting point already stored is kept, so the P&L is measured from the very first
    // start, unless it belongs to a wallet that was read as corrupt.
    if (carried && carried->sound) {
      const models::GridState& stored = carried->row;
      if (stored.PaperStartTime) wallet.PaperStartTime = stored.PaperStartTime;
      if (stored.PaperInitialETH) wallet.PaperInitialETH = stored.PaperInitialETH;
      if (stored.PaperInitialUSDC) wallet.PaperInitialUSDC = stored.PaperInitialUSDC;
    }
  } else if (carried) {
    wallet = carried->row;
  }
  db::Params paper = PaperParams(wallet);
  params.insert(params.end(), paper.begin(), paper.end());
  params.push_back(db::Param::OptInt(wallet.PaperTradeList));
  params.push_back(db::Param::OptInt(wallet.PaperTradeCount));
  MORVA_TRY(db::Row row, tx.QueryRow(ctx, kInsertGridState, params));
  return models::scanGridState(row);
}

}  // namespace

Result<models::GridState> GridStateRepo::Save(const Context& ctx,
                                              const models::GridState& data) const {
  // Tx rolls back on destruction, so every early return below leaves the table as it was.
  MORVA_TRY(db::Tx tx, pool_->Begin(ctx));
  MORVA_TRY(models::GridState saved, insertActive(tx, ctx, data, false));
  if (term_) MORVA_RETURN_IF_ERROR(CheckFence(tx, ctx, *term_));
  MORVA_RETURN_IF_ERROR(tx.Commit(ctx));
  return saved;
}

Result<models::Trade> GridStateRepo::SaveTrade(
    const Context& ctx, const models::GridState& state, const models::Trade& trade,
    const std::optional<models::PricePoint>& price) const {
  // One transaction, so a crash, a lost connection or a failing statement leaves either the
  // whole trade stored or none of it: never a wallet that holds a trade the history lacks, nor
  // a level still armed for a trade already paid for.
  MORVA_TRY(db::Tx tx, pool_->Begin(ctx));
  MORVA_RETURN_IF_ERROR(insertActive(tx, ctx, state, true));
  MORVA_TRY(db::Rows inserted, tx.Query(ctx, kInsertTradeOnce, TradeInsertParams(trade)));
  std::optional<db::Row> row;
  if (inserted.Next()) row = inserted.row();
  const bool storedBefore = !row;
  if (!row) {
    // Stored by an earlier attempt whose COMMIT got no answer: that row is the trade, the state
    // written above is the one that attempt wrote too, and its price row went in with it.
    MORVA_TRY(db::Row existing,
              tx.QueryRow(ctx, kSelectTradeByTxHash, {db::Param::OptText(trade.TxHash)}));
    row = std::move(existing);
  } else if (price) {
    // The price goes with the trade it made, so a replay of the history never sees a trade
    // without the price that triggered it, nor a price twice after a retried COMMIT.
    MORVA_RETURN_IF_ERROR(tx.Exec(ctx, kInsertPrice, PriceInsertParams(price->Price,
                                                                       price->Timestamp)));
  }
  MORVA_TRY(models::Trade stored, models::scanTrade(*row));
  // Last, so that a takeover while the statements above ran is seen.
  if (term_) {
    if (auto fenced = CheckFence(tx, ctx, *term_); !fenced) {
      // An earlier attempt committed the whole trade while this instance still led; only this
      // attempt's rewrite of the same state is refused, and the trade stands.
      if (storedBefore && fenced.error().Is(kFenced)) return stored;
      return Fail(fenced.error());
    }
  }
  MORVA_RETURN_IF_ERROR(CommitOrUncertain(tx, ctx));
  return stored;
}

Result<models::ChainTx> GridStateRepo::SaveSubmission(const Context& ctx,
                                                      const models::GridState& state,
                                                      const models::ChainTx& tx) const {
  MORVA_TRY(db::Tx t, pool_->Begin(ctx));
  MORVA_RETURN_IF_ERROR(insertActive(t, ctx, state, models::HasPaperWallet(state)));
  MORVA_TRY(models::ChainTx stored, InsertChainTx(t, ctx, tx));
  if (term_) MORVA_RETURN_IF_ERROR(CheckFence(t, ctx, *term_));
  MORVA_RETURN_IF_ERROR(CommitOrUncertain(t, ctx));
  return stored;
}

Status GridStateRepo::SaveSwapEnd(const Context& ctx, const models::GridState& state,
                                  const ChainTxTransition& end,
                                  const std::optional<models::Trade>& trade) const {
  MORVA_TRY(db::Tx t, pool_->Begin(ctx));
  // The row's move first: a second writer of the same end finds it moved and stores nothing.
  MORVA_TRY(db::Rows moved, t.Query(ctx, kAdvanceChainTx, ChainTxAdvanceParams(end)));
  if (!moved.Next()) {
    return Fail(Error::Wrap(Sprintf("move %s from %s to %s", end.TxHash, end.From, end.To),
                            kStaleTransition));
  }
  MORVA_RETURN_IF_ERROR(insertActive(t, ctx, state, models::HasPaperWallet(state)));
  if (trade) MORVA_RETURN_IF_ERROR(t.Exec(ctx, kInsertTradeOnce, TradeInsertParams(*trade)));
  if (term_) MORVA_RETURN_IF_ERROR(CheckFence(t, ctx, *term_));
  return CommitOrUncertain(t, ctx);
}

Status GridStateRepo::UpdatePaperWallet(const Context& ctx, const models::PaperWallet& pw) const {
  models::GridState row;
  models::SetPaperWallet(row, pw);
  row.PaperTradesJSON = TradesText(pw.Trades);
  return WriteFenced(*pool_, ctx, term_, [&](auto& on) -> Status {
    MORVA_RETURN_IF_ERROR(on.Exec(ctx, kUpdatePaperWallet, PaperParams(row)));
    return Ok();
  });
}

Status GridStateRepo::InitializePaperWallet(const Context& ctx, double initialETH,
                                            double initialUSDC) const {
  MORVA_TRY(auto active, GetActive(ctx));
  if (active && models::HasPaperWallet(*active)) return Ok();
  return WriteFenced(*pool_, ctx, term_, [&](auto& on) -> Status {
    MORVA_RETURN_IF_ERROR(on.Exec(ctx, kInitializePaperWallet,
                                  {db::Param::Float(initialETH), db::Param::Float(initialUSDC)}));
    return Ok();
  });
}

namespace {

// The wallet of the active row, if it is set up.
Result<std::optional<models::PaperWallet>> WalletOf(Result<std::optional<models::GridState>> read) {
  // Read in place rather than moved out: GCC 12 takes the moved-from error of a MORVA_TRY here
  // for uninitialised.
  if (!read) return Fail(read.error());
  const std::optional<models::GridState>& active = *read;
  if (!active || !models::HasPaperWallet(*active)) return std::nullopt;
  return models::PaperWalletOf(*active);
}

Result<std::optional<models::PaperWallet>> ActiveWallet(Result<db::Rows> rows) {
  return WalletOf(kActive(std::move(rows)));
}

Result<std::optional<GridStateRepo::WalletSummary>> ActiveSummary(Result<db::Rows> read) {
  auto first = db::FirstRowOf(std::move(read));
  if (!first) {
    if (first.error().Is(db::kNoRows)) return std::nullopt;
    return Fail(first.error());
  }
  const db::Row& row = *first;
  MORVA_TRY(models::GridState active, models::scanGridStateLeading(row, 3));
  if (!models::HasPaperWallet(active)) return std::nullopt;
  GridStateRepo::WalletSummary out;
  out.wallet = models::PaperWalletOf(active);
  if (!active.PaperTradeCount) return out;
  // Kept in paper_trade: the row's own column holds nothing of the list.
  out.wallet.Trades.clear();
  out.list = active.PaperTradeList;
  out.count = *active.PaperTradeCount;
  constexpr int kFacts = models::kGridState.count();
  if (out.count <= 0) {
    out.known = true;
    return out;
  }
  if (row.IsNull(kFacts)) return out;
  MORVA_TRY(out.known, row.Bool(kFacts));
  if (!out.known) return out;
  MORVA_TRY(out.buys, row.Int(kFacts + 1));
  MORVA_TRY(out.sells, row.Int(kFacts + 2));
  return out;
}

Result<std::vector<GridStateRepo::TimedBalance>> Balances(Result<db::Rows> read) {
  MORVA_TRY(db::Rows rows, std::move(read));
  struct Entry {
    int64_t seq;
    GridStateRepo::TimedBalance balance;
  };
  std::vector<Entry> entries;
  while (rows.Next()) {
    const db::Row& row = rows.row();
    MORVA_TRY(int64_t at, row.Int(0));
    Entry e;
    MORVA_TRY(e.seq, row.Int(1));
    MORVA_TRY(e.balance.eth, row.Float(2));
    MORVA_TRY(e.balance.usdc, row.Float(3));
    e.balance.at = Time::FromUnixNanos(at);
    entries.push_back(e);
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.balance.at.UnixNanos() != b.balance.at.UnixNanos()) {
      return a.balance.at.UnixNanos() < b.balance.at.UnixNanos();
    }
    return a.seq < b.seq;
  });
  std::vector<GridStateRepo::TimedBalance> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) out.push_back(e.balance);
  return out;
}

}  // namespace

db::Read<std::optional<GridStateRepo::WalletSummary>> GridStateRepo::GetWalletSummaryAsync(
    const Context& ctx) const {
  return {loops_.get(), ctx, kSelectActiveSummary, {}, &ActiveSummary};
}

db::Read<std::vector<GridStateRepo::TimedBalance>> GridStateRepo::GetBalancesAsync(
    const Context& ctx, int64_t list, int64_t count, Time from, Time to) const {
  return {loops_.get(),
          ctx,
          kSelectBalances,
          {db::Param::Int(list), db::Param::Int(count), db::Param::Int(from.UnixNanos()),
           db::Param::Int(to.UnixNanos())},
          &Balances};
}

Result<std::optional<models::PaperWallet>> GridStateRepo::GetPaperWallet(
    const Context& ctx) const {
  return WalletOf(GetActive(ctx));
}

db::Read<std::optional<models::PaperWallet>> GridStateRepo::GetPaperWalletAsync(
    const Context& ctx) const {
  return {loops_.get(), ctx, kSelectActiveGridState, {}, &ActiveWallet};
}

}  // namespace morva::repository
