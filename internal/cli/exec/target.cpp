/*
 * Turns a target expression such as "id:a,b AND env:prod" into a Target message. ParseTarget first
 * refuses syntax the message can't express, then has splitAnd cut the text into clauses and sorts
 * each into agent IDs, the hostname pattern or labels. The first bad clause ends the parse with an
 * error, so no partly filled target is returned.
 */
#include "internal/cli/exec/target.h"

#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::exec {

namespace v1 = zeltrane::core::v1;
using textfmt::Errorf;

const Error ErrUnsupportedTarget = Error::New(
    "exec: target expression not yet supported in v0.1 proto (use AND of id / hostname / label clauses)");

namespace {

// %w keeps ErrUnsupportedTarget in the chain, so unsupported syntax can be told from a malformed
// clause.
Error Unsupported(std::string_view detail) { return Errorf("%w: %s", ErrUnsupportedTarget, detail); }

}  // namespace

// Joins the words between ANDs with single spaces, so "id:a  and  env:prod" gives "id:a" and
// "env:prod". AND counts in any letter case.
Result<std::vector<std::string>> splitAnd(std::string_view expression) {
  std::vector<std::string_view> words = strutil::FieldsUnicode(expression);
  std::vector<std::string> clauses;
  std::string cur;
  for (size_t i = 0; i < words.size(); ++i) {
    if (strutil::EqualFold(words[i], "and")) {
      // Nothing gathered before an AND means it came first or directly follows another.
      if (cur.empty()) {
        if (i == 0) return Error::New("exec: target starts with AND");
        return Error::New("exec: consecutive AND in target");
      }
      clauses.emplace_back(strutil::TrimSpaceUnicode(cur));
      cur.clear();
      continue;
    }
    if (!cur.empty()) cur += ' ';
    cur += words[i];
  }
  if (!words.empty() && strutil::EqualFold(words.back(), "and")) return Error::New("exec: target ends with AND");
  if (!cur.empty()) clauses.emplace_back(strutil::TrimSpaceUnicode(cur));
  return clauses;
}

Result<std::optional<v1::Target>> ParseTarget(std::string_view expression) {
  std::string text(strutil::TrimSpaceUnicode(expression));
  // A blank expression is no error: it gives an empty optional, distinct from a Target.
  if (text.empty()) return std::optional<v1::Target>();
  if (text.find_first_of("()") != std::string::npos) return Unsupported("parens");
  std::vector<std::string_view> words = strutil::FieldsUnicode(text);
  bool has_or = false, has_not = false;
  // Whole words only, so a value like "north" is no OR.
  for (const auto& w : words) {
    if (strutil::EqualFold(w, "or")) has_or = true;
    if (strutil::EqualFold(w, "not")) has_not = true;
  }
  if (has_or || has_not) return Unsupported("OR / NOT");
  ZELTRA_ASSIGN_OR_RETURN(std::vector<std::string> clauses, splitAnd(text));

  v1::Target target;
  bool hostname_seen = false;
  for (const std::string& clause : clauses) {
    // Splits at the first colon; later ones belong to the value.
    size_t colon = clause.find(':');
    if (colon == std::string::npos) return Errorf("exec: target clause %q: missing ':'", clause);
    std::string key(strutil::TrimSpaceUnicode(std::string_view(clause).substr(0, colon)));
    std::string value(strutil::TrimSpaceUnicode(std::string_view(clause).substr(colon + 1)));
    if (key.empty() || value.empty()) return Errorf("exec: target clause %q: empty field or value", clause);
    if (key == "id") {
      if (value.find_first_of("*?[") != std::string::npos) return Unsupported("id:<glob>");
      for (std::string_view piece : strutil::Split(value, ",")) {
        piece = strutil::TrimSpaceUnicode(piece);
        // Blank pieces are dropped: "id:a,,b" adds a and b. Repeated id clauses add up.
        if (!piece.empty()) target.add_agent_ids(std::string(piece));
      }
      continue;
    }
    if (key == "ip" || key == "os" || key == "arch" || key == "status") {
      return Unsupported(textfmt::Sprintf("%s: (built-in field not in v0.1 proto Target)", key));
    }
    if (key == "hostname") {
      if (hostname_seen) return Error::New("exec: target hostname clause appears twice");
      target.set_hostname_pattern(value);
      hostname_seen = true;
      continue;
    }
    // Other fields are labels, with or without the prefix, so "labels.env:x AND env:y" is a
    // duplicate.
    if (key.rfind("labels.", 0) == 0) key = key.substr(7);
    // "labels." alone leaves no key: refused like any other empty field.
    if (key.empty()) return Errorf("exec: target clause %q: empty field or value", clause);
    auto* labels = target.mutable_labels();
    if (labels->count(key) > 0) return Errorf("exec: label %q appears twice in target", key);
    (*labels)[key] = value;
  }
  return std::optional<v1::Target>(std::move(target));
}

}  // namespace zeltra::cli::exec
