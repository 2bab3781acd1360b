// Conformance table of the template language: one row per construct and per
// error, with the template, its data (JSON) and the expected output or the
// complete error text. Rows run under the template name "x".
//
// Setting ZELTRA_TMPL_TABLE_OUT=<file> makes the test also write the table
// as JSON, so that testdata/crosscheck can run it through another engine of
// the language and confirm the expectations.
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/json/json.h"
#include "pkg/stackguard/stackguard.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/tmpl/tmpl.h"

namespace zeltra::tmpl {
namespace {

using value::Value;

// Bits of Row::flags. RunRow reads the two missingkey bits, and only WriteTable reads kOwn, so a
// row marked kOwn is still run and checked here like the others. Set at most one missingkey bit in
// a row: RunRow lets kMissingZero override kMissingError, while WriteTable tests kMissingError
// first.
enum Flags : int {
  kMissingError = 1,  // missingkey=error
  kMissingZero = 2,   // missingkey=zero
  kOwn = 4,           // deliberately differs from other engines (limits, unsupported forms)
};

// One case of the table. A non-null err marks a row that must fail, and want is then not looked
// at. All texts are C strings, so a template cannot hold a real NUL byte; the html row that needs
// one writes it as \x00 in a raw string and leaves the decoding to the template language.
struct Row {
  const char* tmpl;
  const char* data;  // JSON
  const char* want;  // expected output (when err is null)
  const char* err;   // expected error text
  int flags = 0;
};

// Functions the table calls besides the built-ins.
FuncMap TestFuncs() {
  FuncMap m;
  // The declared String parameter makes the engine refuse other kinds before the call, which is
  // why as_string is used without a check. The rows for {{upper 1}}, {{upper .n}} and {{upper
  // .missing}} depend on this declaration, as each expects a different refusal.
  m.emplace("upper", Function({Type::String}, [](std::span<const Value> a) -> Result<Value> {
              std::string s = a[0].as_string();
              for (char& c : s)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
              return Value(s);
            }));
  // Takes one argument and fails whatever it is, so the row for {{fail 1}} can show how the engine
  // wraps the text: "error calling fail: boom".
  m.emplace("fail", Function({Type::Any}, [](std::span<const Value>) -> Result<Value> {
              return Error::New("boom");
            }));
  // Returns its argument untouched. With a parameter of type Any a nil gets through as well, so
  // {{id .z}} on a null prints "<no value>", as {{.z}} itself would.
  m.emplace("id", Function({Type::Any}, [](std::span<const Value> a) -> Result<Value> {
              return a[0];
            }));
  // The separator comes first and the list last, because a piped value is appended as the last
  // argument: {{.l | join "-"}} gives "a-1-true" for ["a",1,true]. Given nil for the list, the
  // engine passes an empty one, so the loop adds nothing and the result is the empty text.
  m.emplace("join", Function({Type::String, Type::List},
                             [](std::span<const Value> a) -> Result<Value> {
                               std::string out;
                               for (const Value& v : a[1].as_list()) {
                                 if (!out.empty()) out += a[0].as_string();
                                 out += textfmt::FormatValue(v);
                               }
                               return Value(out);
                             }));
  return m;
}

// Built on the first call and shared by both Conformance tests. Every row runs in a Template of
// its own, so the order of the rows has no effect and a new one can go anywhere. An expected text
// that itself contains a closing parenthesis followed by a quote needs a raw string with its own
// delimiter, as the row for {{)}} has with R"x(...)x".
const std::vector<Row>& Table() {
  // Execution errors give line and column, parse errors the line alone. Columns start at 0 on each
  // line and point at the part that failed: in "{{ .Vars.region }}" .Vars begins at 3 and .region
  // at 8, hence 1:8. Some templates appear once per missingkey mode. With an empty map {{.a.b}}
  // prints "<no value>" by default, fails on key "a" under kMissingError, and fails at .b under
  // kMissingZero, where the lookup of a gives nil.
  static const std::vector<Row> rows = {
      // ---- text, data access, printing ----
      {"hello", "null", "hello", nullptr},
      {"", "null", "", nullptr},
      {"{{.}}", R"("abc")", "abc", nullptr},
      {"{{.}}", "null", "<no value>", nullptr},
      {"{{.a}}", R"({"a":1})", "1", nullptr},
      {"{{.a.b.c}}", R"({"a":{"b":{"c":"deep"}}})", "deep", nullptr},
      {"{{.missing}}", "{}", "<no value>", nullptr},
      {"{{.missing}}", "{}", nullptr,
       R"(template: x:1:2: executing "x" at <.missing>: map has no entry for key "missing")",
       kMissingError},
      {"{{.missing}}", "{}", "<no value>", nullptr, kMissingZero},
      {"{{ .Vars.region }}", R"({"Vars":{}})", nullptr,
       R"(template: x:1:8: executing "x" at <.Vars.region>: map has no entry for key "region")",
       kMissingError},
      {"{{.a.b}}", R"({"a":"s"})", nullptr,
       R"(template: x:1:4: executing "x" at <.a.b>: can't evaluate field b in type interface {})"},
      {"{{.a.b}}", R"({"a":null})", nullptr,
       R"(template: x:1:4: executing "x" at <.a.b>: nil pointer evaluating interface {}.b)"},
      {"{{.a.b}}", "{}", "<no value>", nullptr},
      {"{{.a.b}}", "{}", nullptr,
       R"(template: x:1:4: executing "x" at <.a.b>: map has no entry for key "a")", kMissingError},
      {"{{.a}}", "null", nullptr,
       R"(template: x:1:2: executing "x" at <.a>: nil data; no entry for key "a")", kMissingError},
      {"{{.foo}}", R"("str")", nullptr,
       R"(template: x:1:2: executing "x" at <.foo>: can't evaluate field foo in type string)"},
      {"{{.x}}", R"({"x":null})", "<no value>", nullptr},
      {"{{print .x}}", R"({"x":null})", "<nil>", nullptr},
      {"{{print .missing}}", "{}", "<nil>", nullptr},
      {"{{.m}}", R"({"m":{"b":2,"a":1}})", "map[a:1 b:2]", nullptr},
      {"{{.l}}", R"({"l":["a","b"]})", "[a b]", nullptr},
      {"{{.l}}", R"({"l":[]})", "[]", nullptr},
      {"{{.f}}", R"({"f":1000000.0})", "1e+06", nullptr},
      {"{{.f}}", R"({"f":2.5})", "2.5", nullptr},
      {"{{.b}} {{.n}}", R"({"b":true,"n":-3})", "true -3", nullptr},
      {"{{.m}}", R"({"m":{"k":[1,{"z":null}]}})", "map[k:[1 map[z:<nil>]]]", nullptr},

      // ---- literals ----
      {"{{1e6}} {{1.0}} {{.5}} {{1e3}} {{0x1p4}}", "null", "1e+06 1 0.5 1000 16", nullptr},
      {"{{0x1F}} {{0o17}} {{0b101}} {{1_000}} {{017}} {{-5}} {{+5}}", "null",
       "31 15 5 1000 15 -5 5", nullptr},
      {R"({{'a'}} {{'\n'}} {{'é'}} {{'\x41'}})", "null", "97 10 233 65", nullptr},
      {R"({{true}} {{false}} {{"a\tb"}} {{`raw\n`}})", "null", "true false a\tb raw\\n",
       nullptr},
      {R"({{"\u00e9\x41\101"}})", "null", "\u00e9AA", nullptr},
      {"{{nil}}", "null", nullptr, R"(template: x:1:2: executing "x" at <nil>: nil is not a command)"},
      {"{{9223372036854775808}}", "null", nullptr,
       R"(template: x:1:2: executing "x" at <9223372036854775808>: 9223372036854775808 overflows int)"},
      {"{{99999999999999999999}}", "null", nullptr,
       R"(template: x:1: integer overflow: "99999999999999999999")"},
      {"{{08}}", "null", nullptr, R"(template: x:1: integer overflow: "08")"},
      {"{{0x1.8}}", "null", nullptr, R"(template: x:1: illegal number syntax: "0x1.8")"},
      {"{{3k}}", "null", nullptr, R"(template: x:1: bad number syntax: "3k")"},
      {"{{1_}}", "null", nullptr, R"(template: x:1: illegal number syntax: "1_")"},
      {"{{'ab'}}", "null", nullptr, R"(template: x:1: malformed character constant: 'ab')"},
      {R"({{"\q"}})", "null", nullptr, "template: x:1: invalid syntax"},
      {"{{1i}}", "null", nullptr, R"(template: x:1: complex numbers are not supported: "1i")", kOwn},

      // ---- trim markers and comments ----
      {"a  {{- 1 -}}  b", "null", "a1b", nullptr},
      {"a\n{{- /* c */ -}}\nb", "null", "ab", nullptr},
      {"{{-3}} {{- 3}}", "null", "-33", nullptr},
      {"x {{3 -}}\n y", "null", "x 3y", nullptr},
      {"a{{/* comment */}}b", "null", "ab", nullptr},
      {"{{/* a\nmulti-line\ncomment */}}z", "null", "z", nullptr},

      // ---- if / else if / else / with ----
      {"{{if .a}}yes{{end}}", R"({"a":true})", "yes", nullptr},
      {"{{if .a}}yes{{else}}no{{end}}", R"({"a":0})", "no", nullptr},
      {"{{if .a}}yes{{else}}no{{end}}", R"({"a":""})", "no", nullptr},
      {"{{if .a}}yes{{else}}no{{end}}", R"({"a":[]})", "no", nullptr},
      {"{{if .a}}yes{{else}}no{{end}}", R"({"a":{}})", "no", nullptr},
      {"{{if .a}}yes{{else}}no{{end}}", R"({"a":0.0})", "no", nullptr},
      {"{{if .a}}yes{{else}}no{{end}}", R"({"a":"0"})", "yes", nullptr},
      {"{{if .a}}yes{{else}}no{{end}}", "{}", "no", nullptr},
      {"{{if .a}}A{{else if .b}}B{{else}}C{{end}}", R"({"b":1})", "B", nullptr},
      {"{{if .a}}A{{else if .b}}B{{else if .c}}C{{else}}D{{end}}", "{}", "D", nullptr},
      {"{{with .a}}<{{.}}>{{end}}", R"({"a":"x"})", "<x>", nullptr},
      {"{{with .a}}<{{.}}>{{else}}none{{end}}", "{}", "none", nullptr},
      {"{{with .a}}A{{else with .b}}<{{.}}>{{else}}C{{end}}", R"({"b":"B"})", "<B>", nullptr,
       kOwn},
      {"{{with $x := .a}}{{$x}}{{.}}{{end}}", R"({"a":"v"})", "vv", nullptr},
      {"{{with .a}}{{.b}}{{end}}", R"({"a":"s"})", nullptr,
       R"(template: x:1:13: executing "x" at <.b>: can't evaluate field b in type string)"},
      {"{{with .a}}{{$.b}}{{end}}", R"({"a":1,"b":"root"})", "root", nullptr},

      // ---- range ----
      {"{{range .l}}[{{.}}]{{end}}", R"({"l":[1,2,3]})", "[1][2][3]", nullptr},
      {"{{range $i, $v := .l}}{{$i}}={{$v}} {{end}}", R"({"l":["a","b"]})", "0=a 1=b ", nullptr},
      {"{{range $k, $v := .m}}{{$k}}={{$v}};{{end}}", R"({"m":{"b":2,"a":1,"B":0}})",
       "B=0;a=1;b=2;", nullptr},
      {"{{range $v := .l}}{{$v}}{{end}}", R"({"l":["x","y"]})", "xy", nullptr},
      {"{{range .l}}x{{else}}empty{{end}}", R"({"l":[]})", "empty", nullptr},
      {"{{range .l}}x{{else}}empty{{end}}", "{}", "empty", nullptr},
      {"{{range .l}}x{{else}}empty{{end}}", R"({"l":null})", "empty", nullptr},
      {"{{range .l}}{{if eq . 3}}{{break}}{{end}}{{.}}{{end}}", R"({"l":[1,2,3,4]})", "12", nullptr},
      {"{{range .l}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", R"({"l":[1,2,3,4]})", "134",
       nullptr},
      {"{{range .l}}{{range .}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}};{{end}}",
       R"({"l":[[1,2,3],[4]]})", "1;4;", nullptr},
      {"{{range .l}}{{$.t}}{{end}}", R"({"l":[1,2],"t":"T"})", "TT", nullptr},
      {"{{range .s}}{{end}}", R"({"s":"abc"})", nullptr,
       R"(template: x:1:8: executing "x" at <.s>: range can't iterate over abc)"},
      {"{{range 3}}{{.}}{{end}}", "null", nullptr,
       R"(template: x:1:8: executing "x" at <3>: range can't iterate over 3)", kOwn},
      {"{{range .l}}{{.a}}{{end}}", R"({"l":["s"]})", nullptr,
       R"(template: x:1:14: executing "x" at <.a>: can't evaluate field a in type interface {})"},
      {"{{$i := 0}}{{range $i = .l}}{{end}}{{$i}}", R"({"l":["a","b"]})", "b", nullptr},

      // ---- variables ----
      {"{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "null", "2", nullptr},
      {"{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "null", "21", nullptr},
      {"{{$m := .m}}{{$m.k}}", R"({"m":{"k":"v"}})", "v", nullptr},
      {"{{$}}", R"("root")", "root", nullptr},
      {"{{$x}}", "null", nullptr, R"(template: x:1: undefined variable "$x")"},
      {"{{range $i, $e := .l}}{{end}}{{$i}}", "null", nullptr,
       R"(template: x:1: undefined variable "$i")"},
      {"{{$a, $b := 1}}", "null", nullptr, "template: x:1: too many declarations in command"},
      {"{{range $a, 1}}{{end}}", "null", nullptr,
       "template: x:1: range can only initialize variables"},

      // ---- define, template, block ----
      {R"({{define "T"}}<{{.}}>{{end}}{{template "T" .a}})", R"({"a":"x"})", "<x>", nullptr},
      {R"({{template "T"}}{{define "T"}}t{{end}})", "null", "t", nullptr},
      {R"({{template "T" .}}{{define "T"}}{{.}}{{end}})", "null", "<no value>", nullptr},
      {R"({{block "B" .a}}[{{.}}]{{end}})", R"({"a":1})", "[1]", nullptr},
      {R"({{define "a"}}1{{end}}{{define "a"}}  {{end}}{{template "a"}})", "null", "1", nullptr},
      {"{{define \"a\"}}1{{end}}{{define \"a\"}}\u00a0\u3000\n{{end}}{{template \"a\"}}", "null", "1",
       nullptr},
      {R"({{template "nope"}})", "null", nullptr,
       R"(template: x:1:11: executing "x" at <{{template "nope"}}>: template "nope" not defined)"},
      {R"({{define "a"}}1{{end}}{{define "a"}}2{{end}})", "null", nullptr,
       R"(template: x:1: template: multiple definition of template "a")"},
      {R"({{$x := 1}}{{define "T"}}{{$x}}{{end}})", "null", nullptr,
       R"(template: x:1: undefined variable "$x")"},
      {R"({{define "T"}}{{.y}}{{end}}{{template "T" .}})", R"({"y":{"z":1}})", "map[z:1]",
       nullptr},
      {R"({{define "T"}}{{.q}}{{end}}{{template "T" .}})", "{}", nullptr,
       R"(template: x:1:16: executing "T" at <.q>: map has no entry for key "q")", kMissingError},
      {R"({{define "r"}}{{template "r" .}}{{end}}{{template "r" .}})", "null", nullptr,
       R"(template: x:1:25: executing "r" at <{{template "r" .}}>: exceeded maximum template depth (1000))",
       kOwn},

      // ---- and, or, not ----
      {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" \"x\"}} [{{or 0 \"\"}}]", "null", "0 2 x []",
       nullptr},
      {"{{or 1 .a.b.c}} {{and 0 (index .x 5)}}", "{}", "1 0", nullptr, kMissingError},
      {"{{and .a .b}}", R"({"a":[1],"b":{"k":1}})", "map[k:1]", nullptr},
      {"{{not 0}} {{not \"a\"}} {{not .missing}}", "{}", "true false true", nullptr},
      {"{{not}}", "null", nullptr,
       R"(template: x:1:2: executing "x" at <not>: wrong number of args for not: want 1 got 0)"},
      {"{{and}}", "null", nullptr,
       R"(template: x:1:2: executing "x" at <and>: wrong number of args for and: want at least 1 got 0)"},

      // ---- len, index, slice ----
      {"{{len .l}} {{len .m}} {{len \"h\u00e9llo\"}}", R"({"l":[1,2,3],"m":{"a":1}})", "3 1 6",
       nullptr},
      {"{{len 3}}", "null", nullptr,
       R"(template: x:1:2: executing "x" at <len 3>: error calling len: len of type int)"},
      {"{{len .n}}", R"({"n":null})", nullptr,
       R"(template: x:1:2: executing "x" at <len .n>: error calling len: len of nil pointer)"},
      {"{{index .l 1}} {{index .m \"k\"}} {{index .m \"nope\"}} {{index .l}}",
       R"({"l":["a","b","c"],"m":{"k":"v"}})", "b v <no value> [a b c]", nullptr},
      {"{{index .n 0 \"a\" 1}} {{index \"abc\" 1}}", R"({"n":[{"a":[5,6]}]})", "6 98", nullptr},
      {R"({{index .steps "build-app" "ok"}})", R"({"steps":{"build-app":{"ok":true}}})", "true",
       nullptr},
      {"{{index .m \"nope\"}}", R"({"m":{}})", "<no value>", nullptr, kMissingError},
      {"{{index .l 5}}", R"({"l":[1,2,3]})", nullptr,
       R"(template: x:1:2: executing "x" at <index .l 5>: error calling index: index out of range: 5)"},
      {"{{index .l -1}}", R"({"l":[1]})", nullptr,
       R"(template: x:1:2: executing "x" at <index .l -1>: error calling index: index out of range: -1)"},
      {"{{index .l 3}}", R"({"l":[1,2,3]})", nullptr,
       R"(template: x:1:2: executing "x" at <index .l 3>: error calling index: reflect: slice index out of range)"},
      {"{{index .l \"a\"}}", R"({"l":[1]})", nullptr,
       R"(template: x:1:2: executing "x" at <index .l "a">: error calling index: cannot index slice/array with type string)"},
      {"{{index .m 1}}", R"({"m":{}})", nullptr,
       R"(template: x:1:2: executing "x" at <index .m 1>: error calling index: value has type int; should be string)"},
      {"{{index 3 1}}", "null", nullptr,
       R"(template: x:1:2: executing "x" at <index 3 1>: error calling index: can't index item of type int)"},
      {"{{index .missing 1}}", "{}", nullptr,
       R"(template: x:1:2: executing "x" at <index .missing 1>: error calling index: index of untyped nil)"},
      {"{{slice .l 1}} {{slice .l 1 2}} {{slice \"abcdef\" 2 4}} {{slice .l}}",
       R"({"l":["a","b","c"]})", "[b c] [b] cd [a b c]", nullptr},
      {"{{slice .l 2 1}}", R"({"l":[1,2,3]})", nullptr,
       R"(template: x:1:2: executing "x" at <slice .l 2 1>: error calling slice: invalid slice index: 2 > 1)"},
      {"{{slice \"abc\" 0 1 2}}", "null", nullptr,
       R"(template: x:1:2: executing "x" at <slice "abc" 0 1 2>: error calling slice: cannot 3-index slice a string)"},
      {"{{slice .l 9}}", R"({"l":[1,2,3]})", nullptr,
       R"(template: x:1:2: executing "x" at <slice .l 9>: error calling slice: index out of range: 9)"},
      {"{{slice 3}}", "null", nullptr,
       R"(template: x:1:2: executing "x" at <slice 3>: error calling slice: can't slice item of type int)"},

      // ---- comparisons ----
      {"{{eq 1 1}} {{eq 1 2 3 1}} {{eq \"a\" \"a\"}} {{eq .s \"x\"}} {{eq .missing \"x\"}}",
       R"({"s":"x"})", "true true true true false", nullptr},
      {"{{eq .missing nil}} {{eq .b true}} {{eq .f 1.5}}", R"({"b":true,"f":1.5})",
       "true true true", nullptr},
      {"{{ne 1 2}} {{lt 1 2}} {{lt \"a\" \"b\"}} {{le 2 2}} {{gt 3 2}} {{ge 1 2}} {{lt 1.5 2.5}}",
       "null", "true true true true true false true", nullptr},
      {"{{eq 1 \"1\"}}", "null", nullptr,
       R"(template: x:1:2: executing "x" at <eq 1 "1">: error calling eq: incompatible types for comparison)"},
      {"{{eq .port 8080.0}}", R"({"port":8080})", nullptr,
       R"(template: x:1:2: executing "x" at <eq .port 8080.0>: error calling eq: incompatible types for comparison)"},
      {"{{eq 1}}", "null", nullptr,
       R"(template: x:1:2: executing "x" at <eq 1>: error calling eq: missing argument for comparison)"},
      {"{{lt 1 \"a\"}}", "null", nullptr,
       R"(template: x:1:2: executing "x" at <lt 1 "a">: error calling lt: incompatible types for comparison)"},
      {"{{lt true false}}", "null", nullptr,
       R"(template: x:1:2: executing "x" at <lt true false>: error calling lt: invalid type for comparison)"},
      {"{{lt .l 1}}", R"({"l":[]})", nullptr,
       R"(template: x:1:2: executing "x" at <lt .l 1>: error calling lt: invalid type for comparison)"},
      {"{{lt 1}}", "null", nullptr,
       R"(template: x:1:2: executing "x" at <lt>: wrong number of args for lt: want 2 got 1)"},

      // ---- printing functions ----
      {"{{print 1 2}}|{{print \"a\" \"b\"}}|{{print \"a\" 1 2 \"b\"}}|{{println 1 \"a\"}}",
       "null", "1 2|ab|a1 2b|1 a\n", nullptr},
      {"{{printf \"%d-%s\" 3 \"x\"}}", "null", "3-x", nullptr},
      {R"({{printf "%5.2f|%-4d|%q|%x|%t|%%|%v|%g|%s" 3.14159 7 "q" 255 true .l 1e6 .m}})",
       R"({"l":["a","b"],"m":{"k":1}})", " 3.14|7   |\"q\"|ff|true|%|[a b]|1e+06|map[k:%!s(int=1)]", nullptr},
      {"{{printf \"%s\"}}", "null", "%!s(MISSING)", nullptr},
      {"{{\"a\" | printf \"%s-%s\" \"b\"}}", "null", "b-a", nullptr},
      {"{{printf 1}}", "null", nullptr,
       R"(template: x:1:9: executing "x" at <1>: expected string; found 1)"},
      {"{{printf .n}}", R"({"n":1})", nullptr,
       R"(template: x:1:9: executing "x" at <.n>: wrong type for value; expected string; got int)"},
      {R"({{html "<a href='x'>&\""}})", "null", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;", nullptr},
      {R"({{html .n 1}})", R"({"n":null})", "&lt;no value&gt;1", nullptr},
      {R"({{js "a'b\"c<>&=\\ \n"}})", "null", R"(a\'b\"c\u003C\u003E\u0026\u003D\\ \u000A)",
       nullptr},
      {R"({{urlquery "a b&c=d/é~"}})", "null", "a+b%26c%3Dd%2F%C3%A9~", nullptr},
      // Newer engines name the callee; older ones say "non-function of type string".
      {"{{call .x}}", R"({"x":"s"})", nullptr,
       R"(template: x:1:2: executing "x" at <call .x>: error calling call: non-function .x of type string)",
       kOwn},

      // ---- pipelines and commands ----
      {"{{.l | len}} {{\"abc\" | len}} {{(len .l)}} {{len (print \"abcd\")}}",
       R"({"l":[1,2]})", "2 3 2 4", nullptr},
      {"{{(.m).k}} {{(index .l 0).x}}", R"({"m":{"k":"v"},"l":[{"x":"y"}]})", "v y", nullptr},
      {"{{3 | .a}}", R"({"a":1})", nullptr,
       R"(template: x:1:6: executing "x" at <.a>: a is not a method but has arguments)"},
      {"{{.a 1}}", R"({"a":1})", nullptr,
       R"(template: x:1:2: executing "x" at <.a>: a is not a method but has arguments)"},
      {"{{1 2}}", "null", nullptr,
       R"(template: x:1:2: executing "x" at <1>: can't give argument to non-function 1)"},
      {"{{foo}}", "null", nullptr, R"(template: x:1: function "foo" not defined)"},
      {"a\nb\n{{foo}}", "null", nullptr, R"(template: x:3: function "foo" not defined)"},
      {"a\n  {{.x.y}}", R"({"x":1})", nullptr,
       R"(template: x:2:6: executing "x" at <.x.y>: can't evaluate field y in type interface {})"},

      // ---- functions supplied by the caller ----
      {"{{upper \"a\"}}{{\"b\" | upper}}", "null", "AB", nullptr},
      {"{{upper 1}}", "null", nullptr,
       R"(template: x:1:8: executing "x" at <1>: expected string; found 1)"},
      {"{{.n | upper}}", R"({"n":1})", nullptr,
       R"(template: x:1:7: executing "x" at <upper>: wrong type for value; expected string; got int)"},
      {"{{upper .n}}", R"({"n":1})", nullptr,
       R"(template: x:1:8: executing "x" at <.n>: wrong type for value; expected string; got int)"},
      {"{{upper .missing}}", "{}", nullptr,
       R"(template: x:1:8: executing "x" at <.missing>: invalid value; expected string)"},
      {"{{upper .z}}", R"({"z":null})", nullptr,
       R"(template: x:1:8: executing "x" at <.z>: wrong type for value; expected string; got interface {})"},
      {"{{upper}}", "null", nullptr,
       R"(template: x:1:2: executing "x" at <upper>: wrong number of args for upper: want 1 got 0)"},
      {"{{upper \"a\" \"b\"}}", "null", nullptr,
       R"(template: x:1:2: executing "x" at <upper>: wrong number of args for upper: want 1 got 2)"},
      {"{{fail 1}}", "null", nullptr,
       R"(template: x:1:2: executing "x" at <fail 1>: error calling fail: boom)"},
      {"{{id .z}}|{{id 3}}", R"({"z":null})", "<no value>|3", nullptr},
      {"{{join \",\" .l}}|{{join \",\" nil}}|{{.l | join \"-\"}}", R"({"l":["a",1,true]})",
       "a,1,true||a-1-true", nullptr},
      {"{{join \",\" \"x\"}}", "null", nullptr,
       R"(template: x:1:11: executing "x" at <"x">: can't handle "x" for arg of type []interface {})"},
      {"{{join \",\" .s}}", R"({"s":"x"})", nullptr,
       R"(template: x:1:11: executing "x" at <.s>: wrong type for value; expected []interface {}; got string)"},

      // ---- corners ----
      {"{{eq .l .l}}", R"({"l":[1]})", nullptr,
       R"(template: x:1:2: executing "x" at <eq .l .l>: error calling eq: non-comparable type [%!s(int=1)]: []interface {})"},
      {"{{len .missing}}", "{}", nullptr,
       R"(template: x:1:2: executing "x" at <len .missing>: error calling len: reflect: call of reflect.Value.Type on zero Value)"},
      {"{{index .l 1.0}}", R"({"l":[1,2]})", nullptr,
       R"(template: x:1:2: executing "x" at <index .l 1.0>: error calling index: cannot index slice/array with type float64)"},
      {"{{printf \"%d|%v\" .missing nil}}", "{}", "%!d(<nil>)|<nil>", nullptr},
      {"[{{println}}][{{print}}]", "null", "[\n][]", nullptr},
      {"{{and 1 .missing}}|{{or .missing}}|{{not .l}}", R"({"l":[]})", "<no value>|<no value>|true",
       nullptr},
      {"{{$x := .a}}{{$x.b}}", R"({"a":null})", "<no value>", nullptr},
      {R"({{template "T" 1}}{{define "T"}}{{.x}}{{end}})", "null", nullptr,
       R"(template: x:1:34: executing "T" at <.x>: can't evaluate field x in type int)"},
      {"{{1}} \n {{- 2}}|{{with .a}}{{else}}{{.b}}{{end}}", R"({"b":"B"})", "12|B", nullptr},
      {"{{index .m .k}}", R"({"m":{"a":"A"},"k":"a"})", "A", nullptr},
      {"{{0x_1F}} {{'\\''}} {{1.5e3}} {{0X1F}} {{1E2}}", "null", "31 39 1500 31 100", nullptr},
      {"{{1__0}}", "null", nullptr, R"(template: x:1: illegal number syntax: "1__0")"},
      {R"({{"\'"}})", "null", nullptr, "template: x:1: invalid syntax"},
      {"{{.m.k.z}}", R"({"m":{"k":1}})", nullptr,
       R"(template: x:1:4: executing "x" at <.m.k.z>: can't evaluate field z in type interface {})"},
      {"{{.caf\u00e9}}", R"({"caf\u00e9":"ok"})", "ok", nullptr},
      {"{{.a | printf \"%v\" | printf \"%q\"}}", R"({"a":[1]})", R"("[1]")", nullptr},
      {"{{if .x}}{{.x.y}}{{end}}", R"({"x":{"y":null}})", "<no value>", nullptr},
      // slice takes its indexes as they come: one straight from a map is refused.
      {"{{slice .l .i}}", R"({"l":[1,2,3],"i":1})", nullptr,
       R"(template: x:1:2: executing "x" at <slice .l .i>: error calling slice: cannot index slice/array with type interface {})"},
      {"{{$i := .i}}{{slice .l $i}}", R"({"l":[1,2,3],"i":1})", "[2 3]", nullptr},
      {"{{with $x := 3}}{{$x = 4}}{{$x}}{{end}}", "null", "4", nullptr},
      {"{{range $i, $c := \"ab\"}}{{end}}", "null", nullptr,
       R"(template: x:1:18: executing "x" at <"ab">: range can't iterate over ab)"},
      {"{{.Vars.port | default 8080}}", "null", nullptr,
       R"(template: x:1: function "default" not defined)"},
      {"{{ .a }}{{/* x */}}{{ .b -}}  \n  {{- .c }}", R"({"a":1,"b":2,"c":3})", "123", nullptr},
      {"{{$}}{{with 1}}{{$}}{{end}}", R"("r")", "rr", nullptr},
      {"{{print (1) (\"a\") (.b)}}", R"({"b":true})", "1atrue", nullptr},
      {"{{(1).x}}", "null", nullptr,
       R"(template: x:1:3: executing "x" at <1>: can't evaluate field x in type int)"},
      {"{{nil.x}}", "null", nullptr, R"(template: x:1: unexpected . after term "nil")"},
      {"{{with .a}}x{{else with .b}}y{{end}}", R"({"b":1})", "y", nullptr, kOwn},
      {"{{if .a}}x{{else with .b}}{{.}}{{end}}", R"({"b":1})", nullptr,
       R"(template: x:1: unexpected <with> in input)", kOwn},
      {"{{range .l}}{{break 1}}{{end}}", R"({"l":[1]})", nullptr,
       R"(template: x:1: unexpected "1" in {{break}})"},

      {"{{.a.b}}", "{}", nullptr,
       R"(template: x:1:4: executing "x" at <.a.b>: nil pointer evaluating interface {}.b)",
       kMissingZero},
      {"{{printf \"%T|%T|%T|%T|%T\" .l .m .n .f .s}}", R"({"l":[],"m":{},"n":1,"f":1.5,"s":""})",
       "[]interface {}|map[string]interface {}|int|float64|string", nullptr},
      {"{{define \"a\"}}x{{end}}\n", "null", "\n", nullptr},
      {"{{range .l}}{{with .}}{{break}}{{end}}[{{.}}]{{end}}", R"({"l":[0,1,2]})", "[0]", nullptr},
      {"{{range .l}}{{template \"x\"}}{{end}}{{define \"x\"}}{{break}}{{end}}", "null", nullptr,
       "template: x:1: {{break}} outside {{range}}"},
      {"{{range .l}}{{$y := 1}}{{end}}{{$y}}", "null", nullptr,
       R"(template: x:1: undefined variable "$y")"},
      {"{{$x := 1}}{{$x := 2}}{{$x}}", "null", "2", nullptr},
      {"{{block \"a\" .}}{{define \"b\"}}{{end}}{{end}}", "null", nullptr,
       "template: x:1: unexpected <define> in command"},
      {"{{range $k, $v := .}}{{$k}}{{end}}", R"({"b":1,"a":2})", "ab", nullptr},
      {"{{index .m \"a\" \"b\"}}", R"({"m":{"a":"str"}})", nullptr,
       R"(template: x:1:2: executing "x" at <index .m "a" "b">: error calling index: cannot index slice/array with type string)"},
      {"{{if and .a (not .b)}}y{{else}}n{{end}}", R"({"a":1,"b":0})", "y", nullptr},
      {"{{len .l | printf \"%03d\"}}", R"({"l":[1,2]})", "002", nullptr},
      {"{{with $v := index .m \"k\"}}{{$v}}{{end}}", R"({"m":{"k":"v"}})", "v", nullptr},
      {"{{.l | index}}", R"({"l":[1]})", "[1]", nullptr},
      {"{{\"s\" | eq \"s\"}} {{2 | lt 1}}", "null", "true true", nullptr},
      {"{{ 1 }}{{- \"\\n\" -}}{{ 2 }}", "null", "1\n2", nullptr},

      {"{{.l}}|{{range .l}}<{{.}}>{{end}}|{{with .z}}w{{end}}|{{$x := .z}}{{$x}}", R"({"l":[null,1],"z":null})",
       "[<nil> 1]|<<no value>><1>||<no value>", nullptr},
      {"{{print $}}|{{template \"T\" .z}}{{define \"T\"}}{{.}}{{end}}", "null", "<nil>|<no value>", nullptr},
      {"{{eq .z nil}} {{.z | printf \"%v\"}} {{not .z}} [{{and .z 1}}]", R"({"z":null})",
       "true <nil> true [<no value>]", nullptr},
      {"{{index .z 0}}", R"({"z":null})", nullptr,
       R"(template: x:1:2: executing "x" at <index .z 0>: error calling index: index of untyped nil)"},
      {"{{.m.k}}", R"({"m":{"k":null}})", "<no value>", nullptr, kMissingError},
      {"{{1e21}} {{123456789.0}} {{0.000001}} {{-0.0}} {{-0}} {{0x10p-2}} {{.5e1}}", "null",
       "1e+21 1.23456789e+08 1e-06 -0 0 4 5", nullptr},
      {"{{1e400}}", "null", nullptr, R"(template: x:1: illegal number syntax: "1e400")"},
      {R"({{printf "%6.2f|%-6s|%06d|%x|%X|%o|%e|%q|%v" 3.14159 "ab" 42 "hi" 255 8 1234.5678 65 .m}})",
       R"({"m":{"b":{"y":1,"x":[2]},"a":null}})",
       "  3.14|ab    |000042|6869|FF|10|1.234568e+03|'A'|map[a:<nil> b:map[x:[2] y:1]]", nullptr},
      {R"({{urlquery "a" 1}} {{js "\u2028x\u00a0"}} {{html "a\x00b"}})", "null",
       "a1 \\u2028x\\u00A0 a\uFFFDb", nullptr},

      // ---- parse errors ----
      {"{{", "null", nullptr, "template: x:1: unclosed action"},
      {"{{.a", "null", nullptr, "template: x:1: unclosed action"},
      {"line1\n{{.a\n\n", "null", nullptr, "template: x:4: unclosed action started at x:2"},
      {"{{if .a}}\n{{end", "null", nullptr, "template: x:2: unclosed action"},
      {"{{if .a}}", "null", nullptr, "template: x:1: unexpected EOF"},
      {"{{end}}", "null", nullptr, "template: x:1: unexpected {{end}}"},
      {"{{else}}", "null", nullptr, "template: x:1: unexpected {{else}}"},
      {"{{if}}{{end}}", "null", nullptr, "template: x:1: missing value for if"},
      {"{{}}", "null", nullptr, "template: x:1: missing value for command"},
      {"{{()}}", "null", nullptr, "template: x:1: missing value for parenthesized pipeline"},
      {"{{range .a}}{{else}}{{else}}{{end}}", "null", nullptr,
       "template: x:1: expected end; found {{else}}"},
      {"{{break}}", "null", nullptr, "template: x:1: {{break}} outside {{range}}"},
      {"{{range .l}}{{else}}{{continue}}{{end}}", "null", nullptr,
       "template: x:1: {{continue}} outside {{range}}"},
      {"{{.a | 1}}", "null", nullptr, "template: x:1: non executable command in pipeline stage 2"},
      {"{{(}}", "null", nullptr, "template: x:1: unclosed left paren"},
      {"{{)}}", "null", nullptr, R"x(template: x:1: unexpected ")" in command)x"},
      {"{{\"abc}}", "null", nullptr, "template: x:1: unterminated quoted string"},
      {"{{`abc}}", "null", nullptr, "template: x:1: unterminated raw quoted string"},
      {"{{'a}}", "null", nullptr, "template: x:1: unterminated character constant"},
      {"{{/* x", "null", nullptr, "template: x:1: unclosed comment"},
      {"{{/* x */ y}}", "null", nullptr, "template: x:1: comment ends before closing delimiter"},
      {"{{:}}", "null", nullptr, "template: x:1: expected :="},
      {"{{\x01}}", "null", nullptr, "template: x:1: unrecognized character in action: U+0001"},
      {"{{.a#}}", "null", nullptr, "template: x:1: bad character U+0023 '#'"},
      {"{{#}}", "null", nullptr, R"(template: x:1: unexpected "#" in command)"},
      {"{{.a.}}", "null", nullptr, "template: x:1: unexpected <.> in operand"},
      {"{{\"x\".y}}", "null", nullptr, R"(template: x:1: unexpected . after term "\"x\"")"},
      {"{{template .x}}", "null", nullptr, R"(template: x:1: unexpected ".x" in template clause)"},
      {"{{define \"a\"}}", "null", nullptr, "template: x:1: unexpected EOF"},
      {"{{define \"a\"}}{{else}}{{end}}", "null", nullptr,
       "template: x:1: unexpected {{else}} in define clause"},
      {"{{if 1}}{{end \"abcdefghijklmnopq\"}}", "null", nullptr,
       R"(template: x:1: unexpected "\"abcdefghi"... in end)"},
      {"{{if 1}}{{define \"a\"}}{{end}}{{end}}", "null", nullptr,
       "template: x:1: unexpected <define> in command"},
  };
  return rows;
}

// Uses EXPECT because the ASSERT macros return without a value and so only compile in void
// functions. A row with malformed JSON is reported by its text and then goes on with a null value.
Value Data(const Row& r) {
  auto v = json::Decode(r.data);
  EXPECT_TRUE(v.ok()) << r.data;
  return v.ok() ? *v : Value();
}

// Gives each row a new Template, so definitions from one row cannot satisfy another. Parse and
// execution errors come back through the same Result; the table tells them apart only by their
// text.
Result<std::string> RunRow(const Row& r) {
  Template t("x");
  // Must come before Parse, which looks up each function name while it reads the text. Otherwise
  // {{upper "a"}} would already fail as an undefined function.
  t.Funcs(TestFuncs());
  if (r.flags & kMissingError) t.SetMissingKey(MissingKey::Error);
  if (r.flags & kMissingZero) t.SetMissingKey(MissingKey::Zero);
  // A row that fails to parse returns before its data is decoded, so the JSON of such a row is not
  // checked.
  if (Error err = t.Parse(r.tmpl)) return err;
  return t.Execute(Data(r));
}

TEST(Conformance, Table) {
  for (const Row& r : Table()) {
    // Adds the template and its data to each failure message inside the loop. Without it a
    // mismatch would not tell which of the rows it came from, since all of them fail at the same
    // source line.
    SCOPED_TRACE(std::string("template: ") + r.tmpl + "  data: " + r.data);
    auto got = RunRow(r);
    if (r.err) {
      // A row that succeeds where an error is expected, or the reverse, ends the whole test,
      // because ASSERT returns from it. A row with merely the wrong text is recorded by EXPECT and
      // the loop goes on. The streamed output is evaluated only when the assertion fails, that is
      // when got does hold a value.
      ASSERT_FALSE(got.ok()) << "output: " << *got;
      EXPECT_EQ(got.error().Message(), r.err);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, r.want);
    }
  }
}

// The table as JSON for cross-checking against another engine.
TEST(Conformance, WriteTable) {
  const char* path = std::getenv("ZELTRA_TMPL_TABLE_OUT");
  // In a normal run the variable is unset and the test shows as skipped, not as passed.
  if (!path) GTEST_SKIP() << "set ZELTRA_TMPL_TABLE_OUT to write the table";
  value::List rows;
  for (const Row& r : Table()) {
    // These rows expect results that other engines do not share, so exporting them would only
    // produce false differences.
    if (r.flags & kOwn) continue;
    // The data column is written as the JSON text of the row, not as a nested value, so the reader
    // has to decode it a second time. The missingkey entry uses the spellings that
    // Template::Option accepts after "missingkey=".
    value::Map m{{"tmpl", Value(r.tmpl)}, {"data", Value(r.data)},
                 {"missingkey", Value((r.flags & kMissingError)  ? "error"
                                      : (r.flags & kMissingZero) ? "zero"
                                                                 : "default")}};
    // Each written row has either "err" or "want", never both, and the reader tells the two kinds
    // apart by which key is present.
    if (r.err) {
      m["err"] = Value(r.err);
    } else {
      m["want"] = Value(r.want);
    }
    rows.emplace_back(std::move(m));
  }
  auto text = json::Encode(Value(std::move(rows)), {.indent = " "});
  ASSERT_TRUE(text.ok());
  std::ofstream(path) << *text;
}

// ---- behaviour outside the table ----

TEST(Template, ExecuteFailureReturnsNoPartialOutput) {
  Template t("x");
  // Parse returns an Error that converts to true on failure, so ASSERT_FALSE here means that the
  // text parsed. The same form is used throughout these tests.
  ASSERT_FALSE(t.Parse("partial {{.a}} then {{index .l 9}}"));
  // By the time index fails, "partial 1 then " has already been produced. The Result then holds
  // the error in place of a value, so none of that text can reach the caller. The list is empty,
  // which puts index 9 out of range.
  auto r = t.Execute(*json::Decode(R"({"a":1,"l":[]})"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), testing::HasSubstr("index out of range: 9"));
}

TEST(Template, FunctionErrorIsWrapped) {
  // The table can compare only the text of an error. This test keeps the Error object and checks
  // with Is that it can still be found beneath the "error calling" wrapping. The lambda captures
  // it by reference, which works because boom outlives the template.
  Error boom = Error::New("boom");
  Template t("x");
  t.Funcs({{"fail", Function([&](std::span<const Value>) -> Result<Value> { return boom; })}});
  ASSERT_FALSE(t.Parse("{{fail}}"));
  auto r = t.Execute(Value());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(boom));
}

TEST(Template, UserFunctionShadowsBuiltin) {
  Template t("x");
  // The replacement takes any arguments and returns 42, whereas the built-in would give 2 for
  // "ab", so the output shows which of the two was called.
  t.Funcs({{"len", Function([](std::span<const Value>) -> Result<Value> { return Value(42); })}});
  ASSERT_FALSE(t.Parse("{{len \"ab\"}}"));
  EXPECT_EQ(*t.Execute(Value()), "42");
}

TEST(Template, BreakAndContinueAreFunctionsWhenDefined) {
  Template t("x");
  // Without this function the same text fails to parse with "{{break}} outside {{range}}", as a
  // row of the table expects. The function has to be added before Parse, because that is when the
  // word is taken either as a keyword or as a call.
  t.Funcs({{"break", Function([](std::span<const Value>) -> Result<Value> { return Value("b"); })}});
  ASSERT_FALSE(t.Parse("{{break}}"));
  EXPECT_EQ(*t.Execute(Value()), "b");
}

TEST(Template, OptionTexts) {
  Template t("x");
  // An empty Error, which tests as false, means that the option was accepted. An unknown one is
  // repeated in full in the message, including the part before the equals sign.
  EXPECT_FALSE(t.Option("missingkey=error"));
  EXPECT_FALSE(t.Option("missingkey=default"));
  EXPECT_EQ(t.Option("missingkey=maybe").Message(), "unrecognized option: missingkey=maybe");
}

TEST(Template, ExecuteBeforeParseAndUnknownTemplate) {
  Template t("x");
  // No text has been parsed yet, so there is no tree under "x" and Execute reports an incomplete
  // template. ExecuteTemplate words the same kind of failure differently: it names both the
  // template asked for and the set it was looked up in.
  EXPECT_EQ(t.Execute(Value()).error().Message(),
            R"(template: x: "x" is an incomplete or empty template)");
  ASSERT_FALSE(t.Parse(R"({{define "a"}}A{{end}})"));
  EXPECT_EQ(*t.ExecuteTemplate("a", Value()), "A");
  EXPECT_EQ(t.ExecuteTemplate("b", Value()).error().Message(),
            R"(template: no template "b" associated with template "x")");
  EXPECT_TRUE(t.Defined("a"));
  EXPECT_FALSE(t.Defined("b"));
}

TEST(Template, LaterParseRedefinesButEmptyDoesNotErase) {
  Template t("x");
  // The body of "x" calls "a" by name, and the call is resolved when it runs. A definition of "a"
  // parsed later therefore takes effect without parsing the body again.
  ASSERT_FALSE(t.Parse(R"({{define "a"}}1{{end}}{{template "a"}})"));
  // This text has nothing outside the define, so its own body is empty. The result "2" shows two
  // things at once: "a" was replaced, and the body stored earlier for "x" was kept. Two non-empty
  // definitions of "a" within a single text would be a parse error instead.
  ASSERT_FALSE(t.Parse(R"({{define "a"}}2{{end}})"));
  EXPECT_EQ(*t.Execute(Value()), "2");
  // A body of white space counts as empty, so the earlier "a" stays and the output is still "2".
  ASSERT_FALSE(t.Parse(R"({{define "a"}} {{end}})"));
  EXPECT_EQ(*t.Execute(Value()), "2");
}

TEST(Template, ParsedTemplateIsReusableAcrossData) {
  Template t("x");
  ASSERT_FALSE(t.Parse("{{range .}}{{.}},{{end}}"));
  // The second run, over an empty list, must give an empty text. Output or variables left over
  // from the first run would show up here.
  EXPECT_EQ(*t.Execute(*json::Decode("[1,2]")), "1,2,");
  EXPECT_EQ(*t.Execute(*json::Decode("[]")), "");
}

TEST(Template, ConcurrentExecutionOfOneTemplate) {
  Template t("x");
  ASSERT_FALSE(t.Parse("{{range $i, $v := .}}{{$i}}{{$v}}{{end}}"));
  Value data = *json::Decode(R"(["a","b","c"])");
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector does not move while they write. Each thread
  // assigns only to its own element, which is why no lock is needed.
  std::vector<std::string> outs(8);
  for (int i = 0; i < 8; i++) {
    // The index is captured by value because the loop changes it while the threads run. The
    // template and the data are captured by reference and shared on purpose, since concurrent
    // execution of one parsed template is what is under test.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; k++) outs[i] = t.Execute(data).value_or("fail");
    });
  }
  // All threads must be joined before outs is read, and also before the template and the data go
  // out of scope. Each run over ["a","b","c"] prints index and value in turn, giving "0a1b2c".
  for (auto& th : threads) th.join();
  for (const auto& o : outs) EXPECT_EQ(o, "0a1b2c");
}

// ---- limits: hostile templates fail cleanly ----

TEST(Limits, OutputGuard) {
  Template t("x");
  Limits l;
  // The limit is inclusive and covers the whole output, not single pieces. 12 and 345 make exactly
  // 5 bytes and pass; the further 6 would be the sixth byte and fails. The error points at column
  // 13, where the dot inside the range body stands.
  l.max_output = 5;
  t.SetLimits(l);
  ASSERT_FALSE(t.Parse("{{range .}}{{.}}{{end}}"));
  EXPECT_EQ(*t.Execute(*json::Decode("[12,345]")), "12345");
  auto r = t.Execute(*json::Decode("[12,345,6]"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            R"(template: x:1:13: executing "x" at <{{.}}>: output exceeds the limit of 5 bytes)");
}

TEST(Limits, TextsBuiltInVariablesAreHeldToTheOutputLimit) {
  Template t("x");
  Limits l;
  l.max_output = 1000;
  t.SetLimits(l);
  // The loop prints nothing, so the limit on the output alone would not stop it; what is tested is
  // the limit on each text a function returns. Every item doubles $s, which starts with 2 bytes:
  // three items give 2 * 2^3 = 16. The eighth gives 512, still allowed, and the ninth 1024, which
  // is over 1000. The second list has twelve items, so the loop is certain to get that far.
  ASSERT_FALSE(t.Parse(R"({{$s := "ab"}}{{range .}}{{$s = print $s $s}}{{end}}{{len $s}})"));
  EXPECT_EQ(*t.Execute(*json::Decode("[1,2,3]")), "16");
  auto r = t.Execute(*json::Decode("[1,2,3,4,5,6,7,8,9,10,11,12]"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            R"(template: x:1:32: executing "x" at <print $s $s>: error calling print: result of 1024 bytes exceeds the limit of 1000 bytes)");
}

TEST(Limits, ExponentialRecursionHitsStepLimit) {
  // Forty levels, each calling the next twice: 2^40 calls, no output.
  std::string text = R"({{template "t0"}})";
  // Defines t0 to t39, each calling its successor twice. The call nesting stays near 40, far below
  // the template limit of 1000, and nothing is printed, so only the step limit can end the run.
  // The calls may name templates that are defined further on in the text.
  for (int i = 0; i < 40; i++) {
    std::string next = "t" + std::to_string(i + 1);
    text += "{{define \"t" + std::to_string(i) + "\"}}{{template \"" + next + "\"}}{{template \"" +
            next + "\"}}{{end}}";
  }
  // The last level needs a definition too, even an empty one. Without it the first descent would
  // end with a "not defined" error before many steps were taken.
  text += R"({{define "t40"}}{{end}})";
  Template t("x");
  ASSERT_FALSE(t.Parse(text));
  auto r = t.Execute(Value());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(),
              testing::HasSubstr("exceeded maximum number of execution steps (10000000)"));
}

// Covers the two ways to nest, parentheses and control structures, which share one limit and one
// message. Both texts are balanced, so nesting is the only thing that can be wrong with them. With
// 5000 levels they are well beyond the default limit of 1000.
TEST(Limits, DeepNestingIsRefusedAtParse) {
  std::string deep;
  for (int i = 0; i < 5000; i++) deep += "(";
  deep = "{{" + deep + "1";
  for (int i = 0; i < 5000; i++) deep += ")";
  deep += "}}";
  Template t("x");
  EXPECT_EQ(t.Parse(deep).Message(), "template: x:1: max expression depth exceeded");

  std::string ifs;
  for (int i = 0; i < 5000; i++) ifs += "{{if 1}}";
  for (int i = 0; i < 5000; i++) ifs += "{{end}}";
  Template u("x");
  EXPECT_EQ(u.Parse(ifs).Message(), "template: x:1: max expression depth exceeded");
}

TEST(Limits, NestingWithinTheLimitWorks) {
  std::string s;
  // 900 levels are below the default parse limit of 1000 and the execution limit of 3000. Together
  // with the test before, this shows that the limit does not refuse nesting that is still allowed.
  for (int i = 0; i < 900; i++) s += "{{if 1}}";
  s += "ok";
  for (int i = 0; i < 900; i++) s += "{{end}}";
  Template t("x");
  ASSERT_FALSE(t.Parse(s));
  EXPECT_EQ(*t.Execute(Value()), "ok");
}

TEST(Limits, NestedTemplateCallsAndControlStayWithinExecDepth) {
  // Each call level nests several control structures, so the combined
  // depth limit trips before the native stack could.
  std::string body;
  // One level for each with and one for the call make 51 per recursion, so 3000 is reached after
  // about 58 calls, long before the separate limit of 1000 template calls. The value 1 is never
  // empty, so the recursion has no other way to end.
  for (int i = 0; i < 50; i++) body += "{{with 1}}";
  body += "{{template \"r\" .}}";
  for (int i = 0; i < 50; i++) body += "{{end}}";
  Template t("x");
  ASSERT_FALSE(t.Parse("{{define \"r\"}}" + body + "{{end}}{{template \"r\" .}}"));
  auto r = t.Execute(Value());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), testing::HasSubstr("exceeded maximum nesting depth (3000)"));
}

TEST(Limits, DeepestAllowedRecursionRuns) {
  // The deepest native recursion the limits allow: template calls nearly to
  // the template limit, and at the bottom parentheses nearly to the parse
  // limit (the costliest frames per level).
  Value data = Value::MakeList();
  // Wraps an empty list 990 times. Each call takes off one layer with "index . 0", so the list
  // counts the calls: 990 of them find a non-empty list and recurse, and the next finds the empty
  // one and takes the else branch. That makes 991 calls, just under the limit of 1000.
  for (int i = 0; i < 990; i++) data = Value(value::List{data});
  std::string args = "1";
  // Puts 900 parenthesized prints around the 1, under the parse limit of 1000. Counting one level
  // for each call, each if and each parenthesis, the deepest point is at about 991 + 991 + 900 =
  // 2882, still below the execution limit of 3000. Raising either count needs this sum checked
  // again.
  for (int i = 0; i < 900; i++) args = "(print " + args + ")";
  Template t("x");
  ASSERT_FALSE(t.Parse("{{define \"r\"}}{{if .}}{{template \"r\" index . 0}}{{else}}{{print " + args +
                       "}}{{end}}{{end}}{{template \"r\" .}}"));
  auto r = t.Execute(data);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "1");
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  // Reserving the exact size first avoids repeated copying while the text grows, which matters for
  // the call that repeats an action two million times.
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Parses and executes; the output or the error.
std::string ParseAndRun(const std::string& text, const Value& data, const Limits& limits = Limits()) {
  // Building the Template inside the function puts parsing and execution on the stack of whichever
  // thread calls it, as the tests on small stacks need. Since the result may be either output or
  // an error message, callers must compare it with a text that only one of them can produce.
  Template t("x");
  // Comes before Parse because the limits on nesting and memory are read there. Set afterwards,
  // they would apply to execution only.
  t.SetLimits(limits);
  if (Error e = t.Parse(text)) return e.Message();
  auto r = t.Execute(data);
  return r.ok() ? *r : r.error().Message();
}

// The deepest templates the limits accept, run on a 2 MiB stack: each
// renders as on the main thread or, where the smaller stack cannot hold
// it, fails with the stack error; none overflows.
TEST(Limits, DeepestTemplatesOnASmallStack) {
  Value nested = Value::MakeList();
  for (int i = 0; i < 990; i++) nested = Value(value::List{nested});
  // The name is used only in failure messages. The data is chosen per case so that execution
  // really goes down to the innermost level, or as far as the value allows.
  struct Case {
    const char* name;
    std::string text;
    Value data;
  };
  // 999 levels are one below the parse limit. The withs need a non-empty value such as 1 to be
  // entered at all. The ranges peel the nested list layer by layer, so the 991st meets the empty
  // list and the output is empty. In else_ifs every condition is 0, so the whole chain of 999 is
  // tried before "y" is printed. The last case repeats the recursion of the test above.
  const Case cases[] = {
      {"ifs", Repeat("{{if 1}}", 999) + "x" + Repeat("{{end}}", 999), Value()},
      {"withs", Repeat("{{with .}}", 999) + "x" + Repeat("{{end}}", 999), Value(1)},
      {"ranges", Repeat("{{range .}}", 999) + "x" + Repeat("{{end}}", 999), nested},
      {"else_ifs", "{{if 0}}" + Repeat("{{else if 0}}", 998) + "{{else}}y{{end}}", Value()},
      {"parens", "{{" + Repeat("(print ", 999) + "1" + Repeat(")", 999) + "}}", Value()},
      {"template_calls", "{{define \"r\"}}{{if .}}{{template \"r\" index . 0}}{{else}}{{print " +
                             Repeat("(print ", 900) + "1" + Repeat(")", 900) + "}}{{end}}{{end}}{{template \"r\" .}}",
       nested},
  };
  for (const auto& c : cases) {
    // The result on the normal stack serves as the reference, so no expected output has to be
    // written down for each case.
    std::string main_thread = ParseAndRun(c.text, c.data);
    std::string small;
    // OnNewThread reports whether the thread could be run, and that must be asserted, or an
    // untouched empty string might pass for a result. The string is read right afterwards, so the
    // test relies on the call returning only when the function has finished.
    ASSERT_TRUE(stackguard::OnNewThread(size_t{2} << 20, [&] { small = ParseAndRun(c.text, c.data); }));
    // Either result is accepted, because frame sizes differ between builds and so does the number
    // of levels that fit in 2 MiB. What may not happen is a third outcome, such as another error
    // or cut-off output.
    EXPECT_THAT(small, testing::AnyOf(main_thread, testing::HasSubstr("nesting exceeds the stack available")))
        << c.name;
  }
  // A stack far too small for any of them: every one is an error.
  for (const auto& c : cases) {
    std::string tiny;
    // With 320 KiB the stack error is the only result accepted. This proves that the check does
    // trigger; in the loop above, a build with small frames could pass without ever meeting it.
    ASSERT_TRUE(stackguard::OnNewThread(size_t{320} << 10, [&] { tiny = ParseAndRun(c.text, c.data); }));
    EXPECT_THAT(tiny, testing::HasSubstr("nesting exceeds the stack available")) << c.name;
  }
}

// An error at the deepest point execution reaches names the node it was
// evaluating, however deeply that node nests (the caller may raise the
// limits): writing the node's text takes no stack of its own.
TEST(Limits, ErrorAtTheBottomOfTheStackNamesADeepNode) {
  Limits deep;
  // Both limits are raised far above the 20000 levels used below, so that the stack check, and not
  // one of the counters, is what ends the execution.
  deep.max_parse_depth = deep.max_exec_depth = 1000000;
  const std::string text = "{{" + Repeat("(print ", 20000) + "1" + Repeat(")", 20000) + "}}";
  Template t("x");
  t.SetLimits(deep);
  Error parsed;
  // Parsing goes as deep as the text nests, so it gets 512 MiB of stack to be sure to succeed. The
  // trees belong to the template and not to this thread, so they can be executed later on another
  // one.
  ASSERT_TRUE(stackguard::OnNewThread(size_t{512} << 20, [&] { parsed = t.Parse(text); }));
  ASSERT_FALSE(parsed) << parsed.Message();
  std::string got;
  // Only the execution runs on 2 MiB, where 20000 nested prints do not fit. Splitting the two
  // phases makes certain that the error comes from execution and not from parsing.
  ASSERT_TRUE(stackguard::OnNewThread(size_t{2} << 20, [&] {
    auto r = t.Execute(Value());
    got = r.ok() ? *r : r.error().Message();
  }));
  // The column is left open, because how deep the execution gets depends on the frame sizes of the
  // build. The next two checks look at the beginning and the end of the node's text: the closing
  // parentheses right before the reason show that it was written out to its end.
  EXPECT_THAT(got, testing::StartsWith("template: x:1:"));
  EXPECT_THAT(got, testing::HasSubstr(" at <print (print (print "));
  EXPECT_THAT(got, testing::EndsWith(")))>: nesting exceeds the stack available"));
}

// Parsing takes some 40 times the size of a text dense with actions; the
// memory the trees may take is bounded, so a large hostile text fails to
// parse instead of taking gigabytes.
TEST(Limits, ParseMemoryIsBounded) {
  Limits small;
  // 1 << 20 is the 1048576 named in the expected message. The default of 256 MiB would need far
  // larger texts for every case.
  small.max_parse_memory = 1 << 20;
  struct Case {
    const char* name;
    std::string text;
  };
  // Each case spends the memory in another way. 20000 actions are only 100,000 bytes of text, but
  // at some 40 times that size their trees need about 4 MB. The ifs are many but only two deep, so
  // the nesting limit does not step in first. The plain text has no actions at all: its copy
  // alone, 2 MiB, is over the bound.
  const Case cases[] = {
      {"actions", Repeat("{{.}}", 20000)},
      {"pipelines", Repeat("{{.a | printf \"%s\" | print}}", 5000)},
      {"nested_ifs", Repeat("{{if 1}}{{if 2}}x{{end}}{{end}}", 5000)},
      {"text", std::string(2 << 20, 'x')},
  };
  for (const auto& c : cases) {
    Template t("x");
    t.SetLimits(small);
    EXPECT_EQ(t.Parse(c.text).Message(), "template: x: parsing needs more than the limit of 1048576 bytes") << c.name;
    // A failed parse must leave nothing behind. The body of "x" would be defined here if trees
    // were merged before the error is checked.
    EXPECT_FALSE(t.Defined("x")) << c.name;
  }
  // The default bound holds for a 10 MB text of actions.
  Template big("x");
  // Two million actions of 5 bytes are 10 MB of text and would need about 400 MB of trees, more
  // than the default of 268435456 bytes. No SetLimits call is made, so this checks the default
  // itself.
  EXPECT_EQ(big.Parse(Repeat("{{.}}", 2'000'000)).Message(),
            "template: x: parsing needs more than the limit of 268435456 bytes");
  // Within the bound texts parse and run as before.
  Template fine("x");
  fine.SetLimits(small);
  // 1000 actions need roughly 200 KB by the same estimate, which fits in the 1 MiB. This guards
  // against a bound that refuses ordinary texts.
  ASSERT_FALSE(fine.Parse(Repeat("{{.}}", 1000)));
  EXPECT_EQ(*fine.Execute(Value("ab")), Repeat("ab", 1000));
}

// Texts returned by functions are counted: a text doubled and kept in many
// variables fails at the memory limit, not after taking gigabytes.
TEST(Limits, ExecutionMemoryIsBounded) {
  // The text starts with 16 bytes and is doubled 20 times, to 16 MiB. That is below the 64 MiB
  // allowed for a single result, so only the total can fail. The doublings together return almost
  // 32 MiB, as overwritten values still count.
  std::string text = R"({{$s := "0123456789abcdef"}})" + Repeat(R"({{$s = printf "%s%s" $s $s}})", 20);
  // Each of these variables adds another 16 MiB. Starting from about 32 MiB, the total passes 256
  // MiB at around the fifteenth, so the hundred here leave ample room and "done" is never reached.
  for (int i = 0; i < 100; i++) text += "{{$a" + std::to_string(i) + " := printf \"%s\" $s}}";
  text += "done";
  std::string r = ParseAndRun(text, Value());
  EXPECT_THAT(r, testing::HasSubstr("memory exceeds the limit of 268435456 bytes"));
  EXPECT_THAT(r, testing::HasSubstr("error calling printf"));
  Limits tight;
  // A thousand results from "0-x" to "999-x" come to 4890 bytes in total, far below this 1 MiB.
  // The case shows that the count follows the size of the texts returned and not the number of
  // calls.
  tight.max_exec_memory = 1 << 20;
  // Small texts stay well inside it, however many.
  std::string loop = "{{range .}}{{printf \"%d-%s\" . \"x\"}}{{end}}";
  value::List items;
  for (int i = 0; i < 1000; i++) items.push_back(Value(i));
  std::string want;
  for (int i = 0; i < 1000; i++) want += std::to_string(i) + "-x";
  EXPECT_EQ(ParseAndRun(loop, Value(items), tight), want);
}

// Parsing must stay linear: a text with many actions parses in one pass.
TEST(Limits, LargeTemplateParsesAndRuns) {
  std::string s;
  // 20000 lines of 7 bytes make a text of 140,000 bytes, well within the default limits. Each line
  // prints "z" and the line break after the action, 2 bytes, which gives the 40000 checked at the
  // end. No time is measured; parsing that grew with the square of the size would show only as a
  // slow test.
  for (int i = 0; i < 20000; i++) s += "{{.a}}\n";
  Template t("x");
  ASSERT_FALSE(t.Parse(s));
  auto r = t.Execute(*json::Decode(R"({"a":"z"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 40000u);
}

}  // namespace
}  // namespace zeltra::tmpl
