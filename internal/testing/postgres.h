// A real PostgreSQL for tests. TestDatabase gives each test process a private database with
// db/schema.sql applied, on the server named by MORVA_TEST_PG (an admin connection string such as
// postgres://postgres:PASSWORD@127.0.0.1:PORT/postgres, set by scripts/test) or, when that is
// unset, on a throwaway cluster started once per process. PostgresCluster is a server of a test's
// own, for tests that stop and restart the database.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/db/pool.h"
#include "internal/platform/error.h"

namespace morva::testing {

// A PostgreSQL cluster in a temporary directory (mode 0700, which holds its socket too), listening
// on a free loopback port. The superuser "postgres" logs in with a random password over TCP and
// over the socket alike: any local user can reach a loopback port, and a superuser session can run
// programs as the test's user. Runs as the postgres user when the process is root. The destructor
// stops the server and removes the directory.
class PostgresCluster {
 public:
  // initdb + start; waits until the server accepts connections.
  static Result<std::unique_ptr<PostgresCluster>> Start();
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // Fast shutdown (open sessions are ended); the data stays for Restart.
  Status Stop();
  // Starts the stopped server again on the same port with the same data.
  Status Restart();
  bool running() const { return pid_ > 0; }

  int port() const { return port_; }
  // The superuser's password, made for this cluster.
  const std::string& password() const { return password_; }
  // The directory of the data, the server log and the socket.
  const std::string& dir() const { return dir_; }
  // postgres://postgres:PASSWORD@127.0.0.1:PORT/postgres
  std::string AdminDSN() const;
  // Creates database `name` (letters, digits, '_') with the schema applied; returns its
  // connection string (with the password).
  Result<std::string> CreateDatabase(const std::string& name);

 private:
  PostgresCluster() = default;
  Status launch();

  std::string dir_;  // holds data/, the socket and the server log
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The database private to this test process. Created on first use and dropped at process exit.
// If it cannot be set up, Pool() is null and every operation fails with the reason.
class TestDatabase {
 public:
  static TestDatabase& Get();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Connection string of the private database (key=value form).
  const std::string& DSN() const { return dsn_; }
  // Its parts, for tests that configure a process through DB_HOST, DB_PORT, ...
  const std::string& Name() const { return name_; }
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& User() const { return user_; }
  // Empty when the server takes no password.
  const std::string& Password() const { return password_; }

  // Why the database is unavailable, if it is.
  const std::optional<Error>& error() const { return error_; }

  // A pool on the private database, shared by every caller, opened on first use.
  std::shared_ptr<db::Pool> Pool();
  // Empties the four tables and restarts their id sequences.
  Status Truncate();
  // Runs SQL (several statements allowed) on the private database.
  Status Exec(const std::string& sql);

 private:
  TestDatabase();
  Status init();

  std::optional<Error> error_;
  std::unique_ptr<PostgresCluster> cluster_;  // only without MORVA_TEST_PG
  std::string admin_dsn_;
  std::string dsn_;
  std::string name_;
  std::string host_;
  int port_ = 0;
  std::string user_;
  std::string password_;
  std::mutex mu_;
  std::shared_ptr<db::Pool> pool_;
};

// Base class for tests on the database: SetUp empties the four tables (and fails the test when
// the database is unavailable); pool() is the shared pool.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::shared_ptr<db::Pool> pool() const { return TestDatabase::Get().Pool(); }
  TestDatabase& database() const { return TestDatabase::Get(); }
};

// The shared pool on the private database (TestDatabase::Get().Pool()).
inline std::shared_ptr<db::Pool> TestPool() { return TestDatabase::Get().Pool(); }

// A single integer answer of `sql` on the private database, e.g. a row count; -1 (and a failed
// expectation) when the query or its first column fails.
int64_t QueryInt(std::string_view sql);

// Removes the morva-pg-* directories under `base` whose test process has gone without cleaning
// up (killed, crashed), and only those this user's clusters made: a directory of another user's
// tests is left alone even when this process could remove it (root).
void RemoveAbandonedClusters(const std::string& base);

// The text of db/schema.sql (MORVA_SCHEMA_FILE overrides its location).
Result<std::string> ReadSchema();

}  // namespace morva::testing
