/*
 * Runs a private PostgreSQL server for a test, as the postgres user on a loopback port. Start
 * checks what the machine offers, finds the server binaries, has initdb fill a data directory and
 * launches the server, moving to another port when an attempt fails. Data, socket directory and
 * logs share one temporary root owned by the object. CreateDatabase and users of ConnString reach
 * the server through the port the last attempt stored, so they need a Start that succeeded.
 */
#include "tests/support/postgres.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "pkg/process/process.h"
#include "pkg/strutil/strutil.h"

namespace zeltra::testsupport {

namespace {

using namespace std::chrono_literals;

// Asks each pg_config for its directory and accepts it only if an executable initdb is there,
// since pg_config can be installed without the server. The fixed path is the last resort; an empty
// result means nothing was found.
std::string FindBindir() {
  for (const char* pg_config : {"/usr/bin/pg_config", "/usr/lib/postgresql/15/bin/pg_config"}) {
    if (::access(pg_config, X_OK) != 0) continue;
    auto r = process::Run(context::Context::Background(),
                          process::Command{.path = pg_config, .args = {"--bindir"}, .output = process::Command::Separate});
    if (r.ok() && r->Success()) {
      std::string dir(strutil::TrimRight(r->out, "\n \r"));
      std::string initdb = dir + "/initdb";
      if (::access(initdb.c_str(), X_OK) == 0) return dir;
    }
  }
  if (::access("/usr/lib/postgresql/15/bin/initdb", X_OK) == 0) return "/usr/lib/postgresql/15/bin";
  return "";
}

bool PostgresUser(uid_t* uid, gid_t* gid) {
  struct passwd pw;
  struct passwd* out = nullptr;
  char buf[4096];
  // For an unknown user getpwnam_r returns 0 and leaves out null, so both must be checked. The
  // strings in pw point into buf; only the numeric IDs leave this function.
  if (::getpwnam_r("postgres", &pw, buf, sizeof buf, &out) != 0 || !out) return false;
  *uid = pw.pw_uid;
  *gid = pw.pw_gid;
  return true;
}

}  // namespace

std::string PostgresCluster::Unavailable() {
  if (::geteuid() != 0) return "running the PostgreSQL server as user postgres needs root";
  uid_t uid;
  gid_t gid;
  if (!PostgresUser(&uid, &gid)) return "there is no postgres user";
  if (FindBindir().empty()) return "the PostgreSQL 15 server binaries are not installed";
  return "";
}

PostgresCluster::PostgresCluster() {
  // Under /tmp rather than $TMPDIR: the postgres user must be able to reach
  // the directory, and a private $TMPDIR may not let it.
  root_ = std::make_unique<TempDir>("zeltra-pg", "/tmp");
  ::chmod(root_->path().c_str(), 0755);
}

// The server has to end before root_ goes, because it still writes to the files under that
// directory.
PostgresCluster::~PostgresCluster() { Stop(); }

std::string PostgresCluster::Log() const { return root_->ReadFile("server.log"); }

// The port is 0 before Start and keeps its last value after Stop, so the string can name a server
// that no longer answers.
std::string PostgresCluster::ConnString(const std::string& dbname) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=" + dbname;
}

Error PostgresCluster::InitDb() {
  uid_t uid;
  gid_t gid;
  if (!PostgresUser(&uid, &gid)) return Error::New("postgres: there is no postgres user");
  // The server refuses to start on a data directory whose mode is open to everybody, hence 0700.
  std::string data = root_->MakeDir("data", 0700);
  std::string sock = root_->MakeDir("sock", 0755);
  // Created before initdb runs, so Log() has a file to read even when Start fails early.
  std::string log = root_->WriteFile("server.log", "", 0666);
  if (::chown(data.c_str(), uid, gid) != 0 || ::chown(sock.c_str(), uid, gid) != 0 ||
      ::chown(log.c_str(), uid, gid) != 0) {
    return Error::New("postgres: cannot hand the data directory to the postgres user");
  }
  // The -U option fixes the superuser's name to the one ConnString uses. Skipping the sync to disk
  // costs nothing here, as the data is thrown away with the object.
  ChildProcess initdb;
  std::string err;
  ChildOptions opts{.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=" + root_->path()},
                    .dir = root_->path(),
                    .log_path = root_->Join("initdb.log"),
                    .user = std::make_pair(uid, gid)};
  // The log file is created by us before the switch of user.
  if (!initdb.Start({bindir_ + "/initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8", "--no-locale",
                     "--no-sync", "--no-instructions"},
                    opts, &err)) {
    return Error::New("postgres: initdb: " + err);
  }
  int status = initdb.Wait();
  if (status != 0) {
    return Error::New("postgres: initdb exited " + std::to_string(status) + ": " + root_->ReadFile("initdb.log"));
  }
  return {};
}

// Call it once per object: initdb refuses a directory that already holds files. The data directory
// is made once and shared by all the attempts below; only the port changes between them.
Error PostgresCluster::Start() {
  if (std::string why = Unavailable(); !why.empty()) return Error::New("postgres: " + why);
  bindir_ = FindBindir();
  ZELTRA_TRY(InitDb());
  uid_t uid = 0;
  gid_t gid = 0;
  if (!PostgresUser(&uid, &gid)) return Error::New("postgres: there is no postgres user");

  // A port that was free may be taken before the server binds it: retry.
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    if (port_ == 0) return Error::New("postgres: no free port");
    std::string err;
    ChildOptions opts{.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C"},
                      .dir = root_->path(),
                      .log_path = root_->Join("server.log"),
                      .user = std::make_pair(uid, gid)};
    // The socket goes to a directory of this cluster's own, apart from that of any other server on
    // the machine. The settings turned off trade crash safety for speed.
    if (!server_.Start({bindir_ + "/postgres", "-D", root_->Join("data"), "-p", std::to_string(port_), "-k",
                        root_->Join("sock"), "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c",
                        "synchronous_commit=off", "-c", "full_page_writes=off", "-c", "max_connections=50", "-c",
                        "shared_buffers=16MB"},
                       opts, &err)) {
      return Error::New("postgres: " + err);
    }
    std::string conninfo = ConnString() + " connect_timeout=2";
    // A server that dies at once, as on a taken port, ends the wait early. Otherwise 600 rounds of
    // 100 ms allow at least 60 seconds. PQping reports a server that is still starting up as
    // rejecting connections, so only PQPING_OK counts.
    for (int i = 0; i < 600 && server_.Running(); ++i) {
      if (PQping(conninfo.c_str()) == PQPING_OK) return {};
      std::this_thread::sleep_for(100ms);
    }
    // Each failed attempt replaces the text, so the final error shows the log as it stood after
    // the last one.
    last = Log();
    Stop();
  }
  return Error::New("postgres: the server did not start:\n" + last);
}

Error PostgresCluster::CreateDatabase(const std::string& name) {
  PGconn* conn = PQconnectdb(ConnString().c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish, which is needed even
    // when connecting failed.
    std::string msg = PQerrorMessage(conn);
    PQfinish(conn);
    return Error::New("postgres: connect: " + std::string(strutil::TrimRight(msg, "\n \r")));
  }
  // A database name cannot be sent as a query parameter, so it is quoted into the SQL text: a"b
  // becomes "a""b". The result must be released with PQfreemem.
  char* ident = PQescapeIdentifier(conn, name.c_str(), name.size());
  if (!ident) {
    std::string msg = PQerrorMessage(conn);
    PQfinish(conn);
    return Error::New("postgres: " + std::string(strutil::TrimRight(msg, "\n \r")));
  }
  std::string sql = std::string("CREATE DATABASE ") + ident;
  PQfreemem(ident);
  PGresult* res = PQexec(conn, sql.c_str());
  Error err;
  // PQresultStatus reports a null result as a fatal error, so running out of memory in PQexec
  // lands here too.
  if (PQresultStatus(res) != PGRES_COMMAND_OK) err = Error::New("postgres: create database: " + std::string(strutil::TrimRight(PQerrorMessage(conn), "\n \r")));
  PQclear(res);
  PQfinish(conn);
  return err;
}

// An immediate shutdown writes no checkpoint, so after a failed attempt the next server may first
// have to recover the same data directory.
void PostgresCluster::Stop() {
  // SIGQUIT is the server's immediate shutdown: it ends its own backends.
  server_.Stop(SIGQUIT, 30s);
}

}  // namespace zeltra::testsupport
