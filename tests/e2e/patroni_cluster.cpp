#include "tests/e2e/patroni_cluster.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/db/pool.h"
#include "internal/platform/context.h"
#include "internal/platform/http_client.h"
#include "internal/testing/postgres.h"
#include "tests/e2e/process.h"

namespace morva::e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";
constexpr const char* kSetpriv = "/usr/bin/setpriv";  // util-linux: set up the process, then exec
constexpr const char* kDirPrefix = "morva-patroni-";

// Failure detection in a few seconds: the leader key lives `ttl` seconds, renewed every
// `loop_wait`; Patroni wants loop_wait + 2 * retry_timeout <= ttl so that a slow store does not
// demote a healthy primary.
constexpr int kTtl = 6;
constexpr int kLoopWait = 1;
constexpr int kRetryTimeout = 2;

std::string RandomHex(int bytes) {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

Error SysError(std::string_view what, int err) {
  return Errorf("%s: %s", std::string(what), std::strerror(err));
}

struct User {
  uid_t uid;
  gid_t gid;
  bool switch_user;
};

// PostgreSQL refuses to run as root, and Patroni with it: as root both run as the postgres user,
// otherwise as this process's user.
Result<User> ClusterUser() {
  if (::geteuid() != 0) return User{::geteuid(), ::getegid(), false};
  struct passwd* pw = getpwnam("postgres");
  if (pw == nullptr) return Fail("running as root needs a 'postgres' user to run the cluster as");
  return User{pw->pw_uid, pw->pw_gid, true};
}

Status WriteOwned(const std::string& path, const std::string& text, const User& user) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(SysError("create " + path, errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fchown(fd, user.uid, user.gid) == 0;
  int err = errno;
  ::close(fd);
  if (!ok) return Fail(SysError("write " + path, err));
  return Ok();
}

Status MakeOwnedDir(const std::string& path, const User& user) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(SysError("mkdir " + path, errno));
  }
  if (::chown(path.c_str(), user.uid, user.gid) != 0) return Fail(SysError("chown " + path, errno));
  return Ok();
}

// Runs `argv` as `user` in `cwd`. setpriv keeps the pid, and its parent-death signal kills the
// program if this process dies without cleaning up. The postmaster that Patroni starts is
// detached from it by design (it outlives Patroni), so it is found through its pid file.
Result<std::unique_ptr<Process>> StartAs(const User& user, std::vector<std::string> argv,
                                         const std::string& cwd) {
  std::vector<std::string> args;
  if (user.switch_user) {
    args = {fmt::format("--reuid={}", user.uid), fmt::format("--regid={}", user.gid),
            "--init-groups"};
  }
  args.insert(args.end(), {"--pdeathsig=KILL", "--"});
  args.insert(args.end(), argv.begin(), argv.end());
  return Process::Start({.path = kSetpriv,
                         .args = args,
                         .env = {{"PATH", "/usr/bin:/bin"},
                                 {"HOME", cwd},
                                 {"LANG", "C.UTF-8"},
                                 {"PYTHONDONTWRITEBYTECODE", "1"}},
                         .workdir = cwd});
}

// A throwaway certificate authority and one certificate it signed for 127.0.0.1, made with the
// openssl tool in `dir`: ca.crt, server.crt and server.key, owned by `user` (PostgreSQL refuses a
// key that others may read). The servers present server.crt; every client verifies it against
// ca.crt and the address it dialled.
Status MakeCertificates(const std::string& dir, const User& user) {
  const std::vector<std::string> curve = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};
  auto openssl = [&](std::vector<std::string> args) -> Status {
    MORVA_TRY(auto run, Process::Start({.path = "/usr/bin/openssl",
                                        .args = std::move(args),
                                        .env = {{"PATH", "/usr/bin:/bin"}},
                                        .workdir = dir}));
    auto status = run->Wait(30s);
    if (!status || status->code != 0) {
      return Fail(Errorf("openssl failed (%s): %s", status ? status->ToString() : "no exit",
                         run->Text(Output::kStderr)));
    }
    return Ok();
  };
  std::vector<std::string> ca = {"req", "-x509", "-new", "-days", "2", "-subj", "/CN=morva-test-ca",
                                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign,cRLSign", "-keyout", "ca.key",
                                 "-out", "ca.crt"};
  ca.insert(ca.begin() + 3, curve.begin(), curve.end());
  MORVA_RETURN_IF_ERROR(openssl(ca));
  std::vector<std::string> request = {"req", "-new", "-subj", "/CN=127.0.0.1", "-keyout",
                                      "server.key", "-out", "server.csr"};
  request.insert(request.begin() + 2, curve.begin(), curve.end());
  MORVA_RETURN_IF_ERROR(openssl(request));
  std::ofstream(dir + "/server.ext")
      << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
         "extendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n";
  MORVA_RETURN_IF_ERROR(openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey",
                                 "ca.key", "-CAcreateserial", "-days", "2", "-extfile",
                                 "server.ext", "-out", "server.crt"}));
  for (const char* file : {"ca.crt", "ca.key", "server.crt", "server.key"}) {
    const std::string path = dir + "/" + file;
    if (::chown(path.c_str(), user.uid, user.gid) != 0 || ::chmod(path.c_str(), 0600) != 0) {
      return Fail(SysError("own " + path, errno));
    }
  }
  return Ok();
}

// Whether `pid` is gone or only a zombie (a reparented postmaster waits for init to reap it).
bool Ended(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return text.empty() || paren == std::string::npos || text.substr(paren + 2, 1) == "Z";
}

// Every process of this machine by its parent.
std::multimap<pid_t, pid_t> ChildrenByParent() {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    pid_t pid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(text.c_str() + paren + 1, " %c %ld", &state, &ppid) == 2) {
      children.emplace(static_cast<pid_t>(ppid), pid);
    }
  }
  return children;
}

// SIGKILL to `roots` and all their descendants. The roots are stopped first so that none of them
// forks a process the snapshot of descendants would miss.
void KillTrees(const std::vector<pid_t>& roots) {
  for (pid_t pid : roots) ::kill(pid, SIGSTOP);
  auto children = ChildrenByParent();
  std::set<pid_t> all(roots.begin(), roots.end());
  std::vector<pid_t> todo(roots.begin(), roots.end());
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    auto [from, to] = children.equal_range(parent);
    for (auto it = from; it != to; ++it) {
      if (all.insert(it->second).second) todo.push_back(it->second);
    }
  }
  for (pid_t pid : all) ::kill(pid, SIGKILL);
}

// The postmaster's pid from the first line of its pid file, if it still runs in `data_dir`
// (a stale file may name a pid that another program has since).
pid_t Postmaster(const std::string& data_dir) {
  std::ifstream in(data_dir + "/postmaster.pid");
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return -1;
  std::error_code ec;
  if (fs::read_symlink(fmt::format("/proc/{}/cwd", pid), ec) != fs::path(data_dir)) return -1;
  return static_cast<pid_t>(pid);
}

// Stops the postmasters left behind by test processes that died without cleaning up (their
// Patroni and witness died with them) and removes their directories.
void RemoveAbandoned(const std::string& base) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    if (!entry.path().filename().string().starts_with(kDirPrefix)) continue;
    std::ifstream owner(entry.path() / "owner.pid");
    long pid = 0;
    if (!(owner >> pid) || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // its test still runs
    for (int node = 0; node < PatroniCluster::kNodes; ++node) {
      const fs::path data = entry.path() / fmt::format("node{}", node + 1) / "data";
      if (pid_t postmaster = Postmaster(data.string()); postmaster > 0) KillTrees({postmaster});
    }
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

// The YAML of one node. Every value is a number, a hex password or a path under a directory
// made by mkdtemp, so plain quoting is enough.
// The REST API, as in deploy/patroni/patroni.yml, speaks TLS only, takes changes only from the
// allowlist and with the password, and PostgreSQL takes TLS connections only (hostssl), each
// client verifying the server's certificate.
std::string NodeConfig(const std::string& dir, const std::string& tls, const std::string& name,
                       int pg_port, int rest_port, int raft_port, const std::vector<int>& partners,
                       const std::string& password, const std::string& replication_password,
                       const std::string& rest_password) {
  std::string partner_list;
  for (int port : partners) {
    partner_list += fmt::format("{}'127.0.0.1:{}'", partner_list.empty() ? "" : ", ", port);
  }
  return fmt::format(R"(scope: morva-test
name: {name}
restapi:
  listen: 127.0.0.1:{rest}
  connect_address: 127.0.0.1:{rest}
  certfile: '{tls}/server.crt'
  keyfile: '{tls}/server.key'
  cafile: '{tls}/ca.crt'
  authentication:
    username: patroni
    password: '{rest_password}'
  allowlist: ['127.0.0.1/32']
  allowlist_include_members: true
ctl:
  cacert: '{tls}/ca.crt'
raft:
  data_dir: '{dir}/raft'
  self_addr: '127.0.0.1:{raft}'
  partner_addrs: [{partners}]
bootstrap:
  dcs:
    ttl: {ttl}
    loop_wait: {loop_wait}
    retry_timeout: {retry_timeout}
    synchronous_mode: true
    postgresql:
      use_pg_rewind: false
      parameters:
        max_connections: 100
        # The test kills processes, not the machine: the page cache survives, so skipping
        # fsync loses nothing and makes start-up and every commit quicker.
        fsync: 'off'
        full_page_writes: 'off'
  initdb:
    - encoding: UTF8
    - locale: C
postgresql:
  listen: 127.0.0.1:{pg}
  connect_address: 127.0.0.1:{pg}
  data_dir: '{dir}/data'
  bin_dir: '{bin}'
  pgpass: '{dir}/pgpass'
  basebackup:
    - checkpoint: fast
  authentication:
    superuser:
      username: postgres
      password: '{password}'
      sslmode: verify-full
      sslrootcert: '{tls}/ca.crt'
    replication:
      username: replicator
      password: '{replication_password}'
      sslmode: verify-full
      sslrootcert: '{tls}/ca.crt'
  parameters:
    unix_socket_directories: '{dir}'
    ssl: 'on'
    ssl_cert_file: '{tls}/server.crt'
    ssl_key_file: '{tls}/server.key'
  pg_hba:
    - hostssl replication replicator 127.0.0.1/32 scram-sha-256
    - hostssl all all 127.0.0.1/32 scram-sha-256
)",
                     fmt::arg("name", name), fmt::arg("rest", rest_port), fmt::arg("dir", dir),
                     fmt::arg("raft", raft_port), fmt::arg("partners", partner_list),
                     fmt::arg("ttl", kTtl), fmt::arg("loop_wait", kLoopWait),
                     fmt::arg("retry_timeout", kRetryTimeout), fmt::arg("pg", pg_port),
                     fmt::arg("bin", kBinDir), fmt::arg("password", password),
                     fmt::arg("replication_password", replication_password),
                     fmt::arg("tls", tls), fmt::arg("rest_password", rest_password));
}

// A pool of one connection, for the cluster's own probes and set-up.
Result<std::shared_ptr<db::Pool>> OpenPool(const std::string& dsn) {
  MORVA_TRY(auto config, db::ParsePoolConfig(dsn + " connect_timeout=2"));
  config.max_conns = 1;
  config.min_conns = 0;
  return db::Pool::Open(Context::Background(), std::move(config));
}

std::string Tail(const std::string& text, size_t bytes) {
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}  // namespace

Result<std::unique_ptr<PatroniCluster>> PatroniCluster::Start(std::chrono::milliseconds timeout) {
  for (const char* program : {"/usr/bin/patroni", "/usr/bin/patroni_raft_controller", kSetpriv}) {
    if (::access(program, X_OK) != 0) return Fail(Errorf("%s not found: install patroni", program));
  }
  if (::access((std::string(kBinDir) + "/postgres").c_str(), X_OK) != 0) {
    return Fail(Errorf("%s/postgres not found: install postgresql-15", kBinDir));
  }
  RemoveAbandoned("/tmp");
  std::unique_ptr<PatroniCluster> cluster(new PatroniCluster());
  MORVA_RETURN_IF_ERROR(cluster->launch(timeout));
  return cluster;
}

Status PatroniCluster::launch(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  MORVA_TRY(User user, ClusterUser());
  // Under /tmp, not TMPDIR: the postgres user must reach it when this process is root.
  std::string pattern = std::string("/tmp/") + kDirPrefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(SysError("mkdtemp", errno));
  dir_ = pattern;
  std::ofstream(dir_ + "/owner.pid") << ::getpid() << "\n";
  MORVA_RETURN_IF_ERROR(MakeOwnedDir(dir_, user));
  password_ = RandomHex(16);
  replication_password_ = RandomHex(16);
  rest_password_ = RandomHex(16);
  const std::string tls = dir_ + "/tls";
  MORVA_RETURN_IF_ERROR(MakeOwnedDir(tls, user));
  MORVA_RETURN_IF_ERROR(MakeCertificates(tls, user));
  ca_file_ = tls + "/ca.crt";

  // Seven loopback ports, all different.
  std::set<int> taken;
  auto port = [&]() -> Result<int> {
    for (int attempt = 0; attempt < 20; ++attempt) {
      MORVA_TRY(int p, ClosedLoopbackPort());
      if (taken.insert(p).second) return p;
    }
    return Fail("no free loopback port");
  };
  MORVA_TRY(witness_port_, port());
  for (int i = 0; i < kNodes; ++i) {
    Node& node = nodes_[i];
    node.name = fmt::format("node{}", i + 1);
    node.dir = dir_ + "/" + node.name;
    MORVA_TRY(node.pg_port, port());
    MORVA_TRY(node.rest_port, port());
    MORVA_TRY(node.raft_port, port());
  }

  const std::string witness_dir = dir_ + "/witness";
  MORVA_RETURN_IF_ERROR(MakeOwnedDir(witness_dir, user));
  MORVA_RETURN_IF_ERROR(WriteOwned(
      witness_dir + "/witness.yml",
      fmt::format("raft:\n  data_dir: '{}'\n  self_addr: '127.0.0.1:{}'\n"
                  "  partner_addrs: ['127.0.0.1:{}', '127.0.0.1:{}']\n",
                  witness_dir, witness_port_, nodes_[0].raft_port, nodes_[1].raft_port),
      user));
  MORVA_TRY(witness_,
            StartAs(user, {"/usr/bin/patroni_raft_controller", "witness.yml"}, witness_dir));

  for (int i = 0; i < kNodes; ++i) {
    Node& node = nodes_[i];
    MORVA_RETURN_IF_ERROR(MakeOwnedDir(node.dir, user));
    const std::vector<int> partners = {nodes_[1 - i].raft_port, witness_port_};
    MORVA_RETURN_IF_ERROR(WriteOwned(
        node.dir + "/patroni.yml",
        NodeConfig(node.dir, tls, node.name, node.pg_port, node.rest_port, node.raft_port,
                   partners, password_, replication_password_, rest_password_),
        user));
    MORVA_TRY(node.patroni, StartAs(user, {"/usr/bin/patroni", "patroni.yml"}, node.dir));
  }
  return waitForSyncStandby(deadline);
}

PatroniCluster::~PatroniCluster() {
  for (int i = 0; i < kNodes; ++i) (void)Kill(i);
  // A process already reaped is left alone: its pid may be another's by now.
  if (witness_ && !witness_->Wait(0ms)) {
    KillTrees({witness_->pid()});
    witness_->Wait(10s);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

int PatroniCluster::RestStatus(int node, const std::string& method, const std::string& path,
                               bool withPassword) const {
  const http::Client client(http::ClientOptions{.timeout = 1s, .ca_file = ca_file_});
  auto request = http::NewRequest(
      method, fmt::format("https://127.0.0.1:{}{}", nodes_[node].rest_port, path));
  if (!request) return 0;
  if (withPassword) {
    request->headers.Add("Authorization", "Basic " + Base64("patroni:" + rest_password_));
  }
  auto response = client.Do(Context::Background(), *request);
  return response ? response->status : 0;
}

int PatroniCluster::restStatus(int node, const std::string& path) const {
  return RestStatus(node, "GET", path, false);
}

int PatroniCluster::Primary() const {
  for (int i = 0; i < kNodes; ++i) {
    if (nodes_[i].patroni && restStatus(i, "/primary") == 200) return i;
  }
  return -1;
}

std::string PatroniCluster::DSN(int node, const std::string& dbname) const {
  return fmt::format(
      "host=127.0.0.1 port={} user=postgres password={} dbname={} sslmode=verify-full "
      "sslrootcert={}",
      nodes_[node].pg_port, password_, dbname, ca_file_);
}

Status PatroniCluster::waitForSyncStandby(Clock::time_point deadline) {
  std::string last = "no node answered yet";
  while (Clock::now() < deadline) {
    for (int i = 0; i < kNodes; ++i) {
      if (auto exited = nodes_[i].patroni->Wait(0ms)) {
        return Fail(Errorf("patroni of %s exited (%s):\n%s", nodes_[i].name, exited->ToString(),
                           LogTail(i)));
      }
    }
    int primary = Primary();
    // Patroni names the standby synchronous (GET /sync) once it has listed it in
    // synchronous_standby_names; the primary's own view says whether commits wait for it now.
    if (primary >= 0 && restStatus(1 - primary, "/sync") == 200) {
      auto pool = OpenPool(DSN(primary, "postgres"));
      if (pool) {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
        auto row = (*pool)->QueryRow(
            ctx, "SELECT count(*) FROM pg_stat_replication "
                 "WHERE state = 'streaming' AND sync_state = 'sync'");
        cancel();
        (*pool)->Close();
        if (row && row->Int(0).value_or(0) == 1) return Ok();
        last = row ? "the standby does not stream synchronously yet" : row.error().message();
      } else {
        last = pool.error().message();
      }
    } else {
      last = primary < 0 ? "no primary yet" : "no synchronous standby yet";
    }
    std::this_thread::sleep_for(200ms);
  }
  return Fail(Errorf("the cluster did not come up (%s):\n%s\n%s", last, LogTail(0), LogTail(1)));
}

Status PatroniCluster::CreateDatabase(const std::string& name) {
  int primary = Primary();
  if (primary < 0) return Fail("no primary");
  MORVA_TRY(std::string schema, testing::ReadSchema());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
  {
    MORVA_TRY(auto admin, OpenPool(DSN(primary, "postgres")));
    auto created = admin->ExecScript(ctx, fmt::format("CREATE DATABASE \"{}\"", name));
    admin->Close();
    if (!created) return Fail(Error::Wrap("create database", created.error()));
  }
  MORVA_TRY(auto pool, OpenPool(DSN(primary, name)));
  Status applied = pool->ExecScript(ctx, schema);
  pool->Close();
  cancel();
  if (!applied) return Fail(Error::Wrap("apply schema", applied.error()));
  return Ok();
}

Status PatroniCluster::Kill(int node) {
  Node& n = nodes_[node];
  std::vector<pid_t> roots;
  if (n.patroni && !n.patroni->Wait(0ms)) roots.push_back(n.patroni->pid());
  if (pid_t postmaster = Postmaster(n.dir + "/data"); postmaster > 0) roots.push_back(postmaster);
  if (roots.empty()) return Ok();
  KillTrees(roots);
  // Patroni's output pipe closes once every process that inherited it is gone.
  if (n.patroni) n.patroni->Wait(10s);
  n.patroni.reset();
  // The postmaster is not our child: it ends by itself once killed, as a zombie of init.
  const auto until = Clock::now() + 10s;
  for (pid_t pid : roots) {
    while (!Ended(pid)) {
      if (Clock::now() > until) {
        return Fail(Errorf("process %d of %s outlived SIGKILL", pid, n.name));
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  return Ok();
}

Status PatroniCluster::WaitWritable(int node, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::string last = "not tried";
  while (Clock::now() < deadline) {
    if (auto pool = OpenPool(DSN(node, "postgres"))) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
      // A standby refuses to assign a transaction id; a primary does it only when it takes writes.
      auto row = (*pool)->QueryRow(ctx, "SELECT txid_current()");
      cancel();
      (*pool)->Close();
      if (row) return Ok();
      last = row.error().message();
    } else {
      last = pool.error().message();
    }
    std::this_thread::sleep_for(50ms);
  }
  return Fail(Errorf("%s took no write within %dms (%s):\n%s", nodes_[node].name,
                     static_cast<int>(timeout.count()), last, LogTail(node)));
}

std::string PatroniCluster::LogTail(int node) const {
  const Node& n = nodes_[node];
  if (!n.patroni) return fmt::format("--- {}: stopped ---\n", n.name);
  // Patroni and its PostgreSQL both log to standard error.
  return fmt::format("--- {} ---\n{}", n.name, Tail(n.patroni->Text(Output::kStderr), 3000));
}

}  // namespace morva::e2e
