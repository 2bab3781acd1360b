/*
 * Keeps one nftables rule present in or absent from an existing chain, and can save the whole
 * ruleset to a file. The declaration becomes validated params, then the chain is listed with
 * handles and each rule's printed text is compared with the declared one. Check reports from that
 * comparison; Apply adds the rule, or deletes matches by handle until a new listing shows none.
 * The saved file is looked at only once the rule itself is right, or written after a change.
 * Module reaches nft through Provider alone.
 */
#include "internal/statemgmt/stdlib/nftables/nftables.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "internal/statemgmt/stdlib/common/ruleargs/ruleargs.h"
#include "internal/statemgmt/stdlib/common/rulesetdump/rulesetdump.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::nftables {
namespace {

namespace kit = statemgmt::kit;

// Returned by nft() for an empty path. Its wording must not contain the phrases isMissingObject
// looks for, or a missing tool could pass for an empty chain.
const Error errNoNft = Error::New("nftables: the nft binary was not found on PATH");

const kit::AllowList& Allowed() {
  static const kit::AllowList a{"family", "table", "chain", "rule", "index", "save"};
  return a;
}

// Words that would begin an nft command or definition instead of a match. validate compares the
// lowercased first word of the rule with them, so "Insert" is refused like "insert".
const std::set<std::string>& Verbs() {
  static const std::set<std::string> v{"add",  "insert", "delete", "replace", "create",  "destroy", "rule",
                                       "table", "chain", "set",    "map",     "flush",   "list",    "reset",
                                       "rename", "nft",  "include", "define", "import", "export"};
  return v;
}

// Table and chain names go into the nft command line as they are, so spaces, braces, quotes and
// semicolons, which nft would read as syntax, are kept out. An empty name fails too, since the
// pattern needs one character.
bool NameOK(const std::string& s) {
  static const std::regex re("^[A-Za-z0-9_.-]+$");
  return std::regex_match(s, re);
}

// nft joins its arguments and parses them again, so one argument could
// otherwise smuggle in a second command.
Error NoStatementSeparator(const std::string& a) {
  // A single argument such as "accept; flush ruleset" is refused here. The test does not look at
  // quoting, so a semicolon inside a quoted rule comment is refused as well.
  if (a.find(';') != std::string::npos) {
    return Errorf("argument %q contains %q (statement separator not allowed in a single-rule spec)", a, ";");
  }
  return {};
}

// Index -1 stands for appending; a declared index is 0 or more. indexSet records that the key was
// given, which validate needs in order to refuse it with absent. Rule holds the expression as
// separate arguments, without verb, family, table or chain. An empty Save means no file.
struct params {
  std::string Label, State, Family = "inet", Table, Chain;
  std::vector<std::string> Rule;
  int64_t Index = -1;
  std::string Save;
  bool indexSet = false;

  std::string place() const { return Family + " " + Table + "/" + Chain; }
};

Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.Label = d->name;
  p.State = d->state;
  std::string family;
  ZELTRA_TRY(kit::ReadString(d->params, "family", &family));
  // Read into a local first, so that an absent or empty family leaves the default inet in place.
  // Case is folded for family only; table and chain names are trimmed but keep theirs, as nft
  // tells names apart by case.
  if (!family.empty()) p.Family = kit::ToLower(kit::TrimSpace(family));
  ZELTRA_TRY(kit::ReadString(d->params, "table", &p.Table));
  p.Table = std::string(kit::TrimSpace(p.Table));
  ZELTRA_TRY(kit::ReadString(d->params, "chain", &p.Chain));
  p.Chain = std::string(kit::TrimSpace(p.Chain));
  if (auto it = d->params.find("rule"); it != d->params.end()) {
    // The separator check is handed to the parser, so an argument with a semicolon fails here,
    // before validate sees the rule.
    auto r = common::ruleargs::Parse(it->second, NoStatementSeparator);
    if (!r.ok()) return Errorf("rule: %w", r.error());
    p.Rule = std::move(*r);
  }
  // Looks for the key first, so the internal -1 cannot be confused with a declared -1, which is an
  // error.
  if (d->params.count("index")) {
    ZELTRA_TRY(kit::ReadInt(d->params, "index", kit::IntForm::TrimmedText, &p.Index));
    if (p.Index < 0) return Errorf("index: must be >= 0, got %d", p.Index);
    p.indexSet = true;
  }
  ZELTRA_TRY(kit::ReadString(d->params, "save", &p.Save));
  return p;
}

// Decides from params alone, without running nft. Whether the table and chain exist is therefore
// found out only later, by Check or Apply.
Error validate(const params& p) {
  static const std::set<std::string> families{"ip", "ip6", "inet", "arp", "bridge", "netdev"};
  if (!families.count(p.Family)) return Errorf("family: must be one of ip, ip6, inet, arp, bridge, netdev; got %q", p.Family);
  if (p.Table.empty()) return Error::New("table is required");
  if (!NameOK(p.Table)) return Errorf("invalid table name %q", p.Table);
  if (p.Chain.empty()) return Error::New("chain is required");
  if (!NameOK(p.Chain)) return Errorf("invalid chain name %q", p.Chain);
  if (p.Rule.empty()) return Error::New("rule is required (the rule expression, e.g. \"tcp dport 22 accept\")");
  // The verb and the place are put in front by AddRule. A rule written as "add rule inet filter
  // input accept" would otherwise end up with two sets of them. Reading the first element relies
  // on the empty test just above.
  if (Verbs().count(kit::ToLower(p.Rule[0]))) {
    return Errorf("rule must not begin with %q (the module supplies the add/insert verb and the family/table/chain; "
                  "rule is the match + statement only)",
                  p.Rule[0]);
  }
  ZELTRA_TRY(common::rulesetdump::CheckPath(p.Save));
  // An index says where to put a new rule, so with absent it is refused rather than silently
  // ignored. Save is accepted in both states.
  if (p.State == "absent") {
    if (p.indexSet) return Error::New("state=absent cannot carry index (it only affects adding a rule)");
  } else if (p.State != "present") {
    return Errorf("invalid state %q", p.State);
  }
  return {};
}

Result<params> parsed(const Declaration* d) {
  auto p = parseParams(d);
  if (!p.ok()) return p.error();
  ZELTRA_TRY(validate(*p));
  return p;
}

// "text # handle N" -> text and N.
bool splitHandle(std::string_view line, std::string* text, int64_t* handle) {
  // For "tcp dport 22 accept # handle 4" the text is "tcp dport 22 accept" and the handle 4. When
  // false is returned, both outputs are left as they were.
  static constexpr std::string_view kMarker = " # handle ";
  // Searches from the end because a rule's own comment may contain the same words; the real handle
  // is the last one on the line.
  size_t pos = line.rfind(kMarker);
  if (pos == std::string_view::npos) return false;
  std::string_view num = kit::TrimSpace(line.substr(pos + kMarker.size()));
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  // The number must fill the rest of the line. Trailing text, no digits or a value too large for
  // 64 bits all mean that the line has no handle.
  if (ec != std::errc() || ptr != num.data() + num.size() || num.empty()) return false;
  *text = std::string(kit::TrimSpace(line.substr(0, pos)));
  *handle = n;
  return true;
}

// Tells a missing table or chain from other failures by nft's message, compared in lower case. The
// error gives no finer code to go by, so changed wording in nft would turn these cases into plain
// errors.
bool isMissingObject(const Error& e) {
  std::string m = kit::ToLower(e.Message());
  return m.find("no such file or directory") != std::string::npos || m.find("does not exist") != std::string::npos;
}

// The nft operations Module needs, kept apart so that its decisions do not depend on how commands
// are run. Rules are listed with their handles because nft deletes a rule by handle, not by its
// text.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Error AddRule(const context::Context& ctx, const params& p) = 0;
  virtual Error DeleteRule(const context::Context& ctx, const params& p, int64_t handle) = 0;
  virtual Result<std::vector<RuleHandle>> ListRuleHandles(const context::Context& ctx, const params& p) = 0;
  // The whole ruleset as `nft list ruleset` prints it on standard output.
  virtual Result<std::string> Dump(const context::Context& ctx) = 0;
};

class linuxProvider final : public Provider {
 public:
  linuxProvider(std::string bin, process::Runner* r) : bin_(std::move(bin)), exec_(r) {}

  Result<std::string> nft() const {
    // An empty path is allowed at construction and refused at the first command, so a declaration
    // can be validated without nft installed.
    if (bin_.empty()) return errNoNft;
    return bin_;
  }

  Error AddRule(const context::Context& ctx, const params& p) override {
    ZELTRA_ASSIGN_OR_RETURN(std::string bin, nft());
    std::vector<std::string> args;
    // With Index -1 the command is `add rule inet filter input tcp dport 22 accept`, which
    // appends. With Index 0 it is `insert rule inet filter input index 0 tcp dport 22 accept`,
    // which places the rule before the first one. The rule's words have to come after the
    // position.
    if (p.Index < 0) {
      args = {"add", "rule", p.Family, p.Table, p.Chain};
    } else {
      args = {"insert", "rule", p.Family, p.Table, p.Chain, "index", std::to_string(p.Index)};
    }
    args.insert(args.end(), p.Rule.begin(), p.Rule.end());
    return exec_.RunErr(ctx, bin, args);
  }

  Error DeleteRule(const context::Context& ctx, const params& p, int64_t handle) override {
    ZELTRA_ASSIGN_OR_RETURN(std::string bin, nft());
    return exec_.RunErr(ctx, bin, {"delete", "rule", p.Family, p.Table, p.Chain, "handle", std::to_string(handle)});
  }

  Result<std::vector<RuleHandle>> ListRuleHandles(const context::Context& ctx, const params& p) override {
    ZELTRA_ASSIGN_OR_RETURN(std::string bin, nft());
    auto out = exec_.Run(ctx, bin, {"--handle", "list", "chain", p.Family, p.Table, p.Chain});
    if (!out.ok()) {
      // A chain that does not exist holds no rules, so absent is already met. For present, Check
      // reports the rule as missing, and Apply then gets nft's own error from the add.
      if (isMissingObject(out.error())) return std::vector<RuleHandle>{};
      return out.error();
    }
    return ParseChainRules(*out);
  }

  Result<std::string> Dump(const context::Context& ctx) override {
    ZELTRA_ASSIGN_OR_RETURN(std::string bin, nft());
    auto out = exec_.RunStdout(ctx, bin, {"list", "ruleset"});
    if (!out.ok()) return Errorf("nft list ruleset: %w", out.error());
    return out;
  }

 private:
  std::string bin_;
  kit::Exec exec_;
};

// The dump without the counters, which move with the traffic.
std::string NormalizeDump(std::string_view text) {
  // Turns "counter packets 12 bytes 960 accept" into "counter accept". Without this, a saved file
  // would look outdated as soon as a packet was counted.
  static const std::regex counters("counter packets [0-9]+ bytes [0-9]+");
  std::string out;
  for (const auto& line : kit::ContentLines(text)) {
    out += std::regex_replace(line, counters, "counter");
    out += '\n';
  }
  return out;
}

using common::rulesetdump::DumpState;

class Module final : public kit::BuiltinModule {
 public:
  explicit Module(std::shared_ptr<Provider> p) : provider_(std::move(p)) {}

  std::string Name() const override { return "nftables"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  // Changes nothing on the system. Errors come back without a result, so a failed listing is not
  // mistaken for a missing rule.
  CheckReply Check(const context::Context& ctx, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto handles = matchingHandles(ctx, *p);
    if (!handles.ok()) return {std::nullopt, handles.error()};
    std::vector<std::string> reasons;
    // Presence is all that counts: a matching rule anywhere in the chain satisfies present,
    // whatever index says, and one copy is enough.
    if (p->State == "present" && handles->empty()) reasons.push_back(Sprintf("rule not present in %s → add", p->place()));
    if (p->State == "absent" && !handles->empty()) reasons.push_back(Sprintf("rule present in %s; want absent", p->place()));
    // The file is compared only when the rule is right. If the rule has to change, Apply saves a
    // new dump anyway, and the present ruleset would be the wrong thing to compare with.
    if (reasons.empty() && !p->Save.empty()) {
      auto st = dumpState(ctx, *p);
      if (!st.ok()) return {std::nullopt, st.error()};
      if (std::string r = common::rulesetdump::Reason(*st, p->Save); !r.empty()) reasons.push_back(r);
    }
    return {kit::CheckFromReasons(reasons), {}};
  }

  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto pr = parsed(d);
    if (!pr.ok()) return {std::nullopt, pr.error()};
    const params& p = *pr;
    auto handles = matchingHandles(ctx, p);
    if (!handles.ok()) return {kit::FailedStep(sw), handles.error()};
    bool want = p.State == "present";
    // True when the rule needs no work: matches exist and are wanted, or none exist and none are
    // wanted. What remains is the saved file, so the dump is passed as a function together with
    // the same normalizer that Check uses.
    if (handles->empty() != want) {
      return common::rulesetdump::Mend(sw, p.Save, [&] { return provider_->Dump(ctx); }, NormalizeDump);
    }
    if (want) {
      if (Error e = provider_->AddRule(ctx, p)) return {kit::FailedStep(sw), Errorf("add rule: %w", e)};
      // Saves after the add, so the dump includes the new rule. If saving fails, the step fails
      // but the rule stays; the next run finds it in place and turns to the file.
      if (Error e = maybeSave(ctx, p)) return {kit::FailedStep(sw), e};
      return {kit::Applied(sw, "added rule to " + p.place()), {}};
    }
    // Bounds the loop in case deletions succeed but the rule keeps showing up, for example because
    // another program restores it. Exactly 100 copies can still be removed, as the limit is tested
    // only while a match remains.
    constexpr int kMaxDeletions = 100;
    int deleted = 0;
    while (!handles->empty()) {
      if (deleted == kMaxDeletions) {
        return {kit::FailedStep(sw),
                Errorf("rule still matches after %d deletions in %s — giving up", kMaxDeletions, p.place())};
      }
      // Takes one handle per listing. Listing again after each deletion works from the chain as it
      // is now, and the loop ends only when a listing shows no match.
      int64_t h = handles->front();
      if (Error e = provider_->DeleteRule(ctx, p, h)) {
        return {kit::FailedStep(sw), Errorf("delete rule (handle %d): %w", h, e)};
      }
      ++deleted;
      handles = matchingHandles(ctx, p);
      if (!handles.ok()) return {kit::FailedStep(sw), handles.error()};
    }
    // Reached only after the last match is gone, so a removal that stops halfway leaves the saved
    // file as it was.
    if (Error e = maybeSave(ctx, p)) return {kit::FailedStep(sw), e};
    return {kit::Applied(sw, "removed rule from " + p.place()), {}};
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }

  ModuleDoc Doc() const override {
    ModuleDoc doc;
    doc.category = "Firewall (base)";
    doc.summary =
        "Manages a single nftables rule inside an existing chain, identified by its printed text together with "
        "family, table and chain; re-applying an unchanged declaration reports no change.";
    doc.states = {
        {"present", "The chain holds a rule whose printed text equals rule; it is appended, or inserted at index "
                    "when set."},
        {"absent", "Every matching rule is deleted."},
    };
    // These names must agree with Allowed, and the default shown for family with the one in
    // params.
    doc.params = {
        {"table", "string", true, "", "Existing table (not created)."},
        {"chain", "string", true, "", "Existing chain (not created)."},
        {"rule", "list", true, "",
         "Rule expression only; a string is split on white space, a list used unchanged. Write it in the form "
         "nft prints."},
        {"family", "string", false, "inet", "One of ip, ip6, inet, arp, bridge, netdev."},
        {"index", "int", false, "", "0-based position for the insertion; appended when omitted. present only."},
        {"save", "string", false, "", "Absolute path for the output of nft list ruleset after a change."},
    };
    doc.examples = {
        {"Allow inbound SSH", "Accept TCP port 22 in table filter, chain input.",
         "allow-ssh:\n  nftables.present:\n    - table: filter\n    - chain: input\n    - rule: tcp dport 22 accept\n"},
        {"Insert at the top of the chain", "Family ip, index 0, and a dump of the ruleset.",
         "top:\n  nftables.present:\n    - family: ip\n    - table: filter\n    - chain: input\n    - index: 0\n"
         "    - rule: iifname \"lo\" accept\n    - save: /etc/nftables.conf\n"},
        {"Remove a rule", "Delete every copy of the rule.",
         "old-http:\n  nftables.absent:\n    - table: filter\n    - chain: input\n    - rule: tcp dport 80 accept\n"},
    };
    doc.notes = {
        "Linux only; works beside the iptables module without coordinating with it.",
        "Matching compares with the printed form: a rule written with a service name instead of the printed port "
        "number never matches and is added again on every run.",
        "The chain and table must exist.",
        "index only places a new rule and is refused with absent.",
        "Out of scope: structured rule parameters, re-ordering, table and chain management, matching by handle or "
        "comment.",
    };
    return doc;
  }

  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    return kit::SeverityDeclaredHigh(d);
  }

 private:
  Result<std::vector<int64_t>> matchingHandles(const context::Context& ctx, const params& p) {
    ZELTRA_ASSIGN_OR_RETURN(auto rules, provider_->ListRuleHandles(ctx, p));
    // The words are joined with single spaces and must equal nft's printed text exactly. ["tcp",
    // "dport", "22", "accept"] matches a rule printed as "tcp dport 22 accept", while a different
    // spelling of the same rule does not. The handles keep the order of the chain.
    std::string want = kit::Join(p.Rule, " ");
    std::vector<int64_t> out;
    for (const auto& r : rules) {
      if (r.text == want) out.push_back(r.handle);
    }
    return out;
  }

  Result<DumpState> dumpState(const context::Context& ctx, const params& p) {
    return common::rulesetdump::StateOf(p.Save, provider_->Dump(ctx), NormalizeDump);
  }

  // Passes on the dump as nft printed it, counters included; only the comparison in dumpState uses
  // the normalized form.
  Error save(const context::Context& ctx, const params& p) { return common::rulesetdump::Save(p.Save, provider_->Dump(ctx)); }

  Error maybeSave(const context::Context& ctx, const params& p) {
    if (p.Save.empty()) return {};
    return save(ctx, p);
  }

  std::shared_ptr<Provider> provider_;
};

}  // namespace

// Reads the listing of a single chain: lines before the chain header are skipped and reading ends
// at the closing brace. Text without a chain header gives an empty result, not an error.
std::vector<RuleHandle> ParseChainRules(std::string_view listing) {
  std::vector<RuleHandle> out;
  bool in_chain = false;
  for (const auto& raw : kit::ContentLines(listing)) {
    std::string line(kit::TrimSpace(raw));
    if (line.empty()) continue;
    std::string text;
    int64_t handle = 0;
    bool has = splitHandle(line, &text, &handle);
    if (!in_chain) {
      // With --handle the header itself carries a handle, as in "chain input { # handle 1", so the
      // test for the final brace must use the text with the handle cut off.
      std::string head = has ? text : line;
      if (head.rfind("chain ", 0) == 0 && !head.empty() && head.back() == '{') in_chain = true;
      continue;
    }
    // Only a brace alone on its line closes the chain. A rule such as "tcp dport { 22, 80 }
    // accept" contains braces but does not end it.
    if (line == "}") break;
    if (!has) continue;
    // A base chain's "type ... hook ..." line describes the chain and is not a rule, so it is kept
    // out even if it carries a handle.
    if (text.rfind("type ", 0) == 0 && text.find("hook ") != std::string::npos) continue;
    out.push_back({text, handle});
  }
  return out;
}

std::unique_ptr<kit::BuiltinModule> NewWith(std::string nft, process::Runner* runner) {
  return std::make_unique<Module>(std::make_shared<linuxProvider>(std::move(nft), runner));
}

// nft is looked up once, at construction; a tool installed later is not noticed by this module
// object.
std::unique_ptr<statemgmt::Module> New() { return NewWith(kit::FindTool("nft")); }

}  // namespace zeltra::statemgmt::stdlib::nftables
