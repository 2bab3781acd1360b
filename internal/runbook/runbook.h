// Runbook documents: a named procedure of typed steps with dependencies,
// conditions, time-outs, retries, declared inputs and two follow-up chains,
// loaded from one YAML document and validated as a whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zeltra::runbook {

extern const Error ErrInvalidRunbook;   // "runbook: invalid runbook"
extern const Error ErrFileNotFound;     // "runbook: file not found"
extern const Error ErrDependencyCycle;  // "runbook: step dependency cycle"

struct Metadata {
  std::string Name;
  std::string Namespace;
  std::string Version;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
};

struct InputSpec {
  std::string Name;
  std::string Description;
  bool Required = false;
  // Absent or null in the document: no default.
  std::optional<value::Value> Default;
  // Such inputs are masked in every error text and trail note of a run.
  bool Sensitive = false;
};

struct Step {
  std::string Type;
  std::string Name;
  std::string Description;
  std::vector<std::string> DependsOn;
  std::string Condition;
  std::string Timeout;
  int64_t Retries = 0;
  value::Map Config;
};

struct Spec {
  std::vector<InputSpec> Inputs;
  std::vector<Step> Steps;
  std::vector<std::string> OnSuccess;
  std::vector<std::string> OnFailure;
  std::string Timeout;
  int64_t MaxRetries = 0;
};

struct Runbook {
  runbook::Metadata Metadata;
  runbook::Spec Spec;

  // Every rule of the document checked at once; one error listing all
  // problems, or none.
  Error Validate() const;
  // The dependency order's error only: none, or the cycle error.
  Error CheckDAG() const;
};

// Reads (as yaml::ReadFile reads a file a user names: a pipe too), strictly
// decodes and validates one runbook file. The path is made absolute first;
// messages quote the absolute path.
Result<Runbook> Load(std::string_view path);

// What Load does once the file is read: strict decoding and validation of
// `text`, read from `path` (quoted in messages as it is given).
Result<Runbook> Parse(std::string_view path, std::string_view text);

// Strictly decodes the first YAML document of `text` without validating
// it; the error is the reader's own.
Result<Runbook> Decode(std::string_view text);

// Step names in dependency order: a depth-first walk that emits each step
// after its dependencies, choosing among independent steps by ascending
// name. A cycle fails with ErrDependencyCycle and the cycle's path.
Result<std::vector<std::string>> resolveOrder(const std::vector<Step>& steps);

}  // namespace zeltra::runbook
