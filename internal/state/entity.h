// The control plane's record kinds are declared with the entity helper
// (pkg/dbutil/entity.h). This header gives them the store's conventions:
// messages begin "state: ", a missing row is ErrNotFound and a unique-key
// violation ErrDuplicateRecord, stored instants are read with
// tsParseRequired, and lists and maps are kept as JSON the store's way.
// Record kinds are declared as in dbutil, without naming the component:
//
//   static const Entity<NoteRecord> e({.table = "notes", .columns = {...}});
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/state/store.h"
#include "pkg/dbutil/entity.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::state {

using dbutil::NullableString;
using dbutil::NullTime;
using dbutil::Placeholders;
using dbutil::SqlText;
using dbutil::Where;
using strutil::Join;
template <class R>
using Column = dbutil::Column<R>;

// The store as its entities' messages and errors show it.
const dbutil::Component& StoreComponent();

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

// An instant column on either engine, SQLite's text read with tsParseRequired.
Result<Time> ReadTime(const dbutil::Row& r, int c, bool pg);

// --- columns ------------------------------------------------------------------------

// The column kinds: dbutil's, with the store's instants and JSON.
namespace col {

using dbutil::col::Bool;
using dbutil::col::Bytes;
using dbutil::col::Int;
using dbutil::col::Make;
using dbutil::col::Nanos;
using dbutil::col::OptBytes;
using dbutil::col::OptText;
using dbutil::col::Text;
using dbutil::col::TriState;

// A required instant (the zero instant is stored as such, not as NULL).
template <class R>
Column<R> Time(SqlText name, state::Time R::*m) {
  return dbutil::col::Time<R>(name, m, tsParseRequired);
}

// An optional instant: the zero instant is stored as NULL.
template <class R>
Column<R> OptTime(SqlText name, state::Time R::*m) {
  return dbutil::col::OptTime<R>(name, m, tsParseRequired);
}

// A list or map stored as JSON (TEXT on SQLite, JSONB on PostgreSQL); an
// absent one is written as the JSON literal null and reads back absent.
template <class R, class T>
Column<R> Json(SqlText name, std::optional<T> R::*m) {
  return Make<R>(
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
  return Make<R>(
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
  return Make<R>(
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
  return Make<R>(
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
  return Make<R>(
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

// --- reading and writing ------------------------------------------------------------

// An update or delete by key: a driver failure carries `op`, no row is ErrNotFound.
inline Error ExecByKey(dbutil::Querier& db, const Ctx& ctx, const std::string& op, const std::string& sql,
                       const dbutil::Args& args) {
  return StoreComponent().ExecByKey(db, ctx, op, sql, args);
}

// --- entities -----------------------------------------------------------------------

// A record kind of the store (dbutil::Entity with the store's component).
template <class R>
class Entity : public dbutil::Entity<R> {
 public:
  explicit Entity(typename dbutil::Entity<R>::Decl d) : dbutil::Entity<R>(StoreComponent(), std::move(d)) {}
};

}  // namespace zeltra::state
