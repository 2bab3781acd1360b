/*
 * Makes sure that one iptables or ip6tables rule exists or is gone, and can keep a saved copy of
 * the ruleset in step. Module turns a declaration into params through parsed(), then asks a
 * Provider whether the rule is there; linuxProvider answers by running the tools. If the rule
 * differs from the wanted state, Apply adds it or deletes every copy, and saves the ruleset
 * afterwards. If it does not, only the save file is compared and mended. The dump is normalized
 * for that comparison, as counters and timestamps would otherwise look like drift.
 */
#include "internal/statemgmt/stdlib/iptables/iptables.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <unordered_set>

#include "internal/statemgmt/stdlib/common/ruleargs/ruleargs.h"
#include "internal/statemgmt/stdlib/common/rulesetdump/rulesetdump.h"
#include "internal/statemgmt/stdlib/common/toolquery/toolquery.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::iptables {
namespace {

namespace kit = statemgmt::kit;

// Errors that wrap this one stay recognizable through IsNoIptables, so callers need not compare
// text. It covers a missing save tool as well as a missing iptables or ip6tables.
const Error errNoIptables = Error::New("iptables: the iptables/ip6tables binary was not found on PATH");

const kit::AllowList& Allowed() {
  static const kit::AllowList a{"chain", "rule", "table", "family", "position", "save"};
  return a;
}

const std::unordered_set<std::string>& ForbiddenArgs() {
  // Besides the verbs the module supplies itself, the whole-table verbs
  // (flush, delete/zero/rename chain, listing) are refused in every spelling
  // the tool accepts, attached values included.
  static const std::unordered_set<std::string> s{
      "-t", "--table", "-A", "--append", "-I", "--insert", "-D", "--delete", "-C", "--check", "-R", "--replace",
      "-N", "--new-chain", "-P", "--policy", "-F", "--flush", "-X", "--delete-chain", "-Z", "--zero",
      "-E", "--rename-chain", "-L", "--list", "-S", "--list-rules"};
  return s;
}

// An argument that is a forbidden verb, or one of the short verbs with its
// value attached ("-FINPUT") or a long verb with "=value".
bool Forbidden(const std::string& arg) {
  // Exact spellings are settled first, so the tests below only deal with a verb that has a value
  // stuck to it.
  if (ForbiddenArgs().count(arg)) return true;
  static const std::vector<std::string> attached_short{"-F", "-X", "-Z", "-E", "-L", "-S"};
  static const std::vector<std::string> attached_long{"--flush", "--delete-chain", "--zero", "--rename-chain",
                                                      "--list", "--list-rules"};
  // The second character must not be a dash, which leaves long options to the next loop. "-FINPUT"
  // starts with "-F" and is refused; "-s" and "-p" pass, because the comparison is case-sensitive.
  if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {
    for (const auto& s : attached_short) {
      if (arg.compare(0, 2, s) == 0) return true;
    }
  }
  for (const auto& l : attached_long) {
    // The character right after the verb must be "=". "--list=INPUT" has it at index 6 and is
    // refused; "--list-rules" has a dash there and is caught by the exact set instead.
    if (arg.size() > l.size() && arg.compare(0, l.size(), l) == 0 && arg[l.size()] == '=') return true;
  }
  return false;
}

bool ChainNameOK(const std::string& s) {
  // Static, so the expression is compiled once. The plus sign makes an empty name fail, and spaces
  // and slashes fail too.
  static const std::regex re("^[A-Za-z0-9_-]+$");
  return std::regex_match(s, re);
}

// The initial values are the defaults for parameters that are missing or given as an empty string.
// Position 0 means "append". seen keeps the names that were actually written, which is how
// validate tells an explicit position of 0 from none.
struct params {
  std::string Label, State, Chain;
  std::vector<std::string> Rule;
  std::string Table = "filter", Family = "ipv4";
  int64_t Position = 0;
  std::string Save;
  std::set<std::string> seen;
};

// Reads types and fills in defaults, apart from the check for a negative position; whether the
// values make sense together is left to validate. Keys outside the allowed list are refused before
// any value is read.
Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.Label = d->name;
  p.State = d->state;
  for (const auto& [k, _] : d->params) p.seen.insert(k);
  ZELTRA_TRY(kit::ReadString(d->params, "chain", &p.Chain));
  if (const value::Value* v = d->params.count("rule") ? &d->params.find("rule")->second : nullptr) {
    auto r = common::ruleargs::Parse(*v);
    if (!r.ok()) return Errorf("rule: %w", r.error());
    p.Rule = std::move(*r);
  }
  // Read into a local first, so that a missing or empty table leaves the default "filter" in place
  // rather than overwriting it.
  std::string table;
  ZELTRA_TRY(kit::ReadString(d->params, "table", &table));
  if (!table.empty()) p.Table = table;
  // Read by hand so that a wrong type gets a message naming the two valid families. The value is
  // lowered, so "IPv6" works; table is not, so "NAT" fails in validate.
  if (auto it = d->params.find("family"); it != d->params.end()) {
    if (!it->second.is_string()) {
      return Errorf("family: expected %q or %q, got %s", "ipv4", "ipv6", textfmt::TypeName(it->second));
    }
    if (!it->second.as_string().empty()) p.Family = kit::ToLower(it->second.as_string());
  }
  if (d->params.count("position")) {
    ZELTRA_TRY(kit::ReadInt(d->params, "position", kit::IntForm::TrimmedText, &p.Position));
    if (p.Position < 0) return Errorf("position: must be >= 0, got %d", p.Position);
  }
  ZELTRA_TRY(kit::ReadString(d->params, "save", &p.Save));
  return p;
}

// Returns the first problem found, in a fixed order: chain, table, family, rule, save path, state.
// Later code relies on it, for example on the family being one of exactly two values.
Error validate(const params& p) {
  if (kit::TrimSpace(p.Chain).empty()) return Error::New("chain is required");
  if (!ChainNameOK(p.Chain)) return Errorf("invalid chain name %q", p.Chain);
  static const std::set<std::string> tables{"filter", "nat", "mangle", "raw", "security"};
  if (!tables.count(p.Table)) return Errorf("table: must be one of filter, nat, mangle, raw, security; got %q", p.Table);
  if (p.Family != "ipv4" && p.Family != "ipv6") return Errorf("family: must be %q or %q, got %q", "ipv4", "ipv6", p.Family);
  if (p.Rule.empty()) return Error::New("rule is required (the match spec + target, e.g. \"-p tcp --dport 22 -j ACCEPT\")");
  // Each argument is judged by itself. The provider puts the table and the action in front of the
  // rule, so a second action inside the rule would change what the command does.
  for (const auto& a : p.Rule) {
    if (Forbidden(a)) {
      return Errorf("rule must not contain %q (the module supplies the table and the action; rule is the match spec + target only)", a);
    }
  }
  ZELTRA_TRY(common::rulesetdump::CheckPath(p.Save));
  if (p.State == "absent") {
    // Tests seen and not the number, so "position: 0" is refused with absent as well.
    if (p.seen.count("position")) return Error::New("state=absent cannot carry position (it only affects adding a rule)");
  } else if (p.State != "present") {
    return Errorf("invalid state %q", p.State);
  }
  return {};
}

// The single way from a declaration to params: Validate, Check and Apply all use it, so no tool
// runs for a declaration that Validate would refuse.
Result<params> parsed(const Declaration* d) {
  auto p = parseParams(d);
  if (!p.ok()) return p.error();
  ZELTRA_TRY(validate(*p));
  return p;
}

// Host operations of the module.
class Provider {
 public:
  virtual ~Provider() = default;
  // Adds without looking, so calling it for a rule that exists makes a second copy. Ask HasRule
  // first.
  virtual Error AddRule(const context::Context& ctx, const params& p) = 0;
  // Removes one copy per call; a caller that wants the rule gone has to repeat it until HasRule
  // says no.
  virtual Error DeleteRule(const context::Context& ctx, const params& p) = 0;
  virtual Result<bool> HasRule(const context::Context& ctx, const params& p) = 0;
  // The family's ruleset as the save tool prints it on standard output.
  virtual Result<std::string> Dump(const context::Context& ctx, const std::string& family) = 0;
};

class linuxProvider final : public Provider {
 public:
  // Keeps the plain runner pointer beside exec_, because the rule query goes through toolquery,
  // which takes the runner itself. The pointer is not owned and must stay valid as long as the
  // provider does.
  linuxProvider(Tools t, process::Runner* r) : tools_(std::move(t)), runner_(r), exec_(r) {}

  // A missing tool is reported here, at first use, so a host with only iptables can still manage
  // ipv4 rules. Whatever is not "ipv6" counts as ipv4, which holds because validate admits only
  // the two.
  Result<std::string> binFor(const std::string& family) const {
    const std::string& b = family == "ipv6" ? tools_.ip6tables : tools_.iptables;
    if (b.empty()) return Errorf("%w (family %s)", errNoIptables, family);
    return b;
  }

  Error AddRule(const context::Context& ctx, const params& p) override {
    ZELTRA_ASSIGN_OR_RETURN(std::string bin, binFor(p.Family));
    std::vector<std::string> args{"-t", p.Table};
    // The position must come straight after the chain, before the rule's own arguments. Table nat,
    // chain POSTROUTING, position 1 and rule "-o eth0 -j MASQUERADE" give "-t nat -I POSTROUTING 1
    // -o eth0 -j MASQUERADE"; with position 0 it is "-A POSTROUTING" and no number.
    if (p.Position > 0) {
      args.insert(args.end(), {"-I", p.Chain, std::to_string(p.Position)});
    } else {
      args.insert(args.end(), {"-A", p.Chain});
    }
    args.insert(args.end(), p.Rule.begin(), p.Rule.end());
    return exec_.RunErr(ctx, bin, args);
  }

  Error DeleteRule(const context::Context& ctx, const params& p) override {
    ZELTRA_ASSIGN_OR_RETURN(std::string bin, binFor(p.Family));
    // Deletes by rule text and not by number, so it stays correct when other rules have shifted,
    // and Position plays no part.
    std::vector<std::string> args{"-t", p.Table, "-D", p.Chain};
    args.insert(args.end(), p.Rule.begin(), p.Rule.end());
    return exec_.RunErr(ctx, bin, args);
  }

  // Only the tool's own "no such rule" answer (exit 1) means absent: any
  // other failure (bad rule, lock held, killed) is an error, so that a
  // query that could not be made never passes for absence.
  Result<bool> HasRule(const context::Context& ctx, const params& p) override {
    ZELTRA_ASSIGN_OR_RETURN(std::string bin, binFor(p.Family));
    // Takes the same table, chain and rule arguments as adding and deleting, so all three speak of
    // the same rule. The position is left out: a rule found anywhere in the chain counts as
    // present.
    std::vector<std::string> args{"-t", p.Table, "-C", p.Chain};
    args.insert(args.end(), p.Rule.begin(), p.Rule.end());
    return common::toolquery::Ask(ctx, runner_, bin, args);
  }

  Result<std::string> Dump(const context::Context& ctx, const std::string& family) override {
    const std::string& b = family == "ipv6" ? tools_.ip6tables_save : tools_.iptables_save;
    // Wraps the shared error too, so IsNoIptables is also true when just the save tool is missing.
    if (b.empty()) return Errorf("%w (no %s-save tool)", errNoIptables, family == "ipv6" ? "ip6tables" : "iptables");
    auto out = exec_.RunStdout(ctx, b, {});
    if (!out.ok()) return Errorf("%s: %w", b, out.error());
    return out;
  }

 private:
  Tools tools_;
  process::Runner* runner_;
  kit::Exec exec_;
};

// The dump without what changes on its own: comment lines carry the time
// of the dump and chain lines carry packet counters.
std::string NormalizeDump(std::string_view text) {
  std::string out;
  for (const auto& line : kit::ContentLines(text)) {
    if (!line.empty() && line[0] == '#') continue;
    std::string l = line;
    if (!l.empty() && l[0] == ':') {
      // Cuts from the last " [" to the end, and only if the line ends in "]": ":INPUT ACCEPT
      // [12:3456]" becomes ":INPUT ACCEPT". Rule lines keep their text and order, so a reordered
      // ruleset still counts as different.
      if (auto pos = l.rfind(" ["); pos != std::string::npos && l.back() == ']') l.erase(pos);
    }
    out += l;
    out += '\n';
  }
  return out;
}

using common::rulesetdump::DumpState;

class Module final : public kit::BuiltinModule {
 public:
  explicit Module(std::shared_ptr<Provider> p) : provider_(std::move(p)) {}

  std::string Name() const override { return "iptables"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  CheckReply Check(const context::Context& ctx, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto reasons = inspect(ctx, *p);
    if (!reasons.ok()) return {std::nullopt, reasons.error()};
    // At most one of the two reasons is set, since inspect looks at the save file only when the
    // rule itself is as wanted.
    std::vector<std::string> r;
    if (!reasons->rule.empty()) r.push_back(reasons->rule);
    if (!reasons->dump.empty()) r.push_back(reasons->dump);
    return {kit::CheckFromReasons(r), {}};
  }

  // Queries the rule itself instead of relying on an earlier Check. An invalid declaration gives
  // no result at all; once the tools are involved, a failure gives a failed step along with the
  // error.
  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto pr = parsed(d);
    if (!pr.ok()) return {std::nullopt, pr.error()};
    const params& p = *pr;
    auto has = provider_->HasRule(ctx, p);
    if (!has.ok()) return {kit::FailedStep(sw), has.error()};
    const std::string place = p.Table + "/" + p.Chain;
    bool want = p.State == "present";
    if (*has == want) {
      // The rule is right, so only the save file can still be out of step. The dump is passed as a
      // callable, which leaves it to Mend whether the save tool runs.
      return common::rulesetdump::Mend(sw, p.Save, [&] { return provider_->Dump(ctx, p.Family); }, NormalizeDump);
    }
    if (want) {
      if (Error e = provider_->AddRule(ctx, p)) return {kit::FailedStep(sw), Errorf("add rule: %w", e)};
      // Saving has to follow the change, or the file would lack the new rule. If it fails, the
      // rule stays in place and the step is reported as failed; the next Apply finds the rule
      // present and goes to Mend for the file.
      if (Error e = maybeSave(ctx, p)) return {kit::FailedStep(sw), e};
      return {kit::Applied(sw, "added rule to " + place), {}};
    }
    // A chain can hold identical copies and each deletion takes one, so the rule is queried again
    // after every round. The limit keeps a rule that never goes away from looping forever. With
    // 100 copies the last query says no and the loop ends well; with 101 the rule still matches
    // after 100 deletions and the error is returned.
    constexpr int kMaxDeletions = 100;
    int deleted = 0;
    while (true) {
      if (deleted == kMaxDeletions) {
        // The copies deleted so far stay deleted, and the save file is not written on this path.
        return {kit::FailedStep(sw), Errorf("rule still matches after %d deletions of %s/%s — giving up", kMaxDeletions,
                                            p.Table, p.Chain)};
      }
      if (Error e = provider_->DeleteRule(ctx, p)) return {kit::FailedStep(sw), Errorf("delete rule: %w", e)};
      ++deleted;
      auto again = provider_->HasRule(ctx, p);
      if (!again.ok()) return {kit::FailedStep(sw), again.error()};
      if (!*again) break;
    }
    // One save after the last deletion is enough; saving inside the loop would write rulesets that
    // still hold copies.
    if (Error e = maybeSave(ctx, p)) return {kit::FailedStep(sw), e};
    return {kit::Applied(sw, "removed rule from " + place), {}};
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }

  // Text for users only. The defaults named here, filter and ipv4, repeat the initial values in
  // params and must be changed along with them.
  ModuleDoc Doc() const override {
    ModuleDoc doc;
    doc.category = "Firewall (base)";
    doc.summary =
        "Manages a single iptables or ip6tables rule identified by its full rule text, adding or deleting it "
        "only when its presence differs from the declared state.";
    doc.states = {
        {"present", "The \"-C\" check succeeds; the rule is appended, or inserted at position, when missing. "
                    "Existing rules are never reordered."},
        {"absent", "The rule is deleted with \"-D\" until no matching copy is left."},
    };
    doc.params = {
        {"chain", "string", true, "", "Target chain, built-in or user-defined."},
        {"rule", "string", true, "",
         "Matches and target (a string split on white space, or a list of arguments); must carry "
         "neither the table nor the action."},
        {"table", "string", false, "filter", "One of filter, nat, mangle, raw, security."},
        {"family", "string", false, "ipv4", "ipv4 (iptables) or ipv6 (ip6tables)."},
        {"position", "int", false, "", "1-based insert position; 0 appends. present only."},
        {"save", "string", false, "", "Absolute path for the save tool's output after a change."},
    };
    doc.examples = {
        {"Allow inbound SSH", "Accept TCP port 22 on INPUT.",
         "allow-ssh:\n  iptables.present:\n    - chain: INPUT\n    - rule: \"-p tcp --dport 22 -j ACCEPT\"\n"},
        {"IPv6 masquerade at the top of POSTROUTING", "Insert at position 1 in table nat and dump the ruleset.",
         "masq6:\n  iptables.present:\n    - table: nat\n    - chain: POSTROUTING\n    - family: ipv6\n"
         "    - position: 1\n    - rule: \"-o eth0 -j MASQUERADE\"\n    - save: /etc/iptables/rules.v6\n"},
        {"Remove a blocked source", "Delete every copy of the rule and dump the ruleset.",
         "unblock:\n  iptables.absent:\n    - chain: INPUT\n    - rule: \"-s 203.0.113.7 -j DROP\"\n"
         "    - save: /etc/iptables/rules.v4\n"},
    };
    doc.notes = {
        "Linux only, through the iptables and ip6tables tools.",
        "The rule's identity is its full rule text; the declaration name is only a label.",
        "Out of scope: a structured rule model, ordering guarantees, both families in one declaration, "
        "distribution persistence services, the choice between tool variants, chain creation and policies.",
    };
    return doc;
  }

  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    return kit::SeverityDeclaredHigh(d);
  }

 private:
  // An empty string means no drift on that side.
  struct Inspection {
    std::string rule;
    std::string dump;
  };

  // Reads only and changes nothing. The two state tests cannot both hold, so rule is set at most
  // once.
  Result<Inspection> inspect(const context::Context& ctx, const params& p) {
    ZELTRA_ASSIGN_OR_RETURN(bool has, provider_->HasRule(ctx, p));
    Inspection out;
    if (p.State == "present" && !has) out.rule = Sprintf("rule not present in %s/%s → add", p.Table, p.Chain);
    if (p.State == "absent" && has) out.rule = Sprintf("rule present in %s/%s; want absent", p.Table, p.Chain);
    // When the rule has to change, Apply writes the file afterwards anyway, so its present state
    // is of no interest. Without a save path the save tool is not called, and hosts that lack it
    // can still be checked.
    if (out.rule.empty() && !p.Save.empty()) {
      ZELTRA_ASSIGN_OR_RETURN(DumpState st, dumpState(ctx, p));
      out.dump = common::rulesetdump::Reason(st, p.Save);
    }
    return out;
  }

  Result<DumpState> dumpState(const context::Context& ctx, const params& p) {
    // Uses the same normalizer that Apply gives to Mend. With different ones, Check could report
    // drift that Apply does not see, or the reverse.
    return common::rulesetdump::StateOf(p.Save, provider_->Dump(ctx, p.Family), NormalizeDump);
  }

  Error save(const context::Context& ctx, const params& p) {
    // No normalizer here: the dump is passed on as the tool printed it, comments and counters
    // included. These are left out only when comparing.
    return common::rulesetdump::Save(p.Save, provider_->Dump(ctx, p.Family));
  }

  Error maybeSave(const context::Context& ctx, const params& p) {
    // No path means that saving was not asked for, which is success and not an error.
    if (p.Save.empty()) return {};
    return save(ctx, p);
  }

  std::shared_ptr<Provider> provider_;
};

}  // namespace

// An empty error gives false. Wrapped errors count, such as the one binFor returns with the family
// added.
bool IsNoIptables(const Error& err) { return err && err.Is(errNoIptables); }

// Takes the paths as given. An empty one is not refused here but when an operation needs that
// tool.
std::unique_ptr<kit::BuiltinModule> NewWith(Tools tools, process::Runner* runner) {
  return std::make_unique<Module>(std::make_shared<linuxProvider>(std::move(tools), runner));
}

std::unique_ptr<statemgmt::Module> New() {
  // Tools is filled by position, so this order must match its fields. The search happens once,
  // here, and the module keeps these paths for its whole life.
  return NewWith(Tools{kit::FindTool("iptables"), kit::FindTool("ip6tables"), kit::FindTool("iptables-save"),
                       kit::FindTool("ip6tables-save")});
}

}  // namespace zeltra::statemgmt::stdlib::iptables
