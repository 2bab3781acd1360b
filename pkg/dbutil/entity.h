// A record kind of a store is declared once: its table, its columns (the
// SQL name, how the value is bound from the record and how it is read back
// into it, column.h) and its key. The statements (insert of one row or
// many, upsert, select, update and delete by key), the argument lists, the
// row reader, ordering and paging come from that declaration, the same on
// SQLite and PostgreSQL.
//
// Statements mark every value with "?"; a PostgreSQL connection numbers
// the marks "$1", "$2", ... in order, so one text serves both engines. Table
// names, column names and condition fragments are SqlText, which only a
// string literal converts to: a value can never become part of a statement,
// it always travels as a bound argument.
//
// The store the entity belongs to is its Component: the word its messages
// begin with and the errors it gives for a missing row and a duplicate key.
//
//   const Entity<NoteRecord>& Notes() {
//     static const Entity<NoteRecord> e({.name = "notes", .notFound = ErrNoteNotFound}, {
//         .table = "notes",
//         .scanName = "scanNote",
//         .columns = {col::Text("id", &NoteRecord::ID),
//                     col::Sequence<NoteRecord>("seq"),
//                     col::OptText("body", &NoteRecord::Body),
//                     col::Time("created_at", &NoteRecord::CreatedAt).InsertOnly()},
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
//   Notes().List(db, ctx, "ListNotes", w, order + LimitOffsetClause(f.Limit, f.Offset));
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/dbutil/column.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/dbutil/sqltext.h"
#include "pkg/dbutil/where.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::dbutil {

// A driver error that reports a unique-key violation (either engine's words).
bool IsDuplicateKey(const Error& err);

// The store an entity belongs to, as its messages and errors show it.
struct Component {
  // Every message begins "<name>: ".
  std::string name;
  // Returned when no row has the key asked for (Get, Find, an update or
  // delete by key that changes nothing); none: ErrNoRows.
  Error notFound;
  // Returned, after the operation's words, for a unique-key violation of an
  // insert when the entity translates them; none: the driver's error.
  Error duplicate;
  // A list's row that cannot be read fails with "<name>: <op> scan: <cause>";
  // false: with the reader's error as it is.
  bool nameListScanFailures = true;

  // notFound, or ErrNoRows when the component names none.
  Error NotFound() const { return notFound ? notFound : ErrNoRows; }
  // "<name>: rows affected: %w" for a failed count; NotFound() for no row.
  Error RowsAffected(const Result<int64_t>& r) const;
  // The failure of an insert: `duplicate` for a unique-key violation when
  // `translate`, else the driver's error, after `prefix`.
  Error WrapInsert(const std::string& prefix, const Error& err, bool translate = true) const;
  // "<name>: sort column %q not allowed; allowed: [a b c]" unless `column`
  // is empty or one of `allowed`.
  Error CheckSortColumn(const std::string& column, const std::vector<std::string>& allowed) const;

  // An update or delete by key: a driver failure reads "<name>: <op>:
  // <cause>", no row changed is notFound.
  Error ExecByKey(Querier& q, const context::Context& ctx, const std::string& op, const std::string& sql,
                  const Args& args) const;

  // Inserts n rows: one multi-row statement on PostgreSQL, one statement per
  // row inside a transaction on SQLite; all or nothing on both. `head` is the
  // statement up to and including " VALUES ", `tuple` one row's marks;
  // `argsOf(i)` gives row i's values (its error is returned as is) and `op`
  // names the operation in the messages.
  Error InsertRows(DB& db, const context::Context& ctx, bool pg, const std::string& op, const std::string& head,
                   const std::string& tuple, size_t n, const std::function<Result<Args>(size_t)>& argsOf,
                   bool translateDuplicates) const;

  // Reads every row with `scan`: "<name>: <op>: %w" when the query fails,
  // "<name>: <op> scan: %w" for a row (see nameListScanFailures), and
  // "<name>: <op>" followed by `iterWord` when the rows break off.
  template <class T, class F>
  Result<std::vector<T>> ReadAll(Querier& q, const context::Context& ctx, const std::string& sql, const Args& args,
                                 const std::string& op, F scan, const char* iterWord = " iterate: %w") const {
    auto rows = q.Query(ctx, sql, args);
    if (!rows.ok()) return textfmt::Errorf("%s: %s: %w", name, op, rows.error());
    std::vector<T> out;
    while ((*rows)->Next()) {
      auto rec = scan(**rows);
      if (!rec.ok()) {
        if (!nameListScanFailures) return rec.error();
        return textfmt::Errorf("%s: %s scan: %w", name, op, rec.error());
      }
      out.push_back(std::move(*rec));
    }
    if (Error err = (*rows)->Err()) return textfmt::Errorf(std::string("%s: %s") + iterWord, name, op, err);
    return out;
  }

  // The first row read with `scan`; nothing when there is none. Query and
  // read errors as they are.
  template <class T, class F>
  Result<std::optional<T>> ReadFirst(Querier& q, const context::Context& ctx, const std::string& sql, const Args& args,
                                     F scan) const {
    auto row = QueryRow(q, ctx, sql, args);
    if (!row.ok()) {
      if (row.error().Is(ErrNoRows)) return std::optional<T>();
      return row.error();
    }
    ZELTRA_ASSIGN_OR_RETURN(T rec, scan(**row));
    return std::optional<T>(std::move(rec));
  }
};

template <class R>
class Entity {
 public:
  struct Decl {
    SqlText table;
    // Names the row reader in its messages ("<component>: <scanName>
    // <column>: ..."); empty: a column's read error is returned as it is.
    std::string scanName;
    std::vector<Column<R>> columns;
    std::vector<SqlText> key = {"id"};
    // Sort columns a list accepts, in the order its refusal lists them, and
    // the one it sorts by (descending) when none is named.
    std::vector<SqlText> sortable;
    SqlText defaultSort;
    // Creates report a unique-key violation as the component's duplicate error.
    bool translateDuplicates = false;
  };

  Entity(Component component, Decl d) : c_(std::move(component)), d_(std::move(d)) {
    table_ = d_.table.str();
    std::vector<std::string> names, reads, values, keys, sets, excluded;
    for (size_t i = 0; i < d_.columns.size(); ++i) {
      const Column<R>& c = d_.columns[i];
      names.push_back(c.name);
      values.push_back(c.sequence ? "(SELECT COALESCE(MAX(" + c.name + "), 0) + 1 FROM " + table_ + ")" : "?");
      if (!c.read.empty()) {
        (c.scanLast ? late_ : early_).push_back({i, reads.size()});
        reads.push_back(c.read);
      }
      if (!IsKey(c.name) && !c.insertOnly) {
        sets.push_back(c.name + " = ?");
        excluded.push_back(c.name + " = excluded." + c.name);
      }
    }
    for (const auto& k : d_.key) keys.push_back(k.str() + " = ?");
    columns_ = strutil::Join(names, ", ");
    selectList_ = strutil::Join(reads, ", ");
    tuple_ = "(" + strutil::Join(values, ", ") + ")";
    keyMatch_ = strutil::Join(keys, " AND ");
    update_ = "UPDATE " + table_ + " SET " + strutil::Join(sets, ", ") + " WHERE " + keyMatch_;
    std::vector<std::string> keyNames;
    for (const auto& k : d_.key) keyNames.push_back(k.str());
    upsertTail_ = " ON CONFLICT(" + strutil::Join(keyNames, ", ") + ") DO UPDATE SET " + strutil::Join(excluded, ", ");
    for (const auto& s : d_.sortable) sortNames_.push_back(s.str());
  }

  const Component& Owner() const { return c_; }
  const std::string& Table() const { return table_; }
  const std::vector<Column<R>>& Columns() const { return d_.columns; }
  const std::vector<SqlText>& KeyColumns() const { return d_.key; }
  // Position of a column in Columns() (and in the values of Bind when the
  // entity has no sequence column); Columns().size() when unknown.
  size_t Index(std::string_view name) const {
    for (size_t i = 0; i < d_.columns.size(); ++i)
      if (d_.columns[i].name == name) return i;
    return d_.columns.size();
  }

  // "a, b, ...": every column in declaration order.
  const std::string& ColumnList() const { return columns_; }
  // "INSERT INTO t (a, b) VALUES " — followed by Tuple() once per row.
  std::string InsertHead() const { return "INSERT INTO " + table_ + " (" + columns_ + ") VALUES "; }
  // One row's values: a mark per bound column, a sequence column's number.
  const std::string& Tuple() const { return tuple_; }
  std::string Insert() const { return InsertHead() + tuple_; }
  // An insert that, for a key that exists, writes every column but the key
  // and the insert-only ones into that row instead. Its values are Bind's.
  std::string Upsert() const { return Insert() + upsertTail_; }
  // The read expressions: "id, COALESCE(note, ''), ...".
  const std::string& SelectList() const { return selectList_; }
  std::string Select() const { return "SELECT " + selectList_ + " FROM " + table_; }
  // "a = ? AND b = ?" over the key columns.
  const std::string& KeyMatch() const { return keyMatch_; }
  // Every column but the key and the insert-only ones, then the key:
  // "UPDATE t SET a = ?, ... WHERE id = ?".
  const std::string& Update() const { return update_; }
  std::string Delete() const { return "DELETE FROM " + table_ + " WHERE " + keyMatch_; }

  // The values of every bound column in declaration order. A failure reads
  // "<prefix> <column>: <cause>" (prefix: "state: CreateX").
  Result<Args> Bind(const R& rec, bool pg, const std::string& prefix) const {
    Args out;
    out.reserve(d_.columns.size());
    for (const auto& c : d_.columns) {
      if (c.sequence) continue;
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
  Result<Args> BindUpdate(const R& rec, bool pg, const std::string& prefix) const {
    ZELTRA_ASSIGN_OR_RETURN(auto all, Bind(rec, pg, prefix));
    Args sets, keys;
    size_t v = 0;
    for (const auto& c : d_.columns) {
      if (c.sequence) continue;
      if (IsKey(c.name)) {
        keys.push_back(std::move(all[v]));
      } else if (!c.insertOnly) {
        sets.push_back(std::move(all[v]));
      }
      ++v;
    }
    for (auto& k : keys) sets.push_back(std::move(k));
    return sets;
  }

  // Reads a row selected with SelectList().
  Result<R> Scan(const Row& row, bool pg) const {
    R rec{};
    for (const auto* order : {&early_, &late_}) {
      for (const auto& [i, pos] : *order) {
        const Column<R>& c = d_.columns[i];
        if (Error e = c.scan(row, static_cast<int>(pos), pg, rec)) {
          if (d_.scanName.empty() || !c.wrapScanError) return e;
          return textfmt::Errorf("%s: %s %s: %w", c_.name, d_.scanName, c.label(), e);
        }
      }
    }
    return rec;
  }

  // " ORDER BY <column> ASC|DESC": the named column when it is sortable, the
  // default column descending when none is named; "<component>: sort column
  // %q not allowed; allowed: [...]" otherwise.
  Result<std::string> OrderBy(const std::string& column, bool desc) const {
    if (d_.defaultSort.empty()) return textfmt::Errorf("%s: entity %s: no sort order declared", c_.name, table_);
    ZELTRA_TRY(c_.CheckSortColumn(column, sortNames_));
    // The declaration's own text goes into the statement, never the caller's.
    for (const auto& s : d_.sortable) {
      if (s.view() == column) return OrderByClause(s.str(), desc, d_.defaultSort.str());
    }
    return OrderByClause("", desc, d_.defaultSort.str());
  }

  // Keyset paging by the (first) key column: " ORDER BY id ASC|DESC" and
  // " LIMIT n" when limit > 0 (pair with Where::Cursor).
  std::string KeysetOrder(bool desc, int64_t limit) const {
    std::string out = " ORDER BY " + d_.key.front().str() + (desc ? " DESC" : " ASC");
    if (limit > 0) out += " LIMIT " + std::to_string(limit);
    return out;
  }

  // --- operations, with the component's error shapes ---

  // "<component>: <op>: <cause>" on failure (the component's duplicate
  // error in place of the cause for a unique-key violation when the entity
  // translates them).
  Error Create(Querier& q, const context::Context& ctx, const std::string& op, const R& rec, bool pg) const {
    const std::string prefix = c_.name + ": " + op;
    ZELTRA_ASSIGN_OR_RETURN(auto args, Bind(rec, pg, prefix));
    auto r = q.Exec(ctx, Insert(), args);
    if (!r.ok()) return c_.WrapInsert(prefix + ": ", r.error(), d_.translateDuplicates);
    return {};
  }

  // All rows or none (see Component::InsertRows); record i's encoding
  // failure reads "<component>: <op> [i] <column>: <cause>".
  Error CreateBatch(DB& db, const context::Context& ctx, const std::string& op, const std::vector<const R*>& recs,
                    bool pg) const {
    return c_.InsertRows(
        db, ctx, pg, op, InsertHead(), tuple_, recs.size(),
        [&](size_t i) { return Bind(*recs[i], pg, textfmt::Sprintf("%s: %s [%d]", c_.name, op, i)); },
        d_.translateDuplicates);
  }

  // The row whose key columns equal `key`; the component's notFound when
  // there is none.
  Result<R> Get(Querier& q, const context::Context& ctx, const Args& key, bool pg) const {
    ZELTRA_ASSIGN_OR_RETURN(auto rec, Lookup(q, ctx, key, pg));
    if (!rec) return c_.NotFound();
    return std::move(*rec);
  }

  // The row whose key columns equal `key`, or nothing; query and read
  // errors as they are.
  Result<std::optional<R>> Lookup(Querier& q, const context::Context& ctx, const Args& key, bool pg) const {
    return c_.ReadFirst<R>(q, ctx, Select() + " WHERE " + keyMatch_, key,
                           [this, pg](const Row& r) { return Scan(r, pg); });
  }

  // The one row matching `w` (a unique column); notFound when there is none.
  Result<R> Find(Querier& q, const context::Context& ctx, const Where& w) const {
    ZELTRA_ASSIGN_OR_RETURN(auto rec, c_.ReadFirst<R>(q, ctx, Select() + w.Sql(), w.Args(),
                                                      [this, pg = w.pg()](const Row& r) { return Scan(r, pg); }));
    if (!rec) return c_.NotFound();
    return std::move(*rec);
  }

  // The rows matching `w`, then `tail` (order, paging); messages "<component>:
  // <op>: ...", "<component>: <op> scan: ...", "<component>: <op> iterate: ...".
  Result<std::vector<R>> List(Querier& q, const context::Context& ctx, const std::string& op, const Where& w,
                              const std::string& tail, const char* iterWord = " iterate: %w") const {
    return c_.ReadAll<R>(
        q, ctx, Select() + w.Sql() + tail, w.Args(), op, [this, pg = w.pg()](const Row& r) { return Scan(r, pg); },
        iterWord);
  }

  // Every column of the row with the record's key but the insert-only
  // ones; notFound when there is no such row.
  Error UpdateRow(Querier& q, const context::Context& ctx, const std::string& op, const R& rec, bool pg) const {
    ZELTRA_ASSIGN_OR_RETURN(auto args, BindUpdate(rec, pg, c_.name + ": " + op));
    return c_.ExecByKey(q, ctx, op, update_, args);
  }

  Error DeleteRow(Querier& q, const context::Context& ctx, const std::string& op, const Args& key) const {
    return c_.ExecByKey(q, ctx, op, Delete(), key);
  }

  // Declaration faults: a key or sort column that is not a column, a
  // repeated column, a missing binder or reader.
  Error Check() const {
    std::vector<std::string> seen;
    for (const auto& c : d_.columns) {
      if (!c.sequence && (!c.bind || !c.scan))
        return textfmt::Errorf("%s: entity %s: column %s has no binder or reader", c_.name, table_, c.name);
      for (const auto& s : seen)
        if (s == c.name) return textfmt::Errorf("%s: entity %s: column %s declared twice", c_.name, table_, c.name);
      seen.push_back(c.name);
    }
    if (d_.key.empty()) return textfmt::Errorf("%s: entity %s: no key", c_.name, table_);
    for (const auto& k : d_.key)
      if (Index(k.view()) == d_.columns.size())
        return textfmt::Errorf("%s: entity %s: key %s is no column", c_.name, table_, k.str());
    for (const auto& s : d_.sortable)
      if (Index(s.view()) == d_.columns.size())
        return textfmt::Errorf("%s: entity %s: sort column %s is no column", c_.name, table_, s.str());
    if (!d_.sortable.empty() && Index(d_.defaultSort.view()) == d_.columns.size()) {
      return textfmt::Errorf("%s: entity %s: default sort column %s is no column", c_.name, table_,
                             d_.defaultSort.str());
    }
    return {};
  }

 private:
  bool IsKey(const std::string& name) const {
    for (const auto& k : d_.key)
      if (k.view() == name) return true;
    return false;
  }

  // A column read from a row: its index in the declaration, its position in the row.
  struct Read {
    size_t column, pos;
  };

  Component c_;
  Decl d_;
  std::string table_, columns_, selectList_, tuple_, keyMatch_, update_, upsertTail_;
  std::vector<Read> early_, late_;
  std::vector<std::string> sortNames_;
};

}  // namespace zeltra::dbutil
