// The entity helper on SQLite with a component of its own: a numbered,
// upserted record kind like a subsystem's own store keeps. The control
// plane's store runs the same helper on SQLite and PostgreSQL
// (internal/state/entity_test.cpp).
#include "pkg/dbutil/entity.h"

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace zeltra::dbutil {
namespace {

// The tests tell two outcomes apart through these: a failed Get returns this value itself, so ==
// holds, while Create wraps ErrDuplicateNote in its own prefix, so only Is finds it.
const Error ErrNoteNotFound = Error::New("notes: note not found");
const Error ErrDuplicateNote = Error::New("notes: duplicate note");

enum class Mood { Calm, Loud };

struct Note {
  std::string ID;
  std::string Title;
  int Count = 0;
  Mood Tone = Mood::Calm;
  timeutil::Time CreatedAt;
  timeutil::Time UpdatedAt;
};

// Any value but Loud is stored as "calm", so encoding never fails; the Result is the shape
// DecodeMood has too, where text can be unknown.
Result<std::string> EncodeMood(Mood m) { return std::string(m == Mood::Loud ? "loud" : "calm"); }

// Reads back exactly the two words EncodeMood writes. Other text is an error that quotes it: 'sad'
// in the column gives notes: unknown mood "sad".
Result<Mood> DecodeMood(const std::string& text) {
  if (text == "calm") return Mood::Calm;
  if (text == "loud") return Mood::Loud;
  return textfmt::Errorf("notes: unknown mood %q", text);
}

// Builds the declaration anew at each call, so a test can ask for the other scan failure wording
// without touching shared state.
Entity<Note> Notes(bool nameListScanFailures = false) {
  using R = Note;
  // The order of the columns is the order of the names in every statement and of the bound values.
  // The seq column has no member in Note: an insert computes it and a select leaves it out.
  return Entity<R>(
      {.name = "notes",
       .notFound = ErrNoteNotFound,
       .duplicate = ErrDuplicateNote,
       .nameListScanFailures = nameListScanFailures},
      {
          .table = "notes",
          .scanName = "parse",
          .columns = {col::Text("id", &R::ID), col::Sequence<R>("seq"), col::Text("title", &R::Title),
                      col::Int("count", &R::Count), col::Encoded("tone", &R::Tone, EncodeMood, DecodeMood),
                      col::Time("created_at", &R::CreatedAt).InsertOnly(), col::Time("updated_at", &R::UpdatedAt)},
          .sortable = {"id", "created_at"},
          .defaultSort = "created_at",
          .translateDuplicates = true,
      });
}

// A moment on one fixed day, so sec alone orders the notes: T(1) is stored as
// 2026-03-01T12:00:01Z.
timeutil::Time T(int sec) { return timeutil::Time::Date(2026, 3, 1, 12, 0, sec, 0); }

// One number fills the count and both times. Saving "a" with 1 and later with 9 therefore shows,
// column by column, which values an upsert replaced.
Note N(std::string id, std::string title, int sec) {
  return Note{.ID = std::move(id), .Title = std::move(title), .Count = sec, .CreatedAt = T(sec), .UpdatedAt = T(sec)};
}

class EntityOnSQLite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenSQLite(dir_.Join("notes.db"));
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = *db;
    // The constraints carry the tests: the primary key is the conflict that Upsert resolves, and
    // the unique title is what makes a Create with a new id fail as a duplicate.
    auto r =
        db_->Exec(ctx_,
                  "CREATE TABLE notes (id TEXT PRIMARY KEY, seq INTEGER NOT NULL, title TEXT NOT NULL UNIQUE, "
                  "count INTEGER NOT NULL, tone TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }

  // Goes through Bind and Upsert by hand, as a store would with its own Exec; the values must come
  // in the order of the statement's placeholders. An empty Error means success, hence ASSERT_FALSE
  // around the calls.
  Error Save(const Note& n) {
    auto args = Notes().Bind(n, false, "notes: save");
    if (!args.ok()) return args.error();
    return db_->Exec(ctx_, Notes().Upsert(), *args).error();
  }

  // Reads with plain SQL rather than through the entity, because Note has no place for seq and the
  // stored time should be seen as text. A row looks like "a=1 first 2026-03-01T12:00:01Z".
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    auto rows =
        db_->Query(ctx_, "SELECT id || '=' || seq || ' ' || title || ' ' || created_at FROM notes ORDER BY seq");
    EXPECT_TRUE(rows.ok());
    while ((*rows)->Next()) out.push_back((*rows)->Text(0));
    return out;
  }

  // Declared before db_, so it is destroyed after it: the fixture lets go of the database before
  // the directory object goes.
  testsupport::TempDir dir_;
  std::shared_ptr<SQLiteDB> db_;
  context::Context ctx_;
};

TEST_F(EntityOnSQLite, StatementsComeFromTheDeclaration) {
  const Entity<Note> e = Notes();
  // COALESCE covers the empty table, where MAX is NULL and the first note gets 1.
  const std::string seq = "(SELECT COALESCE(MAX(seq), 0) + 1 FROM notes)";
  EXPECT_EQ(e.Insert(), "INSERT INTO notes (id, seq, title, count, tone, created_at, updated_at) VALUES (?, " + seq +
                            ", ?, ?, ?, ?, ?)");
  // The sequence and the creation time stay as the first insert wrote them.
  EXPECT_EQ(e.Upsert(), e.Insert() +
                            " ON CONFLICT(id) DO UPDATE SET title = excluded.title, count = excluded.count, "
                            "tone = excluded.tone, updated_at = excluded.updated_at");
  EXPECT_EQ(e.Update(), "UPDATE notes SET title = ?, count = ?, tone = ?, updated_at = ? WHERE id = ?");
  EXPECT_EQ(e.Select(), "SELECT id, title, count, tone, created_at, updated_at FROM notes");
  auto args = e.Bind(N("a", "x", 1), false, "notes: save");
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args->size(), 6u) << "the sequence takes no value";
  auto update = e.BindUpdate(N("a", "x", 1), false, "notes: save");
  ASSERT_TRUE(update.ok());
  ASSERT_EQ(update->size(), 5u) << "nor does the creation time in an update";
  // The key moves to the end in an update because its placeholder stands in the WHERE clause,
  // after the four assigned columns.
  EXPECT_EQ(std::get<std::string>(update->back()), "a");
  EXPECT_TRUE(e.Check().ok()) << e.Check().Message();
}

TEST_F(EntityOnSQLite, UpsertNumbersFirstSavesAndKeepsInsertOnlyColumns) {
  ASSERT_FALSE(Save(N("a", "first", 1)));
  ASSERT_FALSE(Save(N("b", "second", 2)));
  // The same id with a new title, count, tone and both times. Only created_at must stay at T(1),
  // and the number at 1, although the insert half of the statement computes a new one.
  Note again = N("a", "renamed", 9);
  again.Tone = Mood::Loud;
  ASSERT_FALSE(Save(again));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"a=1 renamed 2026-03-01T12:00:01Z", "b=2 second 2026-03-01T12:00:02Z"}));

  auto got = Notes().Get(*db_, ctx_, {std::string("a")}, false);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Title, "renamed");
  EXPECT_EQ(got->Count, 9);
  EXPECT_EQ(got->Tone, Mood::Loud);
  EXPECT_EQ(got->CreatedAt, T(1));
  EXPECT_EQ(got->UpdatedAt, T(9));

  // The number of a deleted last row is given again.
  ASSERT_FALSE(Notes().DeleteRow(*db_, ctx_, "delete", {std::string("b")}));
  // With "b" gone the highest number left is 1, so "c" gets 2.
  ASSERT_FALSE(Notes().Create(*db_, ctx_, "create", N("c", "third", 3), false));
  auto list = Notes().List(*db_, ctx_, "list", Where(false), " ORDER BY seq");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].ID, "c");
  EXPECT_EQ(Rows().back(), "c=2 third 2026-03-01T12:00:03Z");
}

TEST_F(EntityOnSQLite, MessagesAndErrorsAreTheComponents) {
  ASSERT_FALSE(Save(N("a", "first", 1)));
  // Lookup treats an absent row as an ordinary answer, an empty optional, where Get and DeleteRow
  // return the notFound error.
  auto missing = Notes().Lookup(*db_, ctx_, {std::string("zz")}, false);
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_FALSE(missing->has_value());
  struct Case {
    std::string name;
    Error err;
    std::string want;
  };
  // The calls run here, in order, while the array is being filled; the loop below only compares
  // messages. None of them changes the table, since each fails, so the cases don't depend on one
  // another. The duplicate case uses a new id with the title "first", which row "a" already holds.
  const Case cases[] = {
      {"get", Notes().Get(*db_, ctx_, {std::string("zz")}, false).error(), "notes: note not found"},
      {"delete", Notes().DeleteRow(*db_, ctx_, "delete", {std::string("zz")}), "notes: note not found"},
      {"duplicate", Notes().Create(*db_, ctx_, "create", N("b", "first", 2), false),
       "notes: create: notes: duplicate note"},
      {"sort", Notes().OrderBy("title", false).error(),
       "notes: sort column \"title\" not allowed; allowed: [id created_at]"},
      {"declaration",
       Entity<Note>({.name = "notes"}, {.table = "t", .columns = {col::Text("title", &Note::Title)}}).Check(),
       "notes: entity t: key id is no column"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.want) << c.name;
  }
  EXPECT_TRUE(cases[0].err == ErrNoteNotFound);
  EXPECT_TRUE(cases[2].err.Is(ErrDuplicateNote));
  // A component without errors of its own gives the driver's.
  Entity<Note> bare({.name = "bare"}, {.table = "notes", .columns = {col::Text("id", &Note::ID)}});
  EXPECT_TRUE(bare.Get(*db_, ctx_, {std::string("zz")}, false).error() == ErrNoRows);
}

TEST_F(EntityOnSQLite, ReadFailuresKeepTheirWords) {
  ASSERT_FALSE(Save(N("a", "first", 1)));
  struct Case {
    std::string set;
    // From Get and from a list that leaves row failures as they are, and
    // from a list that names them.
    std::string want, named;
  };
  // The second pair ends at the colon because the rest is the time parser's own wording; the
  // checks therefore compare only the start of a message.
  const Case cases[] = {
      {"tone = 'sad'", "notes: unknown mood \"sad\"", "notes: list scan: notes: unknown mood \"sad\""},
      {"created_at = 'soon'", "notes: parse created_at: ", "notes: list scan: notes: parse created_at: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    // No WHERE is needed, as the table holds one row. Plain SQL gets the bad value past the
    // encoder.
    ASSERT_TRUE(db_->Exec(ctx_, "UPDATE notes SET " + c.set).ok());
    auto got = Notes().Get(*db_, ctx_, {std::string("a")}, false);
    ASSERT_FALSE(got.ok());
    // With position 0, rfind can match only at the very start, so a result of 0 means the message
    // begins with the wanted text.
    EXPECT_EQ(got.error().Message().rfind(c.want, 0), 0u) << got.error().Message();
    auto plain = Notes().List(*db_, ctx_, "list", Where(false), "");
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().Message().rfind(c.want, 0), 0u) << plain.error().Message();
    auto named = Notes(true).List(*db_, ctx_, "list", Where(false), "");
    ASSERT_FALSE(named.ok());
    EXPECT_EQ(named.error().Message().rfind(c.named, 0), 0u) << named.error().Message();
    // The row is removed before it is saved again, because an upsert would leave the broken
    // created_at in place.
    ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM notes").ok());
    ASSERT_FALSE(Save(N("a", "first", 1)));
  }
}

}  // namespace
}  // namespace zeltra::dbutil
