// A toy record kind declared with the entity helper and driven through the
// real engines: SQLite here, a throwaway PostgreSQL server in the postgres
// build of this file.
#include "internal/state/entity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/state/store_impl.h"
#include "tests/support/postgres.h"
#include "tests/support/tempdir.h"

namespace zeltra::state {
namespace {

using namespace std::chrono_literals;

// Only literals become statement text.
static_assert(!std::is_constructible_v<SqlText, std::string>);
// A pointer may lead to text put together at run time, so it is refused just as std::string is,
// although a literal would convert to it.
static_assert(!std::is_constructible_v<SqlText, const char*>);
static_assert(!std::is_constructible_v<SqlText, std::string_view>);

// Has a field for each column kind declared in Gadgets. The optional members can tell absent from
// empty; the plain ones can't, so a Note stored as NULL and an empty Note are the same to a
// reader.
struct Gadget {
  std::string ID;
  std::string Name;
  std::string Note;
  int64_t Size = 0;
  Duration Wait{0};
  bool Enabled = false;
  // Three states: absent, false and true.
  std::optional<bool> Checked;
  Time Made;
  Time Seen;
  std::string Raw;
  std::optional<std::string> Extra;
  std::optional<value::Map> Spec;
  std::optional<std::vector<std::string>> Tags;
  std::optional<StringMap> Labels;
  std::optional<StringMap> Meta;
  std::optional<value::Map> Data;
  std::string Doc;
  std::string Kind;
  int64_t Code = 0;
  // ORDER is a reserved word in SQL, so the column declaration carries the double quotes as part
  // of the name.
  std::string Order;
};

// The order of the columns is also their order in the INSERT and SELECT lists and thus that of the
// bound values. No key is named, so id serves as the key. The two tables below must have the same
// columns as this declaration.
const Entity<Gadget>& Gadgets() {
  using R = Gadget;
  // Two columns carry extra rules. spec keeps its place in the SELECT list but is decoded after
  // all the others, which decides the error reported when several columns are bad. code is written
  // as NULL unless Kind is \"done\", whatever number the record holds.
  static const Entity<R> e({
      .table = "gadgets",
      .scanName = "scanGadget",
      .columns = {col::Text("id", &R::ID),
                  col::Text("name", &R::Name),
                  col::OptText("note", &R::Note),
                  col::Int("size", &R::Size),
                  col::Nanos("wait_ns", &R::Wait),
                  col::Bool("enabled", &R::Enabled),
                  col::TriState("checked", &R::Checked),
                  col::Time("made", &R::Made),
                  col::OptTime("seen", &R::Seen),
                  col::Bytes("raw", &R::Raw),
                  col::OptBytes("extra", &R::Extra),
                  col::OptJson("spec", &R::Spec).ScanLast(),
                  col::Json("tags", &R::Tags),
                  col::Json("labels", &R::Labels),
                  col::Object("meta", &R::Meta),
                  col::Object("data", &R::Data),
                  col::JsonText("doc", &R::Doc, "[]"),
                  col::Text("kind", &R::Kind),
                  col::Int("code", &R::Code).NullWhen([](const R& g) { return g.Kind != "done"; }),
                  col::OptText("\"order\"", &R::Order)},
      .sortable = {"id", "size", "made", "seen"},
      .defaultSort = "made",
      .translateDuplicates = true,
  });
  return e;
}

// SQLite keeps instants and JSON as TEXT and flags as INTEGER. name is UNIQUE besides the primary
// key, which gives the tests a second way to cause a duplicate. doc can be NOT NULL because its
// column kind writes [] in place of empty text.
const char* kSQLiteTable =
    "CREATE TABLE gadgets (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, note TEXT, size INTEGER NOT NULL, "
    "wait_ns INTEGER NOT NULL, enabled INTEGER NOT NULL, checked INTEGER, made TEXT NOT NULL, seen TEXT, "
    "raw BLOB NOT NULL, extra BLOB, spec TEXT, tags TEXT, labels TEXT, meta TEXT, data TEXT, doc TEXT NOT NULL, "
    "kind TEXT NOT NULL, code INTEGER, \"order\" TEXT)";
// Has the same columns with the same NULL rules, but with PostgreSQL's own types for flags,
// instants, bytes and JSON.
const char* kPostgresTable =
    "CREATE TABLE gadgets (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, note TEXT, size BIGINT NOT NULL, "
    "wait_ns BIGINT NOT NULL, enabled BOOLEAN NOT NULL, checked BOOLEAN, made TIMESTAMPTZ NOT NULL, "
    "seen TIMESTAMPTZ, raw BYTEA NOT NULL, extra BYTEA, spec JSONB, tags JSONB, labels JSONB, meta JSONB, "
    "data JSONB, doc JSONB NOT NULL, kind TEXT NOT NULL, code BIGINT, \"order\" TEXT)";

// Whole microseconds, which both engines keep exactly.
Time T(int sec, int64_t usec = 0) { return Time::Date(2026, 3, 1, 12, 0, sec, usec * 1000); }

// Derives the name from the id, so two plain records clash on the UNIQUE name just when their ids
// clash too. Kind is \"new\", which means a Code set on such a record isn't stored.
Gadget Plain(std::string id, int sec = 0) {
  Gadget g;
  g.ID = id;
  g.Name = "name-" + id;
  g.Made = T(sec);
  g.Kind = "new";
  return g;
}

// The test parameter is the engine name. Each test gets its own store with an empty gadgets table,
// so tests can reuse ids such as \"a\" without meeting each other's rows.
class EntityTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Config cfg;
    if (GetParam() == "sqlite") {
      cfg.Backend = "sqlite";
      cfg.SQLite.Path = dir_.Join("toy.db");
    } else {
      // A skip in SetUp keeps the test body from running, but TearDown still runs, which is why it
      // checks store_ before closing.
      if (std::string why = testsupport::PostgresCluster::Unavailable(); !why.empty()) GTEST_SKIP() << why;
      pgsrv_ = std::make_unique<testsupport::PostgresCluster>();
      Error err = pgsrv_->Start();
      ASSERT_TRUE(err.ok()) << err.Message();
      ASSERT_TRUE(pgsrv_->CreateDatabase("toy").ok());
      cfg.Backend = "postgresql";
      cfg.PostgreSQL.DSN = pgsrv_->ConnString("toy") + " sslmode=disable";
    }
    auto s = NewStore(&cfg);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = std::move(*s);
    // Asked of the opened store and then used for the table, for encoding and for Where, so that
    // all three agree on the engine.
    pg_ = store_->postgres();
    // gadgets isn't one of the store's own tables, so it is made here through the same handle that
    // the tests use.
    auto r = db().Exec(ctx_, pg_ ? kPostgresTable : kSQLiteTable);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  void TearDown() override {
    if (store_) {
      EXPECT_TRUE(store_->Close().ok());
    }
  }
  dbutil::DB& db() { return *store_->db(); }

  void Create(const std::vector<Gadget>& gs) {
    // A failed ASSERT leaves this helper only; the calling test goes on with the rows made so far,
    // and its later checks may fail as a result.
    for (const auto& g : gs) {
      Error err = Gadgets().Create(db(), ctx_, "CreateGadget", g, pg_);
      ASSERT_TRUE(err.ok()) << err.Message();
    }
  }

  // Reduces a listing to its ids in row order, so one comparison covers both which rows were found
  // and how they were sorted. A failed listing is recorded as a test failure and gives an empty
  // list.
  std::vector<std::string> Ids(const Where& w, const std::string& tail) {
    std::vector<std::string> out;
    auto l = Gadgets().List(db(), ctx_, "ListGadgets", w, tail);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    if (l.ok())
      for (const auto& g : *l) out.push_back(g.ID);
    return out;
  }

  // Members are destroyed from last to first: the store goes before the server it talks to, and
  // the directory with the SQLite file goes last.
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::PostgresCluster> pgsrv_;
  std::unique_ptr<Store> store_;
  bool pg_ = false;
  Ctx ctx_;
};

// Compares field by field so that a failure names the field; the trace adds the name of the case.
// A new member of Gadget has to be added here too, or its round trip goes unchecked.
void ExpectSame(const Gadget& got, const Gadget& want, const std::string& name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.Note, want.Note);
  EXPECT_EQ(got.Size, want.Size);
  EXPECT_EQ(got.Wait, want.Wait);
  EXPECT_EQ(got.Enabled, want.Enabled);
  EXPECT_EQ(got.Checked, want.Checked);
  EXPECT_EQ(got.Made, want.Made);
  EXPECT_EQ(got.Seen, want.Seen);
  EXPECT_EQ(got.Raw, want.Raw);
  EXPECT_EQ(got.Extra, want.Extra);
  // Presence is compared first, because the contents can be compared only when both sides hold a
  // map.
  EXPECT_EQ(got.Spec.has_value(), want.Spec.has_value());
  if (got.Spec && want.Spec) {
    EXPECT_EQ(value::Value(*got.Spec), value::Value(*want.Spec));
  }
  EXPECT_EQ(got.Tags, want.Tags);
  EXPECT_EQ(got.Labels, want.Labels);
  EXPECT_EQ(got.Meta, want.Meta);
  EXPECT_EQ(got.Data.has_value(), want.Data.has_value());
  if (got.Data && want.Data) {
    EXPECT_EQ(value::Value(*got.Data), value::Value(*want.Data));
  }
  EXPECT_EQ(got.Doc, want.Doc);
  EXPECT_EQ(got.Kind, want.Kind);
  EXPECT_EQ(got.Code, want.Code);
  EXPECT_EQ(got.Order, want.Order);
}

// Writes each record, reads it back through Get and compares it with want. It then asks the
// database which columns are NULL, because the record can't show that: a NULL note is read through
// COALESCE as empty text.
TEST_P(EntityTest, RoundTripsEveryColumnKind) {
  struct Case {
    std::string name;
    Gadget in;
    Gadget want;
    // Which of note, seen, extra, spec, code, "order" are stored as SQL NULL.
    std::string nulls;
  };
  Gadget full = Plain("full", 1);
  full.Note = "n";
  full.Size = -42;
  full.Wait = 1500ms;
  full.Enabled = true;
  // Present but false, which must not come back as absent.
  full.Checked = false;
  full.Made = T(1, 250);
  // The last whole microsecond of a second: rounding up anywhere on the way would move it to the
  // next second.
  full.Seen = T(2, 999999);
  // The explicit length keeps the zero byte, where a C string would end. The byte 0xff can't occur
  // in UTF-8, so the column has to carry raw bytes and not text.
  full.Raw = std::string("\x00\xff<&>", 5);
  full.Extra = std::string("\x00", 1);
  full.Spec = value::Map{{"cpu", value::Value(2.5)}, {"on", value::Value(true)}};
  // The angle brackets are escaped in the stored JSON and must come back as plain characters, with
  // the list still in its given order.
  full.Tags = std::vector<std::string>{"b", "a<b>"};
  full.Labels = StringMap{{"env", "prod"}};
  full.Meta = StringMap{{"k", "v"}};
  // Given as a float because decodeAnyMap reads numbers back as floats.
  full.Data = value::Map{{"n", value::Value(1.0)}};
  full.Doc = "[\"x\"]";
  full.Kind = "done";
  full.Code = 7;
  full.Order = "first";

  Gadget empty = Plain("empty");
  // Spec, Tags and Labels are stored differently when empty and when absent, for example Tags as
  // [] or null, so here they come back present and empty.
  empty.Spec = value::Map{};
  empty.Tags = std::vector<std::string>{};
  empty.Labels = StringMap{};
  empty.Meta = StringMap{};
  empty.Data = value::Map{};
  // An empty value is stored as zero bytes and not as NULL, so extra isn't in this case's list of
  // NULL columns.
  empty.Extra = std::string();
  empty.Kind = "done";  // a finished zero code is kept
  Gadget emptyWant = empty;
  emptyWant.Meta.reset();  // {} objects read back absent
  emptyWant.Data.reset();
  // The empty Doc is replaced while writing, so the record reads back with [] and not with the
  // empty text it was given.
  emptyWant.Doc = "[]";

  Gadget bare = Plain("bare");
  bare.Code = 9;  // dropped: not finished
  Gadget bareWant = bare;
  bareWant.Code = 0;
  bareWant.Doc = "[]";

  std::vector<Case> cases = {
      {"every field set", full, full, ""},
      {"empty but present", empty, emptyWant, "note seen order"},
      {"absent", bare, bareWant, "note seen extra spec code order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Gadgets().Create(db(), ctx_, "CreateGadget", c.in, pg_).ok());
    auto got = Gadgets().Get(db(), ctx_, {c.in.ID}, pg_);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ExpectSame(*got, c.want, c.name);
    // tags, labels, meta and data aren't asked about, since when absent they are written as JSON
    // text, null or {}, and not as SQL NULL.
    auto row = dbutil::QueryRow(db(), ctx_,
                                "SELECT note IS NULL, seen IS NULL, extra IS NULL, spec IS NULL, code IS NULL, "
                                "\"order\" IS NULL FROM gadgets WHERE id = ?",
                                {c.in.ID});
    ASSERT_TRUE(row.ok()) << row.error().Message();
    const char* names[] = {"note", "seen", "extra", "spec", "code", "order"};
    for (int i = 0; i < 6; ++i) {
      // Spaces around both strings make the search match whole words: \" seen \" is found in \"
      // note seen order \", and a name that is just part of another word wouldn't be.
      bool wantNull = (" " + c.nulls + " ").find(std::string(" ") + names[i] + " ") != std::string::npos;
      EXPECT_EQ((*row)->Bool(i), wantNull) << names[i];
    }
  }
  EXPECT_TRUE(Gadgets().Get(db(), ctx_, {std::string("nope")}, pg_).error() == ErrNotFound);
}

// Compares the generated SQL with the declaration. An optional text column is selected through
// COALESCE so that NULL reads as ''; the other kinds are selected bare. Updating sets the columns
// in declared order without the key, whose value is bound last, for the WHERE clause.
TEST_P(EntityTest, StatementsComeFromTheDeclaration) {
  const auto& e = Gadgets();
  EXPECT_EQ(
      e.Insert(),
      "INSERT INTO gadgets (id, name, note, size, wait_ns, enabled, checked, made, seen, raw, extra, spec, tags, "
      "labels, meta, data, doc, kind, code, \"order\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?)");
  EXPECT_EQ(e.Select(),
            "SELECT id, name, COALESCE(note, ''), size, wait_ns, enabled, checked, made, seen, raw, extra, spec, tags, "
            "labels, meta, data, doc, kind, code, COALESCE(\"order\", '') FROM gadgets");
  EXPECT_EQ(e.Delete(), "DELETE FROM gadgets WHERE id = ?");
  EXPECT_EQ(e.Update().rfind("UPDATE gadgets SET name = ?, note = ?, ", 0), 0u) << e.Update();
  const std::string tail = ", \"order\" = ? WHERE id = ?";
  // Stops the test if the statement is too short. The subtraction below is unsigned and would wrap
  // round to a huge position, for which substr throws.
  ASSERT_GT(e.Update().size(), tail.size());
  EXPECT_EQ(e.Update().substr(e.Update().size() - tail.size()), tail) << e.Update();
  EXPECT_TRUE(e.Check().ok()) << e.Check().Message();
}

// An update or delete that touches no row reports ErrNotFound, so the caller learns that the key
// is gone without having to read first.
TEST_P(EntityTest, UpdateAndDeleteByKey) {
  Gadget g = Plain("g1");
  Create({g});
  g.Name = "renamed";
  g.Labels = StringMap{{"a", "b"}};
  g.Seen = T(5);
  ASSERT_TRUE(Gadgets().UpdateRow(db(), ctx_, "UpdateGadget", g, pg_).ok());
  auto got = Gadgets().Get(db(), ctx_, {std::string("g1")}, pg_);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Name, "renamed");
  EXPECT_EQ(got->Labels, g.Labels);
  EXPECT_EQ(got->Seen, T(5));
  // Never created: UpdateRow must report this and not insert the row.
  Gadget ghost = Plain("ghost");
  EXPECT_TRUE(Gadgets().UpdateRow(db(), ctx_, "UpdateGadget", ghost, pg_) == ErrNotFound);
  ASSERT_TRUE(Gadgets().DeleteRow(db(), ctx_, "DeleteGadget", {std::string("g1")}).ok());
  // The same delete again, now with no row left to match.
  EXPECT_TRUE(Gadgets().DeleteRow(db(), ctx_, "DeleteGadget", {std::string("g1")}) == ErrNotFound);
}

TEST_P(EntityTest, DuplicatesAndBatches) {
  // a2 shares only its id with a, and sameName only its name, so the primary key and the UNIQUE
  // column are each tried separately.
  Gadget a = Plain("a"), b = Plain("b"), a2 = Plain("a");
  a2.Name = "other";
  Gadget sameName = Plain("c");
  sameName.Name = a.Name;
  // The clash is in the third record, after two good ones. Positions count from 0, which is why
  // the SQLite message names [2].
  std::vector<const Gadget*> dupInBatch = {&a, &b, &a2};
  Error err = Gadgets().CreateBatch(db(), ctx_, "CreateGadgets", dupInBatch, pg_);
  ASSERT_TRUE(err.Is(ErrDuplicateRecord)) << err.Message();
  // One statement on PostgreSQL, one per row (naming it) on SQLite.
  EXPECT_EQ(err.Message(), pg_ ? "state: CreateGadgets: state: duplicate record"
                               : "state: CreateGadgets [2]: state: duplicate record");
  // a and b were valid and came before the clash, so an empty table shows that the whole batch was
  // undone.
  auto all = Gadgets().List(db(), ctx_, "ListGadgets", Where(pg_), "");
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty()) << "a failed batch leaves nothing behind";

  // The same two records now go in, so the failed batch didn't leave their keys taken either.
  ASSERT_TRUE(Gadgets().CreateBatch(db(), ctx_, "CreateGadgets", {&a, &b}, pg_).ok());
  EXPECT_EQ(Gadgets().List(db(), ctx_, "ListGadgets", Where(pg_), "")->size(), 2u);
  err = Gadgets().Create(db(), ctx_, "CreateGadget", sameName, pg_);
  EXPECT_TRUE(err.Is(ErrDuplicateRecord)) << err.Message();
  EXPECT_EQ(err.Message(), "state: CreateGadget: state: duplicate record");
}

// JSON has no form for NaN, so spec can't be encoded. The error names the operation and the
// column, and for a batch also the position of the record between them.
TEST_P(EntityTest, EncodingFailuresNameTheColumn) {
  Gadget bad = Plain("nan");
  bad.Spec = value::Map{{"x", value::Value(std::numeric_limits<double>::quiet_NaN())}};
  Error err = Gadgets().Create(db(), ctx_, "CreateGadget", bad, pg_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("state: CreateGadget spec: state: marshal json: ", 0), 0u) << err.Message();
  // The good record comes first, so the failure is at position 1, and the last check shows that
  // the good one wasn't stored by itself.
  Gadget ok = Plain("ok");
  err = Gadgets().CreateBatch(db(), ctx_, "CreateGadgets", {&ok, &bad}, pg_);
  EXPECT_EQ(err.Message().rfind("state: CreateGadgets [1] spec: ", 0), 0u) << err.Message();
  EXPECT_TRUE(Gadgets().Get(db(), ctx_, {std::string("ok")}, pg_).error() == ErrNotFound);
}

TEST_P(EntityTest, ReadFailuresNameTheColumnInReadingOrder) {
  // This is the only row in the table, which lets the UPDATE below do without a WHERE clause.
  Create({Plain("r")});
  struct Case {
    std::string name, set, want;
  };
  // spec is read last, so a bad labels column is reported before it.
  std::vector<Case> cases = {
      {"wrong JSON type", "spec = '\"x\"'", "state: scanGadget spec: state: unmarshal json: "},
      {"two bad columns", "labels = '[1]'", "state: scanGadget labels: state: unmarshal json: "},
  };
  // Applies to SQLite alone, where made is a text column. A PostgreSQL TIMESTAMPTZ column can't
  // hold unparsed text, and PostgreSQL itself accepts 'yesterday' as a date.
  if (!pg_) cases.push_back({"timestamp text", "made = 'yesterday'", "state: scanGadget made: state: parse timestamp"});
  // The damage adds up, so the order of the cases matters. After the first, spec stays bad; the
  // second spoils labels as well, and labels is reported since spec is decoded last. The third
  // spoils made, which comes before labels and so is reported ahead of both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db().Exec(ctx_, "UPDATE gadgets SET " + c.set);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto got = Gadgets().Get(db(), ctx_, {std::string("r")}, pg_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message().rfind(c.want, 0), 0u) << got.error().Message();
    // A listing meets the same bad row and puts its own operation name and \"scan\" in front of
    // the message that Get gave.
    auto l = Gadgets().List(db(), ctx_, "ListGadgets", Where(pg_), "");
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().Message().rfind("state: ListGadgets scan: " + c.want, 0), 0u) << l.error().Message();
  }
}

// Five rows with known differences are filtered, sorted and paged, and each result is checked as a
// list of ids. The expected ids follow from the loop that builds the rows, so a change there
// affects many cases.
TEST_P(EntityTest, ConditionsOrderAndPaging) {
  std::vector<Gadget> gs;
  for (int i = 0; i < 5; ++i) {
    Gadget g = Plain("g" + std::to_string(i), i);
    g.Size = i * 10;
    g.Note = i % 2 ? "odd" : "";
    // g0 has no value, g1 and g2 hold false, g3 and g4 true. Asking for false must give g1 and g2
    // and leave out g0, whose value is NULL.
    g.Checked = i == 0 ? std::optional<bool>() : std::optional<bool>(i > 2);
    g.Labels = StringMap{{"env", i < 2 ? "prod" : "dev"}};
    // PROD differs from prod in case alone, so it matches on SQLite but not on PostgreSQL. The key
    // a.b holds a dot that must not be read as a path from a to b.
    if (i == 3) g.Labels = StringMap{{"env", "PROD"}, {"a.b", "1"}};
    // The capital W plays the same part for prefixes: \"widget-\" finds g4 on SQLite only.
    g.Name = i == 4 ? "Widget-x" : "widget-" + std::to_string(i);
    gs.push_back(g);
  }
  Create(gs);
  using V = std::vector<std::string>;
  const std::string byId = " ORDER BY id ASC";
  struct Case {
    std::string name;
    std::function<void(Where&)> build;
    V want;
    V wantSQLite;  // where SQLite's LIKE differs (ASCII case, wildcards); empty = same
  };
  // Filters given an empty or absent value add no condition, so an empty In list means no limit on
  // ids and not an empty result. Key is the exception and always adds its condition. Called with
  // empty text it finds nothing, because the empty notes of g0, g2 and g4 are stored as NULL, and
  // NULL equals nothing in SQL.
  std::vector<Case> cases = {
      {"nothing", [](Where&) {}, {"g0", "g1", "g2", "g3", "g4"}, {}},
      {"unset values add nothing",
       [](Where& w) {
         w.Eq("note", "").Flag("checked", std::optional<bool>()).In("id", {}).Range("made", Time(), Time());
         w.Prefix("name", "").Cursor("", false).If(false, "size > 1000").Label("labels", "", "x").Members("labels", {});
       },
       {"g0", "g1", "g2", "g3", "g4"},
       {}},
      {"equal text", [](Where& w) { w.Eq("note", "odd"); }, {"g1", "g3"}, {}},
      {"tri-state flag", [](Where& w) { w.Flag("checked", false); }, {"g1", "g2"}, {}},
      {"in list",
       [](Where& w) {
         w.In("id", {"g4", "g0", "zz"});
       },
       {"g0", "g4"},
       {}},
      {"range includes both ends", [](Where& w) { w.Range("made", T(1), T(3)); }, {"g1", "g2", "g3"}, {}},
      {"half-open leaves the end out", [](Where& w) { w.HalfOpen("made", T(1), T(3)); }, {"g1", "g2"}, {}},
      {"one bound", [](Where& w) { w.Compare("made", ">", T(3)); }, {"g4"}, {}},
      {"prefix",
       [](Where& w) { w.Prefix("name", "widget-"); },
       {"g0", "g1", "g2", "g3"},
       {"g0", "g1", "g2", "g3", "g4"}},
      {"cursor ascending", [](Where& w) { w.Cursor("g2", false); }, {"g3", "g4"}, {}},
      {"cursor descending", [](Where& w) { w.Cursor("g2", true); }, {"g0", "g1"}, {}},
      {"fixed condition", [](Where& w) { w.If(true, "size >= 30"); }, {"g3", "g4"}, {}},
      {"label key and value", [](Where& w) { w.Label("labels", "env", "prod"); }, {"g0", "g1"}, {"g0", "g1", "g3"}},
      {"label key only", [](Where& w) { w.Label("labels", "a.b", ""); }, {"g3"}, {}},
      {"label with a quote stays a value", [](Where& w) { w.Label("labels", "env\"", "prod"); }, {}, {}},
      {"members",
       [](Where& w) {
         w.Members("labels", {{"env", "dev"}});
       },
       {"g2", "g4"},
       {}},
      {"dotted member is one key",
       [](Where& w) {
         w.Members("labels", {{"a.b", "1"}});
       },
       {"g3"},
       {}},
      {"key always applies", [](Where& w) { w.Key("note", std::string()); }, {}, {}},
      {"conditions combine",
       [](Where& w) {
         w.Eq("note", "odd").Compare("made", ">=", T(2)).In("id", {"g1", "g3"});
       },
       {"g3"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Where for each case, since conditions pile up in the object and are joined with AND.
    Where w(pg_);
    c.build(w);
    // An empty wantSQLite means no difference, so a case in which SQLite alone finds nothing can't
    // be written in this table.
    const V& want = !pg_ && !c.wantSQLite.empty() ? c.wantSQLite : c.want;
    EXPECT_EQ(Ids(w, byId), want);
  }

  struct Order {
    std::string column;
    bool desc;
    int64_t limit, offset;
    V want;
  };
  // A limit of 0 means no limit. Sizes rise from g0 to g4, so ascending with limit 2 and offset 1
  // gives g1 and g2, while descending with offset 3 leaves g1 and g0. With no column named, made
  // is used, newest first, although desc is false.
  std::vector<Order> orders = {
      {"", false, 0, 0, {"g4", "g3", "g2", "g1", "g0"}},  // the default column, descending
      {"size", false, 2, 1, {"g1", "g2"}},
      {"size", true, 0, 3, {"g1", "g0"}},
      {"id", true, 1, 0, {"g4"}},
  };
  for (const auto& o : orders) {
    SCOPED_TRACE(o.column);
    auto order = Gadgets().OrderBy(o.column, o.desc);
    ASSERT_TRUE(order.ok()) << order.error().Message();
    EXPECT_EQ(Ids(Where(pg_), *order + limitOffsetClause(o.limit, o.offset)), o.want);
  }
  // A column name becomes part of the statement and can't be bound as a value, so OrderBy accepts
  // just the names declared as sortable. Anything else is refused with the permitted names, even
  // note, which is a real column.
  auto refused = Gadgets().OrderBy("size; DROP TABLE gadgets", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "state: sort column \"size; DROP TABLE gadgets\" not allowed; allowed: [id size made seen]");
  EXPECT_FALSE(Gadgets().OrderBy("note", false).ok()) << "a column that is not sortable";

  // Pages by key: the cursor is the last id already seen and isn't returned again. After g1 the
  // next two are g2 and g3; going down from g3 without a limit gives g2, g1 and g0. Cursor and
  // KeysetOrder must be given the same direction.
  EXPECT_EQ(Ids(Where(pg_).Cursor("g1", false), Gadgets().KeysetOrder(false, 2)), (V{"g2", "g3"}));
  EXPECT_EQ(Ids(Where(pg_).Cursor("g3", true), Gadgets().KeysetOrder(true, 0)), (V{"g2", "g1", "g0"}));
  auto found = Gadgets().Find(db(), ctx_, Where(pg_).Key("name", std::string("Widget-x")));
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(found->ID, "g4");
  EXPECT_TRUE(Gadgets().Find(db(), ctx_, Where(pg_).Key("name", std::string("none"))).error() == ErrNotFound);
}

// Runs the check over the store's own record kinds first, so a mistake in one of their
// declarations shows up here and not at its first query. Faulty toy declarations then show what
// the check reports.
TEST_P(EntityTest, DeclarationsAreChecked) {
  for (const Error& err : {Agents().Check(), APIKeys().Check(), Commands().Check(), BatchJobs().Check(),
                           BatchAgentResults().Check(), AuditEntries().Check(), JoinTokens().Check(), Events().Check(),
                           Leases().Check(), StateRuns().Check(), StateRunResults().Check()}) {
    EXPECT_TRUE(err.ok()) << err.Message();
  }
  using R = Gadget;
  struct Case {
    std::string name;
    Entity<R>::Decl decl;
    std::string want;
  };
  // The first case names no key, so the check looks for the default, id, and doesn't find it among
  // the columns. The second lists size as sortable without declaring it.
  std::vector<Case> cases = {
      {"unknown key", {.table = "t", .columns = {col::Text("name", &R::Name)}}, "state: entity t: key id is no column"},
      {"unknown sort column",
       {.table = "t", .columns = {col::Text("id", &R::ID)}, .sortable = {"id", "size"}, .defaultSort = "id"},
       "state: entity t: sort column size is no column"},
      {"repeated column",
       {.table = "t", .columns = {col::Text("id", &R::ID), col::Text("id", &R::Name)}},
       "state: entity t: column id declared twice"},
  };
  for (const auto& c : cases) {
    // Building an entity from a faulty declaration doesn't fail; the problem is reported when
    // Check is called.
    Entity<R> e(c.decl);
    EXPECT_EQ(e.Check().Message(), c.want) << c.name;
  }
}

#ifdef ZELTRA_STATE_TEST_POSTGRES
// The engine is chosen when the file is built, so each build runs the whole suite against one
// engine. The string reaches SetUp through GetParam and has to be a name that Config accepts as
// Backend.
INSTANTIATE_TEST_SUITE_P(Postgres, EntityTest, ::testing::Values("postgresql"));
#else
INSTANTIATE_TEST_SUITE_P(SQLite, EntityTest, ::testing::Values("sqlite"));
#endif

}  // namespace
}  // namespace zeltra::state
