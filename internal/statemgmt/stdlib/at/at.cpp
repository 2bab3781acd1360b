/*
 * Keeps a one-shot job in the host's at queue, or keeps it out, as a declaration asks. Checking
 * and applying both turn the declaration into checked params, list the queued jobs and read their
 * scripts for a tag line carrying the declaration name. That tag is the sole link between a
 * declaration and its jobs; no record is kept elsewhere. Check only compares and describes, while
 * Apply looks the jobs up again and then submits or removes. The provider behind both is chosen
 * once, at construction, by whether the tool was found.
 */
#include "internal/statemgmt/stdlib/at/at.h"

#include <cctype>

#include "internal/statemgmt/stdlib/common/jobspec/jobspec.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::at {
namespace {

// Written by script() and searched for by findJobs. Changing it makes jobs that are already queued
// unrecognisable: present would submit a second copy and absent would leave the old one in place.
constexpr std::string_view kTag = "# zeltrane-at: ";
const Error kErrNoAt = Error::New("at: the `at` binary was not found on PATH (install the `at` package)");

const kit::AllowList& allowed() {
  static const kit::AllowList a{"command", "time", "queue"};
  return a;
}

struct params {
  std::string id, state, command, time;
  // Stays "a" when the parameter is missing or an empty string. makeDoc states the same default as
  // separate text, so change both together.
  std::string queue = "a";
};

// Decodes and checks in one go, so Validate, Check and Apply refuse the same declarations with the
// same message. The first failing step decides the error: param types, then the identifier, then
// the queue letter, then which params the state needs or forbids.
Result<params> parsed(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(allowed().Check(d->params));
  params p;
  p.id = d->name;
  p.state = d->state;
  ZELTRA_TRY(kit::ReadString(d->params, "command", &p.command));
  ZELTRA_TRY(kit::ReadString(d->params, "time", &p.time));
  if (auto it = d->params.find("queue"); it != d->params.end()) {
    if (!it->second.is_string()) return textfmt::Errorf("queue: expected a single letter, got %T", it->second);
    if (!it->second.as_string().empty()) p.queue = it->second.as_string();
  }

  // The name becomes part of a script line: a newline would split the tag, and a trailing blank
  // would be lost when findJobs trims the line it compares.
  ZELTRA_TRY(common::jobspec::CheckID(p.id, "at job"));
  // isalpha needs a non-negative value, hence the cast, and its answer depends on the locale, so
  // bytes above 0x7f are refused as well. "Z" passes; "ab" and "1" do not.
  if (p.queue.size() != 1 || !std::isalpha(static_cast<unsigned char>(p.queue[0])) ||
      static_cast<unsigned char>(p.queue[0]) > 0x7f) {
    return textfmt::Errorf("invalid queue %q (must be a single letter)", p.queue);
  }
  // Has to come before the time checks: it rejects a present state without a time, which is what
  // makes front() on the string valid further down.
  ZELTRA_TRY(common::jobspec::CheckStateParams(p.state, {{"command", p.command}, {"time", p.time}}));
  if (p.state == "present" && p.time.find_first_of("\r\n") != std::string::npos) {
    return Error::New("time must be a single line");
  }
  // The time is an argument of at(1), where a leading "-" would be read as
  // an option (-f names a file to queue, for one).
  if (p.state == "present" && p.time.front() == '-') return Error::New("time must not start with '-'");
  return p;
}

// The queue operations the module needs, kept apart so that its logic is the same with and without
// the tool. Jobs are passed around as the number strings that ListJobs returned.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<std::string> JobScript(const context::Context& ctx, const std::string& job) const = 0;
  virtual Result<std::vector<std::string>> ListJobs(const context::Context& ctx) const = 0;
  virtual Error Remove(const context::Context& ctx, const std::string& job) const = 0;
  virtual Error Submit(const context::Context& ctx, const std::string& queue, const std::string& time,
                       const std::string& script) const = 0;
};

class linuxProvider final : public Provider {
 public:
  linuxProvider(std::string at, process::Runner* runner) : at_(std::move(at)), exec_(runner) {}
  Result<std::string> JobScript(const context::Context& ctx, const std::string& job) const override {
    // With -c, at(1) prints the environment setup it placed before the submitted text too, so the
    // result is longer than what script() built.
    return exec_.RunInput(ctx, at_, {"-c", job}, "");
  }
  Result<std::vector<std::string>> ListJobs(const context::Context& ctx) const override {
    // No queue letter is given, so jobs are found whichever letter they were submitted under.
    ZELTRA_ASSIGN_OR_RETURN(std::string out, exec_.RunInput(ctx, at_, {"-l"}, ""));
    return ParseAtq(out);
  }
  Error Remove(const context::Context& ctx, const std::string& job) const override {
    return exec_.RunInput(ctx, at_, {"-r", job}, "").error();
  }
  Error Submit(const context::Context& ctx, const std::string& queue, const std::string& time,
               const std::string& script) const override {
    // The time goes as one argument, inner blanks included, and the script goes through standard
    // input, so neither has to be quoted here.
    return exec_.RunInput(ctx, at_, {"-q", queue, time}, script).error();
  }

 private:
  std::string at_;
  kit::Exec exec_;
};

// Stands in when the tool is missing. The listing succeeds and is empty, so absent counts as
// converged and present as not matching; the error then surfaces only when Apply tries to submit.
class noAtProvider final : public Provider {
 public:
  Result<std::string> JobScript(const context::Context&, const std::string&) const override { return kErrNoAt; }
  Result<std::vector<std::string>> ListJobs(const context::Context&) const override {
    return std::vector<std::string>{};
  }
  Error Remove(const context::Context&, const std::string&) const override { return kErrNoAt; }
  Error Submit(const context::Context&, const std::string&, const std::string&, const std::string&) const override {
    return kErrNoAt;
  }
};

// The command's first line, for messages.
std::string oneline(std::string_view command) {
  // Trimming first skips leading blank lines and keeps a mere trailing newline from counting as a
  // second line. "  echo one\necho two\n\n" gives "echo one …", while "echo one\n" gives "echo
  // one" without the ellipsis.
  std::string_view s = kit::TrimSpace(command);
  size_t br = s.find_first_of("\r\n");
  if (br == std::string_view::npos) return std::string(s);
  return std::string(kit::TrimSpace(s.substr(0, br))) + " …";
}

// Puts the tag on a line of its own above the command, where the shell takes it as a comment.
// Trailing newlines are cut and one is put back, so "x\n\n" and "x" produce the same script;
// leading blanks of the command survive.
std::string script(const params& p) {
  std::string_view cmd = p.command;
  cmd = kit::TrimRight(cmd, "\n");
  return std::string(kTag) + p.id + "\n" + std::string(cmd) + "\n";
}

ModuleDoc makeDoc() {
  ModuleDoc d;
  d.category = "Scheduled tasks";
  d.summary =
      "Manages one-shot scheduled jobs via the Linux `at` toolchain. The declaration name tags the job with a marker "
      "comment so the module can find its own jobs in the queue. Idempotent: re-applying a declaration whose tagged "
      "job is already queued reports no change.";
  d.states = {
      {"present",
       "A job tagged with the declaration name is queued; if none is, one is submitted running `command` at `time`. "
       "At-jobs run once and then leave the queue, so a later run queues the job again."},
      {"absent", "No job tagged with the declaration name is queued; any matching jobs are removed."},
  };
  d.params = {
      {"command", "string", false, "", "Command to run; required for state `present`."},
      {"time", "string", false, "",
       "The at time expression, passed on unchanged (for example \"now + 1 hour\", \"10:30 PM\", \"2026-06-01 "
       "09:00\"); required for state `present`; must be a single line and must not start with `-`."},
      {"queue", "string", false, "a", "The at queue letter (a single ASCII letter)."},
  };
  d.examples = {
      {"Schedule a one-shot reminder", "Runs a command once, an hour from the first apply.",
       "at:\n  reminder:\n    state: present\n    time: \"now + 1 hour\"\n"
       "    command: echo 'check the backup' | wall\n"},
      {"Queue a job on a specific queue letter", "Queue b, at midnight tomorrow.",
       "at:\n  cleanup:\n    state: present\n    queue: b\n    time: \"midnight tomorrow\"\n"
       "    command: /usr/local/bin/cleanup\n"},
      {"Remove any queued jobs with this tag", "Every queued job tagged with the name is removed.",
       "at:\n  reminder:\n    state: absent\n"},
  };
  d.notes = {
      "Changes need the host's `at` program and fail without it.",
      "At-jobs run once; recurring schedules belong to the `cron` or `systemd_timer` modules.",
      "The command and time of a job already queued under the tag are not compared again, so a different job needs "
      "a new declaration name (or the old job removed first).",
      "Not supported yet: queueing again when the declaration changes, per-user queues, and the low-load `batch` "
      "mode.",
  };
  return d;
}

class Module final : public kit::BuiltinModule {
 public:
  explicit Module(std::unique_ptr<Provider> p) : p_(std::move(p)) {}

  std::string Name() const override { return "at"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  // Changes nothing on the host. Present matches as soon as one tagged job exists, whatever its
  // command, time or queue; absent matches only when there is none.
  CheckReply Check(const context::Context& ctx, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto jobs = findJobs(ctx, p->id);
    if (!jobs.ok()) return {std::nullopt, jobs.error()};
    if (p->state == "present") {
      if (!jobs->empty()) return {ModuleCheckResult{true, ""}, {}};
      return {ModuleCheckResult{false, textfmt::Sprintf("no at-job tagged %q queued → submit %q at %q", p->id,
                                                        oneline(p->command), p->time)},
              {}};
    }
    if (jobs->empty()) return {ModuleCheckResult{true, ""}, {}};
    return {ModuleCheckResult{false, textfmt::Sprintf("at-job(s) %s tagged %q queued; want absent", kit::Join(*jobs, ", "),
                                                      p->id)},
            {}};
  }

  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    return kit::OnePass(sw, [&]() -> Result<kit::StepOutcome> {
      // The queue is read afresh instead of relying on an earlier Check, so a job submitted in
      // between is not duplicated and one that has already run is queued again.
      ZELTRA_ASSIGN_OR_RETURN(auto jobs, findJobs(ctx, p->id));
      if (p->state == "present") {
        // A default outcome means nothing changed.
        if (!jobs.empty()) return kit::StepOutcome{};
        if (Error e = p_->Submit(ctx, p->queue, p->time, script(*p))) return textfmt::Errorf("submit at-job: %w", e);
        return kit::StepOutcome{true, textfmt::Sprintf("queued at-job tagged %q for %q", p->id, p->time)};
      }
      if (jobs.empty()) return kit::StepOutcome{};
      // Stops at the first failure. Jobs removed before it stay removed, and a later run finds the
      // remaining ones by their tag.
      for (const auto& j : jobs) {
        if (Error e = p_->Remove(ctx, j)) return textfmt::Errorf("remove at-job %s: %w", j, e);
      }
      return kit::StepOutcome{true, textfmt::Sprintf("removed at-job(s) %s tagged %q", kit::Join(jobs, ", "), p->id)};
    });
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }
  ModuleDoc Doc() const override { return makeDoc(); }
  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    return kit::SeverityAbsentHigh(d);
  }

 private:
  // Returns the numbers of the jobs tagged with the name, in listing order. It costs one listing
  // plus one tool call per queued job, including jobs that belong to others.
  Result<std::vector<std::string>> findJobs(const context::Context& ctx, const std::string& name) const {
    ZELTRA_ASSIGN_OR_RETURN(auto all, p_->ListJobs(ctx));
    std::string tag = std::string(kTag) + name;
    std::vector<std::string> mine;
    for (const auto& j : all) {
      auto s = p_->JobScript(ctx, j);
      // A job that starts or is removed between listing and reading ends the whole lookup with an
      // error; it is not treated as untagged.
      if (!s.ok()) return textfmt::Errorf("read at-job %s: %w", j, s.error());
      // The whole text is searched because the environment setup printed by the tool precedes the
      // tag line.
      for (const auto& line : kit::ContentLines(*s)) {
        // The trimmed line must equal the tag in full, so looking for "cleanup" does not pick up a
        // job tagged "cleanup2".
        if (kit::TrimSpace(line) == tag) {
          mine.push_back(j);
          // Without this a job whose script repeats the tag would be listed, and removed, twice.
          break;
        }
      }
    }
    return mine;
  }

  std::unique_ptr<Provider> p_;
};

}  // namespace

// Keeps a line's first field when it consists of digits alone and drops the rest without an error,
// such as a header line. "  7 x" yields "7", while "-3 x" and "3a b" yield nothing.
std::vector<std::string> ParseAtq(std::string_view output) {
  std::vector<std::string> jobs;
  for (std::string_view line : kit::Split(output, "\n")) {
    std::vector<std::string_view> fields = kit::Fields(line);
    // The loop over the characters would leave the flag true for nothing at all, and fields[0]
    // needs an element, so blank lines end here.
    if (fields.empty()) continue;
    std::string_view first = fields[0];
    bool digits = true;
    for (char c : first) digits = digits && c >= '0' && c <= '9';
    if (digits) jobs.emplace_back(first);
  }
  return jobs;
}

// Looks for the binary once; the module keeps that answer for its lifetime, so a tool installed
// later is seen only by a newly built module.
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts) {
  std::string bin = opts.path_env ? kit::FindTool("at", *opts.path_env) : kit::FindTool("at");
  if (bin.empty()) return std::make_unique<Module>(std::make_unique<noAtProvider>());
  return std::make_unique<Module>(std::make_unique<linuxProvider>(bin, opts.runner));
}

std::unique_ptr<statemgmt::Module> New() { return NewWithOptions(Options{}); }

}  // namespace zeltra::statemgmt::stdlib::at
