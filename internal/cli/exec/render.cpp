/*
 * Renders batch data as table text, JSON or YAML to a caller's stream and returns any failure as
 * an Error. For JSON and YAML, messages first become value maps and go through Encode; for tables
 * the text is put together directly. A batch stream is gathered in the renderer's members by
 * observe and reaches the output only when flush runs, after the last message. The format is
 * tested again by each renderer, because Encode takes whatever isn't JSON to be YAML.
 */
#include "internal/cli/exec/render.h"

#include <ostream>

#include "internal/cli/cpclient/cpclient.h"
#include "internal/cli/cpclient/timestamps.h"
#include "pkg/duration/duration.h"
#include "pkg/json/json.h"
#include "pkg/table/table.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/timeutil/timeutil.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::cli::exec {

using textfmt::Errorf;
using textfmt::Sprintf;

namespace {

// Keeps the fraction down to nanoseconds for JSON and YAML, so 10:00:00.5Z stays as it is, while
// protoTime gives 10:00:00Z in text output.
std::string ReportTime(const google::protobuf::Timestamp& ts) {
  return cpclient::TimeOf(ts).FormatRFC3339Nano();
}

bool IsJSON(const std::string& f) { return f == "json"; }
bool IsYAML(const std::string& f) { return f == "yaml"; }
bool IsTable(const std::string& f) { return f.empty() || f == "table"; }

Error UnknownFormat(const std::string& f) { return Errorf("exec: unknown output format %q", f); }

// The value is encoded in full before the first write, so an encoding error leaves the output
// untouched.
Error jsonEncode(std::ostream& out, const value::Value& v) {
  json::EncodeOptions o;
  o.indent = "  ";
  o.escape_html = true;
  o.trailing_newline = true;
  auto text = json::Encode(v, o);
  if (!text.ok()) return text.error();
  return cpclient::WriteText(out, *text);
}

// Report times are timestamps, not text: written plain, as a YAML reader
// takes them for points in time, where the value emitter would quote them.
void UnquoteTimes(yaml::Node& n) {
  // The children of a mapping alternate between key and value, hence the step of two; the i + 1
  // bound keeps the value index in range.
  if (n.kind == yaml::NodeKind::Mapping) {
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const std::string& key = n.children[i].value;
      yaml::Node& val = n.children[i + 1];
      // The name needs at least one character before the suffix: "created_at" matches, a bare
      // "_at" doesn't.
      bool time_key = key.size() > 3 && key.compare(key.size() - 3, 3, "_at") == 0;
      // The value must also parse as a time, so other text under such a key keeps its quoting.
      if (time_key && val.IsScalar() && timeutil::ParseRFC3339(val.value).ok()) {
        // Style and tag change together: the node becomes a plain timestamp instead of a quoted
        // string.
        val.style = yaml::Style::Plain;
        val.tag = std::string(yaml::kTimestampTag);
      } else {
        UnquoteTimes(val);
      }
    }
    return;
  }
  for (auto& c : n.children) UnquoteTimes(c);
}

// Emits the value, parses that text into nodes, changes the time nodes and emits again, with the
// same options both times so that the layout stays the same.
Error yamlEncode(std::ostream& out, const value::Value& v) {
  yaml::EmitOptions o;
  o.indent = 2;
  std::string text = yaml::Emit(v, o);
  auto tree = yaml::Parse(text);
  // If the text can't be read back, the first rendering is written as it stands, with its times
  // still unconverted.
  if (!tree.ok()) return cpclient::WriteText(out, text);
  UnquoteTimes(*tree);
  return cpclient::WriteText(out, yaml::EmitNode(*tree, o));
}

// Precondition: format is json or yaml. Callers test this first, since an unknown name would come
// out as YAML here.
Error Encode(std::ostream& out, const std::string& format, const value::Value& v) {
  return IsJSON(format) ? jsonEncode(out, v) : yamlEncode(out, v);
}

value::Value Int(int64_t v) { return value::Value(v); }

}  // namespace

// Uses the same three tests as the renderers, so a format accepted here isn't refused later. An
// empty Error means success.
Error CheckFormat(const std::string& format) {
  if (IsTable(format) || IsJSON(format) || IsYAML(format)) return {};
  return UnknownFormat(format);
}

std::string BatchStatusName(v1::BatchJobStatus s) {
  switch (s) {
    case v1::BATCH_JOB_STATUS_PENDING: return "pending";
    case v1::BATCH_JOB_STATUS_RUNNING: return "running";
    case v1::BATCH_JOB_STATUS_COMPLETED: return "completed";
    case v1::BATCH_JOB_STATUS_FAILED: return "failed";
    case v1::BATCH_JOB_STATUS_PARTIAL: return "partial";
    case v1::BATCH_JOB_STATUS_CANCELLED: return "cancelled";
    default: return "unspecified";
  }
}

// Takes off the remainder, then steps one millisecond away from zero if the remainder is at least
// half. For 1234500000 ns, rem is 500000 and q 1234000000; twice rem reaches kMs, so q becomes
// 1235000000, or 1.235s.
std::string RoundedDuration(std::chrono::nanoseconds d) {
  constexpr int64_t kMs = 1000000;
  // 128 bits leave room for the step past the int64_t range that the clamps below bring back.
  __int128 n = d.count();
  __int128 rem = n % kMs;
  __int128 q = n - rem;
  if (rem * 2 >= kMs) q += kMs;
  // In C++ the remainder takes the sign of the dividend: -1500000 gives rem -500000 and q
  // -1000000, which steps to -2000000, or -2ms.
  if (rem * 2 <= -kMs) q -= kMs;
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  // Saturate at the largest whole millisecond that fits.
  if (q > kMax) q = kMax - kMax % kMs;
  // kMin % kMs is negative, so subtracting it moves toward zero, to the lowest whole millisecond
  // in range.
  if (q < kMin) q = kMin - kMin % kMs;
  return duration::Format(std::chrono::nanoseconds(static_cast<int64_t>(q)));
}

std::string protoTime(const google::protobuf::Timestamp* ts) {
  if (ts == nullptr) return "";
  return cpclient::RFC3339(*ts);
}

// The members aren't reset, so a second call on the same object adds to what the first one
// gathered.
Error BatchStreamRenderer::Render(const RecvFunc& recv) {
  for (;;) {
    // A new message each turn keeps fields of the previous one from showing through.
    v1::BatchExecuteCommandResponse msg;
    Result<bool> got = recv(&msg);
    if (!got.ok()) return Errorf("exec: stream recv: %w", got.error());
    if (!*got) return flush();
    observe(msg);
  }
}

// Folds one message into the state and writes nothing. A later batch ID or terminal replaces the
// earlier one; other events, such as agent output and previews, are passed over.
void BatchStreamRenderer::observe(const v1::BatchExecuteCommandResponse& msg) {
  switch (msg.event_case()) {
    case v1::BatchExecuteCommandResponse::kBatchJobId:
      batch_id_ = msg.batch_job_id();
      break;
    case v1::BatchExecuteCommandResponse::kLifecycle: {
      const auto& lc = msg.lifecycle();
      // try_emplace leaves a known agent's state alone and reports whether the entry is new. Each
      // ID therefore enters order_ once, and agents_ and order_ hold the same IDs, which the at()
      // lookup in flushTable depends on.
      auto [it, fresh] = agents_.try_emplace(lc.agent_id());
      if (fresh) order_.push_back(lc.agent_id());
      AgentState& st = it->second;
      switch (lc.kind()) {
        case v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_START:
          st.status = "running";
          // The comma joins both assignments under the if, so the flag is set only along with a
          // time. An event without a time leaves an earlier one in place.
          if (lc.has_at()) st.started_at = lc.at(), st.has_start = true;
          break;
        case v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_COMPLETE:
          st.status = "completed";
          if (lc.has_at()) st.ended_at = lc.at(), st.has_end = true;
          break;
        case v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_FAILED:
          st.status = "failed";
          st.error = lc.error();
          if (lc.has_at()) st.ended_at = lc.at(), st.has_end = true;
          break;
        // The agent was entered before this switch, so one known only by an unhandled kind is
        // still listed, with an empty status.
        default:
          break;
      }
      break;
    }
    case v1::BatchExecuteCommandResponse::kTerminal:
      terminal_ = msg.terminal();
      has_terminal_ = true;
      break;
    default:
      break;
  }
}

// An unknown format is noticed only at this point, after the stream has been read, unless the
// caller ran CheckFormat beforehand.
Error BatchStreamRenderer::flush() {
  if (IsTable(format_)) return flushTable();
  if (IsJSON(format_) || IsYAML(format_)) return Encode(out_, format_, report());
  return UnknownFormat(format_);
}

// Lists agents in the order they first appeared, whereas report() goes by ID. The whole text is
// built before the single write.
Error BatchStreamRenderer::flushTable() {
  std::string text;
  if (!batch_id_.empty()) text += Sprintf("batch: %s\n", batch_id_);
  // Without agents the column header is left out too.
  if (!order_.empty()) {
    table::Table t;
    t.Write("AGENT\tSTATUS\tDURATION\tERROR\n");
    for (const auto& id : order_) {
      const AgentState& st = agents_.at(id);
      std::string dur;
      // A duration needs both ends; an agent that failed without a start time gets a blank cell.
      if (st.has_start && st.has_end) dur = RoundedDuration(cpclient::Between(st.started_at, st.ended_at));
      t.Write(Sprintf("%s\t%s\t%s\t%s\n", id, st.status, dur, st.error));
    }
    text += t.Render();
  }
  // The leading newline sets the status apart from whatever stands above it, be it the table or
  // just the batch line.
  if (has_terminal_) text += Sprintf("\nbatch status: %s\n", BatchStatusName(terminal_.status()));
  return cpclient::WriteText(out_, text);
}

// "agents" and "batch_id" are present even for an empty stream, as [] and "". Times, errors and
// the batch status appear only if they were received.
value::Value BatchStreamRenderer::report() const {
  value::List agents;
  for (const auto& [id, st] : agents_) {  // byte order of the IDs
    value::Map m;
    m["agent_id"] = value::Value(id);
    m["status"] = value::Value(st.status);
    if (st.has_start) m["started_at"] = value::Value(ReportTime(st.started_at));
    if (st.has_end) m["ended_at"] = value::Value(ReportTime(st.ended_at));
    if (!st.error.empty()) m["error"] = value::Value(st.error);
    agents.push_back(value::Value(std::move(m)));
  }
  value::Map r;
  r["agents"] = value::Value(std::move(agents));
  r["batch_id"] = value::Value(batch_id_);
  if (has_terminal_) {
    r["batch_status"] = value::Value(BatchStatusName(terminal_.status()));
    if (terminal_.has_at()) r["completed_at"] = value::Value(ReportTime(terminal_.at()));
  }
  return value::Value(std::move(r));
}

// Reads to the end and keeps the last preview, ignoring other events. A receive error returns
// before anything is written.
Error RenderPreviewStream(std::ostream& out, const RecvFunc& recv, const std::string& format) {
  bool have_preview = false;
  v1::BatchPreview preview;
  for (;;) {
    v1::BatchExecuteCommandResponse msg;
    Result<bool> got = recv(&msg);
    if (!got.ok()) return Errorf("exec: stream recv: %w", got.error());
    if (!*got) break;
    if (msg.event_case() == v1::BatchExecuteCommandResponse::kPreview) {
      preview = msg.preview();
      have_preview = true;
    }
  }
  if (IsJSON(format) || IsYAML(format)) {
    value::Value list;
    // Three cases: an empty preview gives null in JSON and [] in YAML, while a stream without a
    // preview gives [] in both.
    if (have_preview && preview.agent_ids_size() == 0 && IsJSON(format)) {
      list = value::Value();  // an empty list from the server prints null
    } else {
      value::List ids;
      for (const auto& id : preview.agent_ids()) ids.push_back(value::Value(id));
      list = value::Value(std::move(ids));
    }
    value::Map m;
    m["matched_agents"] = list;
    return Encode(out, format, value::Value(std::move(m)));
  }
  if (!IsTable(format)) return UnknownFormat(format);
  // With no preview received, the default message has no IDs, so this prints "matched 0
  // agent(s):".
  std::string text = Sprintf("matched %d agent(s):\n", preview.agent_ids_size());
  for (const auto& id : preview.agent_ids()) text += Sprintf("  %s\n", id);
  return cpclient::WriteText(out, text);
}

// The yaml flag affects only empty args, which are null in JSON and [] in YAML. Unset times are
// left out.
value::Value batchJobMap(const v1::BatchJob& b, bool yaml) {
  value::Map m;
  m["id"] = value::Value(b.id());
  m["status"] = value::Value(BatchStatusName(b.status()));
  m["command"] = value::Value(b.command());
  if (b.args_size() == 0 && !yaml) {
    m["args"] = value::Value();
  } else {
    value::List args;
    for (const auto& a : b.args()) args.push_back(value::Value(a));
    m["args"] = value::Value(std::move(args));
  }
  m["total_agents"] = Int(b.total_agents());
  m["completed_agents"] = Int(b.completed_agents());
  m["successful_agents"] = Int(b.successful_agents());
  m["failed_agents"] = Int(b.failed_agents());
  if (b.has_created_at()) m["created_at"] = value::Value(ReportTime(b.created_at()));
  if (b.has_started_at()) m["started_at"] = value::Value(ReportTime(b.started_at()));
  if (b.has_completed_at()) m["completed_at"] = value::Value(ReportTime(b.completed_at()));
  return value::Value(std::move(m));
}

Error RenderBatchJob(std::ostream& out, const v1::BatchJob* batch, const std::string& format) {
  // Tested before the format, so a null batch gives this error whatever format was asked for.
  if (batch == nullptr) return Error::New("exec: no batch");
  if (IsJSON(format) || IsYAML(format)) return Encode(out, format, batchJobMap(*batch, IsYAML(format)));
  if (!IsTable(format)) return UnknownFormat(format);
  const v1::BatchJob& b = *batch;
  std::string text = Sprintf("batch: %s\n", b.id());
  text += Sprintf("status: %s\n", BatchStatusName(b.status()));
  text += Sprintf("command: %s\n", b.command());
  if (b.args_size() > 0) {
    // Copied to a vector for %v, which puts spaces between items: "-p" and "a b" print as [-p a
    // b].
    std::vector<std::string> args(b.args().begin(), b.args().end());
    text += Sprintf("args: %v\n", args);
  }
  text += Sprintf("agents: %d total, %d completed, %d successful, %d failed\n", b.total_agents(),
                  b.completed_agents(), b.successful_agents(), b.failed_agents());
  // This line is printed even without a time, then blank after the colon; the two below it appear
  // only when set.
  text += Sprintf("created_at: %s\n", protoTime(b.has_created_at() ? &b.created_at() : nullptr));
  if (b.has_started_at()) text += Sprintf("started_at: %s\n", protoTime(&b.started_at()));
  if (b.has_completed_at()) text += Sprintf("completed_at: %s\n", protoTime(&b.completed_at()));
  return cpclient::WriteText(out, text);
}

// An empty list is still a result: [] in JSON, and the header row alone in a table.
Error RenderBatchList(std::ostream& out, const std::vector<v1::BatchJob>& batches, const std::string& format) {
  if (IsJSON(format) || IsYAML(format)) {
    value::List list;
    for (const auto& b : batches) list.push_back(batchJobMap(b, IsYAML(format)));
    return Encode(out, format, value::Value(std::move(list)));
  }
  if (!IsTable(format)) return UnknownFormat(format);
  table::Table t;
  t.Write("ID\tSTATUS\tTOTAL\tSUCCEEDED\tFAILED\tCREATED\n");
  for (const auto& b : batches) {
    t.Write(Sprintf("%s\t%s\t%d\t%d\t%d\t%s\n", b.id(), BatchStatusName(b.status()), b.total_agents(),
                    b.successful_agents(), b.failed_agents(),
                    protoTime(b.has_created_at() ? &b.created_at() : nullptr)));
  }
  return cpclient::WriteTable(out, t);
}

// The truncation keys appear only for a stream that is shown and was cut, so a missing key can
// also mean the stream wasn't requested.
value::Value agentResultMap(const v1::BatchAgentResult& r, bool show_stdout, bool show_stderr) {
  value::Map m;
  m["agent_id"] = value::Value(r.agent_id());
  m["success"] = value::Value(r.success());
  m["exit_code"] = Int(r.exit_code());
  if (!r.error().empty()) m["error"] = value::Value(r.error());
  if (show_stdout) {
    m["stdout"] = value::Value(r.stdout());
    if (r.stdout_truncated()) m["stdout_truncated"] = value::Value(true);
  }
  if (show_stderr) {
    m["stderr"] = value::Value(r.stderr());
    if (r.stderr_truncated()) m["stderr_truncated"] = value::Value(true);
  }
  return value::Value(std::move(m));
}

Error RenderAgentResults(std::ostream& out, const std::vector<const v1::BatchAgentResult*>& results, bool show_stdout,
                         bool show_stderr, bool raw, const std::string& format) {
  // Raw output comes before any look at the format and covers the first result alone, with no
  // header or added newline. show_stderr decides the stream even if show_stdout is set as well.
  // Having no result counts as success.
  if (raw) {
    if (results.empty() || results[0] == nullptr) return {};
    const auto& r = *results[0];
    return cpclient::WriteText(out, show_stderr ? r.stderr() : r.stdout());
  }
  if (IsJSON(format) || IsYAML(format)) {
    value::List list;
    for (const auto* r : results) {
      if (r) list.push_back(agentResultMap(*r, show_stdout, show_stderr));
    }
    return Encode(out, format, value::Value(std::move(list)));
  }
  if (!IsTable(format)) return UnknownFormat(format);
  // A flag instead of an index, because null entries are skipped and mustn't cause a leading blank
  // line.
  bool first = true;
  for (const auto* r : results) {
    if (r == nullptr) continue;
    if (!first) ZELTRA_TRY(cpclient::WriteText(out, "\n"));
    first = false;
    // Frames one stream of the current result. "hello" gains a newline, "warn\n" stays as it is,
    // and empty output becomes one blank line, so the next header starts on its own line.
    auto section = [&](const char* name, const std::string& bytes, bool truncated) -> Error {
      std::string text = Sprintf("=== agent %s %s (exit %d) ===\n", r->agent_id(), name, r->exit_code());
      text += bytes;
      if (bytes.empty() || bytes.back() != '\n') text += "\n";
      if (truncated) text += Sprintf("[%s truncated by agent output cap]\n", name);
      return cpclient::WriteText(out, text);
    };
    if (show_stdout) ZELTRA_TRY(section("stdout", r->stdout(), r->stdout_truncated()));
    if (show_stderr) ZELTRA_TRY(section("stderr", r->stderr(), r->stderr_truncated()));
    // Printed even when neither stream is shown. Writes happen piece by piece here, so a failure
    // midway leaves the earlier sections in the output.
    if (!r->error().empty()) ZELTRA_TRY(cpclient::WriteText(out, Sprintf("agent %s error: %s\n", r->agent_id(), r->error())));
  }
  return {};
}

}  // namespace zeltra::cli::exec
