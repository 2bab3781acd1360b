/*
 * Turns a policy input into a Rego document, runs the policy's module on it and reads the answer
 * back as an EvaluationResult. Evaluate gets the compiled query through prepared and its cache,
 * converts the input with OPAInput, evaluates, then lets Decide fill in the verdict. Compile,
 * conversion and evaluation failures come back as errors that wrap ErrInvalidPolicy, while a
 * module that answers without a boolean allow yields a deny with one violation. NewOPAEvaluator
 * applies the options before it hands the evaluator out.
 */
#include "internal/policy/rego.h"

#include <cmath>

#include "internal/policy/fault.h"
#include "internal/policy/stopwatch.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::policy {

using textfmt::Errorf;
using textfmt::Sprintf;

namespace {

constexpr char kQuery[] = "data.zeltrane.policy";
constexpr char kPackage[] = "zeltrane.policy";

// A decoded document as the module sees it after a trip through JSON:
// whole numbers are integers (so sprintf("%d") and friends take them),
// NaN and infinities cannot be written and fail as JSON would.
Result<rego::Value> ToRego(const value::Value& v) {
  switch (v.kind()) {
    case value::Kind::Null: return rego::Value::Null();
    case value::Kind::Bool: return rego::Value::Bool(v.as_bool());
    case value::Kind::Int: return rego::Value::Int(v.as_int());
    case value::Kind::Uint: return rego::Value::Float(static_cast<double>(v.as_uint()));
    case value::Kind::Float: {
      double f = v.as_float();
      if (!std::isfinite(f)) return Errorf("json: unsupported value: %v", f);
      // 3.0 becomes the integer 3 and 0.5 stays a float. The bound sits just under 2^63 (about
      // 9.223e18), so the cast cannot overflow; larger whole numbers stay floats.
      if (f == std::trunc(f) && std::fabs(f) < 9.2e18) return rego::Value::Int(static_cast<int64_t>(f));
      return rego::Value::Float(f);
    }
    case value::Kind::String: return rego::Value::String(v.as_string());
    case value::Kind::List: {
      rego::Array a;
      a.reserve(v.as_list().size());
      for (const value::Value& e : v.as_list()) {
        ZELTRA_ASSIGN_OR_RETURN(rego::Value x, ToRego(e));
        a.push_back(std::move(x));
      }
      return rego::Value::MakeArray(std::move(a));
    }
    case value::Kind::Map: {
      rego::Object o;
      for (const auto& [k, e] : v.as_map()) {
        ZELTRA_ASSIGN_OR_RETURN(rego::Value x, ToRego(e));
        o.emplace(rego::Value::String(k), std::move(x));
      }
      return rego::Value::MakeObject(std::move(o));
    }
  }
  return rego::Value::Null();
}

// Null and an empty map stay distinct: a module can test input.resource == null for absent and
// input.resource == {} for present but empty.
Result<rego::Value> MapOrNull(const std::optional<value::Map>& m) {
  if (!m) return rego::Value::Null();
  return ToRego(value::Value(*m));
}

// The policy input document with absent maps as null.
Result<rego::Value> OPAInput(const EvaluationInput& in) {
  rego::Object doc;
  ZELTRA_ASSIGN_OR_RETURN(rego::Value resource, MapOrNull(in.Resource));
  ZELTRA_ASSIGN_OR_RETURN(rego::Value context, MapOrNull(in.Context));
  doc.emplace(rego::Value::String("resource"), std::move(resource));
  doc.emplace(rego::Value::String("action"), rego::Value::String(in.Action));
  doc.emplace(rego::Value::String("user"), rego::Value::String(in.User));
  doc.emplace(rego::Value::String("context"), std::move(context));
  doc.emplace(rego::Value::String("timestamp"), rego::Value::String(InputTimestamp(in.Timestamp)));
  return rego::Value::MakeObject(std::move(doc));
}

// The pointer leads into obj, so obj must outlive it and stay unchanged while it is used. Null
// covers both a missing key and a value that is not an object.
const rego::Value* Member(const rego::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.object().find(rego::Value::String(key));
  return it == obj.object().end() ? nullptr : &it->second;
}

std::string StringMember(const rego::Value& obj, const char* key) {
  const rego::Value* v = Member(obj, key);
  return v != nullptr && v->is_string() ? v->str() : "";
}

// The elements of an array in order, or of a set in Rego's order; nothing
// for any other value.
std::vector<rego::Value> Elements(const rego::Value* v) {
  std::vector<rego::Value> out;
  if (v == nullptr) return out;
  if (v->is_array()) out.assign(v->array().begin(), v->array().end());
  if (v->is_set()) out.assign(v->set().begin(), v->set().end());
  return out;
}

// Strings fill only the message, objects the named fields, and other elements are dropped. From
// ["x", 7, {"rule": "a"}] come two violations, the second with an empty message.
std::vector<audit::Violation> ExtractViolations(const rego::Value* list, audit::Severity severity) {
  std::vector<audit::Violation> out;
  for (const rego::Value& e : Elements(list)) {
    if (e.is_string()) {
      out.push_back(audit::Violation{.Message = e.str(), .Severity = severity});
    } else if (e.is_object()) {
      audit::Violation v{
          .Rule = StringMember(e, "rule"),
          .Message = StringMember(e, "message"),
          .Severity = severity,
          .Path = StringMember(e, "path"),
          .Expected = StringMember(e, "expected"),
          .Actual = StringMember(e, "actual"),
          .Remediation = StringMember(e, "remediation"),
      };
      std::string named = StringMember(e, "severity");
      if (!named.empty()) {
        // A name that does not parse keeps the policy's severity: under a High policy, "low" gives
        // Low and "urgent" stays High.
        if (auto s = audit::ParseSeverity(named); s.ok()) v.Severity = *s;
      }
      out.push_back(std::move(v));
    }
  }
  return out;
}

std::vector<std::string> ExtractWarnings(const rego::Value* list) {
  std::vector<std::string> out;
  for (const rego::Value& e : Elements(list)) {
    if (e.is_string()) out.push_back(e.str());
  }
  return out;
}

// Sets Allowed, Violations and Warnings from the query's answer.
void Decide(const rego::ResultSet& rs, const Policy& p, EvaluationResult& r) {
  // An empty result set, or an answer that is no object, is treated as an empty object, so it
  // takes the missing allow branch below and denies.
  rego::Value decision = rego::Value::MakeObject({});
  if (!rs.empty() && !rs[0].expressions.empty() && rs[0].expressions[0].is_object()) {
    decision = rs[0].expressions[0];
  }
  const rego::Value* allow = Member(decision, "allow");
  if (allow == nullptr) {
    r.Allowed = false;
    r.Violations.push_back(audit::Violation{
        .Rule = "opa.no-decision",
        .Message = Sprintf("policy %q did not define data.%s.allow; treated as deny", p.ID, kPackage),
        .Severity = p.Severity,
    });
    // Returns before the module's own violations and warnings are read, as does the next branch.
    return;
  }
  if (!allow->is_bool()) {
    r.Allowed = false;
    r.Violations.push_back(audit::Violation{
        .Rule = "opa.non-bool-allow",
        .Message = Sprintf("policy %q data.%s.allow is %s, want bool; treated as deny", p.ID, kPackage,
                           rego::TypeName(*allow)),
        .Severity = p.Severity,
    });
    return;
  }
  r.Allowed = allow->bool_value();
  // Violations do not change the verdict: allow true with violations stays allowed.
  r.Violations = ExtractViolations(Member(decision, "violations"), p.Severity);
  r.Warnings = ExtractWarnings(Member(decision, "warnings"));
}

}  // namespace

OPAOption WithEvalTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](OPAEvaluator& e) { e.eval_timeout_ = timeout; };
}

OPAOption WithRegoOptions(rego::Options options) {
  return [options](OPAEvaluator& e) { e.limits_ = options; };
}

std::shared_ptr<OPAEvaluator> NewOPAEvaluator(std::vector<OPAOption> options) {
  // The constructor is private, so make_shared could not reach it; this friend function can.
  std::shared_ptr<OPAEvaluator> e(new OPAEvaluator());
  for (const OPAOption& opt : options) {
    if (opt) opt(*e);
  }
  return e;
}

Result<std::shared_ptr<const rego::PreparedQuery>> OPAEvaluator::prepared(const context::Context&, const Policy& p) {
  return cache_.Get(p, [&]() -> Result<std::shared_ptr<const rego::PreparedQuery>> {
    auto q = rego::Prepare(kQuery, {{p.ID + ".rego", p.Code}}, limits_);
    // The two %w verbs wrap both the sentinel and the engine's error, so callers can match either
    // with Is.
    if (!q.ok()) return Errorf("%w: opa compile %q: %w", ErrInvalidPolicy, p.ID, q.error());
    return std::make_shared<const rego::PreparedQuery>(*std::move(q));
  });
}

Result<EvaluationResult> OPAEvaluator::Evaluate(const context::Context& ctx, const Policy& p,
                                                const EvaluationInput& input) {
  return CatchFaults<EvaluationResult>("opa", [&]() -> Result<EvaluationResult> {
    Stopwatch watch;
    // Compiled before the deadline below is set up but after the watch starts: a slow compile
    // counts in Duration, not against the timeout.
    ZELTRA_ASSIGN_OR_RETURN(std::shared_ptr<const rego::PreparedQuery> query, prepared(ctx, p));

    context::Context eval_ctx = ctx;
    context::CancelFunc release;
    if (eval_timeout_.count() > 0) std::tie(eval_ctx, release) = context::WithTimeout(ctx, eval_timeout_);
    // Cancels the derived context on every way out, including the early error returns. Without a
    // timeout, release stays empty, hence the check.
    struct Release {
      context::CancelFunc& fn;
      ~Release() {
        if (fn) fn();
      }
    } release_on_exit{release};

    auto doc = OPAInput(input);
    // A NaN or infinity in the input ends here as an opa eval error, before the module runs.
    if (!doc.ok()) return Errorf("%w: opa eval %q: %w", ErrInvalidPolicy, p.ID, doc.error());
    auto rs = query->Eval(*doc, eval_ctx);
    if (!rs.ok()) return Errorf("%w: opa eval %q: %w", ErrInvalidPolicy, p.ID, rs.error());

    EvaluationResult r;
    // Read before Decide, so it covers compile, conversion and evaluation only.
    r.Duration = watch.Elapsed();
    r.PolicyID = p.ID;
    r.PolicyName = p.Name;
    r.EvaluatedAt = watch.Started();
    Decide(*rs, p, r);
    return r;
  });
}

}  // namespace zeltra::policy
