/*
 * Checks the board through its JSON text: an untouched board gives an empty object, then one
 * update sets some of the fields and the complete text is compared. The fields left unset are part
 * of the check, since they must appear as null.
 */
#include "internal/bot/live_status.h"

#include <gtest/gtest.h>

namespace morva::bot {
namespace {

// Nothing until a bot wrote the board; then each limit beside its figure (null while off or not
// known) and the transactions in flight with their fee and depth.
TEST(LiveStatusBoardTest, NothingUntilWrittenThenTheLimitsAndWhatIsInFlight) {
  LiveStatusBoard board;
  EXPECT_EQ(board.JSON().dump(), "{}");
  board.Update([](LiveStatus& s) {
    s.TradesToday = 2;
    s.MaxDailyTrades = 5;
    s.PositionUSD = 2500.5;
    s.MaxPositionUSD = 10000;
    s.PnLPercent = -1.25;
    // TakeProfitPercent stays 0, so its limit is null while its figure is still the -1.25 shared
    // with the stop-loss.
    s.StopLossPercent = 3;
    s.ETH = 1.5;
    s.MinETHForGas = 0.01;
    s.FailedInRow = 1;
    s.MaxFailedInRow = 3;
    s.NextNonce = 9;
    s.ConfirmationsNeeded = 2;
    InFlightTx tx;
    tx.Kind = "swap";
    tx.Intent = "swap-1-ab";
    tx.TxHash = "0xh1";
    tx.State = "mined";
    tx.Nonce = 8;
    tx.Side = "buy";
    tx.GridLevel = 1;
    tx.FeeETH = 0.0002;
    tx.FeeFinal = true;
    tx.BlockNumber = 120;
    tx.Confirmations = 1;
    tx.SignedAt = *ParseRFC3339("2024-05-10T18:00:00Z");
    s.InFlight.push_back(tx);
  });
  // Compared as text, so member order and number form count: the double 10000 prints as 10000.0,
  // the integer 5 as 5. Stopped and SentAt were not set, hence their nulls.
  EXPECT_EQ(board.JSON().dump(),
            R"({"stopped":null,"nextNonce":9,"limits":{)"
            R"("dailyTrades":{"now":2,"limit":5},"positionUsd":{"now":2500.5,"limit":10000.0},)"
            R"("stopLossPercent":{"now":-1.25,"limit":3.0},)"
            R"("takeProfitPercent":{"now":-1.25,"limit":null},)"
            R"("gasReserveEth":{"now":1.5,"limit":0.01},"failedInRow":{"now":1,"limit":3}},)"
            R"("inFlight":[{"kind":"swap","intent":"swap-1-ab","txHash":"0xh1","state":"mined",)"
            R"("nonce":8,"side":"buy","gridLevel":1,"feeEth":0.0002,"feeFinal":true,)"
            R"("blockNumber":120,"confirmations":1,"confirmationsNeeded":2,)"
            R"("signedAt":"2024-05-10T18:00:00.000Z","sentAt":null}]})");
}

}  // namespace
}  // namespace morva::bot
