// Binary COPY into a private PostgreSQL server.
#include "internal/state/pg.h"

#include <gtest/gtest.h>

#include "tests/support/postgres.h"

namespace zeltra::state {
namespace {

using dbutil::Args;
using dbutil::Blob;
using dbutil::Json;
using dbutil::Null;
using dbutil::Value;
using timeutil::Time;

// Each test runs against a server of its own, with a fresh table t whose columns cover the types
// under test. A skip or a failed assertion in SetUp keeps the test body from running, so the
// bodies can use db_ without checking it.
class PgCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testsupport::PostgresCluster::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(pg_.Start().ok()) << pg_.Log();
    // The option is appended as a space-separated keyword=value pair, so ConnString has to be in
    // that form and not a URI.
    auto db = OpenPostgres(pg_.ConnString() + " sslmode=disable");
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = *db;
    ASSERT_TRUE(db_->Exec(ctx_,
                          "CREATE TABLE t (id int8 PRIMARY KEY, small int2, mid int4, f float8, b bool, s text, "
                          "v varchar(8), raw bytea, at timestamptz, doc jsonb, plain json, n name)")
                    .ok());
  }
  // Runs on the pool, not on a test's transaction, so it sees committed rows only. A failed query
  // gives -1, which cannot be mistaken for an empty table.
  int64_t Count() {
    auto row = dbutil::QueryRow(*db_, ctx_, "SELECT COUNT(*) FROM t");
    return row.ok() ? (*row)->Int(0) : -1;
  }
  // The pointers refer into `rows`, so the vector must outlive their use and must not be resized
  // meanwhile.
  static std::vector<const Args*> Ptrs(const std::vector<Args>& rows) {
    std::vector<const Args*> out;
    for (const auto& r : rows) out.push_back(&r);
    return out;
  }

  // Declared before db_ because members are destroyed in reverse order: the fixture lets go of the
  // pool before the server object goes away.
  testsupport::PostgresCluster pg_;
  std::shared_ptr<PgDB> db_;
  context::Context ctx_;
  // Values in a row are matched to this list by position. Column n is left out, so it stays NULL
  // here and serves as the unsupported type in the refusal test.
  const std::string cols_ = "id, small, mid, f, b, s, v, raw, at, doc, plain";
};

TEST_F(PgCopyTest, EveryKindOfValueArrivesAsBound) {
  // Nanoseconds are cut to the server's microseconds towards the past.
  const Time at = Time::FromUnix(1767225600, 123456789);
  // The first row holds the int2 minimum and int4 maximum, a blob whose explicit length 3 keeps
  // its leading NUL, and 2^53 + 1, which a double cannot hold. The second has NULLs, a jsonb null
  // (not an SQL NULL) and a time 1 ns before the epoch: cut towards the past it is -1 microsecond,
  // cut towards zero it would be 0.
  const std::vector<Args> rows = {
      {int64_t{1}, int64_t{-32768}, int64_t{2147483647}, 1.5, true, std::string("tab\there\nnewline"),
       std::string("short"), Blob{std::string("\0\xff\\", 3)}, at, Json{R"({"big": 9007199254740993})"},
       Json{R"({"b":1,  "a":2})"}},
      {int64_t{2}, Value(Null{}), Value(Null{}), Value(Null{}), false, std::string(""), Value(Null{}),
       Value(Null{}), Time::FromUnix(-1, 999999999), Json{"null"}, Value(Null{})},
  };
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  auto n = CopyRows(**tx, ctx_, "t", cols_, Ptrs(rows));
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 2);
  ASSERT_TRUE((*tx)->Commit().ok());

  // The same values through ordinary parameters, compared on the server.
  for (const auto& r : rows) {
    Args args = r;
    // Columns that are NULL in the second row need IS NOT DISTINCT FROM, since NULL = NULL is not
    // true. The json type has no equality operator, so `plain` is compared as text and its value
    // is bound as a string. The id goes last because its placeholder is the last one.
    auto same = dbutil::QueryRow(
        *db_, ctx_,
        "SELECT small IS NOT DISTINCT FROM ?::int2 AND mid IS NOT DISTINCT FROM ?::int4 AND f IS NOT DISTINCT FROM ? "
        "AND b = ? AND s = ? AND v IS NOT DISTINCT FROM ? AND raw IS NOT DISTINCT FROM ? AND at = ? AND doc = ? AND "
        "plain::text IS NOT DISTINCT FROM ?::text FROM t WHERE id = ?",
        {args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8], args[9],
         std::holds_alternative<Json>(args[10]) ? Value(std::get<Json>(args[10]).text) : args[10], args[0]});
    ASSERT_TRUE(same.ok()) << same.error().Message();
    EXPECT_TRUE((*same)->Bool(0)) << "row " << std::get<int64_t>(r[0]);
  }
  auto row = dbutil::QueryRow(*db_, ctx_, "SELECT at, doc->>'big', plain::text FROM t WHERE id = 1");
  ASSERT_TRUE(row.ok());
  // Checked against literals, because the loop above would also pass if both paths lost the same
  // digits: 123456789 ns must come back as 123456000.
  EXPECT_EQ((*row)->Time(0).Nanosecond(), 123456000);
  EXPECT_EQ((*row)->Text(1), "9007199254740993");
  EXPECT_EQ((*row)->Text(2), R"({"b":1,  "a":2})");  // json keeps its text
}

// What cannot be sent in the column's binary form is refused before any
// byte reaches the server, so the transaction stays usable; what the
// server refuses fails the whole COPY.
TEST_F(PgCopyTest, RefusalsBeforeAndAfterSending) {
  // The id is always 7, so any two rows built here collide on the primary key; the duplicate
  // further down relies on it.
  auto row = [](Value mid, Value s) -> Args {
    return {int64_t{7}, Value(Null{}), std::move(mid), Value(Null{}), true, std::move(s), Value(Null{}),
            Value(Null{}), Time::FromUnix(0, 0), Json{"{}"}, Value(Null{})};
  };
  struct Case {
    std::string name;
    std::string columns;
    Args values;
  };
  // 1 << 40 exceeds int4, the string "12" is not parsed into a number, and one value is given for
  // eleven columns.
  const std::vector<Case> unsupported = {
      {"int4 out of range", cols_, row(int64_t{1} << 40, std::string("x"))},
      {"text into int4", cols_, row(std::string("12"), std::string("x"))},
      {"int8 into text", cols_, row(int64_t{1}, int64_t{1})},
      {"too few values", cols_, Args{int64_t{7}}},
      {"unknown column type", "id, n", Args{int64_t{7}, std::string("x")}},
  };
  // All cases share one transaction: had any of them aborted it, the good row after the loop would
  // fail.
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  for (const auto& c : unsupported) {
    std::vector<Args> rows = {c.values};
    auto n = CopyRows(**tx, ctx_, "t", c.columns, Ptrs(rows));
    ASSERT_FALSE(n.ok()) << c.name;
    EXPECT_TRUE(n.error().Is(ErrCopyUnsupported)) << c.name << ": " << n.error().Message();
  }
  // Still usable: a good row goes in.
  std::vector<Args> good = {row(int64_t{5}, std::string("x"))};
  ASSERT_TRUE(CopyRows(**tx, ctx_, "t", cols_, Ptrs(good)).ok());
  // Encoded once for the table's types (read on the pool or on the
  // transaction alike), sent, then answered: a duplicate key fails the
  // COPY with the server's words.
  auto types = CopyColumnTypes(*db_, ctx_, "t", cols_);
  ASSERT_TRUE(types.ok()) << types.error().Message();
  auto onTx = CopyColumnTypes(**tx, ctx_, "t", cols_);
  ASSERT_TRUE(onTx.ok());
  EXPECT_EQ(*types, *onTx);
  auto encoded = EncodeCopy(*types, Ptrs(good));
  ASSERT_TRUE(encoded.ok());
  // Sending succeeds although id 7 is already in the table; the refusal shows up only in
  // CopyResult.
  ASSERT_TRUE(SendCopy(**tx, ctx_, "t", cols_, *encoded).ok());
  auto dup = CopyResult(**tx);
  ASSERT_FALSE(dup.ok());
  EXPECT_FALSE(dup.error().Is(ErrCopyUnsupported));
  EXPECT_NE(dup.error().Message().find("unique constraint"), std::string::npos) << dup.error().Message();
  EXPECT_FALSE(CopyResult(**tx).ok());  // nothing under way any more
  // The rollback also removes the first good row, which frees id 7 for the next transaction.
  ASSERT_TRUE((*tx)->Rollback().ok());
  EXPECT_EQ(Count(), 0);

  // A statement after an unanswered COPY waits for it first.
  auto tx2 = db_->Begin(ctx_);
  ASSERT_TRUE(tx2.ok());
  // The encoded rows are not tied to a transaction, so the same bytes are sent again.
  ASSERT_TRUE(SendCopy(**tx2, ctx_, "t", cols_, *encoded).ok());
  auto seen = dbutil::QueryRow(**tx2, ctx_, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(seen.ok()) << seen.error().Message();
  EXPECT_EQ((*seen)->Int(0), 1);
  seen->reset();
  ASSERT_TRUE((*tx2)->Commit().ok());
  EXPECT_EQ(Count(), 1);

  // Only PostgreSQL transactions can stream.
  class OtherTx : public dbutil::Tx {
   public:
    Result<int64_t> Exec(const context::Context&, std::string_view, const Args&) override { return int64_t{0}; }
    Result<std::unique_ptr<dbutil::Rows>> Query(const context::Context&, std::string_view, const Args&) override {
      return Error::New("none");
    }
    Error Commit() override { return {}; }
    Error Rollback() override { return {}; }
  } other;
  // OtherTx::Query fails with a different error, so merely passing that on would not satisfy this
  // check.
  EXPECT_TRUE(CopyRows(other, ctx_, "t", cols_, Ptrs(good)).error().Is(ErrCopyUnsupported));
}

}  // namespace
}  // namespace zeltra::state
