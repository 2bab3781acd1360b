/*
 * Keeps one crontab entry of one user in the declared state by rewriting that user's whole table.
 * Check and Apply both turn the declaration into params, read the table through a Provider and
 * pass the two to reconcile, which works out the new table and the diff without touching the host;
 * only Apply then writes the result back. An entry belongs to a declaration when the line above it
 * is the tag with its name, so the table functions work on such pairs of lines. Which Provider is
 * used is settled once, at construction, by whether `crontab` is found.
 */
#include "internal/statemgmt/stdlib/cron/cron.h"

#include <cctype>

#include "internal/statemgmt/stdlib/common/jobspec/jobspec.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::cron {
namespace {

// Ownership is recorded in the crontab itself, so this text is stored data: after a change FindJob
// would miss the existing entries and UpsertJob would append a second copy of each job. The notes
// in makeDoc spell the tag out again.
constexpr std::string_view kTag = "# zeltrane-cron: ";
// Quoted in the error text only; the character loop in parsed does the matching, so both have to
// change together.
constexpr std::string_view kUserPattern = "^[a-zA-Z0-9_][a-zA-Z0-9_-]*$";
const Error kErrNoCrontab = Error::New("cron: the `crontab` binary was not found on PATH");

// `severity` is accepted by the check itself on top of these names, so it is not listed here.
const kit::AllowList& allowed() {
  static const kit::AllowList a{"command", "schedule", "user"};
  return a;
}

struct params {
  std::string id, state, command, schedule;
  std::string user = "root";
};

// Decodes and validates in one pass, stopping at the first error. Validate, Check and Apply all
// start here, so a bad declaration is refused before `crontab` is run.
Result<params> parsed(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(allowed().Check(d->params));
  params p;
  p.id = d->name;
  p.state = d->state;
  ZELTRA_TRY(kit::ReadString(d->params, "command", &p.command));
  ZELTRA_TRY(kit::ReadString(d->params, "schedule", &p.schedule));
  // Read into a local so that an empty `user` keeps the default "root". This also guarantees that
  // p.user[0] below exists.
  std::string user;
  ZELTRA_TRY(kit::ReadString(d->params, "user", &user));
  if (!user.empty()) p.user = user;

  ZELTRA_TRY(common::jobspec::CheckID(p.id, "cron job"));
  // The first character is stricter than the rest: '-' is allowed later but not here, so "-r" is
  // refused and no user starting with '-' reaches the command line. The unsigned char type matters
  // because isalnum is undefined for negative values.
  bool user_ok = std::isalnum(static_cast<unsigned char>(p.user[0])) || p.user[0] == '_';
  for (unsigned char c : p.user) user_ok = user_ok && (std::isalnum(c) || c == '_' || c == '-');
  if (!user_ok) return textfmt::Errorf("invalid user %q (must match %s)", p.user, kUserPattern);

  // Blank values count as not given: a schedule of two spaces is missing for `present`, and a
  // command of one space is tolerated for `absent`.
  ZELTRA_TRY(common::jobspec::CheckStateParams(p.state, {{"command", p.command}, {"schedule", p.schedule}}));
  if (p.state == "present") {
    if (Error e = ValidateSchedule(p.schedule)) return textfmt::Errorf("schedule: %w", e);
    // A line break would split the command over several crontab lines, while the table functions
    // own just the one line below the tag. The untrimmed command is tested, so "echo hi\n" is
    // refused too.
    if (p.command.find_first_of("\r\n") != std::string::npos) return Error::New("command must be a single line");
  }
  return p;
}

// Trailing empty lines are not kept: an edit never leaves blank lines at
// the end of a table.
std::string joinLines(std::vector<std::string> lines) {
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return kit::JoinLines(lines);
}

// Compares the whole line, so job "backup" does not match the tag of "backup2". Blanks and tabs
// are cut at the end of the line only: an indented tag is not a tag, and a name ending in a blank
// could never match, which is why such names are refused.
bool isTag(std::string_view line, std::string_view name) {
  line = kit::TrimRight(line, " \t");
  // The length test comes first and ensures that the last substr starts within the line. For
  // "backup" the line must have 17 + 6 = 23 characters.
  return line.size() == kTag.size() + name.size() && line.substr(0, kTag.size()) == kTag &&
         line.substr(kTag.size()) == name;
}

// The host side of the module. Read returns the full table and Write replaces it as a whole, so a
// caller must pass back every line it wants to keep.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<std::string> Read(const context::Context& ctx, const std::string& user) const = 0;
  virtual Error Write(const context::Context& ctx, const std::string& user, const std::string& table) const = 0;
};

class linuxProvider final : public Provider {
 public:
  linuxProvider(std::string crontab, process::Runner* runner) : crontab_(std::move(crontab)), exec_(runner) {}
  // Only standard output is the table: a warning on standard error must
  // never be written back into it.
  Result<std::string> Read(const context::Context& ctx, const std::string& user) const override {
    auto r = exec_.RunStdout(ctx, crontab_, {"-l", "-u", user});
    // A user who has no table yet makes `crontab -l` fail; that is an empty table here, not an
    // error. It is recognised by the message text, and other failures, such as an unknown user,
    // are passed on.
    if (!r.ok() && r.error().Message().find("no crontab") != std::string::npos) return std::string();
    return r;
  }
  Error Write(const context::Context& ctx, const std::string& user, const std::string& table) const override {
    // The "-" makes crontab take the new table from standard input.
    return exec_.RunInput(ctx, crontab_, {"-u", user, "-"}, table).error();
  }

 private:
  std::string crontab_;
  kit::Exec exec_;
};

// Stands in when the program is not found. Reading an empty table lets Check report a missing job
// and lets `absent` converge; the error appears only when a change has to be written.
class noCrontabProvider final : public Provider {
 public:
  Result<std::string> Read(const context::Context&, const std::string&) const override { return std::string(); }
  Error Write(const context::Context&, const std::string&, const std::string&) const override {
    return kErrNoCrontab;
  }
};

struct reconciled {
  std::string table;
  bool changed = false;
  std::string diff;
};

// Shared by Check and Apply, so the reported diff and the change that is made come from the same
// decision. When nothing differs, the table is returned as it was read.
reconciled reconcile(const std::string& table, const params& p) {
  Found cur = FindJob(table, p.id);
  if (p.state == "absent") {
    if (!cur.found) return {table, false, ""};
    return {RemoveJob(table, p.id), true,
            textfmt::Sprintf("job %q present (%q); want absent", p.id, std::string(kit::TrimSpace(cur.entry)))};
  }
  // The schedule is normalised but the command is only trimmed at its ends, since spacing inside a
  // command can matter. "0  2 * *\t*" with "  x  " gives "0 2 * * * x".
  std::string want = CanonSchedule(p.schedule) + " " + std::string(kit::TrimSpace(p.command));
  std::string have(kit::TrimSpace(cur.entry));
  // The existing entry is trimmed at its ends but not normalised inside, so "0  * * * *  sync"
  // differs from "0 * * * * sync" and is rewritten once.
  if (cur.found && have == want) return {table, false, ""};
  std::string diff = cur.found ? textfmt::Sprintf("job %q: %q → %q", p.id, have, want)
                               : textfmt::Sprintf("job %q: missing → %q", p.id, want);
  return {UpsertJob(table, p.id, want), true, diff};
}

// This text is written by hand and not derived from the code: a change to the params, states or
// checks in parsed has to be repeated here.
ModuleDoc makeDoc() {
  ModuleDoc d;
  d.category = "Scheduled tasks";
  d.summary =
      "Manages a single per-user crontab entry, identified by the declaration name and tagged with a marker comment "
      "so only that entry is owned. Idempotent: re-applying an unchanged declaration reports no change.";
  d.states = {
      {"present",
       "The user's crontab has an entry tagged with the declaration name, carrying the declared `schedule` and "
       "`command`."},
      {"absent",
       "The user's crontab has no entry tagged with the declaration name; an existing tagged entry is removed."},
  };
  d.params = {
      {"command", "string", true, "",
       "The command line to run (single line); required for `present`, rejected for `absent`."},
      {"schedule", "string", true, "",
       "A five-field cron spec such as \"*/5 * * * *\" or an @-shortcut (\"@daily\", \"@reboot\" and the others); "
       "required for `present`, rejected for `absent`."},
      {"user", "string", false, "root", "Owner of the crontab to manage."},
  };
  d.examples = {
      {"Run a nightly backup", "A job of user root every night at 02:00.",
       "cron:\n  nightly-backup:\n    state: present\n    user: root\n    schedule: \"0 2 * * *\"\n"
       "    command: /usr/local/bin/backup.sh\n"},
      {"Per-user job with an @-shortcut", "An hourly job in another user's crontab.",
       "cron:\n  sync-mail:\n    state: present\n    user: alice\n    schedule: \"@hourly\"\n"
       "    command: /home/alice/bin/sync-mail\n"},
      {"Remove a job", "Only the entry tagged with this name is removed; other crontab lines are left alone.",
       "cron:\n  nightly-backup:\n    state: absent\n    user: root\n"},
  };
  d.notes = {
      "Runs the host's `crontab` program and cannot change a crontab without it.",
      "Manages exactly the entry tagged \"# zeltrane-cron: <name>\" and never touches other crontab lines.",
      "`command` and `schedule` are required for `present` and rejected for `absent`.",
      "Schedule field contents are not deeply validated: only the field count and the known @-shortcuts.",
      "Out of scope: per-field schedule parameters, drop-in files under /etc/cron.d, environment lines.",
  };
  return d;
}

// Keeps nothing between calls but the provider; each Check or Apply decodes the declaration and
// reads the table anew.
class Module final : public kit::BuiltinModule {
 public:
  explicit Module(std::unique_ptr<Provider> p) : p_(std::move(p)) {}

  std::string Name() const override { return "cron"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  CheckReply Check(const context::Context& ctx, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto table = p_->Read(ctx, p->user);
    if (!table.ok()) return {std::nullopt, table.error()};
    auto r = reconcile(*table, *p);
    // A difference is a normal result with matches false; the error is set only when decoding or
    // reading fails.
    return {ModuleCheckResult{!r.changed, r.diff}, {}};
  }

  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto table = p_->Read(ctx, p->user);
    if (!table.ok()) return {std::nullopt, table.error()};
    auto r = reconcile(*table, *p);
    // Returning here means that a converged job causes no write at all.
    if (!r.changed) return {kit::Converged(sw), {}};
    // A failed write returns both a result, with the diff that was attempted, and the error.
    // Failures before this point return no result.
    if (Error e = p_->Write(ctx, p->user, r.table)) return {kit::FailedStep(sw, r.diff), e};
    return {kit::Applied(sw, r.diff), {}};
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }
  ModuleDoc Doc() const override { return makeDoc(); }
  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    return kit::SeverityAbsentHigh(d);
  }

 private:
  std::unique_ptr<Provider> p_;
};

}  // namespace

Found FindJob(std::string_view table, std::string_view name) {
  auto lines = kit::SplitLines(table);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Only the first tag counts. A tag on the last line is found with an empty entry, which
    // differs from any wanted entry and so leads to an update.
    if (isTag(lines[i], name)) return {true, i + 1 < lines.size() ? lines[i + 1] : std::string()};
  }
  return {};
}

// Replaces the line below the first matching tag, keeping the job's place in the table, or appends
// tag and entry at the end. Later duplicates of the tag are left as they are.
std::string UpsertJob(std::string_view table, std::string_view name, std::string_view entry) {
  auto lines = kit::SplitLines(table);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!isTag(lines[i], name)) continue;
    if (i + 1 < lines.size()) {
      lines[i + 1] = std::string(entry);
    } else {
      // The tag was the last line, so its entry is added instead of overwriting a line past the
      // end.
      lines.emplace_back(entry);
    }
    return joinLines(std::move(lines));
  }
  lines.push_back(std::string(kTag) + std::string(name));
  lines.emplace_back(entry);
  return joinLines(std::move(lines));
}

// Drops each matching tag with the line below it, so duplicates go too, unlike in UpsertJob. For a
// tag on the last line the extra step just ends the loop.
std::string RemoveJob(std::string_view table, std::string_view name) {
  auto lines = kit::SplitLines(table);
  std::vector<std::string> kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (isTag(lines[i], name)) {
      ++i;  // and the entry below it
      continue;
    }
    kept.push_back(std::move(lines[i]));
  }
  return joinLines(std::move(kept));
}

Error ValidateSchedule(std::string_view schedule) {
  std::string_view s = kit::TrimSpace(schedule);
  if (s.empty()) return Error::New("empty");
  if (s[0] == '@') {
    for (std::string_view known :
         {"@reboot", "@yearly", "@annually", "@monthly", "@weekly", "@daily", "@midnight", "@hourly"}) {
      // The match is exact and case-sensitive: "@DAILY" and "@daily x" are both refused.
      if (s == known) return {};
    }
    return textfmt::Errorf("unknown special schedule %q", std::string(s));
  }
  // Only the number of fields is checked, so "a b c d e" passes here and is left for crontab to
  // judge.
  size_t n = kit::Fields(s).size();
  if (n != 5) return textfmt::Errorf("expected 5 fields or an @-shortcut, got %d", static_cast<int>(n));
  return {};
}

// Joins the fields with single spaces, so that differences in spacing within the declaration do
// not show up as drift.
std::string CanonSchedule(std::string_view schedule) {
  std::string out;
  for (auto f : kit::Fields(schedule)) {
    if (!out.empty()) out += ' ';
    out.append(f);
  }
  return out;
}

// The lookup happens once: a `crontab` installed later is not noticed by a module that already
// exists.
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts) {
  std::string bin = kit::FindTool("crontab", kit::SearchPath(opts.path_env));
  if (bin.empty()) return std::make_unique<Module>(std::make_unique<noCrontabProvider>());
  return std::make_unique<Module>(std::make_unique<linuxProvider>(bin, opts.runner));
}

std::unique_ptr<statemgmt::Module> New() { return NewWithOptions(Options{}); }

}  // namespace zeltra::statemgmt::stdlib::cron
