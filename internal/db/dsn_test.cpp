/*
 * Feeds connection strings to ParsePoolConfig and checks either the parsed settings or the error
 * text. Parsing never connects, so no server is needed. The table-driven tests name the string at
 * hand with SCOPED_TRACE, and a failed ASSERT ends the whole test, leaving the later rows
 * unchecked. The last two tests cover the masking of passwords in errors.
 */
#include <gtest/gtest.h>

#include "internal/db/pool.h"

namespace morva::db {
namespace {

TEST(ParsePoolConfigTest, TakesPoolSettingsOutOfTheString) {
  struct Case {
    std::string dsn;
    std::string conninfo;
    int max_conns;
    int min_conns;
    int64_t lifetime_s;
    // Whole seconds, since the parser truncates: "1m30s" gives 90 and "250ms" gives 0.
    int64_t idle_s;
  };
  // Rows that leave a setting out expect the PoolConfig defaults: 20, 2, 300 and 30. When no other
  // parameter remains, the "?" goes too.
  const Case cases[] = {
      {"postgres://u:p@localhost:5432/grid?sslmode=disable", "postgres://u:p@localhost:5432/grid?sslmode=disable",
       20, 2, 300, 30},
      {"postgres://u@h/db?pool_max_conns=5&sslmode=disable&pool_min_conns=1"
       "&pool_max_conn_lifetime=1h&pool_max_conn_idle_time=1m30s",
       "postgres://u@h/db?sslmode=disable", 5, 1, 3600, 90},
      {"postgresql://h/db?pool_max_conns=3", "postgresql://h/db", 3, 2, 300, 30},
      {" \fpostgres://h/db?pool_max_conns=4", "postgres://h/db", 4, 2, 300, 30},
      {"host=h pool_max_conns=7 dbname='my db' pool_max_conn_idle_time=250ms",
       "host=h dbname='my db'", 7, 2, 300, 0},
      {"  pool_min_conns = 0   host=h  ", "host=h", 20, 0, 300, 30},
      {"", "", 20, 2, 300, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto config = ParsePoolConfig(c.dsn);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->conninfo, c.conninfo);
    EXPECT_EQ(config->max_conns, c.max_conns);
    EXPECT_EQ(config->min_conns, c.min_conns);
    EXPECT_EQ(config->max_conn_lifetime.count(), c.lifetime_s);
    EXPECT_EQ(config->max_conn_idle_time.count(), c.idle_s);
  }
}

TEST(ParsePoolConfigTest, ReadsConnectTimeout) {
  auto config = ParsePoolConfig("host=h connect_timeout=1");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->connect_timeout.count(), 2);  // libpq's floor
  // Above the floor of two, the value passes unchanged; the URL form reaches the same check.
  config = ParsePoolConfig("postgres://h/db?connect_timeout=7");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->connect_timeout.count(), 7);
}

TEST(ParsePoolConfigTest, RejectsMalformedStrings) {
  struct Case {
    std::string dsn;
    std::string error_part;
  };
  // The first four errors are worded by libpq, the next four come from CheckOptions and the last
  // four from ApplyPoolSetting. A lifetime of "5" fails because a nonzero duration needs a unit.
  const Case cases[] = {
      {"host=h garbage", "missing \"=\" after \"garbage\""},
      {"host=h dbname='unterminated", "unterminated quoted string"},
      {"nosuchoption=1", "invalid connection option \"nosuchoption\""},
      {"postgres://h/db?nosuch=1", "invalid URI query parameter: \"nosuch\""},
      {"postgres://u@h:abc/db", "invalid port \"abc\""},
      {"host=h port=70000", "invalid port \"70000\""},
      {"host=h sslmode=sometimes", "invalid sslmode \"sometimes\""},
      {"host=h connect_timeout=soon", "invalid connect_timeout \"soon\""},
      {"host=h pool_max_conns=many", "cannot parse pool_max_conns"},
      {"host=h pool_max_conns=0", "cannot parse pool_max_conns"},
      {"postgres://h/db?pool_max_conn_lifetime=5", "cannot parse pool_max_conn_lifetime"},
      {"host=h pool_size=3", "unknown pool setting pool_size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto config = ParsePoolConfig(c.dsn);
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().message().find(c.error_part), std::string::npos)
        << config.error().message();
  }
}

// The keyword form does no percent-decoding, so the third string passes libpq's parser and fails
// on its port instead.
TEST(ParsePoolConfigTest, ErrorsNeverRepeatThePassword) {
  // libpq quotes the token it cannot decode, which here is the password itself.
  for (std::string dsn : {"postgres://grid:s3cr%zzet@h/db", "postgres://grid:s3cr%zzet@h:x/db",
                          "host=h password=s3cr%zzet port=x"}) {
    SCOPED_TRACE(dsn);
    auto config = ParsePoolConfig(dsn);
    ASSERT_FALSE(config);
    // Looking for the part before the bad escape also catches a password that is repeated only in
    // part.
    EXPECT_EQ(config.error().message().find("s3cr"), std::string::npos)
        << config.error().message();
  }
}

TEST(ParsePoolConfigTest, APasswordNamedManyTimesIsMaskedOnce) {
  // A short password also occurs inside the mask of the one before it: masking each one anew
  // grew the message fivefold per repetition.
  std::string dsn = "postgres://u:x@h:x/db?";
  // The trailing "&" leaves no empty parameter behind, as SplitURL stops once the query is used
  // up.
  for (int i = 0; i < 20; ++i) dsn += "password=x&";
  auto config = ParsePoolConfig(dsn);
  ASSERT_FALSE(config);
  // The port is "x" as well, so the quoted value matches the password and becomes one five-letter
  // mask.
  EXPECT_EQ(config.error().message(), "invalid port \"xxxxx\"");
}

}  // namespace
}  // namespace morva::db
