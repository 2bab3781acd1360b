/*
 * Pins the exact JSON text of a transaction log line, the way the log file grows on disk, and the
 * arithmetic behind progress rate and remaining time. The encoding cases compare whole strings, so
 * key order, escaping and left-out fields are all part of the contract. The file test opens the
 * same path twice, because appending and truncating look alike after a single open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/state/migrate.h"
#include "tests/support/tempdir.h"

namespace zeltra::state {
namespace {

using namespace std::chrono_literals;

TEST(TransactionLog, LineFormat) {
  Time at = Time::Date(2026, 6, 1, 10, 0, 0, 500000000);
  EXPECT_EQ(TransactionLog::Encode({.At = at, .Table = "agents", .Op = "insert", .ID = "a<1>", .Status = "ok"}),
            "{\"ts\":\"2026-06-01T10:00:00.5Z\",\"table\":\"agents\",\"op\":\"insert\",\"id\":\"a\\u003c1\\u003e\","
            "\"status\":\"ok\"}");
  // Unset id, status, error and last_id leave no key behind, and a whole second prints without a
  // fraction.
  EXPECT_EQ(TransactionLog::Encode({.At = Time::Date(2026, 6, 1), .Table = "t", .Op = "checkpoint"}),
            "{\"ts\":\"2026-06-01T00:00:00Z\",\"table\":\"t\",\"op\":\"checkpoint\"}");
  EXPECT_EQ(TransactionLog::Encode({.At = at, .Table = "t", .Op = "insert", .ID = "x", .Status = "error",
                                    .Error = "boom", .LastID = "z"}),
            "{\"ts\":\"2026-06-01T10:00:00.5Z\",\"table\":\"t\",\"op\":\"insert\",\"id\":\"x\",\"status\":\"error\","
            "\"error\":\"boom\",\"last_id\":\"z\"}");
}

TEST(TransactionLog, AppendsWithOwnerOnlyModeAndNeverTruncates) {
  testsupport::TempDir dir;
  std::string path = dir.Join("tx.jsonl");
  for (int round = 0; round < 2; ++round) {
    auto log = TransactionLog::Open(path);
    ASSERT_TRUE(log.ok()) << log.error().Message();
    ASSERT_TRUE((*log)->Append({.Table = "agents", .Op = "insert", .ID = "a", .Status = "ok"}).ok());
    ASSERT_TRUE((*log)->Checkpoint("agents", "").ok());
    // Each line is on disk as soon as Append returns.
    std::string text = dir.ReadFile("tx.jsonl");
    // Two lines are added per round, so round 1 expects 4; a truncating Open would leave 2.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * round + 2);
    ASSERT_TRUE((*log)->Close().ok());
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto bad = TransactionLog::Open(dir.path());
  ASSERT_FALSE(bad.ok());
  // Searching backwards from position 0 is a prefix test; the system's own reason after the colon
  // stays unchecked.
  EXPECT_EQ(bad.error().Message().rfind("open txlog \"" + dir.path() + "\": ", 0), 0u) << bad.error().Message();
}

TEST(ComputeRateAndETA, Cases) {
  Time start = Time::Date(2026, 1, 1);
  struct Case {
    Time now;
    int64_t done, total;
    double rate;
    Duration eta;
  };
  // With 4 of 10 done after 2s the rate is 2 per second and the other 6 need 3s. No progress or no
  // elapsed time gives zero for both values; a total that is zero or already reached zeroes only
  // the ETA.
  std::vector<Case> cases = {
      {start.Add(2s), 0, 10, 0, 0s},     {start, 5, 10, 0, 0s},          {start.Add(2s), 10, 10, 5, 0s},
      {start.Add(2s), 12, 10, 6, 0s},    {start.Add(2s), 4, 0, 2, 0s},   {start.Add(2s), 4, 10, 2, 3s},
  };
  for (const auto& c : cases) {
    auto [rate, eta] = computeRateAndETA(start, c.done, c.total, c.now);
    EXPECT_DOUBLE_EQ(rate, c.rate) << c.done << "/" << c.total;
    EXPECT_EQ(eta, c.eta) << c.done << "/" << c.total;
  }
}

}  // namespace
}  // namespace zeltra::state
