#include "internal/testing/postgres.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <cerrno>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/context.h"
#include "internal/platform/text.h"
#include "internal/testing/child.h"

namespace morva::testing {
namespace fs = std::filesystem;
namespace {

constexpr auto kServerStartLimit = std::chrono::seconds(60);
constexpr auto kServerStopLimit = std::chrono::seconds(30);
constexpr const char* kTemplate = "morva_test_template";
// Serialises template creation among test processes sharing one server.
constexpr int64_t kTemplateLockKey = 7275308462;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Every cluster is made and started by the one script the other set-up scripts use too.
std::string ClusterScript() {
  return (fs::path(MORVA_SOURCE_DIR) / "scripts" / "pg-cluster").string();
}

struct RunAs {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// PostgreSQL refuses to run as root: then the server runs as the postgres user.
Result<RunAs> ServerUser() {
  RunAs as;
  if (geteuid() != 0) return as;
  struct passwd* pw = getpwnam("postgres");
  if (pw == nullptr) return Fail("running as root needs a 'postgres' user to run the server as");
  as.switch_user = true;
  as.uid = pw->pw_uid;
  as.gid = pw->pw_gid;
  return as;
}

// Starts `argv` with output to `log_path` in directory `cwd`. The child is killed (SIGQUIT:
// immediate shutdown for the server) when the test process ends in any way, so a crashed or
// killed test leaves no server behind; the cluster script keeps that signal when it hands the
// server to another user.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log_path,
                    const std::string& cwd) {
  ChildOptions options;
  options.argv = argv;
  options.stdout_path = log_path;
  options.cwd = cwd;
  options.death_signal = SIGQUIT;
  return SpawnChild(options);
}

Result<int> FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: %s", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    close(fd);
    return Fail(Errorf("bind: %s", std::strerror(e)));
  }
  close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

std::string Quote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

bool PlainName(const std::string& name) {
  if (name.empty() || name.size() > 63) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return !std::isdigit(static_cast<unsigned char>(name[0]));
}

uint64_t Fnv1a(std::string_view text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// A blocking libpq session for the fixture's own administration (bounded by connect_timeout).
class AdminConn {
 public:
  // `dsn` as given; `dbname`, when set, replaces its database.
  static Result<AdminConn> Open(const std::string& dsn, const std::string& dbname = "") {
    std::vector<const char*> keys = {"dbname"};
    std::vector<const char*> values = {dsn.c_str()};
    if (!dbname.empty()) {
      keys.push_back("dbname");
      values.push_back(dbname.c_str());
    }
    keys.push_back("connect_timeout");
    values.push_back("10");
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* pg = PQconnectdbParams(keys.data(), values.data(), 1);
    AdminConn conn(pg);
    if (pg == nullptr) return Fail("connect: out of memory");
    if (PQstatus(pg) != CONNECTION_OK) return Fail(conn.LastError());
    PQsetNoticeReceiver(pg, [](void*, const PGresult*) {}, nullptr);
    return conn;
  }

  AdminConn(AdminConn&& o) noexcept : pg_(o.pg_) { o.pg_ = nullptr; }
  AdminConn& operator=(AdminConn&&) = delete;
  ~AdminConn() {
    if (pg_ != nullptr) PQfinish(pg_);
  }

  Status Exec(const std::string& sql) {
    PGresult* r = PQexec(pg_, sql.c_str());
    bool ok = r != nullptr && PQresultStatus(r) != PGRES_FATAL_ERROR &&
              PQresultStatus(r) != PGRES_BAD_RESPONSE;
    std::string why = r != nullptr ? PQresultErrorMessage(r) : LastError().message();
    PQclear(r);
    if (!ok) return Fail(Errorf("%s: %s", sql.substr(0, 80), std::string(Trim(why))));
    return Ok();
  }

  // The first column of the first row of a one-parameter query; nullopt for no row or NULL.
  Result<std::optional<std::string>> Value(const std::string& sql, const std::string& param) {
    const char* values[] = {param.c_str()};
    PGresult* r = PQexecParams(pg_, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
    if (r == nullptr || PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::string why = r != nullptr ? PQresultErrorMessage(r) : LastError().message();
      PQclear(r);
      return Fail(std::string(Trim(why)));
    }
    std::optional<std::string> v;
    if (PQntuples(r) > 0 && PQgetisnull(r, 0, 0) == 0) v = PQgetvalue(r, 0, 0);
    PQclear(r);
    return v;
  }

  PGconn* raw() const { return pg_; }

 private:
  explicit AdminConn(PGconn* pg) : pg_(pg) {}
  Error LastError() const { return Error(std::string(Trim(pg_ ? PQerrorMessage(pg_) : ""))); }
  PGconn* pg_;
};

Status ApplySchema(const std::string& dsn, const std::string& dbname) {
  MORVA_TRY(std::string schema, ReadSchema());
  MORVA_TRY(AdminConn conn, AdminConn::Open(dsn, dbname));
  return conn.Exec(schema);
}

}  // namespace

namespace {

// A server still shutting down writes into its directory while it goes, so removing the directory
// then would race it and leave a part behind. Its lock file names it until it has exited.
bool ServerStillRunning(const fs::path& cluster) {
  std::ifstream lock(cluster / "data" / "postmaster.pid");
  pid_t pid = 0;
  if (!(lock >> pid) || pid <= 0) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

void RemoveAbandonedClusters(const std::string& base) {
  auto as = ServerUser();
  if (!as) return;
  // A cluster of ours: its directory belongs to the user the server runs as, and its owner.pid
  // to this user (who writes it before handing the directory over).
  const uid_t dir_owner = as->switch_user ? as->uid : geteuid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    if (!entry.path().filename().string().starts_with("morva-pg-")) continue;
    struct stat dir_info {};
    if (lstat(entry.path().c_str(), &dir_info) != 0 || !S_ISDIR(dir_info.st_mode) ||
        dir_info.st_uid != dir_owner) {
      continue;
    }
    int fd = open((entry.path() / "owner.pid").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat file_info {};
    char text[32] = {};
    bool ours = fstat(fd, &file_info) == 0 && S_ISREG(file_info.st_mode) &&
                file_info.st_uid == geteuid() && read(fd, text, sizeof text - 1) > 0;
    close(fd);
    pid_t pid = ours ? static_cast<pid_t>(std::atol(text)) : 0;
    if (pid <= 0) continue;
    if (kill(pid, 0) != 0 && errno == ESRCH && !ServerStillRunning(entry.path())) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
}

Result<std::string> ReadSchema() {
  std::vector<fs::path> candidates;
  if (std::string file = Getenv("MORVA_SCHEMA_FILE"); !file.empty()) candidates.emplace_back(file);
  candidates.push_back(fs::path(MORVA_SOURCE_DIR) / "db" / "schema.sql");
  for (const auto& path : candidates) {
    std::ifstream in(path);
    if (!in) continue;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return Fail(Errorf("schema file not found (tried %s); set MORVA_SCHEMA_FILE",
                     candidates.back().string()));
}

// ---------------------------------------------------------------------------------------------
// PostgresCluster

Result<std::unique_ptr<PostgresCluster>> PostgresCluster::Start() {
  MORVA_TRY(RunAs as, ServerUser());
  // The postgres user must reach the directory, which rules out a root-only TMPDIR.
  std::string base = as.switch_user || Getenv("TMPDIR").empty() ? "/tmp" : Getenv("TMPDIR");
  RemoveAbandonedClusters(base);
  std::string pattern = base + "/morva-pg-XXXXXX";
  std::error_code ec;
  if (mkdtemp(pattern.data()) == nullptr) {
    return Fail(Errorf("mkdtemp %s: %s", pattern, std::strerror(errno)));
  }
  std::unique_ptr<PostgresCluster> cluster(new PostgresCluster());
  cluster->dir_ = pattern;
  // Written before the script hands the directory to the server's user: this file stays ours.
  std::ofstream(cluster->dir_ + "/owner.pid") << getpid() << "\n";
  std::string log = cluster->dir_ + "/initdb.log";
  // The script makes the password in this file; it lives on in memory only.
  const std::string pwfile = cluster->dir_ + "/password";
  MORVA_TRY(pid_t pid, Spawn({ClusterScript(), "init", cluster->dir_, pwfile, "--throwaway"}, log,
                             cluster->dir_));
  auto status = WaitExit(pid, std::chrono::minutes(2));
  std::getline(std::ifstream(pwfile), cluster->password_);
  fs::remove(pwfile, ec);
  if (!status || *status != 0) {
    if (!status) {
      kill(pid, SIGKILL);
      WaitExit(pid, std::chrono::seconds(5));
    }
    return Fail(Errorf("initdb failed: %s", Tail(log)));
  }
  if (cluster->password_.empty()) return Fail("the cluster script made no password");
  // A port found free may be taken before the server binds it: try a few.
  Status started = Fail("no attempt");
  for (int attempt = 0; attempt < 3; ++attempt) {
    MORVA_TRY(cluster->port_, FreePort());
    started = cluster->launch();
    if (started) return cluster;
  }
  return Fail(started.error());
}

Status PostgresCluster::launch() {
  std::string log = dir_ + "/postgres.log";
  // The script becomes the server (exec), so pid_ is the server's and the parent-death signal
  // set for it stops the server with this process.
  MORVA_TRY(pid_, Spawn({ClusterScript(), "exec", dir_, std::to_string(port_), "--throwaway", "-c",
                         "max_connections=200", "-c", "shared_buffers=16MB", "-c",
                         "logging_collector=off"},
                        log, dir_));
  std::string conninfo =
      fmt::format("host=127.0.0.1 port={} user=postgres dbname=postgres connect_timeout=2", port_);
  auto until = std::chrono::steady_clock::now() + kServerStartLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (PQping(conninfo.c_str()) == PQPING_OK) return Ok();
    if (auto exited = WaitExit(pid_, std::chrono::milliseconds(50))) {
      pid_ = -1;
      return Fail(Errorf("postgres exited with status %d: %s", *exited, Tail(log)));
    }
  }
  kill(pid_, SIGQUIT);
  WaitExit(pid_, std::chrono::seconds(10));
  pid_ = -1;
  return Fail(Errorf("postgres did not accept connections within %ds: %s",
                     static_cast<int>(kServerStartLimit.count()), Tail(log)));
}

Status PostgresCluster::Stop() {
  if (pid_ <= 0) return Ok();
  // SIGINT: fast shutdown, sessions are disconnected, the data stays consistent.
  kill(pid_, SIGINT);
  auto exited = WaitExit(pid_, kServerStopLimit);
  if (!exited) {
    kill(pid_, SIGQUIT);
    exited = WaitExit(pid_, std::chrono::seconds(10));
  }
  pid_ = -1;
  if (!exited) return Fail("postgres did not stop");
  return Ok();
}

Status PostgresCluster::Restart() {
  if (pid_ > 0) return Fail("the server is running");
  return launch();
}

PostgresCluster::~PostgresCluster() {
  (void)Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string PostgresCluster::AdminDSN() const {
  return fmt::format("postgres://postgres:{}@127.0.0.1:{}/postgres", password_, port_);
}

Result<std::string> PostgresCluster::CreateDatabase(const std::string& name) {
  if (!PlainName(name)) return Fail(Errorf("unsuitable database name \"%s\"", name));
  {
    MORVA_TRY(AdminConn admin, AdminConn::Open(AdminDSN()));
    MORVA_RETURN_IF_ERROR(admin.Exec(fmt::format("CREATE DATABASE \"{}\"", name)));
  }
  MORVA_RETURN_IF_ERROR(ApplySchema(AdminDSN(), name));
  return fmt::format("host=127.0.0.1 port={} user=postgres password={} dbname={}", port_,
                     password_, name);
}

// ---------------------------------------------------------------------------------------------
// TestDatabase

TestDatabase& TestDatabase::Get() {
  static TestDatabase db;
  return db;
}

TestDatabase::TestDatabase() {
  if (auto s = init(); !s) error_ = s.error();
}

Status TestDatabase::init() {
  admin_dsn_ = Getenv("MORVA_TEST_PG");
  if (admin_dsn_.empty()) {
    auto cluster = PostgresCluster::Start();
    if (!cluster) return Fail(Error::Wrap("start a test cluster", cluster.error()));
    cluster_ = std::move(*cluster);
    admin_dsn_ = cluster_->AdminDSN();
  }
  MORVA_TRY(std::string schema, ReadSchema());
  const std::string stamp = fmt::format("schema {:016x}", Fnv1a(schema));

  MORVA_TRY(AdminConn admin, AdminConn::Open(admin_dsn_));
  // Session-level lock, released when this connection closes on any path.
  MORVA_RETURN_IF_ERROR(admin.Exec(fmt::format("SELECT pg_advisory_lock({})", kTemplateLockKey)));
  // The template is rebuilt whenever the schema file has changed since it was made.
  MORVA_TRY(auto comment,
            admin.Value("SELECT shobj_description(oid, 'pg_database') FROM pg_database "
                        "WHERE datname = $1",
                        kTemplate));
  if (comment != stamp) {
    MORVA_RETURN_IF_ERROR(
        admin.Exec(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", kTemplate)));
    MORVA_RETURN_IF_ERROR(admin.Exec(fmt::format("CREATE DATABASE {}", kTemplate)));
    if (auto applied = ApplySchema(admin_dsn_, kTemplate); !applied) {
      (void)admin.Exec(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", kTemplate));
      return Fail(Error::Wrap("apply schema", applied.error()));
    }
    MORVA_RETURN_IF_ERROR(
        admin.Exec(fmt::format("COMMENT ON DATABASE {} IS '{}'", kTemplate, stamp)));
  }
  std::random_device rd;
  std::string name = fmt::format("morva_test_{}_{:08x}", getpid(), rd());
  MORVA_RETURN_IF_ERROR(
      admin.Exec(fmt::format("CREATE DATABASE {} TEMPLATE {}", name, kTemplate)));
  name_ = name;

  host_ = PQhost(admin.raw()) ? PQhost(admin.raw()) : "";
  port_ = PQport(admin.raw()) ? std::atoi(PQport(admin.raw())) : 5432;
  user_ = PQuser(admin.raw()) ? PQuser(admin.raw()) : "";
  password_ = PQpass(admin.raw()) ? PQpass(admin.raw()) : "";
  dsn_ = fmt::format("host={} port={} user={} dbname={}", Quote(host_), port_, Quote(user_), name_);
  if (!password_.empty()) dsn_ += " password=" + Quote(password_);
  return Ok();
}

TestDatabase::~TestDatabase() {
  if (pool_) pool_->Close();
  pool_.reset();
  if (!name_.empty()) {
    if (auto admin = AdminConn::Open(admin_dsn_)) {
      (void)admin->Exec(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
    }
  }
  cluster_.reset();
}

std::shared_ptr<db::Pool> TestDatabase::Pool() {
  std::lock_guard lock(mu_);
  if (pool_ || error_) return pool_;
  auto config = db::ParsePoolConfig(dsn_);
  if (!config) {
    error_ = Error::Wrap("parse dsn", config.error());
    return nullptr;
  }
  auto pool = db::Pool::Open(Context::Background(), std::move(*config));
  if (!pool) {
    error_ = Error::Wrap("open pool", pool.error());
    return nullptr;
  }
  pool_ = std::move(*pool);
  return pool_;
}

Status TestDatabase::Exec(const std::string& sql) {
  auto pool = Pool();
  if (!pool) return Fail(*error_);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  Status s = pool->ExecScript(ctx, sql);
  cancel();
  return s;
}

Status TestDatabase::Truncate() {
  return Exec(
      "TRUNCATE price_history, trade_history, support_resistance_history, grid_state, paper_trade, "
      "service_leader, chain_transactions, trading_stops RESTART IDENTITY");
}

void PgTest::SetUp() {
  Status s = TestDatabase::Get().Truncate();
  if (!s) GTEST_FAIL() << "test database unavailable: " << s.error().message();
}

int64_t QueryInt(std::string_view sql) {
  auto pool = TestPool();
  EXPECT_TRUE(pool != nullptr) << "test database unavailable";
  if (!pool) return -1;
  auto row = pool->QueryRow(Context::Background(), sql);
  EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().message();
  if (!row) return -1;
  auto v = row->Int(0);
  EXPECT_TRUE(v.has_value()) << sql;
  return v.value_or(-1);
}

}  // namespace morva::testing
