/*
 * Keeps one service, port or rich rule enabled or disabled in a firewalld zone by running
 * firewall-cmd. Each operation first parses and validates the declaration, then compares the
 * permanent configuration, and with `reload` on also the running firewall, with the wanted state.
 * Changes are written to the permanent configuration only, and a reload carries them into the
 * running one. Module makes the decisions and Provider runs the commands. Rich rules are compared
 * in a canonical form, so a different spacing, quoting or attribute order does not count as drift.
 */
#include "internal/statemgmt/stdlib/firewalld/firewalld.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "internal/statemgmt/stdlib/common/toolquery/toolquery.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::firewalld {
namespace {

namespace kit = statemgmt::kit;

const Error errNoFirewallCmd = Error::New("firewalld: the firewall-cmd binary was not found on PATH");

const kit::AllowList& Allowed() {
  static const kit::AllowList a{"zone", "service", "port", "rich_rule", "reload"};
  return a;
}

// `Kind` is "service", "port" or "rich-rule", spelled as firewall-cmd wants it inside options such
// as `--add-rich-rule=`. An empty `Kind` means that the declaration named no item.
struct Item {
  std::string Kind, Value;
};

// Turns the kind back into the parameter's spelling, so that error messages name the key the user
// wrote.
std::string paramKeyFor(const std::string& kind) { return kind == "rich-rule" ? "rich_rule" : kind; }

// The defaults hold when a parameter is not given: zone `public`, and reload after a change.
struct params {
  std::string Label, State, Zone = "public";
  Item item;
  bool Reload = true;
  // The text used in reasons and results, for example `port "8080/tcp" on zone "public"`.
  std::string name() const { return Sprintf("%s %q on zone %q", item.Kind, item.Value, Zone); }
};

bool NameOK(const std::string& s) {
  static const std::regex re("^[A-Za-z0-9_-]+$");
  return std::regex_match(s, re);
}

// Reads the parameters and trims them; the values themselves are judged in validate.
Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.Label = d->name;
  p.State = d->state;
  std::string zone;
  ZELTRA_TRY(kit::ReadString(d->params, "zone", &zone));
  // An empty zone keeps the default, but one that trims to nothing replaces it with "", which
  // validate then refuses.
  if (!zone.empty()) p.Zone = std::string(kit::TrimSpace(zone));
  ZELTRA_TRY(kit::ReadBool(d->params, "reload", &p.Reload));
  int count = 0;
  for (const char* key : {"service", "port", "rich_rule"}) {
    // A key counts as soon as it is present, whatever its value, so an empty `service` next to a
    // `port` is still two items.
    if (!d->params.count(key)) continue;
    std::string v;
    ZELTRA_TRY(kit::ReadString(d->params, key, &v));
    ++count;
    p.item = {std::string(key) == "rich_rule" ? "rich-rule" : key, std::string(kit::TrimSpace(v))};
  }
  // Only too many items are refused here. With none, `Kind` stays empty and validate reports it.
  if (count > 1) return Errorf("exactly one of service / port / rich_rule must be set (got %d)", count);
  return p;
}

Error validate(const params& p) {
  if (p.Zone.empty()) return Error::New("zone is required");
  if (!NameOK(p.Zone)) return Errorf("invalid zone name %q", p.Zone);
  if (p.item.Kind.empty()) return Error::New("exactly one of service / port / rich_rule is required");
  std::string key = paramKeyFor(p.item.Kind);
  if (p.item.Value.empty()) return Errorf("%s value is empty", key);
  // The length 3 is needed: without it the string would end at the NUL and that character would
  // not be searched for. For a rich rule, which has no pattern to match, this and the empty check
  // are the only tests of the value.
  if (p.item.Value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    return Errorf("%s value contains a newline or NUL", key);
  }
  if (p.item.Kind == "service" && !NameOK(p.item.Value)) return Errorf("invalid service name %q", p.item.Value);
  // Checks the form: 6000-6010/udp passes, while 8080 without a protocol does not.
  static const std::regex port_re(R"(^\d+(-\d+)?/(tcp|udp|sctp|dccp)$)");
  if (p.item.Kind == "port" && !std::regex_match(p.item.Value, port_re)) {
    return Errorf("invalid port %q (want PORT[-PORT]/{tcp,udp,sctp,dccp})", p.item.Value);
  }
  if (p.State != "present" && p.State != "absent") return Errorf("invalid state %q", p.State);
  return {};
}

// The common entry for Validate, Check and Apply, so the three accept and refuse the same
// declarations.
Result<params> parsed(const Declaration* d) {
  auto p = parseParams(d);
  if (!p.ok()) return p.error();
  ZELTRA_TRY(validate(*p));
  return p;
}

// Splits at spaces and tabs outside double quotes and keeps the quotes: `log prefix="a b" drop`
// gives `log`, `prefix="a b"` and `drop`. A quote that is never closed takes the rest of the text
// into one token.
std::vector<std::string> tokenizeRichRule(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : s) {
    if (c == '"') {
      cur += c;
      quoted = !quoted;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no guaranteed content, so it is cleared before the next token
      // starts.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Splits `name=value` at the first `=` and strips the quotes, so `family=ipv4` and `family="ipv4"`
// give the same pair. On false, `name` and `value` are left untouched.
bool splitAttr(const std::string& tok, std::string* name, std::string* value) {
  size_t eq = tok.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    unsigned char c = static_cast<unsigned char>(tok[i]);
    // The name must be ASCII letters, digits, `_` or `-`, whatever the locale says about higher
    // bytes. A token such as `"a=b"` therefore stays a plain word.
    if (!(std::isalnum(c) && c < 0x80) && c != '_' && c != '-') return false;
  }
  *name = tok.substr(0, eq);
  *value = std::string(kit::Trim(std::string_view(tok).substr(eq + 1), "\""));
  return true;
}

// The operations Module needs from firewalld, kept behind an interface so that its decisions do
// not depend on how commands are run.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Error Add(const context::Context& ctx, const std::string& zone, const Item& item) = 0;
  // Whether the item is enabled, permanently or in the running firewall.
  virtual Result<bool> Has(const context::Context& ctx, const std::string& zone, const Item& item, bool permanent) = 0;
  virtual Result<std::vector<std::string>> ListRichRules(const context::Context& ctx, const std::string& zone,
                                                         bool permanent) = 0;
  virtual Error Reload(const context::Context& ctx) = 0;
  virtual Error Remove(const context::Context& ctx, const std::string& zone, const Item& item) = 0;
};

class linuxProvider final : public Provider {
 public:
  linuxProvider(std::string bin, process::Runner* r) : bin_(std::move(bin)), runner_(r), exec_(r) {}

  // A missing tool is reported on the first command and not at construction, so a module can still
  // be built and can validate declarations on a host without firewall-cmd.
  Result<std::string> fwcmd() const {
    if (bin_.empty()) return errNoFirewallCmd;
    return bin_;
  }

  Error Add(const context::Context& ctx, const std::string& zone, const Item& item) override {
    return mutate(ctx, "add", zone, item);
  }
  Error Remove(const context::Context& ctx, const std::string& zone, const Item& item) override {
    return mutate(ctx, "remove", zone, item);
  }

  // Only the tool's own "no" (exit 1) means not enabled; anything else (the
  // daemon not running, an unknown zone) is a failed query, not an answer.
  Result<bool> Has(const context::Context& ctx, const std::string& zone, const Item& item, bool permanent) override {
    ZELTRA_ASSIGN_OR_RETURN(std::string bin, fwcmd());
    std::vector<std::string> args;
    // With this flag the stored configuration is asked, without it the running firewall.
    if (permanent) args.push_back("--permanent");
    args.push_back("--zone=" + zone);
    args.push_back(Sprintf("--query-%s=%s", item.Kind, item.Value));
    return common::toolquery::Ask(ctx, runner_, bin, args);
  }

  Result<std::vector<std::string>> ListRichRules(const context::Context& ctx, const std::string& zone,
                                                 bool permanent) override {
    ZELTRA_ASSIGN_OR_RETURN(std::string bin, fwcmd());
    std::vector<std::string> args;
    if (permanent) args.push_back("--permanent");
    args.push_back("--zone=" + zone);
    args.push_back("--list-rich-rules");
    ZELTRA_ASSIGN_OR_RETURN(std::string out, exec_.Run(ctx, bin, args));
    std::vector<std::string> rules;
    // Blank lines are dropped, so a zone without rich rules gives an empty list.
    for (const auto& l : kit::ContentLines(out)) {
      std::string t(kit::TrimSpace(l));
      if (!t.empty()) rules.push_back(t);
    }
    return rules;
  }

  Error Reload(const context::Context& ctx) override {
    ZELTRA_ASSIGN_OR_RETURN(std::string bin, fwcmd());
    return exec_.RunErr(ctx, bin, {"--reload"});
  }

 private:
  // Add and remove share one command form, such as `--permanent --zone=public
  // --add-port=8080/tcp`. Because of `--permanent` the running firewall does not change until a
  // reload.
  Error mutate(const context::Context& ctx, const std::string& verb, const std::string& zone, const Item& item) {
    ZELTRA_ASSIGN_OR_RETURN(std::string bin, fwcmd());
    return exec_.RunErr(ctx, bin, {"--permanent", "--zone=" + zone, Sprintf("--%s-%s=%s", verb, item.Kind, item.Value)});
  }

  std::string bin_;
  process::Runner* runner_;
  kit::Exec exec_;
};

class Module final : public kit::BuiltinModule {
 public:
  explicit Module(std::shared_ptr<Provider> p) : provider_(std::move(p)) {}

  std::string Name() const override { return "firewalld"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  CheckReply Check(const context::Context& ctx, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto st = inspect(ctx, *p);
    if (!st.ok()) return {std::nullopt, st.error()};
    std::vector<std::string> reasons;
    if (!st->reason.empty()) reasons.push_back(st->reason);
    // inspect gives at most one reason; an empty list means that the declaration matches.
    return {kit::CheckFromReasons(reasons), {}};
  }

  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto pr = parsed(d);
    // A bad declaration returns no result at all. From inspect onwards, a failure returns a failed
    // step together with the error.
    if (!pr.ok()) return {std::nullopt, pr.error()};
    const params& p = *pr;
    auto st = inspect(ctx, p);
    if (!st.ok()) return {kit::FailedStep(sw), st.error()};
    if (st->reason.empty()) return {kit::Converged(sw), {}};
    bool want = p.State == "present";
    // There is a reason although the permanent state is right, so the difference lies in the
    // running firewall. inspect looks there only when `Reload` is on, so no further test of it is
    // needed before reloading.
    if (st->permanent == want) {
      // Only the running firewall lags behind (a reload failed earlier).
      if (Error e = provider_->Reload(ctx)) return {kit::FailedStep(sw), Errorf("reload firewalld: %w", e)};
      return {kit::Applied(sw, "reloaded firewalld for " + p.name()), {}};
    }
    if (want) {
      if (Error e = provider_->Add(ctx, p.Zone, p.item)) return {kit::FailedStep(sw), Errorf("add %s: %w", p.name(), e)};
    } else if (Error e = provider_->Remove(ctx, p.Zone, p.item)) {
      return {kit::FailedStep(sw), Errorf("remove %s: %w", p.name(), e)};
    }
    // If this reload fails, the permanent change stays. The next Apply then finds the permanent
    // state right and the running one behind, and takes the reload-only path above. With `reload:
    // false` the running firewall is left as it is.
    if (p.Reload) {
      if (Error e = provider_->Reload(ctx)) return {kit::FailedStep(sw), Errorf("reload firewalld: %w", e)};
    }
    return {kit::Applied(sw, (want ? "added " : "removed ") + p.name()), {}};
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }

  ModuleDoc Doc() const override {
    ModuleDoc doc;
    doc.category = "Firewall (base)";
    doc.summary =
        "Manages one item (service, port or rich rule) in a firewalld zone through the permanent configuration, "
        "reloading so that the change takes effect; re-applying an unchanged declaration reports no change.";
    doc.states = {
        {"present", "The item is enabled on the zone; added when missing."},
        {"absent", "The item is not enabled; removed when present."},
    };
    // The defaults shown here repeat those set in `params`, and the names those in Allowed(); a
    // change to either has to be made here too.
    doc.params = {
        {"zone", "string", false, "public", "Existing zone."},
        {"service", "string", false, "", "A firewalld service name."},
        {"port", "string", false, "", "A port or range with its protocol, e.g. 8080/tcp or 6000-6010/udp."},
        {"rich_rule", "string", false, "", "A rich rule, compared by canonical form."},
        {"reload", "bool", false, "true", "Reload firewalld after a change."},
    };
    doc.examples = {
        {"Allow ssh", "On the default zone.", "ssh:\n  firewalld.present:\n    - service: ssh\n"},
        {"Open a port on a zone", "", "app-port:\n  firewalld.present:\n    - zone: trusted\n    - port: 8080/tcp\n"},
        {"A rich rule and a removed service", "Re-formatted rich rules cause no drift.",
         "drop-private:\n  firewalld.present:\n    - rich_rule: rule family=\"ipv4\" source address=\"10.0.0.0/8\" drop\n"
         "no-cockpit:\n  firewalld.absent:\n    - service: cockpit\n"},
    };
    doc.notes = {
        "Linux only, through firewall-cmd.",
        "Always the permanent configuration, made active by reload; the running firewall is checked as well while "
        "reload is on.",
        "Exactly one of service, port and rich_rule.",
        "Rich-rule matching is textual: write values as firewalld stores them.",
        "Out of scope: zone management and creation, interface and source binding, default zone and zone target, "
        "masquerade, port forwarding and ICMP settings, direct rules, ipsets, runtime-only changes, lockdown and "
        "panic mode.",
    };
    return doc;
  }

  // The severity comes from the declaration alone; the check result is not used.
  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    return kit::SeverityDeclaredHigh(d);
  }

 private:
  // An empty `reason` means converged. `permanent` is kept beside it so that Apply can tell a
  // missing change from a missing reload.
  struct State {
    bool permanent = false;
    std::string reason;
  };

  // Services and ports are asked for directly. Rich rules are listed and compared in canonical
  // form, so that a rule the user wrote with other spacing or attribute order is still found.
  Result<bool> has(const context::Context& ctx, const params& p, bool permanent) {
    if (p.item.Kind != "rich-rule") return provider_->Has(ctx, p.Zone, p.item, permanent);
    ZELTRA_ASSIGN_OR_RETURN(auto rules, provider_->ListRichRules(ctx, p.Zone, permanent));
    std::string want = CanonicalizeRichRule(p.item.Value);
    return std::any_of(rules.begin(), rules.end(), [&](const std::string& r) { return CanonicalizeRichRule(r) == want; });
  }

  // The permanent state decides; with reload on, the running firewall must
  // agree as well, so that a reload that failed is not taken for converged.
  Result<State> inspect(const context::Context& ctx, const params& p) {
    State s;
    ZELTRA_ASSIGN_OR_RETURN(s.permanent, has(ctx, p, true));
    bool want = p.State == "present";
    // A wrong permanent state settles the matter, so the running firewall is not queried.
    if (s.permanent != want) {
      s.reason = want ? Sprintf("%s not enabled → add", p.name()) : Sprintf("%s enabled; want absent", p.name());
      return s;
    }
    if (!p.Reload) return s;
    ZELTRA_ASSIGN_OR_RETURN(bool runtime, has(ctx, p, false));
    if (runtime != want) {
      s.reason = Sprintf("%s %s in the running firewall → reload", p.name(), runtime ? "still enabled" : "not enabled");
    }
    return s;
  }

  std::shared_ptr<Provider> provider_;
};

}  // namespace

// Sorts attributes only within a run between bare words, because a bare word such as `source` or
// `port` decides what the attributes after it belong to. `port protocol=tcp port=80` becomes `port
// port="80" protocol="tcp"`, but an attribute never moves past a word, so `family` stays before
// `source`.
std::string CanonicalizeRichRule(std::string_view rule) {
  std::vector<std::string> out, run;
  auto flush = [&] {
    std::sort(run.begin(), run.end());
    out.insert(out.end(), run.begin(), run.end());
    run.clear();
  };
  for (const auto& tok : tokenizeRichRule(rule)) {
    std::string name, value;
    if (splitAttr(tok, &name, &value)) {
      run.push_back(name + "=\"" + value + "\"");
    } else {
      // The run collected so far has to go out before the word that ends it, or its attributes
      // would land behind that word.
      flush();
      out.push_back(tok);
    }
  }
  // A rule may end in attributes, and without this last flush they would be lost from the
  // comparison.
  flush();
  std::string s;
  for (size_t i = 0; i < out.size(); ++i) s += (i ? " " : "") + out[i];
  return s;
}

// Takes the tool's path as given; an empty one is accepted here and turns into an error when a
// command is due.
std::unique_ptr<kit::BuiltinModule> NewWith(std::string firewall_cmd, process::Runner* runner) {
  return std::make_unique<Module>(std::make_shared<linuxProvider>(std::move(firewall_cmd), runner));
}

// The tool is looked up once, when the module is made, so a later change of PATH does not affect
// this instance.
std::unique_ptr<statemgmt::Module> New() { return NewWith(kit::FindTool("firewall-cmd")); }

}  // namespace zeltra::statemgmt::stdlib::firewalld
