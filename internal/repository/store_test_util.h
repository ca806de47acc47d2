// Helpers shared by the store tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/db/pool.h"
#include "internal/platform/context.h"
#include "internal/platform/timeutil.h"
#include "internal/testing/postgres.h"

namespace morva::repository {

inline Time At(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time());
}

inline std::shared_ptr<db::Pool> TestPool() { return morva::testing::TestDatabase::Get().Pool(); }

// Runs set-up SQL and fails the test if the database refuses it.
inline void ExecSQL(const std::string& sql) {
  auto st = morva::testing::TestDatabase::Get().Exec(sql);
  ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().message();
}

// A single integer answer, e.g. a row count.
inline int64_t QueryInt(std::string_view sql) {
  auto row = TestPool()->QueryRow(Context::Background(), sql);
  EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().message();
  if (!row) return -1;
  auto v = row->Int(0);
  EXPECT_TRUE(v.has_value());
  return v.value_or(-1);
}

}  // namespace morva::repository
