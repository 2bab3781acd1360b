// JSON Schema (2020-12 dialect) validation of dynamic values, for the
// keywords the suite's generated schemas use: type, properties,
// additionalProperties, required, enum, minimum, maximum and pattern, plus
// boolean schemas. Annotation keywords (title, description, default,
// format, content*) are accepted and never asserted; any other keyword is
// refused at compile time, so a schema never validates less than it says.
//
//   jsonschema::Compiler c;
//   ZELTRA_TRY(c.AddResource("mem://x/schema.json", doc));
//   ZELTRA_ASSIGN_OR_RETURN(auto schema, c.Compile("mem://x/schema.json"));
//   Error err = schema.Validate(value);   // ValidationError payload on failure
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zeltra::jsonschema {

// The identifier of the 2020-12 meta-schema.
inline constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

// "jsonschema: validation failed"; every validation failure wraps it.
extern const Error ErrValidation;

// One failing keyword.
struct Failure {
  // JSON pointer into the value ("" for the value itself, "/port").
  std::string instance_location;
  // JSON pointer into the schema ("/properties/port/maximum").
  std::string keyword_location;
  std::string keyword;
  // What was expected, without the offending value: "must be at most 10".
  std::string message;
  // The offending value's JSON text, when the keyword judged a value
  // ("11"); empty when not (required, additionalProperties).
  std::string got;

  // "at '/port': maximum: must be at most 10, got 11"; with `redact` the
  // value is shown as "***".
  std::string Text(bool redact = false) const;
};

// Payload of a validation error.
struct ValidationError {
  std::string schema_url;
  std::vector<Failure> failures;
};

class Schema {
 public:
  Schema() = default;
  // No error when the value is valid; otherwise an error wrapping
  // ErrValidation whose text lists every failure, one per line, with a
  // ValidationError payload.
  Error Validate(const value::Value& v) const;
  const std::string& url() const;

  struct Node;

 private:
  friend class Compiler;
  std::shared_ptr<const Node> root_;
  std::string url_;
};

// Schema documents by resource name, compiled on request. Not thread-safe;
// compiled schemas are immutable and may be shared between threads.
class Compiler {
 public:
  // Fails when the name is empty or already taken.
  Error AddResource(std::string url, value::Value document);
  // Errors: "jsonschema: compile <url>: no such resource", or
  // "jsonschema: compile <url>: at '<schema pointer>': <reason>" for an
  // unknown type name, an invalid pattern, a keyword of the wrong form or a
  // keyword this validator does not implement.
  Result<Schema> Compile(std::string_view url) const;

 private:
  std::map<std::string, value::Value, std::less<>> resources_;
};

// JSON equality: numbers by value whatever their representation (1 equals
// 1.0), texts, booleans and null by kind and value, arrays item by item,
// objects by their member sets.
bool JSONEqual(const value::Value& a, const value::Value& b);

// The keywords Compile understands, annotations included (for harnesses
// that pick the schemas this validator covers).
bool IsKnownKeyword(std::string_view keyword);

}  // namespace zeltra::jsonschema
