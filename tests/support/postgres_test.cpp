/*
 * Runs real servers through PostgresCluster and looks at them from outside, over libpq, in the
 * file system and by process ID. QueryOne turns a value or a failure into text, so each query is
 * checked with one string comparison. Where the server cannot run, the tests skip with the reason
 * Unavailable gives.
 */
#include "tests/support/postgres.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace zeltra::testsupport {
namespace {

// The value of a one-row, one-column query, or the error text.
std::string QueryOne(const std::string& conninfo, const std::string& sql) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(conn);
    PQfinish(conn);
    return "connect failed: " + msg;
  }
  PGresult* res = PQexec(conn, sql.c_str());
  // Zero rows or several take the error branch as well. The value is copied into out before
  // PQclear frees the result that holds it.
  std::string out = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1 ? PQgetvalue(res, 0, 0)
                                                                                   : "query failed: " + std::string(PQerrorMessage(conn));
  PQclear(res);
  PQfinish(conn);
  return out;
}

TEST(PostgresClusterTest, StartsAcceptsConnectionsAndCleansUp) {
  if (std::string why = PostgresCluster::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  pid_t server_pid = -1;
  std::string data_dir;
  {
    PostgresCluster pg;
    Error err = pg.Start();
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_GT(pg.port(), 0);
    EXPECT_EQ(pg.ConnString(), "host=127.0.0.1 port=" + std::to_string(pg.port()) + " user=postgres dbname=postgres");
    EXPECT_EQ(QueryOne(pg.ConnString(), "SELECT current_user"), "postgres");
    // The number has the form 150004, so its first two digits are the major version.
    EXPECT_EQ(QueryOne(pg.ConnString(), "SHOW server_version_num").substr(0, 2), "15");

    ASSERT_TRUE(pg.CreateDatabase("zeltra_state").ok());
    EXPECT_EQ(QueryOne(pg.ConnString("zeltra_state"), "SELECT current_database()"), "zeltra_state");
    // An awkward name is quoted, not interpreted.
    ASSERT_TRUE(pg.CreateDatabase("odd\"; DROP DATABASE zeltra_state; --").ok());
    // Had the name above been run as SQL, zeltra_state would be gone and this connection would
    // fail.
    EXPECT_EQ(QueryOne(pg.ConnString("zeltra_state"), "SELECT 1"), "1");
    Error dup = pg.CreateDatabase("zeltra_state");
    // An Error converts to true when it holds an error, the reverse of ok().
    ASSERT_TRUE(dup);
    EXPECT_NE(dup.Message().find("already exists"), std::string::npos) << dup.Message();

    data_dir = QueryOne(pg.ConnString(), "SHOW data_directory");
    server_pid = pg.pid();
    EXPECT_GT(server_pid, 0);
    EXPECT_EQ(::access(data_dir.c_str(), F_OK), 0);
  }
  // Destruction stopped the server and removed its files.
  EXPECT_NE(::access(data_dir.c_str(), F_OK), 0) << data_dir;
  // Signal 0 only asks whether the process exists. A zombie would still be found, so this also
  // shows that the server was reaped.
  EXPECT_NE(::kill(server_pid, 0), 0);
}

TEST(PostgresClusterTest, TwoClustersRunSideBySide) {
  if (std::string why = PostgresCluster::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  PostgresCluster a, b;
  ASSERT_TRUE(a.Start().ok()) << a.Log();
  ASSERT_TRUE(b.Start().ok()) << b.Log();
  EXPECT_NE(a.port(), b.port());
  ASSERT_TRUE(a.CreateDatabase("only_in_a").ok());
  EXPECT_EQ(QueryOne(a.ConnString("only_in_a"), "SELECT 1"), "1");
  // The database exists only in the other cluster, so QueryOne returns its connection error here
  // instead of "1".
  EXPECT_NE(QueryOne(b.ConnString("only_in_a"), "SELECT 1"), "1");
  a.Stop();
  EXPECT_EQ(a.pid(), -1);
  // The string still names the port a used; nothing answers there now, while b is untouched.
  EXPECT_NE(QueryOne(a.ConnString(), "SELECT 1"), "1");
  EXPECT_EQ(QueryOne(b.ConnString(), "SELECT 1"), "1");
}

}  // namespace
}  // namespace zeltra::testsupport
