// The columns of a declared table (entity.h): how a record's member is
// bound as a statement value and read back from a row, the same on SQLite
// and PostgreSQL (`pg` tells the reader which engine produced the row).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "pkg/dbutil/dbutil.h"
#include "pkg/dbutil/sqltext.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::dbutil {

// --- values and instants --------------------------------------------------------------

// Empty text as SQL NULL.
inline Value NullableString(const std::string& s) {
  if (s.empty()) return Null{};
  return s;
}

// An optional instant: the zero time is stored as NULL.
inline Value NullTime(timeutil::Time t) {
  if (t.IsZero()) return Null{};
  return t.UTC();
}

// Reads the text SQLite keeps for an instant (the binding writes RFC 3339
// in UTC with the fraction, trailing zeros dropped).
using TimeParser = Result<timeutil::Time> (*)(const std::string& text);
// RFC 3339 with an optional fraction, in UTC; the parser's error as it is.
Result<timeutil::Time> ParseTimeText(const std::string& text);

// An instant column: the driver's instant on PostgreSQL, the stored text
// read by `parse` on SQLite; NULL reads as the zero instant where allowed.
Result<timeutil::Time> ReadTime(const Row& r, int c, bool pg, TimeParser parse);
Result<timeutil::Time> ReadOptTime(const Row& r, int c, bool pg, TimeParser parse);

// --- columns ------------------------------------------------------------------------

// One column of an entity: how its value is bound from a record and how it
// is read back into one.
template <class R>
struct Column {
  using BindFn = std::function<Result<Value>(const R&, bool pg)>;
  using ScanFn = std::function<Error(const Row&, int col, bool pg, R&)>;

  std::string name;  // as written in statements (a reserved word stays quoted)
  std::string read;  // the expression selected for it; empty: never read
  BindFn bind;
  ScanFn scan;
  bool wrapBindError = true;  // bind errors read "<op> <column>: <cause>"
  bool wrapScanError = true;  // read errors name the reader and the column (Entity::Decl::scanName)
  bool scanLast = false;
  // Written by an insert, left as it is by an update or an upsert.
  bool insertOnly = false;
  // Numbered by the inserting statement itself (col::Sequence): no bound value.
  bool sequence = false;

  // The column's name in messages: without the quotes.
  std::string label() const {
    std::string out;
    for (char c : name)
      if (c != '"') out.push_back(c);
    return out;
  }

  // SQL NULL instead of the value whenever `pred` holds for the record.
  Column NullWhen(std::function<bool(const R&)> pred) && {
    bind = [b = std::move(bind), p = std::move(pred)](const R& r, bool pg) -> Result<Value> {
      if (p(r)) return Value(Null{});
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
  // Kept from the first insert on (a creation time).
  Column InsertOnly() && {
    insertOnly = true;
    return std::move(*this);
  }
};

// The column kinds. Each takes the SQL name and the record's member.
namespace col {

// A column with a binder and a reader of the caller's own.
template <class R>
Column<R> Make(SqlText name, typename Column<R>::BindFn bind, typename Column<R>::ScanFn scan) {
  return Column<R>{name.str(), name.str(), std::move(bind), std::move(scan)};
}

// Text stored as it is.
template <class R>
Column<R> Text(SqlText name, std::string R::*m) {
  return Make<R>(
      name, [m](const R& r, bool) -> Result<Value> { return Value(r.*m); },
      [m](const Row& row, int c, bool, R& r) -> Error {
        r.*m = row.Text(c);
        return {};
      });
}

// Text stored as NULL when empty; NULL reads back as empty.
template <class R>
Column<R> OptText(SqlText name, std::string R::*m) {
  Column<R> out = Make<R>(
      name, [m](const R& r, bool) -> Result<Value> { return NullableString(r.*m); },
      [m](const Row& row, int c, bool, R& r) -> Error {
        r.*m = row.Text(c);
        return {};
      });
  out.read = "COALESCE(" + out.name + ", '')";
  return out;
}

// An integer, kept as 64 bits; NULL reads as 0.
template <class R, class I>
Column<R> Int(SqlText name, I R::*m) {
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>, "an Int column holds an integer (a flag is Bool)");
  return Make<R>(
      name, [m](const R& r, bool) -> Result<Value> { return Value(static_cast<int64_t>(r.*m)); },
      [m](const Row& row, int c, bool, R& r) -> Error {
        r.*m = static_cast<I>(row.IsNull(c) ? 0 : row.Int(c));
        return {};
      });
}

// A duration stored as whole nanoseconds.
template <class R>
Column<R> Nanos(SqlText name, std::chrono::nanoseconds R::*m) {
  return Make<R>(
      name, [m](const R& r, bool) -> Result<Value> { return Value(static_cast<int64_t>((r.*m).count())); },
      [m](const Row& row, int c, bool, R& r) -> Error {
        r.*m = std::chrono::nanoseconds(row.IsNull(c) ? 0 : row.Int(c));
        return {};
      });
}

// A flag: BOOLEAN on PostgreSQL, 1 or 0 on SQLite; any non-zero reads true.
template <class R>
Column<R> Bool(SqlText name, bool R::*m) {
  return Make<R>(
      name, [m](const R& r, bool) -> Result<Value> { return Value(r.*m); },
      [m](const Row& row, int c, bool, R& r) -> Error {
        r.*m = row.Bool(c);
        return {};
      });
}

// A flag that may be unknown: NULL when absent.
template <class R>
Column<R> TriState(SqlText name, std::optional<bool> R::*m) {
  return Make<R>(
      name,
      [m](const R& r, bool) -> Result<Value> {
        if (!(r.*m)) return Value(Null{});
        return Value(*(r.*m));
      },
      [m](const Row& row, int c, bool, R& r) -> Error {
        if (row.IsNull(c)) {
          (r.*m).reset();
        } else {
          r.*m = row.Bool(c);
        }
        return {};
      });
}

// A required instant (the zero instant is stored as such, not as NULL),
// bound in UTC; SQLite's text is read with `parse`.
template <class R>
Column<R> Time(SqlText name, timeutil::Time R::*m, TimeParser parse = ParseTimeText) {
  return Make<R>(
      name, [m](const R& r, bool) -> Result<Value> { return Value((r.*m).UTC()); },
      [m, parse](const Row& row, int c, bool pg, R& r) -> Error {
        ZELTRA_ASSIGN_OR_RETURN(r.*m, ReadTime(row, c, pg, parse));
        return {};
      });
}

// An optional instant: the zero instant is stored as NULL.
template <class R>
Column<R> OptTime(SqlText name, timeutil::Time R::*m, TimeParser parse = ParseTimeText) {
  return Make<R>(
      name, [m](const R& r, bool) -> Result<Value> { return NullTime(r.*m); },
      [m, parse](const Row& row, int c, bool pg, R& r) -> Error {
        ZELTRA_ASSIGN_OR_RETURN(r.*m, ReadOptTime(row, c, pg, parse));
        return {};
      });
}

// Raw bytes: BLOB on SQLite, BYTEA on PostgreSQL.
template <class R>
Column<R> Bytes(SqlText name, std::string R::*m) {
  return Make<R>(
      name, [m](const R& r, bool) -> Result<Value> { return Value(Blob{r.*m}); },
      [m](const Row& row, int c, bool, R& r) -> Error {
        r.*m = row.Text(c);
        return {};
      });
}

// Raw bytes that may be absent: NULL when absent.
template <class R>
Column<R> OptBytes(SqlText name, std::optional<std::string> R::*m) {
  return Make<R>(
      name,
      [m](const R& r, bool) -> Result<Value> {
        if (!(r.*m)) return Value(Null{});
        return Value(Blob{*(r.*m)});
      },
      [m](const Row& row, int c, bool, R& r) -> Error {
        if (row.IsNull(c)) {
          (r.*m).reset();
        } else {
          r.*m = row.Text(c);
        }
        return {};
      });
}

// A member kept as text in a form of the caller's own (a status name, a
// JSON document with its own rules): `encode(member)` gives the text (or an
// error), `decode(text)` the member (or an error). The codec's errors are
// returned as they are, so they carry the caller's own words.
template <class R, class T, class Encode, class Decode>
Column<R> Encoded(SqlText name, T R::*m, Encode encode, Decode decode) {
  Column<R> out = Make<R>(
      name,
      [m, encode](const R& r, bool) -> Result<Value> {
        Result<std::string> text = encode(r.*m);
        if (!text.ok()) return text.error();
        return Value(std::move(*text));
      },
      [m, decode](const Row& row, int c, bool, R& r) -> Error {
        Result<T> v = decode(row.Text(c));
        if (!v.ok()) return v.error();
        r.*m = std::move(*v);
        return {};
      });
  out.wrapBindError = false;
  out.wrapScanError = false;
  return out;
}

// A row number given by the inserting statement: one more than the largest
// in the table, 1 in an empty one, so rows list in the order they were
// first inserted even when several processes insert at once. It is
// neither bound nor read, and an update or upsert keeps it. One row per
// statement: a multi-row insert would number its rows alike.
template <class R>
Column<R> Sequence(SqlText name) {
  Column<R> out{name.str(), ""};
  out.insertOnly = true;
  out.sequence = true;
  return out;
}

}  // namespace col

}  // namespace zeltra::dbutil
