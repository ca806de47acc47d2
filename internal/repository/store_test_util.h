// Helpers shared by the store tests.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "internal/models/models.h"
#include "internal/platform/timeutil.h"
#include "internal/testing/postgres.h"

namespace morva::repository {

inline Time At(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time());
}

using morva::testing::QueryInt;
using morva::testing::TestPool;

// Runs set-up SQL and fails the test if the database refuses it.
inline void ExecSQL(const std::string& sql) {
  auto st = morva::testing::TestDatabase::Get().Exec(sql);
  ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().message();
}

// A paper buy of $100 at $1960 on 2024-05-10, as the bot records one.
inline models::Trade PaperBuy(const char* txHash) {
  models::Trade t;
  t.Timestamp = At("2024-05-10T18:00:00Z");
  t.Side = "buy";
  t.Price = 1960;
  t.Quantity = 0.051;
  t.USDValue = 100;
  t.TxHash = txHash;
  t.IsPaperTrade = true;
  return t;
}

}  // namespace morva::repository
