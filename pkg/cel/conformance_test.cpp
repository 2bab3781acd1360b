// Runs the CEL language test cases converted into testdata/conformance.json
// (see testdata/convert.js) and holds the pass count at or above the
// recorded floor, so a regression in any corner of the language shows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "pkg/cel/cel.h"
#include "pkg/json/json.h"

namespace zeltra::cel {
namespace {

// Raise this when more cases pass; never lower it to make a change pass.
constexpr int kMinPassed = 1140;

// Takes both the standard and the URL-safe alphabet and skips other characters, padding included.
// For "YQ==", Y is 24 and Q is 16, so acc is 1552 with 12 bits; shifting by 4 gives 97, the letter
// a, and the 4 spare bits are dropped.
std::string Base64Decode(const std::string& s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) continue;
    // Old bits run off the top of acc on long input, which is harmless: at most 14 low bits are
    // still waiting to be used.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Reads a type written as "int", "list(int)", "map(string, dyn)", "type(x)".
Type ParseType(std::string_view s) {
  // Drops the prefix and the last character, so it relies on the closing parenthesis being there.
  auto inner = [&](std::string_view prefix) { return s.substr(prefix.size(), s.size() - prefix.size() - 1); };
  if (s == "bool") return Type::Bool();
  if (s == "int") return Type::Int();
  if (s == "uint") return Type::Uint();
  if (s == "double") return Type::Double();
  if (s == "string") return Type::String();
  if (s == "bytes") return Type::Bytes();
  if (s == "null_type") return Type::Null();
  if (s == "google.protobuf.Timestamp") return Type::Timestamp();
  if (s == "google.protobuf.Duration") return Type::Duration();
  if (s.starts_with("list(")) return Type::List(ParseType(inner("list(")));
  if (s.starts_with("type(")) return Type::TypeOf(ParseType(inner("type(")));
  if (s.starts_with("map(")) {
    std::string_view body = inner("map(");
    int depth = 0;
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '(') ++depth;
      if (body[i] == ')') --depth;
      // Splits at the comma outside nested parentheses and skips the space after it, so the text
      // must use a comma and one space. In "map(int, bool), dyn" the first comma is at depth 1 and
      // is passed over.
      if (body[i] == ',' && depth == 0) return Type::Map(ParseType(body.substr(0, i)), ParseType(body.substr(i + 2)));
    }
  }
  // Any other name falls back to dyn, so a misspelt type in the data shows up as a looser
  // declaration, not as an error.
  return Type::Dyn();
}

Value ProtoValue(const value::Value& v);

// Lets a map entry lacking its key or value field read as null there.
Value ProtoValueOrNull(const value::Value* v) { return v ? ProtoValue(*v) : Value(); }

// The protocol JSON form of cel.expr.Value.
Value ProtoValue(const value::Value& v) {
  if (v.find("nullValue")) return Value();
  if (const auto* b = v.find("boolValue")) return Value::Bool(b->as_bool());
  if (const auto* i = v.find("int64Value")) {
    // 64-bit integers come as strings in this JSON form, because a double cannot hold them all
    // exactly; plain numbers are accepted too.
    return Value::Int(i->is_string() ? std::stoll(i->as_string()) : static_cast<int64_t>(i->number()));
  }
  if (const auto* u = v.find("uint64Value")) {
    return Value::Uint(u->is_string() ? std::stoull(u->as_string()) : static_cast<uint64_t>(u->number()));
  }
  if (const auto* d = v.find("doubleValue")) {
    // JSON has no literals for NaN and the infinities, so they arrive as strings.
    if (d->is_string()) {
      const std::string& s = d->as_string();
      if (s == "NaN") return Value::Double(std::nan(""));
      if (s == "Infinity") return Value::Double(INFINITY);
      if (s == "-Infinity") return Value::Double(-INFINITY);
      return Value::Double(std::stod(s));
    }
    return Value::Double(d->number());
  }
  if (const auto* s = v.find("stringValue")) return Value::String(s->as_string());
  if (const auto* s = v.find("bytesValue")) return Value::Bytes(Base64Decode(s->as_string()));
  if (const auto* t = v.find("typeValue")) return Value::Type(t->as_string());
  if (const auto* l = v.find("listValue")) {
    std::vector<Value> items;
    // An empty list may leave out its values field and still reads as an empty list. Maps treat
    // entries in the same way.
    if (const auto* vals = l->find("values")) {
      for (const auto& e : vals->as_list()) items.push_back(ProtoValue(e));
    }
    return Value::List(std::move(items));
  }
  if (const auto* m = v.find("mapValue")) {
    std::vector<std::pair<Value, Value>> entries;
    if (const auto* es = m->find("entries")) {
      for (const auto& e : es->as_list()) entries.emplace_back(ProtoValueOrNull(e.find("key")), ProtoValueOrNull(e.find("value")));
    }
    return Value::Map(std::move(entries));
  }
  // The value is built by compiling and running a small CEL expression, so it depends on the
  // library's own timestamp and duration parsing. Any type name not ending in Timestamp is read as
  // a duration, and text must contain no single quote.
  if (const auto* o = v.find("objectValue")) {
    const std::string& type = o->find("@type")->as_string();
    const std::string& text = o->find("value")->as_string();
    Env env;
    auto p = env.Compile((type.ends_with("Timestamp") ? "timestamp('" : "duration('") + text + "')");
    if (p.ok()) {
      auto r = p->Eval(Activation());
      if (r.ok()) return *r;
    }
  }
  // Reached by an unrecognised form or a failed conversion; the result is an error value that goes
  // on to the comparison in RunCase.
  return Value::Error("unreadable expected value");
}

// Strict equality: kinds must match (1 is not 1u here), NaN equals NaN.
bool Same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Double:
      // Needed because NaN compares unequal to itself, which would fail a case that expects NaN.
      if (std::isnan(a.double_value()) && std::isnan(b.double_value())) return true;
      return a.double_value() == b.double_value();
    case Kind::List: {
      if (a.list().size() != b.list().size()) return false;
      for (size_t i = 0; i < a.list().size(); ++i) {
        if (!Same(a.list()[i], b.list()[i])) return false;
      }
      return true;
    }
    case Kind::Map: {
      if (a.map().entries.size() != b.map().entries.size()) return false;
      // Equal sizes are checked first, so finding each key of a in b is enough. Keys are matched
      // by Find; the strict comparison applies to the values.
      for (const auto& [k, v] : a.map().entries) {
        const Value* o = b.Find(k);
        if (!o || !Same(v, *o)) return false;
      }
      return true;
    }
    default:
      return Equal(a, b);
  }
}

// detail says why a case failed and is left empty when it passed.
struct Outcome {
  bool passed = false;
  std::string detail;
};

// Declarations go into the environment before compiling, since the checker resolves names against
// them. A case is then judged in one of three ways, in this order: by its type field, by its error
// field, or by its value.
Outcome RunCase(const value::Value& c) {
  const std::string& expr = c.find("expr")->as_string();
  Env env;
  Activation act;
  if (const auto* decls = c.find("decls")) {
    for (const auto& [name, t] : decls->as_map()) {
      if (auto err = env.Declare(name, ParseType(t.as_string()))) return {false, err.Message()};
    }
  }
  if (const auto* bindings = c.find("bindings")) {
    for (const auto& [name, v] : bindings->as_map()) act.Bind(name, ProtoValue(v));
  }
  bool check = c.find("check")->as_bool();
  auto prog = check ? env.Compile(expr) : env.CompileUnchecked(expr);
  if (!prog.ok()) return {false, "compile: " + prog.error().Message()};
  // A case with a type field is decided by the checked type's name alone and is not evaluated.
  if (const auto* type = c.find("type")) {
    if (prog->output_type().Name() != type->as_string()) {
      return {false, "type " + prog->output_type().Name() + ", want " + type->as_string()};
    }
    return {true, ""};
  }
  auto got = prog->Eval(act);
  // Any evaluation error will do, since the message is not compared. An expression that fails to
  // compile has already been counted as failed above.
  if (c.find("error")) {
    if (got.ok()) return {false, "want an error, got " + DebugString(*got)};
    return {true, ""};
  }
  if (!got.ok()) return {false, "eval: " + got.error().Message()};
  Value want = ProtoValue(*c.find("value"));
  if (!Same(*got, want)) return {false, "got " + DebugString(*got) + ", want " + DebugString(want)};
  return {true, ""};
}

TEST(CelConformance, SuitesPassAtLeastTheRecordedCount) {
  std::string path = std::string(ZELTRA_SOURCE_DIR) + "/pkg/cel/testdata/conformance.json";
  std::ifstream in(path);
  // The data file is generated, so its absence skips the test instead of failing it.
  if (!in) GTEST_SKIP() << "conformance data absent: " << path << " (run node convert.js in pkg/cel/testdata)";
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = json::Decode(ss.str());
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  const auto& cases = doc->find("cases")->as_list();
  int passed = 0;
  std::string failures;
  std::map<std::string, std::pair<int, int>> per_suite;
  for (const auto& c : cases) {
    Outcome o = RunCase(c);
    const std::string& name = c.find("name")->as_string();
    // The suite is the part of the name before the first slash, or the whole name if there is
    // none. The pair holds passed and total, both starting at zero when the suite is first seen.
    auto& s = per_suite[name.substr(0, name.find('/'))];
    ++s.second;
    if (o.passed) {
      ++passed;
      ++s.first;
    } else {
      failures += name + " [" + c.find("expr")->as_string() + "]: " + o.detail + "\n";
    }
  }
  std::printf("CEL conformance: %d of %zu cases passed (%zu dropped as needing protocol-buffer messages)\n", passed,
              cases.size(), static_cast<size_t>(doc->find("dropped")->number()));
  for (const auto& [suite, counts] : per_suite) std::printf("  %-14s %d/%d\n", suite.c_str(), counts.first, counts.second);
  // Lists the failing cases even when the floor is met; below the floor they are printed by the
  // assertion anyway.
  if (std::getenv("CEL_CONFORMANCE_VERBOSE")) std::printf("%s", failures.c_str());
  // Only the total is held to the floor, so single failing cases do not fail the test.
  EXPECT_GE(passed, kMinPassed) << failures;
}

}  // namespace
}  // namespace zeltra::cel
