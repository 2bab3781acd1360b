// Comma-separated values in the common RFC 4180 dialect.
//
// Writing quotes a field only when it must: when it contains the
// delimiter, a double quote, a carriage return or a line feed, when it
// begins with a white-space character, or when it is exactly `\.` (which
// some database loaders read as end of data). Inside quotes a double quote
// is doubled. Empty fields are written empty, never quoted.
//
// Reading accepts what the writer produces and reports malformed input
// with its position: "parse error on line 1, column 5: bare \" in
// non-quoted-field", "record on line 2: wrong number of fields".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::table {

using Record = std::vector<std::string>;

struct CSVWriteOptions {
  char comma = ',';
  // End lines with "\r\n" (line feeds inside quoted fields too).
  bool use_crlf = false;
};

// Appends one record and its line ending to `out`.
void AppendCSVRecord(std::string& out, const Record& record, const CSVWriteOptions& options = {});
std::string WriteCSV(const std::vector<Record>& records, const CSVWriteOptions& options = {});

struct CSVReadOptions {
  char comma = ',';
  // > 0: every record must have this many fields; 0: as many as the first
  // record; < 0: any number.
  int fields_per_record = 0;
};

// Empty lines are skipped; "\r\n" line ends read as "\n".
Result<std::vector<Record>> ReadCSV(std::string_view text, const CSVReadOptions& options = {});

// One occurrence of a repeatable list flag split at commas with CSV
// quoting: `A=1,"B=2,3"` gives [A=1, B=2,3]; "" gives no entries. A line
// break outside quotes is refused rather than silently dropping the rest.
Result<std::vector<std::string>> SplitCSVField(std::string_view value);

}  // namespace zeltra::table
