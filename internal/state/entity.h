// A record kind of the store is declared once: its table, its columns (the
// SQL name, how the value is bound from the record and how it is read back
// into it) and its key. The statements (insert of one row or many, select,
// update and delete by key), the argument lists, the row reader, ordering
// and paging come from that declaration, the same on SQLite and PostgreSQL.
//
// Statements mark every value with "?"; the PostgreSQL connection numbers
// the marks "$1", "$2", ... in order, so one text serves both engines. Table
// names, column names and condition fragments are SqlText, which only a
// string literal converts to: a value can never become part of a statement,
// it always travels as a bound argument.
//
//   const Entity<NoteRecord>& Notes() {
//     static const Entity<NoteRecord> e({
//         .table = "notes",
//         .scanName = "scanNote",
//         .columns = {col::Text("id", &NoteRecord::ID),
//                     col::OptText("body", &NoteRecord::Body),
//                     col::Time("created_at", &NoteRecord::CreatedAt),
//                     col::Json("tags", &NoteRecord::Tags)},
//         .sortable = {"id", "created_at"},
//         .defaultSort = "created_at",
//     });
//     return e;
//   }
//   Notes().Create(db, ctx, "CreateNote", rec, pg);
//   Notes().Get(db, ctx, {id}, pg);
//   Where w(pg);
//   w.Eq("body", f.Body).HalfOpen("created_at", f.Since, f.Until);
//   ZELTRA_ASSIGN_OR_RETURN(auto order, Notes().OrderBy(f.SortColumn, f.SortDesc));
//   Notes().List(db, ctx, "ListNotes", w, order + limitOffsetClause(f.Limit, f.Offset), pg);
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/state/store.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::state {

// --- statement text --------------------------------------------------------------

// SQL text fixed when the program is built: only a string literal converts
// to it.
class SqlText {
 public:
  constexpr SqlText() = default;
  template <size_t N>
  consteval SqlText(const char (&s)[N]) : text_(s, N - 1) {}  // NOLINT: literals only, by design
  constexpr std::string_view view() const { return text_; }
  std::string str() const { return std::string(text_); }
  constexpr bool empty() const { return text_.empty(); }

 private:
  std::string_view text_;
};

using strutil::Join;
// n value marks separated by `sep`: "?, ?, ?".
std::string Placeholders(size_t n, const std::string& sep = ", ");

// --- codecs shared by the column kinds ---------------------------------------------

// JSON codec of the store: compact, keys sorted, HTML characters escaped.
Result<std::string> marshalJSON(const value::Value& v);
value::Value ToValue(const std::optional<std::vector<std::string>>& l);
value::Value ToValue(const std::optional<StringMap>& m);
value::Value ToValue(const std::optional<value::Map>& m);
// Empty text leaves the destination untouched; null gives an absent value.
Error unmarshalList(const std::string& text, std::optional<std::vector<std::string>>* out);
Error unmarshalStringMap(const std::string& text, std::optional<StringMap>* out);
Error unmarshalAnyMap(const std::string& text, std::optional<value::Map>* out);
// A free-form object kept as "{}" when absent or empty, read back absent
// from empty text, "{}" and null.
Result<std::string> encodeAnyMap(const std::optional<value::Map>& m);
Error decodeAnyMap(const std::string& text, std::optional<value::Map>* out);

// An instant column: the driver's instant on PostgreSQL, the stored text
// parsed on SQLite; NULL reads as the zero instant where allowed.
Result<Time> ReadTime(const dbutil::Row& r, int c, bool pg);
Result<Time> ReadOptTime(const dbutil::Row& r, int c, bool pg);

inline dbutil::Value NullableString(const std::string& s) {
  if (s.empty()) return dbutil::Null{};
  return s;
}

// An optional instant: the zero time is stored as NULL.
inline dbutil::Value NullTime(Time t) {
  if (t.IsZero()) return dbutil::Null{};
  return t.UTC();
}

// --- columns ------------------------------------------------------------------------

// One column of an entity: how its value is bound from a record and how it
// is read back into one.
template <class R>
struct Column {
  using BindFn = std::function<Result<dbutil::Value>(const R&, bool pg)>;
  using ScanFn = std::function<Error(const dbutil::Row&, int col, bool pg, R&)>;

  std::string name;  // as written in statements (a reserved word stays quoted)
  std::string read;  // the expression selected for it
  BindFn bind;
  ScanFn scan;
  bool wrapBindError = true;  // bind errors read "<op> <column>: <cause>"
  bool scanLast = false;

  // The column's name in messages: without the quotes.
  std::string label() const {
    std::string out;
    for (char c : name)
      if (c != '"') out.push_back(c);
    return out;
  }

  // SQL NULL instead of the value whenever `pred` holds for the record.
  Column NullWhen(std::function<bool(const R&)> pred) && {
    bind = [b = std::move(bind), p = std::move(pred)](const R& r, bool pg) -> Result<dbutil::Value> {
      if (p(r)) return dbutil::Value(dbutil::Null{});
      return b(r, pg);
    };
    return std::move(*this);
  }
  // A binder of the column's own; its errors are returned as they are.
  Column BindWith(BindFn fn) && {
    bind = std::move(fn);
    wrapBindError = false;
    return std::move(*this);
  }
  // Read after every other column, so its failure is reported last.
  Column ScanLast() && {
    scanLast = true;
    return std::move(*this);
  }
};

// The column kinds. Each takes the SQL name and the record's member.
namespace col {

namespace detail {
template <class R>
Column<R> Make(SqlText name, typename Column<R>::BindFn bind, typename Column<R>::ScanFn scan) {
  return Column<R>{name.str(), name.str(), std::move(bind), std::move(scan)};
}
}  // namespace detail

// Text stored as it is.
template <class R>
Column<R> Text(SqlText name, std::string R::*m) {
  return detail::Make<R>(
      name, [m](const R& r, bool) -> Result<dbutil::Value> { return dbutil::Value(r.*m); },
      [m](const dbutil::Row& row, int c, bool, R& r) -> Error {
        r.*m = row.Text(c);
        return {};
      });
}

// Text stored as NULL when empty; NULL reads back as empty.
template <class R>
Column<R> OptText(SqlText name, std::string R::*m) {
  Column<R> out = detail::Make<R>(
      name, [m](const R& r, bool) -> Result<dbutil::Value> { return NullableString(r.*m); },
      [m](const dbutil::Row& row, int c, bool, R& r) -> Error {
        r.*m = row.Text(c);
        return {};
      });
  out.read = "COALESCE(" + out.name + ", '')";
  return out;
}

// A 64-bit integer; NULL reads as 0.
template <class R>
Column<R> Int(SqlText name, int64_t R::*m) {
  return detail::Make<R>(
      name, [m](const R& r, bool) -> Result<dbutil::Value> { return dbutil::Value(r.*m); },
      [m](const dbutil::Row& row, int c, bool, R& r) -> Error {
        r.*m = row.IsNull(c) ? 0 : row.Int(c);
        return {};
      });
}

// A duration stored as whole nanoseconds.
template <class R>
Column<R> Nanos(SqlText name, Duration R::*m) {
  return detail::Make<R>(
      name,
      [m](const R& r, bool) -> Result<dbutil::Value> { return dbutil::Value(static_cast<int64_t>((r.*m).count())); },
      [m](const dbutil::Row& row, int c, bool, R& r) -> Error {
        r.*m = Duration(row.IsNull(c) ? 0 : row.Int(c));
        return {};
      });
}

// A flag: BOOLEAN on PostgreSQL, 1 or 0 on SQLite.
template <class R>
Column<R> Bool(SqlText name, bool R::*m) {
  return detail::Make<R>(
      name, [m](const R& r, bool) -> Result<dbutil::Value> { return dbutil::Value(r.*m); },
      [m](const dbutil::Row& row, int c, bool, R& r) -> Error {
        r.*m = row.Bool(c);
        return {};
      });
}

// A flag that may be unknown: NULL when absent.
template <class R>
Column<R> TriState(SqlText name, std::optional<bool> R::*m) {
  return detail::Make<R>(
      name,
      [m](const R& r, bool) -> Result<dbutil::Value> {
        if (!(r.*m)) return dbutil::Value(dbutil::Null{});
        return dbutil::Value(*(r.*m));
      },
      [m](const dbutil::Row& row, int c, bool, R& r) -> Error {
        if (row.IsNull(c)) {
          (r.*m).reset();
        } else {
          r.*m = row.Bool(c);
        }
        return {};
      });
}

// A required instant (the zero instant is stored as such, not as NULL).
template <class R>
Column<R> Time(SqlText name, state::Time R::*m) {
  return detail::Make<R>(
      name, [m](const R& r, bool) -> Result<dbutil::Value> { return dbutil::Value((r.*m).UTC()); },
      [m](const dbutil::Row& row, int c, bool pg, R& r) -> Error {
        ZELTRA_ASSIGN_OR_RETURN(r.*m, ReadTime(row, c, pg));
        return {};
      });
}

// An optional instant: the zero instant is stored as NULL.
template <class R>
Column<R> OptTime(SqlText name, state::Time R::*m) {
  return detail::Make<R>(
      name, [m](const R& r, bool) -> Result<dbutil::Value> { return NullTime(r.*m); },
      [m](const dbutil::Row& row, int c, bool pg, R& r) -> Error {
        ZELTRA_ASSIGN_OR_RETURN(r.*m, ReadOptTime(row, c, pg));
        return {};
      });
}

// Raw bytes: BLOB on SQLite, BYTEA on PostgreSQL.
template <class R>
Column<R> Bytes(SqlText name, std::string R::*m) {
  return detail::Make<R>(
      name, [m](const R& r, bool) -> Result<dbutil::Value> { return dbutil::Value(dbutil::Blob{r.*m}); },
      [m](const dbutil::Row& row, int c, bool, R& r) -> Error {
        r.*m = row.Text(c);
        return {};
      });
}

// Raw bytes that may be absent: NULL when absent.
template <class R>
Column<R> OptBytes(SqlText name, std::optional<std::string> R::*m) {
  return detail::Make<R>(
      name,
      [m](const R& r, bool) -> Result<dbutil::Value> {
        if (!(r.*m)) return dbutil::Value(dbutil::Null{});
        return dbutil::Value(dbutil::Blob{*(r.*m)});
      },
      [m](const dbutil::Row& row, int c, bool, R& r) -> Error {
        if (row.IsNull(c)) {
          (r.*m).reset();
        } else {
          r.*m = row.Text(c);
        }
        return {};
      });
}

// A list or map stored as JSON (TEXT on SQLite, JSONB on PostgreSQL); an
// absent one is written as the JSON literal null and reads back absent.
template <class R, class T>
Column<R> Json(SqlText name, std::optional<T> R::*m) {
  return detail::Make<R>(
      name,
      [m](const R& r, bool) -> Result<dbutil::Value> {
        ZELTRA_ASSIGN_OR_RETURN(auto text, marshalJSON(ToValue(r.*m)));
        return dbutil::Value(dbutil::Json{std::move(text)});
      },
      [m](const dbutil::Row& row, int c, bool, R& r) -> Error {
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return unmarshalList(row.Text(c), &(r.*m));
        } else if constexpr (std::is_same_v<T, StringMap>) {
          return unmarshalStringMap(row.Text(c), &(r.*m));
        } else {
          static_assert(std::is_same_v<T, value::Map>, "Json columns hold string lists, string maps or maps");
          return unmarshalAnyMap(row.Text(c), &(r.*m));
        }
      });
}

// A free-form map stored as SQL NULL when absent (an empty map as {}); NULL
// reads back absent.
template <class R>
Column<R> OptJson(SqlText name, std::optional<value::Map> R::*m) {
  return detail::Make<R>(
      name,
      [m](const R& r, bool) -> Result<dbutil::Value> {
        if (!(r.*m)) return dbutil::Value(dbutil::Null{});
        ZELTRA_ASSIGN_OR_RETURN(auto text, marshalJSON(ToValue(r.*m)));
        return dbutil::Value(dbutil::Json{std::move(text)});
      },
      [m](const dbutil::Row& row, int c, bool, R& r) -> Error {
        if (row.IsNull(c)) {
          (r.*m).reset();
          return {};
        }
        return unmarshalAnyMap(row.Text(c), &(r.*m));
      });
}

// What an Object column writes for an absent map.
enum class Absent { EmptyObject, NullOnPostgres };

// A map kept as a JSON object: absent or empty is written as {} (or, with
// Absent::NullOnPostgres, an absent map as null on PostgreSQL), and {},
// null and empty text read back absent.
template <class R>
Column<R> Object(SqlText name, std::optional<StringMap> R::*m, Absent absent = Absent::EmptyObject) {
  return detail::Make<R>(
      name,
      [m, absent](const R& r, bool pg) -> Result<dbutil::Value> {
        if (pg && absent == Absent::NullOnPostgres && !(r.*m)) return dbutil::Value(dbutil::Json{"null"});
        ZELTRA_ASSIGN_OR_RETURN(auto text, encodeMetadata(r.*m));
        return dbutil::Value(dbutil::Json{std::move(text)});
      },
      [m](const dbutil::Row& row, int c, bool, R& r) -> Error {
        ZELTRA_ASSIGN_OR_RETURN(r.*m, decodeMetadata(row.Text(c)));
        return {};
      });
}

template <class R>
Column<R> Object(SqlText name, std::optional<value::Map> R::*m) {
  return detail::Make<R>(
      name,
      [m](const R& r, bool) -> Result<dbutil::Value> {
        ZELTRA_ASSIGN_OR_RETURN(auto text, encodeAnyMap(r.*m));
        return dbutil::Value(dbutil::Json{std::move(text)});
      },
      [m](const dbutil::Row& row, int c, bool, R& r) -> Error { return decodeAnyMap(row.Text(c), &(r.*m)); });
}

// JSON text kept as the caller gave it, `whenEmpty` standing in for an
// empty text; read back as stored.
template <class R>
Column<R> JsonText(SqlText name, std::string R::*m, SqlText whenEmpty) {
  return detail::Make<R>(
      name,
      [m, whenEmpty](const R& r, bool) -> Result<dbutil::Value> {
        return dbutil::Value(dbutil::Json{(r.*m).empty() ? whenEmpty.str() : r.*m});
      },
      [m](const dbutil::Row& row, int c, bool, R& r) -> Error {
        r.*m = row.Text(c);
        return {};
      });
}

}  // namespace col

// --- conditions ----------------------------------------------------------------------

// The conditions of a query, joined with AND. A condition whose value is
// unset (empty text, empty list, zero instant, absent flag) is left out, so
// filter fields map onto it one to one; Key always applies.
class Where {
 public:
  explicit Where(bool pg) : pg_(pg) {}

  // col = value, whatever the value.
  Where& Key(SqlText col, dbutil::Value v);
  Where& Eq(SqlText col, const std::string& v);
  // col = flag, when the flag is known.
  Where& Flag(SqlText col, const std::optional<bool>& v);
  Where& In(SqlText col, const std::vector<std::string>& values);
  // Instants from `since` through `until`, both included.
  Where& Range(SqlText col, Time since, Time until);
  // Instants from `since` up to, not including, `until`.
  Where& HalfOpen(SqlText col, Time since, Time until);
  // col <op> instant, for one bound of its own (op: "<", "<=", ">", ">=").
  Where& Compare(SqlText col, SqlText op, Time t);
  // Text beginning with `prefix` (LIKE: SQLite ignores ASCII case, and % and
  // _ inside the prefix match like wildcards).
  Where& Prefix(SqlText col, const std::string& prefix);
  // Keyset paging: rows past the cursor in the listing's direction.
  Where& Cursor(const std::string& cursor, bool descending, SqlText col = "id");
  // A fixed condition without a value, applied when `on`.
  Where& If(bool on, SqlText cond);
  // One label of a JSON string map: with a value, key and value match; with
  // none, the key is present. PostgreSQL tests JSON containment (the
  // document built by the JSON encoder) or a top-level key; SQLite matches
  // the pattern inside the stored text (a substring match that ignores
  // ASCII case and where % and _ are wildcards).
  Where& Label(SqlText col, const std::string& key, const std::string& value);
  // Every member of `members` is present with that value in a JSON string
  // map. The key is bound, so a key with path syntax names one flat member.
  Where& Members(SqlText col, const StringMap& members);

  // " WHERE " and the conditions, or nothing.
  std::string Sql() const;
  const dbutil::Args& Args() const { return args_; }
  bool pg() const { return pg_; }

 private:
  Where& Add(std::string cond) {
    conds_.push_back(std::move(cond));
    return *this;
  }
  bool pg_;
  std::vector<std::string> conds_;
  dbutil::Args args_;
};

// --- reading and writing ------------------------------------------------------------

Error affectsRow(const Result<int64_t>& r);
Error translateSQLError(const Error& err);
// The failure of an insert: ErrDuplicateRecord for a unique-key violation
// when `translate`, else the driver's error, after `prefix`.
Error WrapInsert(const std::string& prefix, const Error& err, bool translate = true);

// Reads every row with `scan`; the messages are the list operation's.
template <class T, class F>
Result<std::vector<T>> ReadAll(dbutil::Querier& q, const Ctx& ctx, const std::string& sql, const dbutil::Args& args,
                               const std::string& op, F scan, const char* iterWord = " iterate: %w") {
  auto rows = q.Query(ctx, sql, args);
  if (!rows.ok()) return textfmt::Errorf("state: %s: %w", op, rows.error());
  std::vector<T> out;
  while ((*rows)->Next()) {
    auto rec = scan(**rows);
    if (!rec.ok()) return textfmt::Errorf("state: %s scan: %w", op, rec.error());
    out.push_back(std::move(*rec));
  }
  if (Error err = (*rows)->Err()) return textfmt::Errorf(std::string("state: %s") + iterWord, op, err);
  return out;
}

template <class T, class F>
Result<T> ReadOne(dbutil::Querier& q, const Ctx& ctx, const std::string& sql, const dbutil::Args& args, F scan) {
  auto row = dbutil::QueryRow(q, ctx, sql, args);
  if (!row.ok()) return translateSQLError(row.error());
  return scan(**row);
}

// An update or delete by key: a driver failure carries `op`, no row is ErrNotFound.
inline Error ExecByKey(dbutil::Querier& db, const Ctx& ctx, const std::string& op, const std::string& sql,
                       const dbutil::Args& args) {
  auto r = db.Exec(ctx, sql, args);
  if (!r.ok()) return textfmt::Errorf("state: %s: %w", op, r.error());
  return affectsRow(r);
}

// Inserts n rows: one multi-row statement on PostgreSQL, one statement per
// row inside a transaction on SQLite; all or nothing on both. `head` is the
// statement up to and including " VALUES ", `tuple` one row's marks;
// `argsOf(i)` gives row i's values (its error is returned as is) and `op`
// names the operation in the messages.
Error InsertRows(dbutil::DB& db, const Ctx& ctx, bool pg, const std::string& op, const std::string& head,
                 const std::string& tuple, size_t n, const std::function<Result<dbutil::Args>(size_t)>& argsOf,
                 bool translateDuplicates);

// --- entities -----------------------------------------------------------------------

template <class R>
class Entity {
 public:
  struct Decl {
    SqlText table;
    // Names the row reader in its messages ("state: <scanName> <column>: ...");
    // empty: a column's read error is returned as it is.
    std::string scanName;
    std::vector<Column<R>> columns;
    std::vector<SqlText> key = {"id"};
    // Sort columns a list accepts, in the order its refusal lists them, and
    // the one it sorts by (descending) when none is named.
    std::vector<SqlText> sortable;
    SqlText defaultSort;
    // Creates report a unique-key violation as ErrDuplicateRecord.
    bool translateDuplicates = false;
  };

  explicit Entity(Decl d) : d_(std::move(d)) {
    std::vector<std::string> names, reads;
    for (const auto& c : d_.columns) names.push_back(c.name), reads.push_back(c.read);
    table_ = d_.table.str();
    columns_ = Join(names, ", ");
    selectList_ = Join(reads, ", ");
    tuple_ = "(" + Placeholders(d_.columns.size()) + ")";
    std::vector<std::string> keys, sets;
    for (const auto& k : d_.key) keys.push_back(k.str() + " = ?");
    for (const auto& c : d_.columns)
      if (!IsKey(c.name)) sets.push_back(c.name + " = ?");
    keyMatch_ = Join(keys, " AND ");
    update_ = "UPDATE " + table_ + " SET " + Join(sets, ", ") + " WHERE " + keyMatch_;
    for (size_t i = 0; i < d_.columns.size(); ++i) (d_.columns[i].scanLast ? late_ : early_).push_back(i);
    for (const auto& s : d_.sortable) sortNames_.push_back(s.str());
  }

  const std::string& Table() const { return table_; }
  const std::vector<Column<R>>& Columns() const { return d_.columns; }
  const std::vector<SqlText>& KeyColumns() const { return d_.key; }
  // Position of a column in statements and rows; Columns().size() when unknown.
  size_t Index(std::string_view name) const {
    for (size_t i = 0; i < d_.columns.size(); ++i)
      if (d_.columns[i].name == name) return i;
    return d_.columns.size();
  }

  // "INSERT INTO t (a, b) VALUES " — followed by Tuple() once per row.
  std::string InsertHead() const { return "INSERT INTO " + table_ + " (" + columns_ + ") VALUES "; }
  const std::string& Tuple() const { return tuple_; }
  std::string Insert() const { return InsertHead() + tuple_; }
  // The read expressions: "id, COALESCE(note, ''), ...".
  const std::string& SelectList() const { return selectList_; }
  std::string Select() const { return "SELECT " + selectList_ + " FROM " + table_; }
  // "a = ? AND b = ?" over the key columns.
  const std::string& KeyMatch() const { return keyMatch_; }
  // Every column but the key, then the key: "UPDATE t SET a = ?, ... WHERE id = ?".
  const std::string& Update() const { return update_; }
  std::string Delete() const { return "DELETE FROM " + table_ + " WHERE " + keyMatch_; }

  // The values of every column in declaration order. A failure reads
  // "<prefix> <column>: <cause>" (prefix: "state: CreateX").
  Result<dbutil::Args> Bind(const R& rec, bool pg, const std::string& prefix) const {
    dbutil::Args out;
    out.reserve(d_.columns.size());
    for (const auto& c : d_.columns) {
      auto v = c.bind(rec, pg);
      if (!v.ok()) {
        if (!c.wrapBindError) return v.error();
        return textfmt::Errorf("%s %s: %w", prefix, c.label(), v.error());
      }
      out.push_back(std::move(*v));
    }
    return out;
  }

  // The values for Update(): the other columns, then the key.
  Result<dbutil::Args> BindUpdate(const R& rec, bool pg, const std::string& prefix) const {
    ZELTRA_ASSIGN_OR_RETURN(auto all, Bind(rec, pg, prefix));
    dbutil::Args sets, keys;
    for (size_t i = 0; i < all.size(); ++i) (IsKey(d_.columns[i].name) ? keys : sets).push_back(std::move(all[i]));
    for (auto& k : keys) sets.push_back(std::move(k));
    return sets;
  }

  // Reads a row selected with SelectList().
  Result<R> Scan(const dbutil::Row& row, bool pg) const {
    R rec{};
    for (const auto* order : {&early_, &late_}) {
      for (size_t i : *order) {
        if (Error e = d_.columns[i].scan(row, static_cast<int>(i), pg, rec)) {
          if (d_.scanName.empty()) return e;
          return textfmt::Errorf("state: %s %s: %w", d_.scanName, d_.columns[i].label(), e);
        }
      }
    }
    return rec;
  }

  // " ORDER BY <column> ASC|DESC": the named column when it is sortable, the
  // default column descending when none is named; "state: sort column %q
  // not allowed; allowed: [...]" otherwise.
  Result<std::string> OrderBy(const std::string& column, bool desc) const {
    if (d_.defaultSort.empty()) return textfmt::Errorf("state: entity %s: no sort order declared", table_);
    ZELTRA_TRY(validateSortColumn(column, sortNames_));
    // The declaration's own text goes into the statement, never the caller's.
    for (const auto& s : d_.sortable) {
      if (s.view() == column) return orderByClause(s.str(), desc, d_.defaultSort.str());
    }
    return orderByClause("", desc, d_.defaultSort.str());
  }

  // Keyset paging by the (first) key column: " ORDER BY id ASC|DESC" and
  // " LIMIT n" when limit > 0 (pair with Where::Cursor).
  std::string KeysetOrder(bool desc, int64_t limit) const {
    std::string out = " ORDER BY " + d_.key.front().str() + (desc ? " DESC" : " ASC");
    if (limit > 0) out += " LIMIT " + std::to_string(limit);
    return out;
  }

  // --- operations, with the store's error shapes ---

  // "state: <op>: <cause>" on failure (ErrDuplicateRecord in place of the
  // cause for a unique-key violation when the entity translates them).
  Error Create(dbutil::Querier& q, const Ctx& ctx, const std::string& op, const R& rec, bool pg) const {
    ZELTRA_ASSIGN_OR_RETURN(auto args, Bind(rec, pg, "state: " + op));
    auto r = q.Exec(ctx, Insert(), args);
    if (!r.ok()) return WrapInsert("state: " + op + ": ", r.error(), d_.translateDuplicates);
    return {};
  }

  // All rows or none (see InsertRows); record i's encoding failure reads
  // "state: <op> [i] <column>: <cause>".
  Error CreateBatch(dbutil::DB& db, const Ctx& ctx, const std::string& op, const std::vector<const R*>& recs,
                    bool pg) const {
    return InsertRows(
        db, ctx, pg, op, InsertHead(), tuple_, recs.size(),
        [&](size_t i) { return Bind(*recs[i], pg, textfmt::Sprintf("state: %s [%d]", op, i)); },
        d_.translateDuplicates);
  }

  // The row whose key columns equal `key`; ErrNotFound when there is none.
  Result<R> Get(dbutil::Querier& q, const Ctx& ctx, const dbutil::Args& key, bool pg) const {
    return ReadOne<R>(q, ctx, Select() + " WHERE " + keyMatch_, key,
                      [this, pg](const dbutil::Row& r) { return Scan(r, pg); });
  }

  // The one row matching `w` (a unique column); ErrNotFound when there is none.
  Result<R> Find(dbutil::Querier& q, const Ctx& ctx, const Where& w) const {
    return ReadOne<R>(q, ctx, Select() + w.Sql(), w.Args(),
                      [this, pg = w.pg()](const dbutil::Row& r) { return Scan(r, pg); });
  }

  // The rows matching `w`, then `tail` (order, paging); messages "state:
  // <op>: ...", "state: <op> scan: ...", "state: <op> iterate: ...".
  Result<std::vector<R>> List(dbutil::Querier& q, const Ctx& ctx, const std::string& op, const Where& w,
                              const std::string& tail, const char* iterWord = " iterate: %w") const {
    return ReadAll<R>(
        q, ctx, Select() + w.Sql() + tail, w.Args(), op,
        [this, pg = w.pg()](const dbutil::Row& r) { return Scan(r, pg); }, iterWord);
  }

  // Every column of the row with the record's key; ErrNotFound when none.
  Error UpdateRow(dbutil::Querier& q, const Ctx& ctx, const std::string& op, const R& rec, bool pg) const {
    ZELTRA_ASSIGN_OR_RETURN(auto args, BindUpdate(rec, pg, "state: " + op));
    return ExecByKey(q, ctx, op, update_, args);
  }

  Error DeleteRow(dbutil::Querier& q, const Ctx& ctx, const std::string& op, const dbutil::Args& key) const {
    return ExecByKey(q, ctx, op, Delete(), key);
  }

  // Declaration faults: a key or sort column that is not a column, a
  // repeated column, a missing binder or reader.
  Error Check() const {
    std::vector<std::string> seen;
    for (const auto& c : d_.columns) {
      if (!c.bind || !c.scan)
        return textfmt::Errorf("state: entity %s: column %s has no binder or reader", table_, c.name);
      for (const auto& s : seen)
        if (s == c.name) return textfmt::Errorf("state: entity %s: column %s declared twice", table_, c.name);
      seen.push_back(c.name);
    }
    if (d_.key.empty()) return textfmt::Errorf("state: entity %s: no key", table_);
    for (const auto& k : d_.key)
      if (Index(k.view()) == d_.columns.size())
        return textfmt::Errorf("state: entity %s: key %s is no column", table_, k.str());
    for (const auto& s : d_.sortable)
      if (Index(s.view()) == d_.columns.size())
        return textfmt::Errorf("state: entity %s: sort column %s is no column", table_, s.str());
    if (!d_.sortable.empty() && Index(d_.defaultSort.view()) == d_.columns.size()) {
      return textfmt::Errorf("state: entity %s: default sort column %s is no column", table_, d_.defaultSort.str());
    }
    return {};
  }

 private:
  bool IsKey(const std::string& name) const {
    for (const auto& k : d_.key)
      if (k.view() == name) return true;
    return false;
  }

  Decl d_;
  std::string table_, columns_, selectList_, tuple_, keyMatch_, update_;
  std::vector<size_t> early_, late_;
  std::vector<std::string> sortNames_;
};

}  // namespace zeltra::state
