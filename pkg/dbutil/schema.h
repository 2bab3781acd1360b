// Numbered schema versions of a store that keeps its own SQLite file.
//
// A store declares its versions in order, each with the statements that
// take a database from the version before to it. The file's header records
// which store it belongs to (SQLite's application_id) and the version it
// holds (user_version), so opening a current file reads two numbers and
// changes nothing, and an older one gets exactly the versions it lacks, all
// in one transaction.
//
// Files written before versions were recorded carry neither number. Their
// version is read once from their layout: each version names the tables,
// indexes or columns a database has once it holds that version (its
// markers), the versions whose markers are missing are applied, and the
// numbers are stamped. A file stamped by another store or program (a file
// two stores share) is never stamped again: its layout is read the same way
// at every open.
//
//   const Schema& NotesSchema() {
//     static const Schema s{
//         .application = FourCC("NOTE"),
//         .label = "apply schema",
//         .migrations = {
//             {.version = 1,
//              .statements = {"CREATE TABLE IF NOT EXISTS notes (id TEXT PRIMARY KEY, body TEXT NOT NULL)"},
//              .markers = {{"notes"}}},
//             {.version = 2,
//              .statements = {"ALTER TABLE notes ADD COLUMN tags TEXT NOT NULL DEFAULT '[]'"},
//              .markers = {{"notes", "tags"}},
//              .label = "add tags column"},
//         }};
//     return s;
//   }
//   if (Error err = ApplySchema(*db, ctx, NotesSchema())) return Errorf("notes: %w", err);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/dbutil/sqltext.h"
#include "pkg/errors/errors.h"

namespace zeltra::dbutil {

// A table or an index called `object`, or with `column` a column of the
// table `object`.
struct Marker {
  SqlText object;
  SqlText column;
};

struct Migration {
  int version = 0;
  // From the version before to this one, in order. Statements that create
  // something say "IF NOT EXISTS": a file whose version is read from its
  // layout may hold part of it already.
  std::vector<SqlText> statements;
  // What a database holds once it has this version (see above).
  std::vector<Marker> markers;
  // Names this step in a failure ("<label>: <cause>"); empty: the schema's.
  std::string label;
};

struct Schema {
  // The store's mark in its files' header (SQLite's application_id); not 0.
  int32_t application = 0;
  // Names the schema work in a failure: "<label>: <cause>".
  std::string label;
  // Versions 1, 2, ... in order; the last is the current one.
  std::vector<Migration> migrations;
  // Makes a database that holds nothing of the schema at the current
  // version in one go, where the documented layout is not what the
  // migrations give in turn (a column a later version added sits at its
  // documented place, not last). Empty: the migrations run.
  std::vector<SqlText> create;
};

// An application_id from four characters: FourCC("ZGRB").
consteval int32_t FourCC(const char (&s)[5]) {
  return static_cast<int32_t>((static_cast<uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
                              (static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
                              (static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
                              static_cast<uint32_t>(static_cast<unsigned char>(s[3])));
}

// Brings `db` to the current version of `schema`. Work to do (and only
// then) runs in one transaction that holds the write lock from its start,
// so two processes opening one file take turns and the second finds the
// first one's work done; a failure leaves the file as it was. A file of
// this store at a version above the current one is refused (a newer
// program wrote it). Errors: "<label>: <cause>" with the failing step's
// label; "<label>: schema version %d is newer than this program's %d";
// "<label>: versions must run 1, 2, ...: found %d in place of %d" for a
// faulty declaration.
Error ApplySchema(SQLiteDB& db, const context::Context& ctx, const Schema& schema);

}  // namespace zeltra::dbutil
