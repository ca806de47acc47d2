// What the blocking pool's connections and the loop connections must do alike: the same session,
// the same bounded statement cache.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/db/one_loop.h"
#include "internal/db/pool.h"
#include "internal/db/statement_cache.h"
#include "internal/testing/postgres.h"

namespace morva::db {
namespace {

Context Bg() { return Context::Background(); }

// One statement on one connection of either driver, its first row back.
using RunOne = std::function<Result<Row>(std::string_view sql, const Params& params)>;

class SessionTest : public morva::testing::PgTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    auto config = ParsePoolConfig(database().DSN());
    ASSERT_TRUE(config) << config.error().message();
    if (GetParam()) {
      loop_.emplace(config->conninfo);
      run_ = [this](std::string_view sql, const Params& params) {
        return loop_->Wait(Read<Row>(loop_->loops().get(), Bg(), sql, params, &FirstRowOf));
      };
      return;
    }
    // One connection, so every statement lands on the same session.
    config->max_conns = 1;
    config->min_conns = 0;
    auto opened = Pool::Open(Bg(), *config);
    ASSERT_TRUE(opened) << opened.error().message();
    pool_ = *opened;
    run_ = [this](std::string_view sql, const Params& params) {
      return pool_->QueryRow(Bg(), sql, params);
    };
  }

  std::shared_ptr<Pool> pool_;
  std::optional<OneLoop> loop_;
  RunOne run_;
};

INSTANTIATE_TEST_SUITE_P(Drivers, SessionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Loop" : "Pool"; });

TEST_P(SessionTest, EverySessionRunsInUTCWithISODatesAndChecksForAClosedClient) {
  auto row = run_("SELECT current_setting('TimeZone'), current_setting('DateStyle'), "
                  "current_setting('client_connection_check_interval'), now()::date::text",
                  {});
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Text(0).value_or(""), "UTC");
  EXPECT_EQ(row->Text(1).value_or(""), "ISO, YMD");
  EXPECT_EQ(row->Text(2).value_or(""), "250ms");
  EXPECT_TRUE(row->Date(3).has_value());
}

// Statement texts built on the fly must not grow the server's side without bound: past the
// cache's capacity it starts over, and every statement still answers its own query.
TEST_P(SessionTest, TheStatementCacheStartsOverAtItsCapacity) {
  constexpr int kTexts = detail::StatementCache::kCapacity + 40;
  for (int k = 0; k < kTexts; ++k) {
    auto row = run_("SELECT " + std::to_string(k) + " + $1::int", {Param::Int(1)});
    ASSERT_TRUE(row) << k << ": " << row.error().message();
    ASSERT_EQ(row->Int(0).value_or(-1), k + 1);
  }
  auto held = run_("SELECT count(*) FROM pg_prepared_statements", {});
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_GT(held->Int(0).value_or(0), 0);
  EXPECT_LE(held->Int(0).value_or(0), static_cast<int64_t>(detail::StatementCache::kCapacity));
  // A text prepared before the cache started over is prepared again, not looked up stale.
  auto again = run_("SELECT 0 + $1::int", {Param::Int(5)});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Int(0).value_or(-1), 5);
}

}  // namespace
}  // namespace morva::db
