/*
 * Checks the renderer from single texts up to whole state files. Small helpers build the data, the
 * declarations and the files, so each test states just what matters to it. The RenderString part
 * covers the template functions, the exact error texts, independence between calls and use from
 * several threads. The RenderStateFile part covers which fields are rendered and how errors name
 * their origin, and it compares addresses as well as values to tell sharing from copying.
 */
#include "internal/statemgmt/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zeltra::statemgmt {
namespace {

using testing::HasSubstr;
using value::List;
using value::Map;
using value::Value;

// Gives the variables the place they have in RenderStateFile's data, without the Facts entry.
Value Vars(Map vars) { return Value(Map{{"Vars", Value(std::move(vars))}}); }

// A failure is recorded and "<error>" returned, so the caller's comparison fails too instead of
// dereferencing a failed result. The message is evaluated only when the expectation fails.
std::string Render(std::string_view text, const Value& data = Value(Map{})) {
  auto r = NewRenderer().RenderString(text, data);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : "<error>";
}

// ---- RenderString ----

TEST(RenderString, TextWithoutActionsRendersToItself) {
  // Single braces and a closing "}}" without an opening are plain text.
  EXPECT_EQ(Render("plain text: {not an action} }}"), "plain text: {not an action} }}");
  EXPECT_EQ(Render(""), "");
}

TEST(RenderString, MissingVariableFailsAtExecution) {
  auto r = NewRenderer().RenderString("{{ .Vars.region }}", Vars({{"zone", "a"}}));
  ASSERT_FALSE(r.ok());
  // In "1:8" the 1 is the line and the 8 an offset counted from zero: it points at the dot before
  // "region".
  EXPECT_EQ(r.error().Message(),
            "statemgmt: render: execute: template: statemgmt:1:8: executing \"statemgmt\" at "
            "<.Vars.region>: map has no entry for key \"region\"");
}

// The unknown function stands in the second line of the text, hence "statemgmt:2". Unlike the
// execution error above, this one carries no offset.
TEST(RenderString, ParseErrorIsWrapped) {
  auto r = NewRenderer().RenderString("a\n{{ foo }}", Value(Map{}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "statemgmt: render: parse: template: statemgmt:2: function \"foo\" not defined");
}

// The data has a "steps" entry beside Vars, which shows that RenderString takes data of whatever
// shape the caller chooses.
TEST(RenderString, PipelinesConditionsRangesAndIndex) {
  Value data(Map{{"Vars", Value(Map{{"port", 8443}, {"tls", true}, {"names", List{"a", "b"}}})},
                 {"steps", Value(Map{{"build-app", Value(Map{{"image", "app:1"}})}})}});
  // The piped value becomes the last argument, so this calls default with 8080 as fallback and
  // 8443 as value.
  EXPECT_EQ(Render("{{ .Vars.port | default 8080 }}", data), "8443");
  EXPECT_EQ(Render("{{ if .Vars.tls }}https{{ else }}http{{ end }}", data), "https");
  EXPECT_EQ(Render("{{ range $i, $n := .Vars.names }}{{ $i }}{{ $n | upper }}{{ end }}", data),
            "0A1B");
  // A key with a hyphen cannot be written as a field, so it is reached through index.
  EXPECT_EQ(Render(R"({{ (index .steps "build-app").image }})", data), "app:1");
}

// `vars` becomes the whole of .Vars for one template, and `want` is the complete output.
struct FuncCase {
  const char* tmpl;
  Value vars;
  const char* want;
};

TEST(RenderString, TemplateFunctions) {
  // The rows mark the edges of each function. U+00DF has no single upper-case character and stays,
  // and an invalid byte turns into U+FFFD. title raises ASCII letters only, so a leading U+00E9 is
  // kept while the next word is raised. trim also removes U+00A0 and U+3000. Splitting an empty
  // text by a comma gives one piece, and 0 and false do not trigger the fallback of default.
  const FuncCase cases[] = {
      {"{{ upper .Vars.s }}", Value(Map{{"s", "h\u00e9llo \u00df"}}), "H\u00c9LLO \u00df"},
      {"{{ lower .Vars.s }}", Value(Map{{"s", "\u00c0B\u0130"}}), "\u00e0bi"},
      {"{{ upper .Vars.s }}", Value(Map{{"s", "a\xff"}}), "A\uFFFD"},
      {"{{ title .Vars.s }}", Value(Map{{"s", "hello  world"}}), "Hello  World"},
      {"{{ title .Vars.s }}", Value(Map{{"s", "\u00e9cole normale"}}), "\u00e9cole Normale"},
      {"{{ title .Vars.s }}", Value(Map{{"s", "foo-bar baz"}}), "Foo-bar Baz"},
      {"{{ title .Vars.s }}", Value(Map{{"s", "a\tb\nc\vd\fe\rf g\xA0h\x85i"}}),
       "A\tB\nC\vD\fE\rF G\xA0H\x85I"},
      {"{{ title .Vars.s }}", Value(Map{{"s", ""}}), ""},
      {"[{{ trim .Vars.s }}]", Value(Map{{"s", " \t\u00a0x y\u3000\n"}}), "[x y]"},
      {R"({{ join "-" .Vars.l }})", Value(Map{{"l", List{1, true, "x"}}}), "1-true-x"},
      {R"({{ join "," .Vars.l }})", Value(Map{{"l", List{}}}), ""},
      {R"({{ split "," .Vars.s }})", Value(Map{{"s", "a,,b"}}), "[a  b]"},
      {R"({{ len (split "," .Vars.s) }}|{{ index (split "," .Vars.s) 1 }}|)",
       Value(Map{{"s", "a,,b"}}), "3||"},
      {R"({{ len (split "," "") }}|{{ split "" "ab" }})", Value(Map{}), "1|[a b]"},
      {R"({{ .Vars.s | split ":" | join "/" }})", Value(Map{{"s", "a:b:c"}}), "a/b/c"},
      {R"({{ default "fb" .Vars.s }})", Value(Map{{"s", ""}}), "fb"},
      {R"({{ default "fb" .Vars.s }})", Value(Map{{"s", 0}}), "0"},
      {R"({{ default "fb" .Vars.s }})", Value(Map{{"s", false}}), "false"},
      {R"({{ default "fb" .Vars.s }})", Value(Map{{"s", nullptr}}), "fb"},
      {R"({{ .Vars.port | default 8080 }})", Value(Map{{"port", ""}}), "8080"},
      {R"({{ .Vars.port | default 8080 }})", Value(Map{{"port", "9090"}}), "9090"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(Render(c.tmpl, Value(Map{{"Vars", c.vars}})), c.want);
  }
}

// Even a wrong number of arguments shows up during execution, not parsing, as the common prefix
// asserts. A literal of the wrong type and a piped value of the wrong type are worded differently
// by the engine.
TEST(RenderString, FunctionArgumentErrors) {
  struct {
    const char* tmpl;
    const char* err;
  } cases[] = {
      {"{{ upper 5 }}", "at <5>: expected string; found 5"},
      {"{{ .Vars.n | upper }}", "at <upper>: wrong type for value; expected string; got int"},
      {R"({{ join "," "x" }})", R"(can't handle "x" for arg of type []interface {})"},
      {R"({{ default "x" }})", "wrong number of args for default: want 2 got 1"},
      {"{{ .Vars.nope | default 1 }}", R"(map has no entry for key "nope")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    // n is the sole variable, so .Vars.nope is missing. The lookup fails before default gets to
    // run: a fallback covers null or empty values, not absent keys.
    auto r = NewRenderer().RenderString(c.tmpl, Vars({{"n", 1}}));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), HasSubstr(c.err));
    EXPECT_THAT(r.error().Message(), testing::StartsWith("statemgmt: render: execute: template: "));
  }
}

// The second text redefines "t" and gets its own version, and the third cannot see either
// definition. A template kept between calls would break the last expectation.
TEST(RenderString, EachCallParsesAfresh) {
  Renderer r = NewRenderer();
  EXPECT_EQ(*r.RenderString(R"({{ define "t" }}1{{ end }}{{ template "t" }})", Value()), "1");
  EXPECT_EQ(*r.RenderString(R"({{ define "t" }}2{{ end }}{{ template "t" }})", Value()), "2");
  EXPECT_FALSE(r.RenderString(R"({{ template "t" }})", Value()).ok());
}

// One constant renderer and one data value are read by six threads at once, 300 times each.
TEST(RenderString, OneRendererServesSeveralThreads) {
  const Renderer r = NewRenderer();
  Value data = Vars({{"name", "web"}, {"tiers", List{"a", "b"}}});
  std::vector<std::thread> threads;
  // Sized before the threads start, because each thread writes to its own element and a
  // reallocation would move them.
  std::vector<std::string> outs(6);
  for (size_t i = 0; i < outs.size(); i++) {
    // The index is captured by value; by reference, threads would see the loop variable change
    // under them.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 300; k++) {
        outs[i] = r.RenderString(R"({{ .Vars.name | upper }}:{{ join "," .Vars.tiers }})", data)
                      .value_or("fail");
      }
    });
  }
  // The outputs may be read only after each thread has been joined.
  for (auto& t : threads) t.join();
  for (const auto& o : outs) EXPECT_EQ(o, "WEB:a,b");
}

// The map is iterated in key order, so the expected names are alphabetical. Adding a function to
// the default set means adding its name here.
TEST(DefaultFuncMap, HoldsExactlyTheSevenFunctions) {
  std::vector<std::string> names;
  for (const auto& [name, fn] : DefaultFuncMap()) names.push_back(name);
  EXPECT_THAT(names, testing::ElementsAre("default", "join", "lower", "split", "title", "trim",
                                          "upper"));
}

// ---- RenderStateFile ----

DeclarationPtr Decl(std::string module, std::string name, std::string state, Map params) {
  auto d = std::make_shared<Declaration>();
  d->module = std::move(module);
  d->name = std::move(name);
  d->state = std::move(state);
  // Read from the fields and not from the parameters, which have been moved from by now.
  d->id = d->module + ":" + d->name;
  d->params = std::move(params);
  return d;
}

// Metadata and includes are fixed values, so a test can recognise them after rendering. `vars` may
// be unset, which differs from an empty map.
StateFilePtr File(std::vector<DeclarationPtr> decls, std::optional<Map> vars) {
  auto f = std::make_shared<StateFile>();
  f->metadata = {"web", "1.2"};
  f->includes = {"base.yaml"};
  f->variables = std::move(vars);
  f->declarations = std::move(decls);
  return f;
}

// The first declaration mixes texts with and without actions, other scalars, an empty text and
// nested containers, so that each kind of parameter passes through the same call. The second has
// an empty state and no parameters.
TEST(RenderStateFile, RendersDeclarationByDeclaration) {
  auto in = File(
      {
          Decl("package", "{{ .Vars.pkg }}", "{{ .Vars.state }}",
               Map{{"version", "{{ .Vars.ver }}"},
                   {"port", 8080},
                   {"ratio", 0.5},
                   {"enabled", true},
                   {"nothing", nullptr},
                   {"empty", ""},
                   {"os", "{{ .Facts.os }}"},
                   {"nested", Value(Map{{"list", List{"{{ .Vars.pkg }}-a", 3, List{"{{ .Facts.os }}"}}}})},
                   {"require", List{"file:/etc/{{ .Vars.pkg }}.conf"}}}),
          Decl("file", "/etc/{{ .Vars.pkg }}.conf", "", Map{}),
      },
      Map{{"pkg", "nginx"}, {"state", "installed"}, {"ver", "1.24"}});
  auto out = NewRenderer().RenderStateFile(in, Map{{"os", "debian"}});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  const StateFile& f = **out;
  EXPECT_EQ(f.metadata.name, "web");
  EXPECT_EQ(f.metadata.version, "1.2");
  EXPECT_EQ(f.includes, std::vector<std::string>{"base.yaml"});
  ASSERT_TRUE(f.variables.has_value());
  // Wrapped in Value to compare the two maps by content.
  EXPECT_EQ(Value(*f.variables), Value(*in->variables));
  ASSERT_EQ(f.declarations.size(), 2u);

  const Declaration& pkg = *f.declarations[0];
  EXPECT_EQ(pkg.id, "package:nginx");
  EXPECT_EQ(pkg.module, "package");
  EXPECT_EQ(pkg.name, "nginx");
  EXPECT_EQ(pkg.state, "installed");
  EXPECT_EQ(pkg.params.at("version"), Value("1.24"));
  EXPECT_EQ(pkg.params.at("port"), Value(8080));
  // The number must stay an integer and not come back as its text.
  EXPECT_TRUE(pkg.params.at("port").is_int());
  EXPECT_EQ(pkg.params.at("ratio"), Value(0.5));
  EXPECT_EQ(pkg.params.at("enabled"), Value(true));
  EXPECT_TRUE(pkg.params.at("nothing").is_null());
  EXPECT_EQ(pkg.params.at("empty"), Value(""));
  EXPECT_EQ(pkg.params.at("os"), Value("debian"));
  // Actions are reached through a map, a list and a list inside that list, while the 3 between
  // them is kept.
  EXPECT_EQ(pkg.params.at("nested"),
            Value(Map{{"list", List{"nginx-a", 3, List{"debian"}}}}));
  EXPECT_EQ(pkg.params.at("require"), Value(List{"file:/etc/nginx.conf"}));

  const Declaration& file = *f.declarations[1];
  EXPECT_EQ(file.id, "file:/etc/nginx.conf");
  EXPECT_EQ(file.state, "");
  EXPECT_TRUE(file.params.empty());

  // The input is untouched.
  EXPECT_EQ(in->declarations[0]->id, "package:{{ .Vars.pkg }}");
  EXPECT_EQ(in->declarations[0]->params.at("version"), Value("{{ .Vars.ver }}"));
  // Different addresses show that the changed declaration is a new object.
  EXPECT_NE(in->declarations[0].get(), f.declarations[0].get());
}

// What holds no action is carried over, not copied: a large parameter
// stays one in memory, and a declaration with nothing to render is the
// input's own.
TEST(RenderStateFile, WhatHoldsNoActionIsShared) {
  List big(1000, Value("item"));
  auto in = File({Decl("file", "a", "present", Map{{"big", Value(big)}, {"text", "{{ .Vars.v }}"}}),
                  Decl("file", "b", "present", Map{{"big", Value(big)}, {"n", 1}})},
                 Map{{"v", "x"}});
  auto out = NewRenderer().RenderStateFile(in);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  const Declaration& a = *(*out)->declarations[0];
  EXPECT_NE(&a, in->declarations[0].get()) << "a declaration with an action is made anew";
  EXPECT_EQ(a.params.at("text"), Value("x"));
  // Compares addresses: equal contents would also hold for a copy, the same address only for a
  // shared list.
  EXPECT_EQ(&a.params.at("big").as_list(), &in->declarations[0]->params.at("big").as_list());
  // Compares the pointers themselves, so the second declaration has to be the very object of the
  // input.
  EXPECT_EQ((*out)->declarations[1], in->declarations[1]);
  // A list with one action inside is made anew around its rendered item.
  auto mixed = File({Decl("file", "c", "present", Map{{"l", List{"{{ .Vars.v }}", Value(big)}}})}, Map{{"v", "y"}});
  auto m = NewRenderer().RenderStateFile(mixed);
  ASSERT_TRUE(m.ok());
  const List& l = (*m)->declarations[0]->params.at("l").as_list();
  EXPECT_EQ(l[0], Value("y"));
  // The list around it was rebuilt, yet its large element is still the input's.
  EXPECT_EQ(&l[1].as_list(), &mixed->declarations[0]->params.at("l").as_list()[1].as_list());
  // An ID that is not Module:Name is still recomputed.
  auto odd = File({Decl("file", "d", "present", Map{})}, std::nullopt);
  // Nothing here holds an action, so the ID alone decides: "other" is not "file:d", and the
  // declaration has to be built anew instead of passed through.
  odd->declarations[0]->id = "other";
  auto o = NewRenderer().RenderStateFile(odd);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ((*o)->declarations[0]->id, "file:d");
  EXPECT_EQ(odd->declarations[0]->id, "other") << "the input is never changed";
}

// The variable m exists, so rendering the module would have succeeded and given "file". The braces
// must survive in the module and in the ID.
TEST(RenderStateFile, ModuleIsNeverRendered) {
  auto in = File({Decl("{{ .Vars.m }}", "x", "present", Map{})}, Map{{"m", "file"}});
  auto out = NewRenderer().RenderStateFile(in);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)->declarations[0]->module, "{{ .Vars.m }}");
  EXPECT_EQ((*out)->declarations[0]->id, "{{ .Vars.m }}:x");
}

// An empty name leaves the colon in place, giving "cmd:". Variables that were unset stay unset in
// the result.
TEST(RenderStateFile, EmptyNameAndStateStayEmpty) {
  auto in = File({Decl("cmd", "", "", Map{{"a", "b"}})}, std::nullopt);
  auto out = NewRenderer().RenderStateFile(in);
  ASSERT_TRUE(out.ok());
  const Declaration& d = *(*out)->declarations[0];
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.state, "");
  EXPECT_EQ(d.id, "cmd:");
  EXPECT_FALSE((*out)->variables.has_value());
}

// Null is passed through as a success, not reported as an error.
TEST(RenderStateFile, NullFileGivesNullResult) {
  auto out = NewRenderer().RenderStateFile(nullptr);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, nullptr);
}

// Without variables .Vars is still an empty map, and the default for facts is empty as well. The
// errors therefore name the missing key itself, region or os.
TEST(RenderStateFile, WithoutVariablesOrFactsMissingKeysFail) {
  auto in = File({Decl("file", "{{ .Vars.region }}", "", Map{})}, std::nullopt);
  auto out = NewRenderer().RenderStateFile(in);
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().Message(), HasSubstr(R"(map has no entry for key "region")"));

  in = File({Decl("file", "x", "", Map{{"os", "{{ .Facts.os }}"}})}, Map{});
  out = NewRenderer().RenderStateFile(in);
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().Message(), HasSubstr(R"(map has no entry for key "os")"));
}

// Each row fails in a different field, and the quoted ID is the unrendered one. In the first,
// offset 13 is the dot before "nope", counted from the start of the name. In the third, "ok"
// passes and the second list element fails; the message says Params without naming the key.
TEST(RenderStateFile, ErrorsNameTheDeclarationAndField) {
  struct {
    DeclarationPtr decl;
    const char* err;
  } cases[] = {
      {Decl("file", "/etc/{{ .Vars.nope }}", "", Map{}),
       "statemgmt: render: declaration \"file:/etc/{{ .Vars.nope }}\": Name: statemgmt: render: "
       "execute: template: statemgmt:1:13: executing \"statemgmt\" at <.Vars.nope>: map has no "
       "entry for key \"nope\""},
      {Decl("file", "a", "{{ bad }}", Map{}),
       "statemgmt: render: declaration \"file:a\": State: statemgmt: render: parse: template: "
       "statemgmt:1: function \"bad\" not defined"},
      {Decl("file", "a", "present", Map{{"k", List{"ok", "{{ if }}"}}}),
       "statemgmt: render: declaration \"file:a\": Params: statemgmt: render: parse: template: "
       "statemgmt:1: missing value for if"},
  };
  for (const auto& c : cases) {
    auto out = NewRenderer().RenderStateFile(File({c.decl}, Map{}));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), c.err);
  }
}

// The second and third declarations would both fail. The message has to name the second, which
// shows that they are handled in file order.
TEST(RenderStateFile, FirstFailingDeclarationEndsTheCall) {
  auto in = File({Decl("file", "ok", "", Map{}), Decl("file", "{{ .Vars.a }}", "", Map{}),
                  Decl("file", "{{ .Vars.b }}", "", Map{})},
                 Map{});
  auto out = NewRenderer().RenderStateFile(in);
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().Message(), HasSubstr("declaration \"file:{{ .Vars.a }}\""));
}

// The error passes through two wrappings, the one of execution and the one that names the
// declaration and field, and must still be recognised as the same error.
TEST(RenderStateFile, ErrorKeepsTheEngineErrorAsCause) {
  auto in = File({Decl("file", "{{ fail }}", "", Map{})}, Map{});
  Error boom = Error::New("boom");
  tmpl::FuncMap funcs = DefaultFuncMap();
  // Declared without argument types, so the bare name is a valid call. It captures `boom` by
  // reference, so `boom` has to outlive the renderer, as it does here.
  funcs.emplace("fail", tmpl::Function([&](std::span<const Value>) -> Result<Value> { return boom; }));
  auto out = Renderer(funcs).RenderStateFile(in);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().Is(boom));
  EXPECT_THAT(out.error().Message(), HasSubstr("Name: statemgmt: render: execute: "));
}

}  // namespace
}  // namespace zeltra::statemgmt
