// The service under the database roles of db/roles.sql: the trading role trades and can destroy
// nothing, the read-only role serves the API and never tries for the lead, and the process keeps
// what it holds out of core dumps.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "internal/db/own_connection.h"
#include "internal/db/pool.h"
#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using morva::testing::QueryInt;

// Runs two copies of the service against one database, each logged in under its own database role,
// and checks what each role can and cannot do. The fixture loads the role script and sets both
// passwords, so its two helpers can hand a role's settings to a service or run a single statement
// as that role. The test needs its order: the trader makes two trades first, the reader then
// serves them while the trader still runs, and the refused statements come last, followed by a
// recount of the same rows.
constexpr const char* kPassword = "e2e-role-password";

class RolesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    std::ifstream in(MORVA_ROLES_FILE);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. A file that cannot be opened gives an empty string, which the next assertion
    // reports together with the path.
    const std::string roles((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(roles.empty()) << MORVA_ROLES_FILE;
    // Twice: applying it again changes nothing.
    for (int i = 0; i < 2; ++i) {
      auto applied = database().Exec(roles);
      ASSERT_TRUE(applied) << applied.error().message();
    }
    // Both roles get the password that As and ErrorAs log in with. It is pasted into a quoted SQL
    // literal, so it must not contain a single quote.
    auto passwords = database().Exec(
        std::string("ALTER ROLE morva_trader PASSWORD '") + kPassword +
        "'; ALTER ROLE morva_reader PASSWORD '" + kPassword + "'");
    ASSERT_TRUE(passwords) << passwords.error().message();
  }

  DbSettings As(const std::string& role) const {
    return DbSettings{database().Host(), std::to_string(database().Port()), database().Name(),
                      role, kPassword};
  }

  // The error `sql` meets as `role`; empty when it succeeds.
  std::string ErrorAs(const std::string& role, const std::string& sql) const {
    // Each call opens its own connection as the role, so the fixture's own login plays no part in
    // the answer. The "config: " and "connect: " prefixes keep a failed login apart from a refused
    // statement.
    auto config = db::ParsePoolConfig(
        "host=" + database().Host() + " port=" + std::to_string(database().Port()) +
        " dbname=" + database().Name() + " user=" + role + " password=" + kPassword);
    if (!config) return "config: " + config.error().message();
    auto conn = db::OwnConnection::Open(Context::Background(), *config);
    if (!conn) return "connect: " + conn.error().message();
    auto done = (*conn)->Query(Context::Background(), sql);
    return done ? std::string() : done.error().message();
  }
};

// The soft and hard core size limits of a running process, as /proc/<pid>/limits shows them.
std::string CoreLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max core file size")) continue;
    // What follows the label is split on whitespace, so a line ending in "0 0 bytes" gives "0 0".
    // An unreadable file or a missing line gives the empty string, which fails the comparison in
    // the test.
    std::istringstream fields(line.substr(std::string_view("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

TEST_F(RolesTest, TheTradingRoleTradesAndTheReadOnlyRoleServesTheAPI) {
  auto sim = MarketSim::Start({"--script", "2000,2000,1955,2045"});
  ASSERT_TRUE(sim) << sim.error().message();
  auto trader = StartService(ServiceEnv(As("morva_trader"), **sim), workdir_.path());
  ASSERT_TRUE(trader) << trader.error().message();
  Process& t = **trader;
  ASSERT_TRUE(t.WaitForLine(Output::kStdout, "[PAPER] SELL executed", kTradeTimeout))
      << t.Text(Output::kStdout) << t.Text(Output::kStderr);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trade_history"), 2);
  EXPECT_EQ(CoreLimit(t.pid()), "0 0");

  // The trader is still running with its own directory and API port, so the reader needs another
  // of each.
  TempDir readerDir;
  Env readerEnv = ServiceEnv(As("morva_reader"), **sim);
  auto port = ClosedLoopbackPort();
  ASSERT_TRUE(port) << port.error().message();
  readerEnv["API_PORT"] = std::to_string(*port);
  auto reader = StartService(readerEnv, readerDir.path());
  ASSERT_TRUE(reader) << reader.error().message();
  Process& r = **reader;
  ASSERT_TRUE(r.WaitForLine(Output::kStdout,
                            "[LEADER] Standing by: this database role may not write the lead "
                            "(service_leader); serving the API read-only, never trading",
                            kStartTimeout))
      << r.Text(Output::kStdout) << r.Text(Output::kStderr);
  ASSERT_TRUE(WaitForApi(kStartTimeout, *port)) << r.Text(Output::kStdout);
  for (const char* route : {"/v1/trades/all", "/v1/wallet", "/v1/grid/current", "/health"}) {
    auto answer = ApiGet(route, *port);
    ASSERT_TRUE(answer) << route << ": " << answer.error().message();
    EXPECT_EQ(answer->status, 200) << route << ": " << answer->body;
  }
  auto trades = ApiGet("/v1/trades/all", *port);
  ASSERT_TRUE(trades);
  EXPECT_EQ(trades->json.size(), 2u) << trades->body;
  // The reader has to recognise its role and stand by; running into refused writes would show up
  // here.
  EXPECT_FALSE(Contains(r.Text(Output::kStdout) + r.Text(Output::kStderr), "permission denied"))
      << r.Text(Output::kStdout) << r.Text(Output::kStderr);

  // Neither role can destroy or reshape what is stored; the reader cannot even add to it.
  struct Case {
    // PostgreSQL ties DROP and ALTER to ownership, hence "must be owner", while DELETE, TRUNCATE,
    // INSERT, UPDATE and CREATE fail on a missing privilege.
    const char* role;
    const char* sql;
    const char* error;
  } cases[] = {
      {"morva_trader", "DROP TABLE trade_history", "must be owner of table trade_history"},
      {"morva_trader", "DELETE FROM trade_history", "permission denied for table trade_history"},
      {"morva_trader", "TRUNCATE price_history", "permission denied for table price_history"},
      {"morva_trader", "ALTER TABLE grid_state ADD COLUMN x integer",
       "must be owner of table grid_state"},
      {"morva_trader", "CREATE TABLE planted (x integer)", "permission denied for schema public"},
      {"morva_reader", "UPDATE service_leader SET epoch = epoch + 1",
       "permission denied for table service_leader"},
      {"morva_reader",
       "INSERT INTO price_history (timestamp, price, trading_day, source) "
       "VALUES (now(), 1, current_date, 'x')",
       "permission denied for table price_history"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + ": " + c.sql);
    // A statement that succeeds yields an empty error and so fails here. The second ErrorAs call
    // runs only when the check has failed, to print the message.
    EXPECT_TRUE(Contains(ErrorAs(c.role, c.sql), c.error)) << ErrorAs(c.role, c.sql);
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trade_history"), 2);

  for (Process* p : {&r, &t}) {
    auto status = Terminate(*p);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << status->ToString() << p->Text(Output::kStderr);
  }
}

}  // namespace
}  // namespace morva::e2e
