/*
 * Runs Connect, TestConnection and Close against a test database and against local ports that
 * refuse or never answer. The prefix of each error, "parse dsn: " or "ping: ", shows which stage
 * of Connect failed. Connect keeps its pool in state shared by the process, so the successful test
 * must call Close before the later ones, which expect Close to print nothing.
 */
#include "internal/db/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/testing/log_capture.h"
#include "internal/testing/postgres.h"

namespace morva::db {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A loopback socket that accepts TCP connections (the kernel completes the handshake) but never
// says a word: a server that hangs.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    // Binding to port 0 lets the kernel choose a free port, and this call reads back which one.
    // `len` must hold the buffer size beforehand.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// Gives a port that was free a moment ago and has no listener now, so connecting to it is refused
// at once instead of timing out.
int ClosedPort() {
  SilentServer s;
  return s.port();  // closed again when `s` goes
}

TEST(ConnectTest, OverridesPoolSettingsTestsAndClosesOnce) {
  auto& database = morva::testing::TestDatabase::Get();
  ASSERT_FALSE(database.error()) << database.error()->message();
  morva::testing::LogCapture log;
  // The string asks for limits that Connect must replace with its own.
  auto pool = Connect(database.DSN() +
                      " pool_max_conns=1 pool_min_conns=0 pool_max_conn_lifetime=1s"
                      " pool_max_conn_idle_time=1s");
  ASSERT_TRUE(pool) << pool.error().message();
  const PoolConfig& config = (*pool)->config();
  EXPECT_EQ(config.max_conns, 20);
  EXPECT_EQ(config.min_conns, 2);
  EXPECT_EQ(config.max_conn_lifetime, 300s);
  EXPECT_EQ(config.max_conn_idle_time, 30s);
  {
    // More than the one connection the string asked for can be held at once.
    auto a = (*pool)->Begin(Context::Background());
    // With a limit of one connection this second transaction could not get its own while `a` is
    // held.
    auto b = (*pool)->Begin(Context::Background());
    ASSERT_TRUE(a && b);
  }

  ASSERT_TRUE(TestConnection(**pool));
  auto lines = log.OutLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "[DB] Connection successful at ";
  ASSERT_THAT(lines[0], StartsWith(prefix));
  std::string stamp = lines[0].substr(prefix.size());
  auto parsed = ParseRFC3339(stamp);
  ASSERT_TRUE(parsed) << stamp;
  // Whole seconds, in the host's zone.
  EXPECT_EQ(stamp, parsed->Local().RFC3339());
  // The date and time fill the first 19 characters, so the rest is the zone offset.
  EXPECT_EQ(stamp.substr(19), Time::Now().RFC3339().substr(19));

  log.Clear();
  Close();
  Close();
  EXPECT_EQ(log.Out(), "[DB] Connection pool closed\n");
  // The caller's shared pointer keeps the object alive after Close, but the pool no longer serves
  // requests.
  EXPECT_FALSE((*pool)->Ping(Context::Background()));
}

TEST(ConnectTest, MalformedStringFailsToParse) {
  morva::testing::LogCapture log;
  auto pool = Connect("host=localhost port=5432 garbage");
  ASSERT_FALSE(pool);
  EXPECT_THAT(pool.error().message(), StartsWith("parse dsn: "));
  EXPECT_THAT(pool.error().message(), HasSubstr("garbage"));
  Close();
  EXPECT_EQ(log.Out(), "");
}

TEST(ConnectTest, UnreachableServerFailsThePing) {
  morva::testing::LogCapture log;
  auto pool = Connect("postgres://postgres@127.0.0.1:" + std::to_string(ClosedPort()) +
                      "/postgres?sslmode=disable");
  ASSERT_FALSE(pool);
  EXPECT_THAT(pool.error().message(), StartsWith("ping: "));
  EXPECT_THAT(pool.error().message(), HasSubstr("Connection refused"));
  Close();  // never connected: nothing to close, nothing printed
  EXPECT_EQ(log.Out(), "");
}

TEST(ConnectTest, MissingDatabaseFailsThePing) {
  auto& database = morva::testing::TestDatabase::Get();
  ASSERT_FALSE(database.error()) << database.error()->message();
  // Appended last, so it replaces the database named earlier in the string.
  auto pool = Connect(database.DSN() + " dbname=no_such_database");
  ASSERT_FALSE(pool);
  EXPECT_THAT(pool.error().message(), StartsWith("ping: "));
  EXPECT_THAT(pool.error().message(), HasSubstr("no_such_database"));
}

TEST(ConnectTest, ServerThatNeverAnswersFailsAfterFiveSeconds) {
  SilentServer silent;
  auto start = Clock::now();
  auto pool = Connect("postgres://postgres@127.0.0.1:" + std::to_string(silent.port()) +
                      "/postgres?sslmode=disable");
  auto took = Clock::now() - start;
  ASSERT_FALSE(pool);
  EXPECT_THAT(pool.error().message(), StartsWith("ping: "));
  EXPECT_TRUE(pool.error().Is(kDeadlineExceeded)) << pool.error().message();
  // The lower bound shows that the five-second limit ended the wait, not an earlier error; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8s);
}

}  // namespace
}  // namespace morva::db
