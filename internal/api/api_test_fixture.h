// The fixture of the API tests: the service's server over the test database on a free loopback
// port, wired as the process wires it, serving on a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/api/server.h"
#include "internal/testing/raw_http_client.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/postgres.h"
#include "internal/testing/wait.h"

namespace morva::api {

// A server over `pool` as cmd/server/main.cpp builds one: its loop connections and the stores
// reading through them.
inline std::unique_ptr<Server> ServerOver(std::shared_ptr<db::Pool> pool, int port) {
  std::shared_ptr<db::LoopPool> loops = NewLoopPool(*pool, {});
  Stores stores = repository::NewStores(pool, loops);
  return NewServer(std::move(pool), std::move(loops), std::move(stores), port);
}

// The service's server on a free loopback port over the test database, serving on its own
// thread as in the process.
class ApiTest : public morva::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (HasFatalFailure()) return;
    Run(ServerOver(pool(), 0));
  }

  void Run(std::unique_ptr<Server> server) {
    using namespace std::chrono_literals;
    StopServer();
    server_ = std::move(server);
    ASSERT_TRUE(server_->Listen());
    port_ = server_->Port();
    logs_.Clear();
    serve_thread_ = std::thread([this] { serve_result_ = server_->Start(); });
    // Start prints its lines from the serving thread; let them land before the test's own.
    morva::testing::WaitUntil([&] { return logs_.Out().find("/health\n") != std::string::npos; }, 5s, 1ms);
  }

  Status Shutdown(std::chrono::milliseconds deadline) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), deadline);
    Status st = server_->Shutdown(ctx);
    cancel();
    return st;
  }

  void StopServer() {
    using namespace std::chrono_literals;
    if (!server_) return;
    (void)Shutdown(5s);
    if (serve_thread_.joinable()) serve_thread_.join();
    server_.reset();
  }

  void TearDown() override { StopServer(); }

  testclient::HttpResult Get(const std::string& target) {
    auto res = testclient::HttpGet(port_, target);
    EXPECT_TRUE(res) << target;
    return res.value_or(testclient::HttpResult{});
  }

  void Sql(const std::string& sql) {
    auto st = database().Exec(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }

  morva::testing::LogCapture logs_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::thread serve_thread_;
  Status serve_result_;
};

}  // namespace morva::api
