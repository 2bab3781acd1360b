/*
 * Feeds literal YAML texts to Parse and compares what comes back with exact declarations or exact
 * error messages. Failures are checked in two ways: the whole message where its wording is fixed
 * here, and just the leading part where the YAML reader's own words follow. The successful cases
 * look at declaration order, field types, repeated keys and aliases. One table runs through a
 * helper that flattens a result or an error into a single text, so both outcomes share one
 * comparison. The last test uses inputs whose cost grows far beyond their size and expects an
 * error.
 */
#include "internal/statemgmt/parse.h"

#include <gtest/gtest.h>

#include "internal/statemgmt/module.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt {
namespace {

// Keeps file order and repeats, so comparing the result with a literal list checks the order of
// declarations as well as their presence.
std::vector<std::string> Ids(const StateFile& f) {
  std::vector<std::string> ids;
  for (const auto& d : f.declarations) ids.push_back(d->id);
  return ids;
}

// Each text is either without content or has a null root. Both must succeed with an object that
// holds nothing.
TEST(Parse, EmptyFormsGiveAnEmptyFile) {
  for (const char* text : {"", "# only a comment\n", "---\n", "~\n", "null\n", "--- \n...\n"}) {
    SCOPED_TRACE(text);
    auto f = Parse(text);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    // A null pointer must end the test here, because the next two lines dereference it.
    ASSERT_NE(*f, nullptr);
    EXPECT_TRUE((*f)->declarations.empty());
    // Variables stay unset, which is different from a present but empty map.
    EXPECT_FALSE((*f)->variables.has_value());
  }
}

// One row of the error table: a label for the trace, the YAML input and the complete message
// expected.
struct ErrorCase {
  const char* name;
  const char* text;
  const char* want;
};

TEST(Parse, StructuralErrorsNameTheirLine) {
  const ErrorCase cases[] = {
      {"top-level sequence", "- a\n- b\n", "statemgmt: parse: line 1: expected a mapping at the top level, got sequence"},
      {"top-level scalar", "hello\n", "statemgmt: parse: line 1: expected a mapping at the top level, got scalar"},
      {"sequence key", "? [a]\n: 1\n", "statemgmt: parse: line 1: top-level key must be a scalar"},
      {"includes scalar", "x: {}\nincludes: a.yaml\n", "statemgmt: parse: line 2: includes must be a sequence of strings"},
      {"includes entry", "includes:\n  - a\n  - [b]\n", "statemgmt: parse: line 3: includes entries must be strings"},
      {"metadata list", "metadata:\n  - a\n", "statemgmt: parse: line 2: metadata must be a mapping"},
      {"variables list", "\nvariables: [1]\n", "statemgmt: parse: line 2: variables must be a mapping"},
      {"section scalar", "package: nginx\n",
       "statemgmt: parse: line 1: module section \"package\" must be a mapping of resource declarations"},
      {"resource key", "package:\n  [a]: {state: x}\n",
       "statemgmt: parse: line 2: module \"package\": resource name must be a scalar"},
      {"resource null", "package:\n  nginx:\n",
       "statemgmt: parse: line 2: module \"package\" resource \"nginx\" must be a mapping"},
      {"resource list", "package:\n  nginx:\n    - a\n",
       "statemgmt: parse: line 3: module \"package\" resource \"nginx\" must be a mapping"},
      {"numeric state", "service:\n  web:\n    state: 1\n",
       "statemgmt: parse: line 3: module \"service\" resource \"web\": state must be a string, got int"},
      {"null state", "service:\n  web:\n    state: ~\n",
       "statemgmt: parse: line 3: module \"service\" resource \"web\": state must be a string, got <nil>"},
      {"aliased section", "a: &s\n  r: {state: x}\nb: *s\n",
       "statemgmt: parse: line 3: module section \"b\" must be a mapping of resource declarations"},
      {"aliased resource", "a:\n  r: &r {state: x}\n  s: *r\n",
       "statemgmt: parse: line 3: module \"a\" resource \"s\" must be a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Parse(c.text);
    // Reading error() needs a failed result, so a text that parses by mistake stops the test here,
    // with the row's name in the trace.
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().Message(), c.want);
  }
}

TEST(Parse, DecodingFailuresCarryTheReaderMessage) {
  auto dup = Parse("file:\n  a:\n    mode: 1\n    mode: 2\n");
  ASSERT_FALSE(dup.ok());
  // A reverse search limited to position 0 can match at the very start only, so a result of 0
  // means the message begins with this prefix. What follows is left open.
  EXPECT_EQ(dup.error().Message().rfind("statemgmt: parse: line 3: module \"file\" resource \"a\": yaml: ", 0), 0u)
      << dup.error().Message();
  auto vars = Parse("variables:\n  a: 1\n  a: 2\n");
  ASSERT_FALSE(vars.ok());
  EXPECT_EQ(vars.error().Message().rfind("statemgmt: parse: line 2: variables: yaml: ", 0), 0u)
      << vars.error().Message();
  auto md = Parse("metadata:\n  name: [a]\n");
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(md.error().Message().rfind("statemgmt: parse: line 2: metadata: ", 0), 0u) << md.error().Message();
}

// A syntax error gets no line or module prefix from the parser; the reader's message follows
// "statemgmt: parse: " directly.
TEST(Parse, SyntaxErrorsAreWrappedWhole) {
  auto f = Parse("a: b: c\n");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message().rfind("statemgmt: parse: yaml: ", 0), 0u) << f.error().Message();
}

// The key "file" occurs twice at the top level. Both sections count, and the second is not merged
// into the first: file:d comes after package:c.
TEST(Parse, DocumentOrderAndRepeatedSections) {
  auto f = Parse(
      "file:\n  a: {state: present}\n  b: {state: present}\npackage:\n  c: {state: installed}\n"
      "file:\n  d: {state: absent}\n");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(Ids(**f), (std::vector<std::string>{"file:a", "file:b", "package:c", "file:d"}));
}

// One text covers the special sections and four modules. The five declarations are one each from
// package, firewall and user, and two from dup.
TEST(Parse, DeclarationFields) {
  auto f = Parse(
      "metadata: {name: web, version: 1.0, owner: ops}\n"
      "includes: [base.yaml, 'x.yaml']\n"
      "variables: {port: 8080, when: 2024-01-02}\n"
      "package:\n  nginx: {state: installed}\n"
      "firewall:\n  8080:\n    state: '1'\n    ports: [80, 443]\n    ratio: 0.5\n    opts: {a: {b: true}}\n"
      "    require:\n      - package: nginx\n"
      "user:\n  bob:\n    shell: /bin/sh\n"
      "dup:\n  x: {state: a}\n  x: {state: b}\n");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  const StateFile& s = **f;
  EXPECT_EQ(s.metadata.name, "web");
  // The unquoted 1.0 is kept as written; going through a number could have given "1".
  EXPECT_EQ(s.metadata.version, "1.0");
  EXPECT_EQ(s.includes, (std::vector<std::string>{"base.yaml", "x.yaml"}));
  ASSERT_TRUE(s.variables.has_value());
  EXPECT_TRUE(s.variables->at("port").is_int());
  // An unquoted date in the variables arrives as text, while the port beside it stays an integer.
  EXPECT_EQ(s.variables->at("when").as_string(), "2024-01-02");
  ASSERT_EQ(s.declarations.size(), 5u);

  const Declaration& nginx = *s.declarations[0];
  EXPECT_EQ(nginx.id, "package:nginx");
  EXPECT_EQ(nginx.state, "installed");
  EXPECT_TRUE(nginx.params.empty());

  const Declaration& fw = *s.declarations[1];
  // An unquoted numeric key is accepted as a resource name and becomes text.
  EXPECT_EQ(fw.name, "8080");
  EXPECT_EQ(fw.id, "firewall:8080");
  // The quotes make this a string. The same digit without quotes is rejected in the error table
  // above.
  EXPECT_EQ(fw.state, "1");
  // The state is lifted out into its own field and must not appear a second time among the
  // parameters.
  EXPECT_EQ(fw.params.count("state"), 0u);
  EXPECT_EQ(textfmt::TypeName(fw.params.at("ports")), "[]interface {}");
  EXPECT_TRUE(fw.params.at("ratio").is_float());
  EXPECT_EQ(textfmt::FormatValue(fw.params.at("opts")), "map[a:map[b:true]]");
  EXPECT_EQ(textfmt::FormatValue(fw.params.at("require")), "[map[package:nginx]]");

  // A resource without a state is valid and gets an empty one.
  EXPECT_EQ(s.declarations[2]->state, "");
  // Two resources of the same name in one section give two declarations with equal IDs, whereas a
  // repeated key inside one resource is an error.
  EXPECT_EQ(s.declarations[3]->id, s.declarations[4]->id);
}

// The anchor is set in resource a and used in resource b, so b must receive the full map and not a
// reference.
TEST(Parse, AliasesInsideParamsAreExpanded) {
  auto f = Parse("file:\n  a:\n    state: present\n    opts: &o {mode: '0644'}\n  b:\n    state: present\n    opts: *o\n");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(textfmt::FormatValue((*f)->declarations[1]->params.at("opts")), "map[mode:0644]");
}

// A repeated includes key overwrites the earlier list, unlike repeated module sections, which add
// up.
TEST(Parse, SecondIncludesReplacesTheFirst) {
  auto f = Parse("includes: [a]\nincludes: [b, c]\n");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)->includes, (std::vector<std::string>{"b", "c"}));
}

// Most files are read without a node tree of the whole document; whatever
// that reading leaves to the tree (an alias between resources, a problem
// found after good declarations, a syntax error at the end) comes out as
// from the tree alone.
TEST(Parse, WhatTheTreeSettlesComesOutTheSame) {
  struct Case {
    std::string name, text, want;  // want: the declarations, or the error
  };
  // Turns a result into one comparable text: "error " and the message on failure, otherwise an
  // include line per entry and then a line of ID, state and parameters per declaration.
  auto show = [](const Result<StateFilePtr>& f) {
    if (!f.ok()) return "error " + f.error().Message();
    std::string out;
    for (const auto& d : (*f)->includes) out += "include " + d + "\n";
    for (const auto& d : (*f)->declarations) {
      out += d->id + " " + d->state + " " + textfmt::FormatValue(value::Value(d->params)) + "\n";
    }
    return out;
  };
  // Good declarations before a problem are not returned; the error stands alone. Entries of
  // includes keep their source spelling, so 1 and ~ become the texts "1" and "~". In the last row
  // the second document is malformed, yet it causes no error because reading stops after the
  // first.
  const Case cases[] = {
      {"alias_between_resources", "file:\n  a: {state: present, o: &o {m: 1}}\n  b: {state: present, o: *o}\n",
       "file:a present map[o:map[m:1]]\nfile:b present map[o:map[m:1]]\n"},
      {"alias_naming_a_variable", "variables: {v: &v [1]}\nfile:\n  a: {state: present, l: *v}\n",
       "file:a present map[l:[1]]\n"},
      {"anchor_inside_one_resource", "file:\n  a: {state: present, x: &x [1], y: *x}\n",
       "file:a present map[x:[1] y:[1]]\n"},
      {"includes_as_written", "includes: [a, 1, ~, 'q']\n", "include a\ninclude 1\ninclude ~\ninclude q\n"},
      {"problem_after_good_declarations", "file:\n  a: {state: present}\n  b: {k: 1, k: 2}\n",
       "error statemgmt: parse: line 3: module \"file\" resource \"b\": yaml: unmarshal errors:\n"
       "  line 3: mapping key \"k\" already defined at line 3"},
      {"structure_after_good_declarations", "file:\n  a: {state: present}\npackage: [x]\n",
       "error statemgmt: parse: line 3: module section \"package\" must be a mapping of resource declarations"},
      {"syntax_error_at_the_end", "file:\n  a: {state: present}\nx: [\n",
       "error statemgmt: parse: yaml: line 4: did not find expected node content"},
      {"later_documents_unread", "file:\n  a: {state: present}\n---\n[\n", "file:a present map[]\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(show(Parse(tc.text)), tc.want);
  }
}

TEST(Parse, HostileInputFailsCleanly) {
  // Deep nesting.
  std::string deep = "file:\n  a:\n    x: " + std::string(200000, '[') + std::string(200000, ']') + "\n";
  // 200000 nested lists must come back as an error rather than exhaust the stack.
  EXPECT_FALSE(Parse(deep).ok());
  // Exponential alias expansion inside the parameters.
  std::string text;
  text = "file:\n  r:\n    state: present\n";
  // Line a holds 10 items, and each later letter lists the previous one ten times: b stands for
  // 100 items, c for 1000, and k for 10^11, from only eleven short lines.
  for (char c = 'a'; c <= 'k'; ++c) {
    text += std::string("    ") + c + ": ";
    if (c == 'a') {
      text += "&a [x, x, x, x, x, x, x, x, x, x]\n";
    } else {
      text += std::string("&") + c + " [";
      // The first alias has no comma before it, and c - 1 names the anchor of the line above, so b
      // reads "&b [*a, *a, ...]".
      for (int i = 0; i < 10; ++i) text += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
      text += "]\n";
    }
  }
  auto f = Parse(text);
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().Message().find("excessive aliasing"), std::string::npos) << f.error().Message();
}

}  // namespace
}  // namespace zeltra::statemgmt
