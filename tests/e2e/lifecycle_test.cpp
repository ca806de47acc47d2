// Start-up and shutdown of the real service binary: exit statuses, what reaches standard output
// and standard error, and the order of the shutdown lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/testing/postgres.h"
#include "tests/e2e/process.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;

// Bounds on waits that normally end in milliseconds; generous for sanitizer builds.
constexpr auto kExitTimeout = 20s;

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty working directory, so a developer's .env is never picked up.
    std::string tmpl = (std::filesystem::temp_directory_path() / "morva-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    workdir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(workdir_); }

  std::unique_ptr<Process> Start(std::map<std::string, std::string> env,
                                 std::vector<std::string> args = {}) {
    auto p = Process::Start({.path = MORVA_SERVER_BINARY,
                             .args = std::move(args),
                             .env = std::move(env),
                             .workdir = workdir_.string()});
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
    return p ? std::move(*p) : nullptr;
  }

  std::filesystem::path workdir_;
};

int Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

TEST_F(LifecycleTest, InvalidConfigurationExitsBeforeAnyConnection) {
  auto port = ClosedLoopbackPort();
  ASSERT_TRUE(port) << port.error().message();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string stderr_text;
  };
  const Case cases[] = {
      {"no wallet", {}, "config validation failed:\n  WALLET_ADDRESS is required\n"},
      {"live without wallet or key",
       {{"PAPER_TRADING_ENABLED", "false"}},
       "config validation failed:\n  WALLET_ADDRESS is required\n"
       "  PRIVATE_KEY is required for live trading\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env["DB_HOST"] = "127.0.0.1";
    env["DB_PORT"] = std::to_string(*port);
    auto p = Start(env);
    ASSERT_NE(p, nullptr);
    auto status = p->Wait(kExitTimeout);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(status->code, 1) << status->ToString();
    EXPECT_EQ(p->Text(Output::kStderr), c.stderr_text);

    const std::string out = p->Text(Output::kStdout);
    EXPECT_TRUE(out.starts_with("\n\u2554")) << out;
    EXPECT_FALSE(Contains(out, "[DB] Connecting")) << out;
    EXPECT_FALSE(Contains(out, "=== ETH Grid Trading Bot Configuration ===")) << out;
  }
}

// --help and --version answer and end the process: no banner, no settings read, no connection
// tried, although the settings given would start the service.
TEST_F(LifecycleTest, HelpAndVersionPrintAndExitWithoutStarting) {
  auto port = ClosedLoopbackPort();
  ASSERT_TRUE(port) << port.error().message();
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"--help"}, "Usage: morva-grid-trader [--rebuild-grid] [--help | --version]"},
      {{"-h"}, "Usage: morva-grid-trader [--rebuild-grid] [--help | --version]"},
      {{"--version"}, "morva-grid-trader 2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto p = Start({{"WALLET_ADDRESS", "0xw"},
                    {"DB_HOST", "127.0.0.1"},
                    {"DB_PORT", std::to_string(*port)},
                    {"GRID_LEVELS", "12x"}},
                   c.args);
    ASSERT_NE(p, nullptr);
    auto status = p->Wait(kExitTimeout);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(status->code, 0) << status->ToString();
    auto lines = p->Lines(Output::kStdout);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.first_line);
    const std::string out = p->Text(Output::kStdout);
    EXPECT_FALSE(Contains(out, "\u2554")) << out;
    EXPECT_FALSE(Contains(out, "[WARN]")) << out;
    EXPECT_FALSE(Contains(out, "[DB]")) << out;
    EXPECT_EQ(p->Text(Output::kStderr), "");
  }
}

// Display columns of UTF-8 text in which every character is one column wide.
size_t Columns(const std::string& s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

TEST_F(LifecycleTest, BannerBoxIsFortyColumnsWide) {
  auto p = Start({});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->Wait(kExitTimeout));
  auto lines = p->Lines(Output::kStdout);
  ASSERT_GE(lines.size(), 5u);
  std::string rule;
  for (int i = 0; i < 38; ++i) rule += "\u2550";
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "\u2554" + rule + "\u2557");
  EXPECT_EQ(lines[2], "\u2551     MORVA Grid Trading Bot v2.0      \u2551");
  // The edition label is ours to choose; its place and the box width are not.
  EXPECT_TRUE(lines[3].starts_with("\u2551          (")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with("\u2551")) << lines[3];
  EXPECT_EQ(Columns(lines[3]), 40u) << lines[3];
  EXPECT_EQ(lines[4], "\u255a" + rule + "\u255d");
}

TEST_F(LifecycleTest, UnreachableDatabaseExitsRightAfterTheConnectLine) {
  auto port = ClosedLoopbackPort();
  ASSERT_TRUE(port) << port.error().message();
  const std::string password = "pw-must-not-leak-7f3a";
  auto p = Start({{"WALLET_ADDRESS", "0x1234567890abcdef1234567890abcdef12345678"},
                  {"DB_HOST", "127.0.0.1"},
                  {"DB_PORT", std::to_string(*port)},
                  {"DB_USER", "trader"},
                  {"DB_PASSWORD", password}});
  ASSERT_NE(p, nullptr);
  auto status = p->Wait(kExitTimeout);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(status->code, 1) << status->ToString();

  auto out = p->Lines(Output::kStdout);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(),
            "[DB] Connecting to 127.0.0.1:" + std::to_string(*port) + "/morva_grid_trader ...");
  const std::string err = p->Text(Output::kStderr);
  EXPECT_TRUE(err.starts_with("[DB] Connection failed: ")) << err;
  EXPECT_FALSE(Contains(p->Text(Output::kStdout) + err, "[DB] Connection pool closed"));
  EXPECT_FALSE(Contains(p->Text(Output::kStdout) + err, password));
}

class LifecycleDatabaseTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    auto& db = testing::TestDatabase::Get();
    ASSERT_FALSE(db.error()) << db.error()->message();
    env_ = {{"WALLET_ADDRESS", "0x1234567890abcdef1234567890abcdef12345678"},
            {"API_PORT", std::to_string(ApiPort())},
            {"DB_HOST", db.Host()},
            {"DB_PORT", std::to_string(db.Port())},
            {"DB_NAME", db.Name()},
            {"DB_USER", db.User()}};
    if (!db.Password().empty()) env_["DB_PASSWORD"] = db.Password();
    // The bot fetches a price at once; it must never leave the machine, so it goes to a closed
    // loopback port and simply fails.
    auto closed = ClosedLoopbackPort();
    ASSERT_TRUE(closed) << closed.error().message();
    env_["COINGECKO_API_URL"] = "http://127.0.0.1:" + std::to_string(*closed);
  }

  std::map<std::string, std::string> env_;
};

// The position of the first line equal to `line`, or -1.
long IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

// SIGINT and SIGTERM end the service alike, and signals after the first change nothing: they
// neither cut the shutdown short nor run it twice.
TEST_F(LifecycleDatabaseTest, SignalsShutDownInOrderOnce) {
  struct Case {
    const char* name;
    std::vector<int> signals;  // sent back to back once the service runs
  };
  const Case cases[] = {
      {"SIGTERM", {SIGTERM}},
      {"SIGINT", {SIGINT}},
      {"second SIGINT during shutdown", {SIGINT, SIGINT}},
      {"mixed burst", {SIGTERM, SIGINT, SIGTERM, SIGINT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Start(env_);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->WaitForLine(Output::kStdout, "All services started successfully", kExitTimeout))
        << p->Text(Output::kStdout) << p->Text(Output::kStderr);
    for (int sig : c.signals) p->Signal(sig);
    auto status = p->Wait(kExitTimeout);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(status->code, 0) << status->ToString() << "\n" << p->Text(Output::kStderr);
    EXPECT_EQ(p->Text(Output::kStderr), "");

    auto out = p->Lines(Output::kStdout);
    EXPECT_EQ(Count(out, "[DB] Connection pool closed"), 1);
    EXPECT_EQ(Count(out, "Shutting down gracefully..."), 1);
    EXPECT_EQ(Count(out, "Shutdown complete"), 1);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "Shutdown complete");
    const long started = IndexOf(out, "All services started successfully");
    const long stopping = IndexOf(out, "Shutting down gracefully...");
    const long closed = IndexOf(out, "[DB] Connection pool closed");
    ASSERT_GT(started, 0);
    ASSERT_GT(stopping, started);
    EXPECT_GT(closed, stopping);
    // Both lines are written after an empty line.
    EXPECT_EQ(out[static_cast<size_t>(started - 1)], "");
    EXPECT_EQ(out[static_cast<size_t>(stopping - 1)], "");
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const std::string& l) {
      return l.starts_with("[DB] Connection successful at ");
    }));
  }
}

}  // namespace
}  // namespace morva::e2e
