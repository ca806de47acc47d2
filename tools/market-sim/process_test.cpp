// The built market-sim program as scripts and whole-process tests run it: the start line, one
// request through the printed address, and the exit statuses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/testing/wait.h"

namespace {

using ::testing::HasSubstr;
using morva::testing::ReadUntil;

struct Child {
  pid_t pid = -1;
  int out = -1;  // standard output and standard error together
};

// Starts the program with both output streams on one pipe. If pipe() or fork() fails, pid is -1.
// The caller owns the result: it reaps pid with waitExit and closes out.
Child spawn(std::vector<std::string> args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  args.insert(args.begin(), MARKET_SIM_BINARY);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    // The pointers refer to the strings in args, which must stay alive and unmoved until execv;
    // the list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test process, and 127 is the shell's status for a command not found.
    _exit(127);
  }
  // The parent has to drop its write end: a pipe reports end of file only once all write ends are
  // closed, so reading to the end would otherwise hang.
  close(fds[1]);
  return {pid, fds[0]};
}

// Blocks until the child ends. Death by signal gives -1, which no real exit status (0 to 255) can
// equal.
int waitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One plain HTTP/1.0 exchange, the answer as received.
std::string httpGet(int port, const std::string& target) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return "";
  }
  std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (write(s, request.data(), request.size()) < 0) return "";
  // The predicate never holds, so a partial answer does not stop the read; an HTTP/1.0 answer ends
  // when the server closes the connection.
  std::string answer = ReadUntil(s, [](const std::string&) { return false; });
  close(s);
  return answer;
}

TEST(MarketSimProcess, PrintsItsAddressesServesAndStopsOnSigterm) {
  // Port 0 lets the system pick a free port, so the test cannot collide with another listener; the
  // start line tells which one it got.
  Child child = spawn({"--port", "0", "--script", "2500", "--history-days", "1"});
  ASSERT_GT(child.pid, 0);
  std::string first =
      ReadUntil(child.out, [](const std::string& t) { return t.find('\n') != t.npos; });
  const std::string prefix = "market-sim ready: COINGECKO_API_URL=http://127.0.0.1:";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  // atoi stops at the space after the digits and gives 0 if there are none, which the next check
  // catches.
  int port = std::atoi(first.c_str() + prefix.size());
  ASSERT_GT(port, 0);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(first, "market-sim ready: COINGECKO_API_URL=" + base + " DUNE_API_URL=" + base +
                       "/api/v1 WEBHOOK_URL=" + base + "/webhook\n");
  EXPECT_THAT(httpGet(port, "/api/v3/simple/price?ids=ethereum&vs_currencies=usd"),
              HasSubstr("\r\n\r\n{\"ethereum\":{\"usd\":2500}}"));

  kill(child.pid, SIGTERM);
  // Output is drained before the wait, so the child cannot block on a full pipe, and the
  // comparison shows that nothing else was printed.
  std::string rest = ReadUntil(child.out, [](const std::string&) { return false; });
  EXPECT_EQ(rest, "market-sim stopped (SIGTERM)\n");
  // Status 0 means a normal exit; being killed by SIGTERM itself would give -1.
  EXPECT_EQ(waitExit(child.pid), 0);
  close(child.out);
}

TEST(MarketSimProcess, FailsClearlyOnBadFlagsAndABusyPort) {
  // Bad flags and a bad CSV are bad arguments alike: status 2 and one line.
  const std::string csv = ::testing::TempDir() + "market_sim_far_future.csv";
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // child opens it.
  std::ofstream(csv) << "timestamp,price\n1700000000,2000\n9999-01-01T00:00:00Z,2000\n";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--volatility", "lots"}, "market-sim: --volatility: bad value \"lots\"\n"},
      {{"--csv", csv},
       "market-sim: " + csv +
           ": line 3: bad timestamp: parse time 9999-01-01T00:00:00Z: value out of range\n"},
      // No line feed, no end: refused at the line cap instead of being read whole.
      {{"--csv", "/dev/zero"}, "market-sim: /dev/zero: line 1: longer than 4096 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Child bad = spawn(c.args);
    std::string text = ReadUntil(bad.out, [](const std::string&) { return false; });
    EXPECT_EQ(waitExit(bad.pid), 2);
    // Compares the first line alone. Without a line feed, npos + 1 wraps to 0 and the empty text
    // fails the comparison.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.line);
    close(bad.out);
  }
  std::remove(csv.c_str());
  std::string text;

  // Occupies a port for the child to run into. sin_port stays 0, so the system picks the port and
  // getsockname reads it back.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  Child busy = spawn({"--port", std::to_string(ntohs(addr.sin_port))});
  text = ReadUntil(busy.out, [](const std::string&) { return false; });
  EXPECT_EQ(waitExit(busy.pid), 1);
  EXPECT_THAT(
      text,
      HasSubstr("market-sim: listen 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + ": "));
  close(busy.out);
  close(holder);
}

}  // namespace
