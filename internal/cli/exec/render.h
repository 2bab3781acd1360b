// Everything `zeltractl exec` prints about batches: the report of a batch
// stream (written once, when the stream ends), the dry-run preview, one
// batch, a batch list and per-agent output. Formats: table (also ""), json
// and yaml; JSON and YAML are written from report maps with sorted keys.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/value/value.h"
#include "zeltrane/core/v1/controlplane.pb.h"

namespace zeltra::cli::exec {

namespace v1 = zeltrane::core::v1;

// Yields the next stream message: true with *out set, false at the normal
// end of the stream, or the error that ended it.
using RecvFunc = std::function<Result<bool>(v1::BatchExecuteCommandResponse* out)>;

// "" / "table", "json", "yaml": anything else is "exec: unknown output format %q".
Error CheckFormat(const std::string& format);

// "pending", "running", ... ; "unspecified" for 0 and unknown numbers.
std::string BatchStatusName(v1::BatchJobStatus s);

class BatchStreamRenderer {
 public:
  BatchStreamRenderer(std::ostream& out, std::string format) : out_(out), format_(std::move(format)) {}

  // Reads the stream to its end, then writes the report. A receive error is
  // "exec: stream recv: %w" and nothing is written.
  Error Render(const RecvFunc& recv);

  void observe(const v1::BatchExecuteCommandResponse& msg);
  Error flush();
  value::Value report() const;

  const std::string& batch_id() const { return batch_id_; }
  // The last terminal received, or null.
  const v1::BatchTerminal* terminal() const { return has_terminal_ ? &terminal_ : nullptr; }

 private:
  struct AgentState {
    std::string status;
    google::protobuf::Timestamp started_at, ended_at;
    bool has_start = false, has_end = false;
    std::string error;
  };
  Error flushTable();

  std::ostream& out_;
  std::string format_;
  std::map<std::string, AgentState> agents_;
  std::vector<std::string> order_;
  std::string batch_id_;
  v1::BatchTerminal terminal_;
  bool has_terminal_ = false;
};

Error RenderPreviewStream(std::ostream& out, const RecvFunc& recv, const std::string& format);
Error RenderBatchJob(std::ostream& out, const v1::BatchJob* batch, const std::string& format);
Error RenderBatchList(std::ostream& out, const std::vector<v1::BatchJob>& batches, const std::string& format);
Error RenderAgentResults(std::ostream& out, const std::vector<const v1::BatchAgentResult*>& results, bool show_stdout,
                         bool show_stderr, bool raw, const std::string& format);

value::Value batchJobMap(const v1::BatchJob& batch, bool yaml);
value::Value agentResultMap(const v1::BatchAgentResult& result, bool show_stdout, bool show_stderr);
// RFC 3339 in UTC without fraction; "" for no timestamp.
std::string protoTime(const google::protobuf::Timestamp* ts);
// Rounded to the millisecond, halves away from zero, as duration text.
std::string RoundedDuration(std::chrono::nanoseconds d);

}  // namespace zeltra::cli::exec
