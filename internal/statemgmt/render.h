// Template rendering of state files, blueprint entrypoints and runbook
// fields: one engine configuration with a fixed set of template functions.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/statemgmt/types.h"
#include "pkg/errors/errors.h"
#include "pkg/tmpl/tmpl.h"
#include "pkg/value/value.h"

namespace zeltra::statemgmt {

class Renderer {
 public:
  explicit Renderer(tmpl::FuncMap funcs);

  // Renders one text as the template "statemgmt" over `data`. A map key
  // that does not exist is an error, not an empty value. Errors:
  //   "statemgmt: render: parse: <engine error>"
  //   "statemgmt: render: execute: <engine error>" (no partial output)
  // Nothing is cached; every call parses afresh.
  Result<std::string> RenderString(std::string_view text, const value::Value& data) const;

  // A new state file whose declarations are rendered one by one with the
  // file's variables as .Vars and `facts` as .Facts: Name and State when
  // not empty, every text inside Params (through maps and lists; other
  // values kept), Module copied, ID recomputed from the rendered name.
  // Metadata, includes and variables are carried over unrendered. What
  // holds no action ("{{") is carried over shared, not copied: a text, list
  // or map of the parameters, and a whole declaration whose name, state
  // and parameters hold none and whose ID is already Module:Name (the
  // result then holds the input's own declaration). The input is never
  // changed; a null file gives a null result. The first failing
  // declaration ends the call with
  //   "statemgmt: render: declaration <quoted ID>: <Name|State|Params>: <cause>".
  Result<StateFilePtr> RenderStateFile(const StateFilePtr& file,
                                       const value::Map& facts = {}) const;

  const tmpl::FuncMap& funcs() const { return *funcs_; }

 private:
  Result<DeclarationPtr> RenderDeclaration(const DeclarationPtr& decl, const value::Value& data) const;
  Result<value::Value> RenderAny(const value::Value& v, const value::Value& data) const;

  // Shared by every template the renderer builds.
  std::shared_ptr<const tmpl::FuncMap> funcs_;
};

// The renderer every caller uses: the functions of DefaultFuncMap.
Renderer NewRenderer();

// upper, lower (Unicode case mapping), title (AsciiTitle), trim (Unicode
// white space at both ends), join (separator, list: each element's default
// text), split (separator, text: every piece, empty ones included) and
// default (fallback, value: the value unless it is nil or empty text). The
// separator and the fallback come first so that a piped value is last.
tmpl::FuncMap DefaultFuncMap();

// Raises each ASCII lower-case letter that starts the text or follows a
// white-space byte (tab, line feed, vertical tab, form feed, carriage
// return, blank, 0x85, 0xA0); every other byte is kept.
std::string AsciiTitle(std::string_view s);

}  // namespace zeltra::statemgmt
