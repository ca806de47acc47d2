// A real two-node PostgreSQL cluster under Patroni, on loopback ports of its own, for tests that
// lose the primary: synchronous replication on (a commit returns once the standby has the WAL),
// short failure-detection timings, Patroni's built-in Raft as the consensus store with a third,
// data-less Raft member (patroni_raft_controller) so that the survivors keep a majority, and the
// example's security: a throwaway CA's certificate on the REST API (which takes changes only with
// its password, from the allowlist) and on PostgreSQL (TLS connections only). Everything
// lives in one temporary directory; the destructor kills every process of the cluster and removes
// the directory, also when a test fails half-way. Start it from the thread that will destroy it:
// the Patroni processes are told to die with the thread that started them.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "internal/platform/error.h"
#include "tests/e2e/process.h"

namespace morva::e2e {

class PatroniCluster {
 public:
  static constexpr int kNodes = 2;

  // Starts the Raft witness and both nodes, then waits up to `timeout` until one node is the
  // primary and the other streams from it as its synchronous standby.
  static Result<std::unique_ptr<PatroniCluster>> Start(std::chrono::milliseconds timeout);
  ~PatroniCluster();
  PatroniCluster(const PatroniCluster&) = delete;
  PatroniCluster& operator=(const PatroniCluster&) = delete;

  // PostgreSQL's port of `node` (0 or 1).
  int Port(int node) const { return nodes_[node].pg_port; }
  // The superuser "postgres"'s password, made for this cluster.
  const std::string& Password() const { return password_; }
  // The node Patroni's REST API names the primary (GET /primary answers 200), or -1.
  int Primary() const;
  // key=value connection string to database `dbname` on `node`, as the superuser, over TLS
  // with the server's certificate verified.
  std::string DSN(int node, const std::string& dbname) const;
  // The PEM file of the cluster's throwaway certificate authority (what DB_SSLMODE=verify-full
  // checks the servers' certificates against).
  const std::string& CAFile() const { return ca_file_; }
  // The status of `method` `path` on `node`'s REST API (over TLS, the server verified), with or
  // without the API's password; 0 when no answer came.
  int RestStatus(int node, const std::string& method, const std::string& path,
                 bool withPassword) const;

  // Creates database `name` on the primary and applies db/schema.sql to it.
  Status CreateDatabase(const std::string& name);
  // Stops `node` the hard way, as a lost machine stops: SIGKILL to its Patroni, its postmaster
  // and every process of theirs at once (stopped first, so none can fork in between).
  Status Kill(int node);
  // Waits until `node` is a primary that commits a write (it is assigned a transaction id).
  Status WaitWritable(int node, std::chrono::milliseconds timeout) const;

  // The end of `node`'s log (Patroni's and its PostgreSQL's output), for failure messages.
  std::string LogTail(int node) const;

 private:
  struct Node {
    std::string name;
    std::string dir;
    int pg_port = 0;
    int rest_port = 0;
    int raft_port = 0;
    std::unique_ptr<Process> patroni;  // null once killed
  };

  PatroniCluster() = default;
  Status launch(std::chrono::milliseconds timeout);
  Status waitForSyncStandby(std::chrono::steady_clock::time_point deadline);
  int restStatus(int node, const std::string& path) const;

  std::string dir_;
  std::string password_;
  std::string replication_password_;
  std::string rest_password_;
  std::string ca_file_;
  std::array<Node, kNodes> nodes_;
  int witness_port_ = 0;
  std::unique_ptr<Process> witness_;
};

}  // namespace morva::e2e
