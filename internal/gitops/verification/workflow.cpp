#include "internal/gitops/verification/workflow.h"

#include <vector>

#include "pkg/duration/duration.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/yaml/decode.h"

namespace zeltra::gitops::verification {

namespace {

struct stepFile {
  std::string name, type, timeout;
  bool optional = false;
  int64_t retries = 0;
  std::map<std::string, value::Value> config;
};

errors::Result<Nanos> parseDuration(const std::string& text) {
  if (text.empty()) return Nanos::zero();
  return duration::Parse(text);
}

}  // namespace

errors::Result<Workflow> LoadWorkflow(const std::string& path) {
  // A file or a pipe the user names; a device is refused, not read.
  auto data = fsutil::ReadNamedInput(path);
  if (!data.ok()) return Errorf("read %s: %w", path, data.error());

  Workflow wf;
  std::string timeout;
  std::vector<stepFile> steps;
  Error err = yaml::Unmarshal(
      *data, "verification.workflowFile",
      [&](yaml::StrictMapping& m) {
        m.Field("name", &wf.Name)
            .Field("parallel", &wf.Parallel)
            .Field("timeout", &timeout)
            .Field("on_failure", &wf.OnFailure)
            .Field("max_parallel", &wf.MaxParallel);
        m.Field("steps", [&](yaml::Decoder& d, const yaml::Node& n) {
          steps.clear();
          d.DecodeList(n, "[]verification.stepFile", [&](yaml::Decoder& d, const yaml::Node& item, size_t) {
            stepFile s;
            yaml::StrictMapping sm(d, item, "verification.stepFile");
            sm.Field("name", &s.name)
                .Field("type", &s.type)
                .Field("optional", &s.optional)
                .Field("timeout", &s.timeout)
                .Field("retries", &s.retries)
                .Field("config", &s.config);
            steps.push_back(std::move(s));
          });
        });
      },
      yaml::DecodeOptions{.known_fields = false});
  // An empty file is an empty workflow, as for any YAML document without
  // content.
  if (err && !err.Is(yaml::ErrEndOfInput)) return Errorf("parse %s: %w", path, err);

  auto wt = parseDuration(timeout);
  if (!wt.ok()) return Errorf("workflow timeout %q: %w", timeout, wt.error());
  wf.Timeout = *wt;

  for (size_t i = 0; i < steps.size(); ++i) {
    stepFile& s = steps[i];
    auto st = parseDuration(s.timeout);
    if (!st.ok()) return Errorf("step[%d] %s timeout %q: %w", static_cast<int64_t>(i), s.name, s.timeout, st.error());
    Step step;
    step.Name = std::move(s.name);
    step.Type = std::move(s.type);
    step.Optional = s.optional;
    step.Timeout = *st;
    step.Retries = s.retries;
    for (auto& [k, v] : s.config) step.Config.emplace(k, std::move(v));
    wf.Steps.push_back(std::move(step));
  }
  return wf;
}

}  // namespace zeltra::gitops::verification
