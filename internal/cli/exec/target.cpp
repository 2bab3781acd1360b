#include "internal/cli/exec/target.h"

#include <cctype>

#include "pkg/textfmt/textfmt.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::cli::exec {

namespace v1 = zeltrane::core::v1;
using textfmt::Errorf;

const Error ErrUnsupportedTarget = Error::New(
    "exec: target expression not yet supported in v0.1 proto (use AND of id / hostname / label clauses)");

namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

Error Unsupported(std::string_view detail) { return Errorf("%w: %s", ErrUnsupportedTarget, detail); }

}  // namespace

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = utf8::DecodeRune(s.substr(i));
    if (IsSpaceRune(r)) {
      if (in_word) out.push_back(std::move(cur));
      cur.clear();
      in_word = false;
    } else {
      cur.append(s.substr(i, n));
      in_word = true;
    }
    i += n;
  }
  if (in_word) out.push_back(std::move(cur));
  return out;
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [r, n] = utf8::DecodeRune(s.substr(b));
    if (!IsSpaceRune(r)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Find the start of the last rune.
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80) --st;
    auto [r, n] = utf8::DecodeRune(s.substr(st, e - st));
    if (st + n != e || !IsSpaceRune(r)) break;
    e = st;
  }
  return std::string(s.substr(b, e - b));
}

Result<std::vector<std::string>> splitAnd(std::string_view expression) {
  std::vector<std::string> words = Fields(expression);
  std::vector<std::string> clauses;
  std::string cur;
  for (size_t i = 0; i < words.size(); ++i) {
    if (EqualFoldASCII(words[i], "and")) {
      if (cur.empty()) {
        if (i == 0) return Error::New("exec: target starts with AND");
        return Error::New("exec: consecutive AND in target");
      }
      clauses.push_back(TrimSpace(cur));
      cur.clear();
      continue;
    }
    if (!cur.empty()) cur += ' ';
    cur += words[i];
  }
  if (!words.empty() && EqualFoldASCII(words.back(), "and")) return Error::New("exec: target ends with AND");
  if (!cur.empty()) clauses.push_back(TrimSpace(cur));
  return clauses;
}

Result<std::optional<v1::Target>> ParseTarget(std::string_view expression) {
  std::string text = TrimSpace(expression);
  if (text.empty()) return std::optional<v1::Target>();
  if (text.find_first_of("()") != std::string::npos) return Unsupported("parens");
  std::vector<std::string> words = Fields(text);
  bool has_or = false, has_not = false;
  for (const auto& w : words) {
    if (EqualFoldASCII(w, "or")) has_or = true;
    if (EqualFoldASCII(w, "not")) has_not = true;
  }
  if (has_or || has_not) return Unsupported("OR / NOT");
  ZELTRA_ASSIGN_OR_RETURN(std::vector<std::string> clauses, splitAnd(text));

  v1::Target target;
  bool hostname_seen = false;
  for (const std::string& clause : clauses) {
    size_t colon = clause.find(':');
    if (colon == std::string::npos) return Errorf("exec: target clause %q: missing ':'", clause);
    std::string key = TrimSpace(std::string_view(clause).substr(0, colon));
    std::string value = TrimSpace(std::string_view(clause).substr(colon + 1));
    if (key.empty() || value.empty()) return Errorf("exec: target clause %q: empty field or value", clause);
    if (key == "id") {
      if (value.find_first_of("*?[") != std::string::npos) return Unsupported("id:<glob>");
      size_t start = 0;
      for (;;) {
        size_t comma = value.find(',', start);
        std::string piece = TrimSpace(std::string_view(value).substr(start, comma == std::string::npos
                                                                                ? std::string::npos
                                                                                : comma - start));
        if (!piece.empty()) target.add_agent_ids(piece);
        if (comma == std::string::npos) break;
        start = comma + 1;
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
