// The connection of its own: both ends probe it, so a lock held on it dies with a peer that is
// gone; options reach libpq in either form of connection string.
#include "internal/db/own_connection.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/testing/postgres.h"

namespace morva::db {
namespace {

TEST(OwnConnectionTest, TheServerProbesTheSessionWithKeepalives) {
  auto config = ParsePoolConfig(testing::TestDatabase::Get().DSN());
  ASSERT_TRUE(config.has_value()) << config.error().message();
  auto conn = OwnConnection::Open(Context::Background(), *config);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto rows = (*conn)->Query(Context::Background(),
                             "SELECT current_setting('tcp_keepalives_idle'), "
                             "current_setting('tcp_keepalives_count'), "
                             "current_setting('tcp_user_timeout')");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_TRUE(rows->Next());
  // Over TCP the server reports what it applies to the socket (seconds; milliseconds for the last).
  EXPECT_EQ(rows->row().Text(0).value_or(""), "1");
  EXPECT_EQ(rows->row().Text(1).value_or(""), "2");
  EXPECT_EQ(rows->row().Text(2).value_or(""), "3000");
  EXPECT_TRUE((*conn)->Alive());
}

TEST(OwnConnectionTest, AnOptionIsAddedToEitherFormOfConnectionString) {
  struct Case {
    std::string conninfo, want;
  };
  const Case cases[] = {
      {"postgres://u@h/db", "postgres://u@h/db?keepalives_idle=1"},
      {"postgres://u@h/db?sslmode=disable", "postgres://u@h/db?sslmode=disable&keepalives_idle=1"},
      {"host=h dbname=db", "host=h dbname=db keepalives_idle='1'"},
  };
  for (const auto& c : cases) {
    const std::string got = WithConnOption(c.conninfo, "keepalives_idle", "1");
    EXPECT_EQ(got, c.want);
    char* error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(got.c_str(), &error);
    ASSERT_NE(parsed, nullptr) << (error ? error : "");
    std::string value;
    for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
      if (std::string(o->keyword) == "keepalives_idle" && o->val) value = o->val;
    }
    PQconninfoFree(parsed);
    EXPECT_EQ(value, "1") << got;
  }
}

}  // namespace
}  // namespace morva::db
