// The audit log as a file: a JSON array, JSON lines or CSV, written one
// entry at a time (the writer keeps a count, never the entries), each entry
// optionally redacted on its way out.
//
//   json   [{...},{...}]\n           one line; no entries: []\n
//   jsonl  {...}\n{...}\n            no entries: nothing
//   csv    header row, one row per entry, "\n" line ends
//
// The JSON objects are the entries' JSON form (MarshalJSON). The CSV rows
// hold id, timestamp (UTC), policy_id, policy_name, policy_type,
// resource_type, allowed, duration_ns, enforcement_mode, severity, user,
// action, violations_count and metadata (compact JSON, "{}" when empty);
// the enumerations are written by String, so a number outside a table is
// text there instead of a failure.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/audit/redaction.h"
#include "pkg/errors/errors.h"

namespace zeltra::audit {

enum class Format { JSON, JSONL, CSV };

// "json", "jsonl", "csv".
std::string_view FormatName(Format f);

// Trims white space and lower-cases; "audit: invalid export format %q (want
// json | jsonl | csv)" quoting the text as passed in otherwise (not an
// invalid-entry error).
Result<Format> ParseFormat(std::string_view text);

// Where an export goes: every piece in order. The caller owns what is
// behind it (and closes or commits it).
using Sink = std::function<Error(std::string_view data)>;

// A sink over a stream, flushed after every piece; a failed stream is
// "write: output stream failed".
Sink StreamSink(std::ostream& out);

class Exporter {
 public:
  // Begin, then WriteEntry per entry, then End once.
  Exporter(Sink sink, Format format, std::optional<RedactionConfig> redaction = std::nullopt);

  // Writes the opening part ("[" for json, the header row for csv), once:
  // a second call does nothing, even after a failed first one.
  Error Begin();
  // Begins when needed, redacts the entry when configured (the caller's
  // entry is not changed) and writes it. An entry that cannot be encoded
  // fails with "audit: export marshal entry %s: %w" (its ID) and nothing of
  // it is written; a failed write is returned as the sink gave it. Neither
  // counts.
  Error WriteEntry(const AuditEntry& entry);
  // Begins when needed (an export without entries is still a whole file),
  // then writes the closing part ("]\n" for json), once. For csv it writes
  // out the rows still buffered and returns the first write error met.
  Error End();

  int64_t count() const { return count_; }
  Format format() const { return format_; }

 private:
  Error Emit(std::string_view data);
  Error FlushCSV();

  Sink sink_;
  Format format_;
  std::optional<RedactionConfig> redaction_;
  std::string csv_;  // rows not yet written, up to kCSVBuffer bytes
  Error csv_err_;    // the first failed write of buffered rows
  int64_t count_ = 0;
  bool begun_ = false;
  bool ended_ = false;
};

// ParseFormat, then an Exporter over `sink`; ParseFormat's error unchanged.
Result<Exporter> NewExporter(Sink sink, std::string_view format,
                             std::optional<RedactionConfig> redaction = std::nullopt);

// The CSV row of one entry (without the line end), as the exporter writes it.
std::vector<std::string> CSVRow(const AuditEntry& entry);

}  // namespace zeltra::audit
