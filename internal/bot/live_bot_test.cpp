// The bot trading live on a real local chain, where its stores fail in ways a whole process
// cannot be made to: a swap's end whose COMMIT got no answer.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/bot/bot_test_support.h"
#include "internal/bot/gridbot.h"
#include "internal/chain/abi.h"
#include "internal/live/executor.h"
#include "internal/live/live_test_support.h"
#include "internal/repository/chaintx.h"
#include "internal/repository/gridstate.h"
#include "internal/repository/price.h"
#include "internal/repository/trade.h"
#include "internal/repository/tradingstop.h"
#include "internal/testing/chain_node.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/postgres.h"
#include "internal/testing/wait.h"

namespace morva::bot {
namespace {

using namespace std::chrono_literals;
using chain::U256;

// A store whose SaveSwapEnd reports a COMMIT without answer the first time it is called, having
// stored the end or not.
class LostEndCommitRepo : public repository::GridStateRepo {
 public:
  LostEndCommitRepo(std::shared_ptr<db::Pool> pool, bool stores)
      : GridStateRepo(std::move(pool)), stores_(stores) {}
  Status SaveSwapEnd(const Context& ctx, const models::GridState& state,
                     const repository::ChainTxTransition& end,
                     const std::optional<models::Trade>& trade) const override {
    if (calls_++ == 0) {
      if (stores_) {
        EXPECT_TRUE(GridStateRepo::SaveSwapEnd(ctx, state, end, trade));
      }
      return Fail(Error::Wrap("server closed the connection unexpectedly",
                              repository::kCommitUncertain));
    }
    return GridStateRepo::SaveSwapEnd(ctx, state, end, trade);
  }

 private:
  bool stores_;
  mutable int calls_ = 0;
};

class LiveBotTest : public testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    auto node = testing::ChainNode::Start({.eth_price = 2000});
    ASSERT_TRUE(node) << node.error().message();
    node_ = std::move(*node);
    const testing::ChainAccount& wallet = node_->accounts()[2];
    auto local = live::testsupport::LocalChain(*node_, wallet, 1);
    ASSERT_TRUE(local);
    chain_ = std::move(*local);
    cfg_ = testsupport::TestConfig(feed_.URL());
    cfg_.PaperTradingEnabled = false;
    cfg_.WalletAddress = wallet.address;
    cfg_.ChainConfirmations = 1;
  }

  std::shared_ptr<GridBot> NewBot(std::shared_ptr<repository::GridStateRepo> grid) {
    BotParts parts = testsupport::Parts(std::make_shared<const config::Config>(cfg_),
                                        repository::NewPriceRepo(pool()),
                                        repository::NewTradeRepo(pool()), std::move(grid),
                                        notifications::NewSender("", "TestBot"));
    parts.liveChain = std::make_shared<const live::Chain>(chain_);
    parts.chainTxs = std::make_shared<repository::ChainTxRepo>(pool());
    parts.stops = std::make_shared<repository::TradingStopRepo>(pool());
    parts.executor = std::make_shared<live::Executor>(*parts.liveChain, parts.chainTxs);
    return NewGridBot(std::move(parts));
  }

  int64_t Count(const std::string& sql) { return testing::QueryInt(sql); }

  std::unique_ptr<testing::ChainNode> node_;
  live::Chain chain_;
  testsupport::PriceFeed feed_;
  config::Config cfg_;
  testing::LogCapture capture_;
};

// The end of a settled swap written with a COMMIT that got no answer: whether it was stored or
// not, the level ends filled once, with one trade row, and the grid state stored says so; a
// stored end is not found again by the reconciliation, so the bot must not wait for it.
TEST_F(LiveBotTest, ASwapsEndWhoseCommitGotNoAnswerFillsItsLevelOnce) {
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "the COMMIT went through" : "the COMMIT was lost");
    ASSERT_TRUE(testing::TestDatabase::Get().Truncate());
    capture_.Clear();
    auto grid = std::make_shared<LostEndCommitRepo>(pool(), stored);
    // Buys at 1900 and 2000, sells at 2100 and 2200, 0.05 ETH each.
    strategy::Grid levels;
    const double prices[] = {1900, 2000, 2100, 2200};
    for (int i = 0; i < 4; ++i) {
      strategy::GridLevel l;
      l.Index = i;
      l.Price = prices[i];
      l.Side = i < 2 ? "buy" : "sell";
      l.Quantity = 0.05;
      levels.push_back(l);
    }
    models::GridState gs;
    gs.BasePrice = 2050;
    gs.GridLevelsJSON = strategy::EncodeGrid(levels);
    ASSERT_TRUE(grid->Save(Context::Background(), gs));
    ASSERT_TRUE(node_->MovePriceTo(2105));
    feed_.Set({2105});

    auto bot = NewBot(grid);
    ASSERT_TRUE(bot->Init(Context::Background()));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread loop([&bot, ctx] { bot->Run(ctx); });
    const bool filled = testing::WaitUntil(
        [&] {
          auto st = bot->Snapshot();
          return st && st->Grid.size() == 4 && st->Grid[2].Filled && !st->Grid[2].Pending &&
                 Count("SELECT COUNT(*) FROM chain_transactions WHERE state = 'settled'") == 1;
        },
        20s, 50ms);
    // A few more checks: nothing else is signed, the level waits for nothing.
    std::this_thread::sleep_for(2500ms);
    cancel();
    loop.join();
    ASSERT_TRUE(filled) << capture_.Out();
    EXPECT_THAT(capture_.Out(), ::testing::HasSubstr("outcome of COMMIT unknown"));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM chain_transactions"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM trade_history WHERE NOT is_paper_trade"), 1);
    EXPECT_EQ(bot->state().TradesExecuted, 1);
    auto active = grid->GetActive(Context::Background());
    ASSERT_TRUE(active && *active);
    EXPECT_EQ((*active)->TradesExecuted, 1);
    auto stored_levels = strategy::DecodeGrid((*active)->GridLevelsJSON);
    ASSERT_TRUE(stored_levels && stored_levels->size() == 4);
    EXPECT_TRUE((*stored_levels)[2].Filled);
    EXPECT_FALSE((*stored_levels)[2].Pending);
  }
}

}  // namespace
}  // namespace morva::bot
