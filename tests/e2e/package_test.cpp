// The Debian package as installed: its files unpacked into a root of their own (dpkg-deb -x),
// the installed schema and roles applied, and the installed binary started as the trading role
// with the installed settings file read the way systemd's EnvironmentFile= reads it. The package
// is built and checked beforehand by deploy/debian/check-package (a ctest fixture of this test).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/harness.h"

namespace morva::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using PackageTest = ServiceTest;

Result<fs::path> BuiltPackage() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(MORVA_PACKAGE_DIR, ec)) {
    if (entry.path().extension() == ".deb") return entry.path();
  }
  return Fail(Errorf("no .deb in %s (deploy/debian/check-package builds it)", MORVA_PACKAGE_DIR));
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// KEY=VALUE lines as systemd takes them from an EnvironmentFile: blank lines and lines starting
// with # or ; are skipped. The shipped file uses no quoting or continuation, and must not.
Result<Env> ReadEnvironmentFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return Fail(Errorf("cannot read %s", path.string()));
  Env env;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || line.find_first_of(" \t\"'\\") != std::string::npos) {
      return Fail(Errorf("%s line %d is not a plain KEY=VALUE: %s", path.string(), number, line));
    }
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

TEST_F(PackageTest, TheInstalledBinaryRunsOnTheInstalledSchemaAndSettings) {
  auto deb = BuiltPackage();
  ASSERT_TRUE(deb) << deb.error().message();
  TempDir root;
  const std::string unpack = "dpkg-deb -x '" + deb->string() + "' '" + root.path().string() + "'";
  ASSERT_EQ(std::system(unpack.c_str()), 0) << unpack;

  // The schema as installed applies over the test database's own (every statement is
  // IF NOT EXISTS), so an operator can apply it to an existing database too.
  const std::string schema = Slurp(root.path() / "usr/share/morva-grid-trader/schema.sql");
  ASSERT_FALSE(schema.empty());
  ASSERT_TRUE(database().Exec(schema));
  // The service logs in as the trading role the installed roles.sql makes, as the guide says.
  const std::string roles = Slurp(root.path() / "usr/share/morva-grid-trader/roles.sql");
  ASSERT_FALSE(roles.empty());
  ASSERT_TRUE(database().Exec(roles));
  ASSERT_TRUE(database().Exec("ALTER ROLE morva_trader PASSWORD 'e2e-package-role'"));

  auto installed = ReadEnvironmentFile(root.path() / "etc/morva-grid-trader/env");
  ASSERT_TRUE(installed) << installed.error().message();
  auto sim = MarketSim::Start({"--script", "2000,2010"});
  ASSERT_TRUE(sim) << sim.error().message();
  // What an operator changes: the database (here the test's), and the wallet, which the file
  // leaves empty on purpose. The spot price comes from the simulator instead of the internet.
  const Env test = ServiceEnv(database(), **sim);
  Env env = *installed;
  for (const char* key : {"DB_HOST", "DB_PORT", "DB_NAME", "DB_USER", "DB_PASSWORD",
                          "COINGECKO_API_URL", "PRICE_CHECK_INTERVAL_SECONDS"}) {
    if (auto it = test.find(key); it != test.end()) env[key] = it->second;
  }
  const fs::path binary = root.path() / "usr/bin/morva-grid-trader";

  // Unedited, the file refuses to start: the wallet address is the one setting it cannot guess.
  {
    auto unedited = Process::Start({.path = binary.string(), .args = {}, .env = env,
                                    .workdir = workdir_.path().string()});
    ASSERT_TRUE(unedited) << unedited.error().message();
    auto status = (*unedited)->Wait(kExitTimeout);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1) << status->ToString();
    EXPECT_TRUE((*unedited)->WaitForLine(Output::kStderr, "WALLET_ADDRESS is required", 1s))
        << (*unedited)->Text(Output::kStderr);
  }

  env["WALLET_ADDRESS"] = test.at("WALLET_ADDRESS");
  env["DB_USER"] = "morva_trader";
  env["DB_PASSWORD"] = "e2e-package-role";
  auto service = Process::Start({.path = binary.string(), .args = {}, .env = env,
                                 .workdir = workdir_.path().string()});
  ASSERT_TRUE(service) << service.error().message();
  Process& p = **service;
  // The settings the file sets are the ones in force ...
  EXPECT_TRUE(p.WaitForLine(Output::kStdout, "PAPER TRADING MODE ENABLED", kStartTimeout))
      << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  // ... and the first price check runs against the database.
  ASSERT_TRUE(p.WaitForLine(Output::kStdout, "Checks: 1 |", kStartTimeout))
      << p.Text(Output::kStdout) << p.Text(Output::kStderr);
  EXPECT_GE(testing::QueryInt("SELECT count(*) FROM price_history"), 1);
  auto status = Terminate(p);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->ToString();
}

}  // namespace
}  // namespace morva::e2e
