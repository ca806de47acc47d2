#include "internal/testing/postgres.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace morva::testing {
namespace {
namespace fs = std::filesystem;

// libpq's verdict on a login: empty when it succeeds, else its reason.
std::string LoginError(const std::string& conninfo) {
  const char* keys[] = {"dbname", "connect_timeout", nullptr};
  const char* values[] = {conninfo.c_str(), "10", nullptr};
  PGconn* pg = PQconnectdbParams(keys, values, 1);
  std::string error = PQstatus(pg) == CONNECTION_OK ? "" : PQerrorMessage(pg);
  if (error.empty() && PQstatus(pg) != CONNECTION_OK) error = "failed";
  PQfinish(pg);
  return error;
}

TEST(PostgresClusterTest, LetsInOnlyTheHolderOfItsPassword) {
  auto started = PostgresCluster::Start();
  ASSERT_TRUE(started) << started.error().message();
  const PostgresCluster& cluster = **started;

  struct stat info {};
  ASSERT_EQ(stat(cluster.dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u) << "the directory of the socket is open to others";

  const std::string tcp = fmt::format("host=127.0.0.1 port={} user=postgres dbname=postgres",
                                      cluster.port());
  const std::string socket = fmt::format("host='{}' port={} user=postgres dbname=postgres",
                                         cluster.dir(), cluster.port());
  struct Case {
    const char* name;
    std::string conninfo;
    bool admitted;
  };
  const Case cases[] = {
      {"loopback, no password", tcp, false},
      {"loopback, wrong password", tcp + " password=not-the-one", false},
      {"socket, no password", socket, false},
      {"loopback, its password", tcp + " password=" + cluster.password(), true},
      {"socket, its password", socket + " password=" + cluster.password(), true},
  };
  // Neither the environment nor a password file may supply a password the case leaves out: ctest
  // runs the test without PGPASSWORD.
  ASSERT_EQ(std::getenv("PGPASSWORD"), nullptr) << "run through ctest, which unsets PGPASSWORD";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = LoginError(c.conninfo + " passfile=/dev/null");
    if (c.admitted) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find("password"), std::string::npos) << error;
    }
  }
  EXPECT_EQ(LoginError(cluster.AdminDSN()), "");
}

// Run by the test below in a process of its own: starts a cluster, tells its port and directory
// on standard output and waits to be killed.
TEST(PostgresClusterTest, DISABLED_HoldsAClusterUntilKilled) {
  auto started = PostgresCluster::Start();
  ASSERT_TRUE(started) << started.error().message();
  std::printf("cluster %d %s\n", (*started)->port(), (*started)->dir().c_str());
  std::fflush(stdout);
  for (;;) pause();
}

// The server is started through a script that hands it to another user when root: it must still
// die with a test process that is killed, or every killed test run would leave servers behind.
TEST(PostgresClusterTest, ItsServerEndsWithAKilledTestProcess) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl("/proc/self/exe", "postgres_test",
          "--gtest_filter=PostgresClusterTest.DISABLED_HoldsAClusterUntilKilled",
          "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  // gtest's own lines come first.
  std::string said;
  auto line = [&] { return said.find("cluster "); };
  pollfd readable{out[0], POLLIN, 0};
  char buffer[512];
  while ((line() == std::string::npos || said.find('\n', line()) == std::string::npos) &&
         poll(&readable, 1, 60'000) == 1) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  int port = 0;
  char dir[256] = {};
  ASSERT_NE(line(), std::string::npos) << said;
  ASSERT_EQ(std::sscanf(said.c_str() + line(), "cluster %d %255s", &port, dir), 2) << said;

  const std::string conninfo = fmt::format("host=127.0.0.1 port={} connect_timeout=1", port);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (PQping(conninfo.c_str()) != PQPING_NO_RESPONSE && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(PQping(conninfo.c_str()), PQPING_NO_RESPONSE) << "the server outlived its test process";
  // The directory it left is removed by the next cluster's start once the server has gone (it
  // may still be ending its processes after it stopped answering).
  until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  do {
    RemoveAbandonedClusters(fs::path(dir).parent_path().string());
    if (!fs::exists(dir)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_FALSE(fs::exists(dir));
}

// A pid that no process has any more.
pid_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

TEST(RemoveAbandonedClustersTest, RemovesOnlyThisUsersClustersWhoseProcessIsGone) {
  std::string base = (fs::temp_directory_path() / "morva-leftovers-XXXXXX").string();
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  const bool root = geteuid() == 0;
  // As root the fixture's directories belong to the postgres user, their owner.pid to root.
  const passwd* server = root ? getpwnam("postgres") : nullptr;
  const uid_t server_uid = server ? server->pw_uid : geteuid();
  const uid_t me = geteuid();

  struct Case {
    const char* name;
    uid_t dir_owner;
    uid_t pid_owner;
    pid_t pid;
    bool removed;
  };
  std::vector<Case> cases = {
      {"ours, process gone", server_uid, me, DeadPid(), true},
      {"ours, process alive", server_uid, me, getpid(), false},
  };
  if (root) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    cases.push_back({"another user's", nobody->pw_uid, nobody->pw_uid, DeadPid(), false});
    cases.push_back({"the server user's own tests", server_uid, server_uid, DeadPid(), false});
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path dir = fs::path(base) / fmt::format("morva-pg-{}", i);
    fs::create_directory(dir);
    std::ofstream(dir / "owner.pid") << cases[i].pid << "\n";
    ASSERT_EQ(chown((dir / "owner.pid").c_str(), cases[i].pid_owner, -1), 0);
    ASSERT_EQ(chown(dir.c_str(), cases[i].dir_owner, -1), 0);
  }

  RemoveAbandonedClusters(base);

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(fs::exists(fs::path(base) / fmt::format("morva-pg-{}", i)), !cases[i].removed);
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace morva::testing
