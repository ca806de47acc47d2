// A paper trade's write as the bot makes it (GridStateRepo::SaveTrade: the grid snapshot, the
// wallet's new trade entry, the history row, the price), timed over a database that already
// holds a wallet, so that bench/year can compare a wallet of 10 trades with one of 20,000.
//
//   bench_trade_write DSN COUNT
//
// Writes COUNT trades after the ones the active row holds and prints one line:
//   held=N trades=COUNT median_ms=... p99_ms=... wal_bytes_per_trade=...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/db/connection.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/repository/gridstate.h"

namespace {

using namespace morva;

// The WAL position in bytes.
int64_t walBytes(db::Pool& pool, const Context& ctx) {
  auto row = pool.QueryRow(ctx, "SELECT pg_current_wal_lsn() - '0/0'::pg_lsn");
  if (!row) return -1;
  auto v = row->Float(0);
  return v ? static_cast<int64_t>(*v) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DSN COUNT\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[2]);
  auto pool = db::Connect(argv[1]);
  if (!pool) {
    log::Eprintf("connect: %s\n", pool.error().message());
    return 1;
  }
  const Context ctx = Context::Background();
  auto repo = repository::NewGridStateRepo(*pool);
  auto active = repo->GetActive(ctx);
  if (!active || !*active || !(*active)->PaperTradeCount) {
    log::Eprintf("no active row with a stored trade list\n");
    return 1;
  }
  models::GridState state = **active;
  const int64_t held = *state.PaperTradeCount;

  std::vector<double> ms;
  const int64_t walBefore = walBytes(**pool, ctx);
  for (int k = 0; k < count; ++k) {
    const int64_t id = held + k + 1;
    state.TradesExecuted = id;
    state.PaperTradeCount = id;
    state.PaperTradesJSON = Sprintf(
        R"([{"id":%d,"timestamp":"2027-01-04T12:00:00Z","side":"buy","gridLevel":3,)"
        R"("triggerPrice":2450.5,"executionPrice":2449.75,"ethAmount":0.0408,"usdcAmount":100,)"
        R"("slippagePercent":0.03,"gasCost":0.005,"balanceAfter":{"eth":1.0408,"usdc":900}}])",
        id);
    models::Trade trade;
    trade.Timestamp = Time::Now();
    trade.Side = "buy";
    trade.Price = 2449.75;
    trade.Quantity = 0.0408;
    trade.USDValue = 100;
    trade.GridLevel = 3;
    trade.TxHash = Sprintf("0xbench_%d_%d", held, id);
    trade.IsPaperTrade = true;
    models::PricePoint price;
    price.Price = 2449.75;
    price.Timestamp = trade.Timestamp;
    const auto started = std::chrono::steady_clock::now();
    auto stored = repo->SaveTrade(ctx, state, trade, price);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                           started).count());
    if (!stored) {
      log::Eprintf("save trade: %s\n", stored.error().message());
      return 1;
    }
  }
  const int64_t walAfter = walBytes(**pool, ctx);
  std::sort(ms.begin(), ms.end());
  std::printf("held=%lld trades=%d median_ms=%.3f p99_ms=%.3f wal_bytes_per_trade=%lld\n",
              static_cast<long long>(held), count, ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 99 / 100)],
              static_cast<long long>((walAfter - walBefore) / count));
  db::Close();
  return 0;
}
