// Test helpers of the bot module: a scripted spot price server, a test configuration with quick
// timing, and a bot's parts wired as cmd/server/main.cpp wires them.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/bot/gridbot.h"
#include "internal/config/config.h"
#include "internal/platform/json.h"
#include "internal/testing/fake_http_server.h"
#include "internal/testing/log_capture.h"

namespace morva::bot::testsupport {

inline constexpr const char* kPricePath = "/api/v3/simple/price";

// Answers the spot price request with the queued prices in order, then repeats the last one.
// A price of 0 or less answers 500, a failed fetch for the bot.
class PriceFeed {
 public:
  PriceFeed() {
    server_.HandleFunc(kPricePath, [this](const testing::RecordedRequest&) {
      double p = next();
      if (p <= 0) return testing::FakeResponse::Json(500, R"({"error":"down"})");
      json::Value body = {{"ethereum", {{"usd", p}}}};
      return testing::FakeResponse::Json(200, json::Encode(body));
    });
  }

  // Replaces the queue.
  void Set(std::deque<double> prices) {
    std::lock_guard lock(mu_);
    queue_ = std::move(prices);
  }
  // Delays every answer from now on.
  void SetDelay(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    delay_ = d;
  }
  size_t Requests() const { return server_.RequestsTo(kPricePath).size(); }
  std::string URL() const { return server_.URL(); }
  testing::FakeHttpServer& server() { return server_; }

 private:
  double next() {
    std::chrono::milliseconds delay;
    double p;
    {
      std::lock_guard lock(mu_);
      delay = delay_;
      if (queue_.empty()) return 0;
      p = queue_.front();
      if (queue_.size() > 1) queue_.pop_front();
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return p;
  }

  std::mutex mu_;
  std::deque<double> queue_;
  std::chrono::milliseconds delay_{0};
  testing::FakeHttpServer server_;
};

// Paper mode, fallback S/R, a 4-level grid of 100 USDC per level with 2 % spacing, ticks every
// second, no cooldown, a status report on every tick and no slippage, so amounts are exact.
inline config::Config TestConfig(const std::string& priceURL) {
  config::Config cfg;
  cfg.WalletAddress = "0x1234567890abcdef1234567890abcdef12345678";
  cfg.CoinGeckoAPIURL = priceURL;
  cfg.DuneAPIURL = "http://127.0.0.1:9/api/v1";
  cfg.GridLevels = 4;
  cfg.GridSpacingPercent = 2;
  cfg.AmountPerGrid = 100;
  cfg.PriceCheckIntervalSeconds = 1;
  cfg.PostTradeCooldownSeconds = 0;
  cfg.StatusReportIntervalMinutes = 0;
  cfg.PaperSlippagePercent = 0;
  return cfg;
}

// The clients `cfg` asks for (an analytics client only with a key) and the given stores.
inline BotParts Parts(std::shared_ptr<const config::Config> cfg,
                      std::shared_ptr<repository::PriceRepo> prices,
                      std::shared_ptr<repository::TradeRepo> trades,
                      std::shared_ptr<repository::GridStateRepo> grid,
                      std::shared_ptr<notifications::Sender> notify) {
  BotParts p;
  p.coingecko = std::make_shared<external::CoinGeckoClient>(cfg->CoinGeckoAPIURL);
  if (!cfg->DuneAPIKey.empty()) {
    external::DuneOptions opts;
    opts.Method = cfg->SRMethod;
    opts.LookbackDays = static_cast<int>(cfg->SRLookbackDays);
    opts.RefreshHours = static_cast<int>(cfg->SRRefreshHours);
    p.dune = external::NewDuneClient(cfg->DuneAPIKey, opts, cfg->DuneAPIURL);
  }
  p.cfg = std::move(cfg);
  p.priceRepo = std::move(prices);
  p.tradeRepo = std::move(trades);
  p.gridRepo = std::move(grid);
  p.notify = std::move(notify);
  return p;
}

}  // namespace morva::bot::testsupport
