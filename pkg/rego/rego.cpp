/*
 * Turns policy sources and a query into a reusable program and runs it against inputs. Prepare
 * parses the modules in order, then the query, and hands everything to the compiler; the first
 * parse failure ends the work. The resulting PreparedQuery shares a const program, and each Eval
 * variant only chooses how the input reaches the evaluator. Results can then be written out as
 * JSON.
 */
#include "pkg/rego/rego.h"

#include "pkg/json/json.h"
#include "pkg/rego/internal.h"

namespace zeltra::rego {

const Error ErrCancelled = Error::New("rego: evaluation cancelled");
const Error ErrMemoryLimit = Error::New("rego: evaluation memory limit exceeded");

namespace {

Result<std::shared_ptr<const internal::Program>> PrepareUnguarded(std::string_view query,
                                                                  const std::vector<ModuleSource>& modules,
                                                                  const Options& options) {
  std::vector<internal::ParsedModule> parsed;
  parsed.reserve(modules.size());
  for (const auto& m : modules) {
    ZELTRA_ASSIGN_OR_RETURN(auto pm, internal::ParseModule(m.filename, m.source, options));
    parsed.push_back(std::move(pm));
  }
  // Filled by ParseQuery in step with the body, so both must go to Compile together.
  std::vector<std::string> texts;
  ZELTRA_ASSIGN_OR_RETURN(auto body, internal::ParseQuery(query, options, &texts));
  return internal::Compile(std::move(parsed), std::move(body), std::move(texts), options);
}

}  // namespace

Result<PreparedQuery> Prepare(std::string_view query, const std::vector<ModuleSource>& modules,
                              const Options& options) {
  std::shared_ptr<const internal::Program> prog;
  try {
    // Exceptions such as std::bad_alloc become an error here, so callers have one failure path.
    ZELTRA_ASSIGN_OR_RETURN(prog, PrepareUnguarded(query, modules, options));
  } catch (const std::exception& e) {
    return Error::New(std::string("rego_compile_error: ") + e.what());
  }
  PreparedQuery q;
  q.prog_ = std::move(prog);
  return q;
}

Result<ResultSet> PreparedQuery::Eval(const Value& input, const context::Context& ctx) const {
  return internal::Run(*prog_, &input, ctx);
}

Result<ResultSet> PreparedQuery::Eval(const value::Value& input, const context::Context& ctx) const {
  Value v = FromNative(input);
  return internal::Run(*prog_, &v, ctx);
}

Result<ResultSet> PreparedQuery::EvalNoInput(const context::Context& ctx) const {
  // The null pointer means no input document at all, which is different from an input whose value
  // is null.
  return internal::Run(*prog_, nullptr, ctx);
}

std::string ResultSetJSON(const ResultSet& rs) {
  json::Writer w(json::EncodeOptions{.escape_html = false});
  w.BeginArray();
  for (const auto& r : rs) {
    w.BeginObject();
    w.Key("expressions").BeginArray();
    for (size_t i = 0; i < r.expressions.size(); ++i) {
      w.BeginObject();
      w.Key("value").Value(ToNative(r.expressions[i]));
      // The bounds check gives an empty text when a result carries fewer texts than expressions.
      w.Key("text").String(i < r.texts.size() ? r.texts[i] : std::string());
      w.EndObject();
    }
    w.EndArray();
    if (!r.bindings.empty()) {
      w.Key("bindings").BeginObject();
      for (const auto& [k, v] : r.bindings) w.Key(k).Value(ToNative(v));
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Finish();
}

std::vector<std::string> BuiltinNames() {
  std::vector<std::string> out;
  for (auto& n : internal::BuiltinNames())
    if (n.rfind("internal.", 0) != 0) out.push_back(n);
  return out;
}

}  // namespace zeltra::rego
