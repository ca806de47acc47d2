// `scripts/run --demo --live` as a newcomer runs it: the real script from this build's source
// tree, on this build (--build-dir), started as a terminal starts a command (a process group of
// its own) and stopped as Ctrl-C stops it (SIGINT to that group). Its first live swap must reach
// the API and the dashboard in headless chromium in a bounded time, be mined on the demo's chain,
// and stopping must leave nothing running but the private PostgreSQL cluster (which the docs say
// stays up; scripts/local-postgres stop ends it) and nothing written outside the places the docs
// name. The demo keeps its state in a temporary MORVA_STATE_DIR, so the checkout's own .local/
// is never touched, and its API is on the test process's own port (ApiPort); every other port of
// the demo is a free one, so the test runs beside the others, in a network namespace or not.
//
// The test process is the child subreaper of what the demo starts: whatever outlives its parent
// (the simulator, the node and the market maker run in sessions of their own, the database server
// is started in the background) becomes the test's child, which is how the leftovers are found.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/context.h"
#include "internal/platform/http_client.h"
#include "internal/platform/json.h"
#include "internal/testing/wait.h"
#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Setting up: the installs find everything in place and the build has nothing to do; then the
// private cluster, the chain with its contracts and the service start (ten seconds on a quiet
// machine, several times that in a sanitizer build on a loaded one).
constexpr std::chrono::seconds kDemoStartTimeout{120};
// From the API's first answer to the first live swap settled on the page: about fifteen seconds
// (the S/R analysis, then the simulator's walk crossing a level).
constexpr int kFirstSwapSeconds = 90;
// The browser's own start and checks on top of that wait.
constexpr std::chrono::seconds kBrowserTimeout{kFirstSwapSeconds + 60};
constexpr std::chrono::seconds kStopTimeout{30};

// What the docs say the live demo writes into its folder (MORVA_STATE_DIR/demo).
const std::set<std::string> kDemoFiles = {"market-sim.log", "chain.log", "maker.log",
                                          "chain-ready.json", "chain.json"};

struct ProcInfo {
  pid_t pid = 0;
  char state = '?';
  std::string cmdline;
};

// The processes whose parent is `parent`, zombies left out, each with its command line.
std::vector<ProcInfo> LivingChildrenOf(pid_t parent) {
  std::vector<ProcInfo> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    ProcInfo info;
    pid_t ppid = 0;
    rest >> info.state >> ppid;
    if (ppid != parent || info.state == 'Z') continue;
    info.pid = std::stoi(name);
    std::ifstream cmd_file(entry.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(cmd_file)), {});
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    info.cmdline = cmd;
    out.push_back(info);
  }
  return out;
}

std::string Describe(const std::vector<ProcInfo>& procs) {
  std::string out;
  for (const auto& p : procs) out += fmt::format("  {} [{}] {}\n", p.pid, p.state, p.cmdline);
  return out;
}

// The names under `dir`, relative to it, each with its size and modification time, so that a
// second listing shows whether anything was written there in between.
std::map<std::string, std::string> Listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    std::error_code e;
    auto time = fs::last_write_time(it->path(), e).time_since_epoch().count();
    auto size = it->is_regular_file(e) ? fs::file_size(it->path(), e) : 0;
    out[fs::relative(it->path(), dir, e).string()] = fmt::format("{} {}", size, time);
  }
  return out;
}

// The names in `dir` (none when it does not exist).
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

std::string Tail(const fs::path& file, size_t lines = 15) {
  std::ifstream in(file);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string out = fmt::format("--- {} (last {} lines)\n", file.string(), lines);
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

// One JSON-RPC call to the demo's node.
Result<json::Value> Rpc(const std::string& url, const std::string& method, json::Value params) {
  static const http::Client client(http::ClientOptions{.timeout = 5s});
  json::Value call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
  MORVA_TRY(auto request, http::NewRequest("POST", url, json::Encode(call)));
  request.headers.Add("Content-Type", "application/json");
  MORVA_TRY(auto response, client.Do(Context::Background(), request));
  MORVA_TRY(auto answer, json::Parse(response.body));
  const json::Value* result = json::Find(answer, "result");
  if (result == nullptr) return Fail(Errorf("%s: %s", method, response.body));
  return *result;
}

// A directory the test process owns; mode 0711, so that the postgres user, whom the server runs
// as when the test runs as root, can reach the cluster the demo makes inside it.
class TraversableDir {
 public:
  TraversableDir() { ::chmod(dir_.path().c_str(), 0711); }
  fs::path operator/(const char* name) const { return dir_.path() / name; }

 private:
  TempDir dir_;
};

class LiveDemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const fs::path& dir : {state_, home_, tmp_, browser_dir_}) fs::create_directories(dir);
  }

  // Whatever a failed check left running: the demo as Ctrl-C would stop it, then its cluster,
  // then anything else that came to this process.
  void TearDown() override {
    if (demo_) {
      demo_->SignalGroup(SIGINT);
      if (!demo_->Wait(kStopTimeout)) demo_->SignalGroup(SIGKILL);
    }
    StopCluster();
    for (const ProcInfo& p : LivingChildrenOf(::getpid())) {
      if (!demo_ || p.pid != demo_->pid()) ::kill(p.pid, SIGKILL);
    }
  }

  // The environment of a newcomer's shell, with the state, home and temporary folders of the
  // test's own and the API on the test process's port.
  Env DemoEnv() const {
    Env env{{"HOME", home_.string()},
            {"TMPDIR", tmp_.string()},
            {"MORVA_STATE_DIR", state_.string()},
            {"API_PORT", std::to_string(ApiPort())}};
    for (const char* name : {"PATH", "LANG", "MORVA_JOBS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    return env;
  }

  // scripts/local-postgres stop on the demo's state, as the docs tell the user to.
  void StopCluster() {
    auto stop = Process::Start({.path = std::string(MORVA_SOURCE_DIR) + "/scripts/local-postgres",
                                .args = {"stop"},
                                .env = DemoEnv(),
                                .workdir = MORVA_SOURCE_DIR});
    if (stop) (*stop)->Wait(kStopTimeout);
  }

  Result<std::unique_ptr<Process>> StartBrowser() {
    Env env{{"MODE", "demo"},
            {"BASE_URL", fmt::format("http://127.0.0.1:{}", ApiPort())},
            {"NODE_MODULES", MORVA_NODE_MODULES},
            {"WAIT_SECONDS", std::to_string(kFirstSwapSeconds)},
            {"SCREENSHOT", std::string(MORVA_SCREENSHOT_DIR) + "/dashboard-demo.png"},
            {"HOME", browser_dir_.string()},
            {"TMPDIR", browser_dir_.string()}};
    for (const char* name : {"PATH", "CHROMIUM"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    return Process::Start({.path = MORVA_NODE_BINARY,
                           .args = {MORVA_DASHBOARD_SCRIPT},
                           .env = env,
                           .workdir = browser_dir_.string()});
  }

  std::string DemoLogs() const {
    std::string out = demo_ ? demo_->Text(Output::kStdout) + demo_->Text(Output::kStderr) : "";
    for (const char* log : {"chain.log", "maker.log", "market-sim.log"}) out += Tail(state_ / "demo" / log);
    return out;
  }

  TraversableDir root_;
  const fs::path state_ = root_ / "state";
  const fs::path home_ = root_ / "home";
  const fs::path tmp_ = root_ / "tmp";
  const fs::path browser_dir_ = root_ / "browser";
  std::unique_ptr<Process> demo_;
};

TEST_F(LiveDemoTest, FirstLiveSwapReachesTheDashboardAndCtrlCLeavesNothingBehind) {
  const fs::path source = MORVA_SOURCE_DIR;
  // A test never installs: scripts/test has run scripts/install-chain, which needs npm's registry.
  ASSERT_TRUE(fs::exists(source / "tests/chain/node_modules/.morva-installed"))
      << "the local chain is not installed: run scripts/install-chain";
  // The checkout's own demo folder and cluster, which the run must leave as they are.
  const auto own_local = Listing(source / ".local" / "demo");
  const bool own_cluster = fs::exists(source / ".local" / "postgres");

  auto started = Process::Start({.path = (source / "scripts/run").string(),
                                 .args = {"--demo", "--live", "--build-dir", MORVA_BUILD_DIR},
                                 .env = DemoEnv(),
                                 .workdir = source.string(),
                                 .own_group = true});
  ASSERT_TRUE(started) << started.error().message();
  demo_ = std::move(*started);
  const auto t0 = std::chrono::steady_clock::now();

  // What the script says it started.
  auto chain_line = demo_->WaitForLine(Output::kStdout, "run: demo chain at ", kDemoStartTimeout);
  ASSERT_TRUE(chain_line) << DemoLogs();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*chain_line, m, std::regex(R"(at (http://127\.0\.0\.1:\d+) \(chain (\d+))")))
      << *chain_line;
  const std::string rpc_url = m[1];
  auto wallet_line = demo_->WaitForLine(Output::kStdout, "run: trading live from the test account ", 5s);
  ASSERT_TRUE(wallet_line && std::regex_search(*wallet_line, m, std::regex(R"(account (0x[0-9a-fA-F]{40}))")))
      << DemoLogs();
  std::string wallet = m[1];
  std::transform(wallet.begin(), wallet.end(), wallet.begin(), ::tolower);
  ASSERT_TRUE(demo_->WaitForLine(
      Output::kStdout, fmt::format("run: dashboard on http://localhost:{}/", ApiPort()), 5s))
      << DemoLogs();
  ASSERT_TRUE(WaitForApi(kDemoStartTimeout)) << DemoLogs();
  const auto api_up = std::chrono::steady_clock::now();
  std::cout << fmt::format("demo: API answering after {} ms\n",
                           std::chrono::duration_cast<std::chrono::milliseconds>(api_up - t0).count());

  // The page from the API's first answer on, until it shows the first live swap settled.
  auto browser = StartBrowser();
  ASSERT_TRUE(browser) << browser.error().message();
  auto browsed = (*browser)->Wait(kBrowserTimeout);
  std::cout << (*browser)->Text(Output::kStdout);
  ASSERT_TRUE(browsed) << "the browser script is still running\n" << (*browser)->Text(Output::kStderr);
  EXPECT_EQ(browsed->code, 0) << (*browser)->Text(Output::kStdout) << (*browser)->Text(Output::kStderr)
                              << DemoLogs();

  // The first live trade as the API gives it, and its transaction as the chain has it.
  auto trades = ApiGet("/v1/trades/all?limit=100");
  ASSERT_TRUE(trades && trades->status == 200 && trades->json.is_array() && !trades->json.empty())
      << (trades ? trades->body : trades.error().message()) << DemoLogs();
  const json::Value& first = trades->json.back();
  EXPECT_EQ(first.value("isPaperTrade", true), false) << first.dump();
  const std::string hash = first.value("txHash", "");
  ASSERT_TRUE(std::regex_match(hash, std::regex("0x[0-9a-f]{64}"))) << first.dump();
  std::cout << fmt::format("demo: first live swap {} within {} ms of the start\n", hash,
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - t0).count());
  auto receipt = Rpc(rpc_url, "eth_getTransactionReceipt", json::Value::array({hash}));
  ASSERT_TRUE(receipt && receipt->is_object()) << (receipt ? receipt->dump() : receipt.error().message());
  EXPECT_EQ(receipt->value("status", ""), "0x1") << receipt->dump();
  EXPECT_EQ(receipt->value("from", ""), wallet) << receipt->dump();

  // Ctrl-C: the service shuts down, then the script stops the market maker, the node and the
  // simulator, and removes the key file.
  demo_->SignalGroup(SIGINT);
  auto exited = demo_->Wait(kStopTimeout);
  ASSERT_TRUE(exited) << "the demo is still running after Ctrl-C\n" << DemoLogs();
  EXPECT_EQ(exited->code, 0) << exited->ToString() << DemoLogs();
  EXPECT_TRUE(Contains(demo_->Text(Output::kStdout), "Shutdown complete")) << DemoLogs();

  // Left running: the private cluster alone, which the docs say stays up for later runs (and the
  // backtest's reads of the demo's database).
  const std::string cluster_dir = (state_ / "postgres").string();
  std::vector<ProcInfo> left = LivingChildrenOf(::getpid());
  EXPECT_TRUE(left.size() == 1 && Contains(left[0].cmdline, "postgres") && Contains(left[0].cmdline, cluster_dir))
      << "left running after Ctrl-C:\n" << Describe(left);
  StopCluster();
  EXPECT_TRUE(testing::WaitUntil([] { return LivingChildrenOf(::getpid()).empty(); }, 10s, 100ms))
      << "left running after scripts/local-postgres stop:\n" << Describe(LivingChildrenOf(::getpid()));

  // Written: the demo's folder and the cluster in the state folder, nothing else; the key file is
  // gone from the temporary folder, and the checkout's own .local/ is as it was.
  EXPECT_EQ(Names(state_), (std::set<std::string>{"demo", "postgres"}));
  EXPECT_EQ(Names(state_ / "demo"), kDemoFiles);
  EXPECT_EQ(Names(tmp_), std::set<std::string>{}) << "the key file stays in the temporary folder";
  EXPECT_EQ(Names(home_), std::set<std::string>{}) << "written into the home folder";
  EXPECT_EQ(Listing(source / ".local" / "demo"), own_local) << "the checkout's .local/demo was written";
  EXPECT_EQ(fs::exists(source / ".local" / "postgres"), own_cluster) << "a cluster appeared in the checkout";
}

}  // namespace
}  // namespace morva::e2e
