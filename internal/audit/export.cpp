/*
 * Turns audit entries into a JSON array, JSON lines or CSV and hands the bytes to a sink.
 * WriteEntry opens the output if needed, redacts a copy, encodes it and passes it to Emit. JSON
 * pieces go straight to the sink, while CSV rows gather in csv_ until the buffer is full or End
 * flushes it, so a CSV export is complete only after End.
 */
#include "internal/audit/export.h"

#include <ostream>

#include "pkg/json/json.h"
#include "pkg/strutil/strutil.h"
#include "pkg/table/csv.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::audit {

namespace {

// Rows are collected and written in pieces of about this size.
constexpr size_t kCSVBuffer = 4096;

// The column order must match CSVRow field by field. Nothing checks this, so a new column has to
// go into the same place in both.
const table::Record& CSVHeader() {
  static const table::Record h = {
      "id",          "timestamp",        "policy_id", "policy_name", "policy_type", "resource_type",    "allowed",
      "duration_ns", "enforcement_mode", "severity",  "user",        "action",      "violations_count", "metadata"};
  return h;
}

std::string MetadataJSON(const std::map<std::string, std::string>& m) {
  if (m.empty()) return "{}";
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).String(v);
  w.EndObject();
  return w.Finish();
}

}  // namespace

std::string_view FormatName(Format f) {
  switch (f) {
    case Format::JSON: return "json";
    case Format::JSONL: return "jsonl";
    case Format::CSV: return "csv";
  }
  // Reached only by a Format value that is none of the enumerators, such as one made by a cast.
  return "";
}

Result<Format> ParseFormat(std::string_view text) {
  std::string s = strutil::ToLowerUnicode(strutil::TrimSpaceUnicode(text));
  for (Format f : {Format::JSON, Format::JSONL, Format::CSV}) {
    if (s == FormatName(f)) return f;
  }
  return textfmt::Errorf("audit: invalid export format %q (want json | jsonl | csv)", text);
}

Sink StreamSink(std::ostream& out) {
  // The lambda keeps a reference, so the stream must outlive the sink.
  return [&out](std::string_view data) -> Error {
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Flushing before the test lets a failure that shows only when the stream's buffer is emptied
    // be reported for this piece.
    out.flush();
    if (!out) return Error::New("write: output stream failed");
    return {};
  };
}

std::vector<std::string> CSVRow(const AuditEntry& e) {
  return {e.ID,
          e.Timestamp.UTC().FormatRFC3339Nano(),
          e.PolicyID,
          e.PolicyName,
          e.PolicyType.String(),
          e.ResourceType,
          e.Allowed ? "true" : "false",
          std::to_string(e.Duration.count()),
          e.EnforcementMode.String(),
          e.Severity.String(),
          e.User,
          e.Action,
          std::to_string(e.Violations.size()),
          MetadataJSON(e.Metadata)};
}

Exporter::Exporter(Sink sink, Format format, std::optional<RedactionConfig> redaction)
    : sink_(std::move(sink)), format_(format), redaction_(std::move(redaction)) {}

Result<Exporter> NewExporter(Sink sink, std::string_view format, std::optional<RedactionConfig> redaction) {
  ZELTRA_ASSIGN_OR_RETURN(Format f, ParseFormat(format));
  return Exporter(std::move(sink), f, std::move(redaction));
}

Error Exporter::Emit(std::string_view data) {
  if (format_ != Format::CSV) return sink_(data);
  if (csv_err_) return csv_err_;
  csv_.append(data);
  // The size is tested after the append, so a row is never split and a piece can exceed the limit:
  // 4000 bytes waiting plus a row of 300 go out as 4300.
  if (csv_.size() >= kCSVBuffer) return FlushCSV();
  return {};
}

Error Exporter::FlushCSV() {
  if (csv_err_) return csv_err_;
  if (csv_.empty()) return {};
  Error err = sink_(csv_);
  // The buffer is emptied even when the write failed. The error kept in csv_err_ blocks later
  // writes, so rows are not sent twice or after a gap.
  csv_.clear();
  if (err) csv_err_ = err;
  return err;
}

Error Exporter::Begin() {
  if (begun_) return {};
  begun_ = true;
  switch (format_) {
    case Format::JSON: return Emit("[");
    case Format::CSV: {
      std::string header;
      table::AppendCSVRecord(header, CSVHeader());
      return Emit(header);
    }
    case Format::JSONL: return {};
  }
  return {};
}

Error Exporter::WriteEntry(const AuditEntry& entry) {
  ZELTRA_TRY(Begin());
  const AuditEntry* e = &entry;
  // Declared outside the if because e may point to it until the end of the method. Without
  // redaction e points to the caller's entry and no copy is made.
  AuditEntry redacted;
  if (redaction_) {
    redacted = redaction_->Apply(entry);
    e = &redacted;
  }
  std::string out;
  if (format_ == Format::CSV) {
    table::AppendCSVRecord(out, CSVRow(*e));
  } else {
    Result<std::string> obj = MarshalJSON(*e);
    if (!obj.ok()) return textfmt::Errorf("audit: export marshal entry %s: %w", e->ID, obj.error());
    // The separator goes out with the entry, so an entry that cannot be
    // encoded leaves no stray comma behind.
    out.reserve(obj->size() + 1);
    if (format_ == Format::JSON && count_ > 0) out.push_back(',');
    out.append(*obj);
    if (format_ == Format::JSONL) out.push_back('\n');
  }
  ZELTRA_TRY(Emit(out));
  // Counts only after Emit succeeds, which also keeps the JSON comma right: the first entry
  // written has none before it. For CSV a row counts once buffered, possibly before it reaches the
  // sink.
  ++count_;
  return {};
}

Error Exporter::End() {
  if (ended_) return {};
  ended_ = true;
  ZELTRA_TRY(Begin());
  switch (format_) {
    case Format::JSON: return Emit("]\n");
    case Format::CSV: return FlushCSV();
    case Format::JSONL: return {};
  }
  return {};
}

}  // namespace zeltra::audit
