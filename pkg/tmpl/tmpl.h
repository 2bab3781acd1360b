// The double-brace text-template language of the suite's state files,
// blueprint entrypoints and runbook fields.
//
//   {{ .Vars.port | default 8080 }}   {{ if eq .x "a" }}...{{ else }}...{{ end }}
//   {{ range $k, $v := .m }}...{{ end }}   {{ define "t" }}...{{ end }}
//
// Execution runs over the dynamic Value: maps are reached with field syntax
// (.a.b) or `index`, lists with `index`, `slice` and `range`. The language,
// its printing of values ("map[a:1]", "[a b]", "1e+06", "<no value>") and
// its error texts follow the classic engine operators know, so that
// messages such as
//   template: statemgmt:1: function "foo" not defined
//   template: x:1:14: executing "x" at <.Vars.region>: map has no entry for key "region"
// read the same here.
//
// Hostile templates fail cleanly: parsing is bounded in nesting and memory,
// execution in template recursion, output size, memory and evaluation
// steps (Limits). Parsing and execution also measure the stack they use, so
// a thread with a small stack gets a "nesting exceeds the stack available"
// error for a template too deep for it, never an overflow.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zeltra::tmpl {

// Parameter types a function may declare. The engine checks arguments
// against them before the call and reports a mismatch in its own words
// ("wrong type for value; expected string; got int"). A List or Map
// parameter given nil receives an empty list or map.
enum class Type { Any, String, Int, Float, Bool, List, Map };

// A template function: a callable over Values returning a Value or an
// error. An error fails the execution as "error calling <name>: <error>".
class Function {
 public:
  using Callable = std::function<Result<value::Value>(std::span<const value::Value> args)>;

  // Any number of arguments of any kind.
  Function(Callable fn);  // NOLINT: a bare callable is the common case
  // Exactly these parameters.
  Function(std::vector<Type> params, Callable fn);
  // These fixed parameters followed by any number of `rest`.
  static Function Variadic(std::vector<Type> fixed, Type rest, Callable fn);

  const Callable& callable() const { return fn_; }
  const std::vector<Type>& params() const { return params_; }
  bool variadic() const { return variadic_; }
  Type rest() const { return rest_; }

 private:
  Callable fn_;
  std::vector<Type> params_;
  bool variadic_ = true;
  Type rest_ = Type::Any;
};

using FuncMap = std::map<std::string, Function, std::less<>>;

// What a field lookup of a key missing from a map yields.
enum class MissingKey {
  Invalid,  // "no value": prints "<no value>" (the default)
  Zero,     // the map's zero element, a nil value
  Error,    // fails: map has no entry for key "k"
};

struct Limits {
  // Nesting of control structures and parentheses within one text.
  int max_parse_depth = 1000;
  // Nested {{template}} calls during one execution.
  int max_template_depth = 1000;
  // Nested control structures, parentheses and template calls together
  // during one execution; keeps the native stack bounded.
  int max_exec_depth = 3000;
  // Bytes of output one execution may produce; also the largest text a
  // function may return.
  size_t max_output = 64u << 20;
  // Nodes one execution may evaluate (guards against exponential
  // recursion that prints nothing).
  uint64_t max_steps = 10'000'000;
  // Memory the trees of one parsed text may take, in bytes (its copy of the
  // text included): a text needing more fails to parse with "parsing needs
  // more than the limit of N bytes". Trees take some 40 times the size of
  // a text dense with actions.
  size_t max_parse_memory = 256u << 20;
  // Bytes of values the functions called during one execution may return,
  // in total (texts by their length, lists and maps by their members);
  // counted as they are made and never given back. Beyond it execution
  // fails with "memory exceeds the limit of N bytes".
  size_t max_exec_memory = 256u << 20;
};

// A set of named templates sharing functions and options, with one of them
// (the one named at construction) executed by Execute. Not thread-safe to
// modify; a parsed Template may be executed concurrently.
class Template {
 public:
  explicit Template(std::string name);
  ~Template();
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;

  const std::string& Name() const;

  // Adds functions; names are checked while parsing, so this comes first.
  // A name shadows the built-in function of that name, and a later call
  // shadows an earlier one.
  Template& Funcs(FuncMap funcs);
  // The same for a map shared by many templates (it is not copied).
  Template& Funcs(std::shared_ptr<const FuncMap> funcs);

  // "missingkey=default", "missingkey=invalid", "missingkey=zero" or
  // "missingkey=error"; anything else fails with "unrecognized option: ...".
  Error Option(std::string_view option);
  Template& SetMissingKey(MissingKey mode);
  Template& SetLimits(const Limits& limits);

  // Parses the text as the body of this template; {{define}} and {{block}}
  // add further named templates. May be called again to add or redefine
  // templates. Errors read "template: <name>:<line>: <reason>".
  Error Parse(std::string_view text);

  // Runs this template over the data. A null data value is "no data".
  // On failure nothing of the output is returned.
  Result<std::string> Execute(const value::Value& data) const;
  // Runs the named template of the set.
  Result<std::string> ExecuteTemplate(std::string_view name, const value::Value& data) const;

  // Whether a template of that name exists in the set.
  bool Defined(std::string_view name) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zeltra::tmpl
