/*
 * Exercises strict YAML decoding end to end by comparing the filled records and the exact error
 * text for small documents. DecodeDoc passes Unmarshal a callback that reads the top-level keys,
 * and nested callbacks open a further StrictMapping per step or parameter on the same Decoder.
 * Sharing that Decoder is what brings problems from each depth back in one Error, ordered by line.
 * Tests that need other keys or plain variables call Unmarshal directly with their own lambdas.
 */
#include "pkg/yaml/decode.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::value {
// GoogleTest finds this through argument-dependent lookup, so it has to sit in the namespace of
// Value. Without it a failed comparison would not show the value in the project's own text form.
inline void PrintTo(const Value& v, std::ostream* os) { *os << textfmt::FormatValue(v); }
}  // namespace zeltra::value

namespace zeltra::yaml {
namespace {

using value::Value;

// One element of the `steps` list. The initializer of `retries` matters because an absent or null
// key leaves the field as it was.
struct Step {
  std::string name;
  std::string type;
  int retries = 0;
  std::vector<std::string> depends_on;
  std::map<std::string, Value> config;
};

// `min` and `max` are optional so that a bound written as 0 can be told from a bound that was not
// given.
struct Param {
  std::string type;
  Value default_value;
  std::optional<double> min;
  std::optional<double> max;
  bool required = false;
};

// `max_retries` is int64_t while Step::retries is int, so the same kind of mistake is reported as
// "into int64" for one and "into int" for the other.
struct Doc {
  std::string name;
  std::map<std::string, std::string> labels;
  int64_t max_retries = 0;
  double ratio = 0;
  std::vector<Step> steps;
  std::map<std::string, Param> params;
};

// Reads one step through the caller's Decoder. There is no Finish call: the destructor of `m`
// reports unknown keys when the function returns, which is still before the outer mapping is
// finished.
void DecodeStep(Decoder& d, const Node& n, Step* s) {
  StrictMapping m(d, n, "runbook.Step");
  m.Field("name", &s->name)
      .Field("type", &s->type)
      .Field("retries", &s->retries)
      .Field("depends_on", &s->depends_on)
      .Field("config", &s->config);
}

// Fills `*doc` without resetting it first, so a Doc passed in twice keeps earlier scalars and
// gains further steps. The returned Error covers the nested records too.
Error DecodeDoc(std::string_view text, Doc* doc, DecodeOptions options = {}) {
  return Unmarshal(
      text, "runbook.Runbook",
      [&](StrictMapping& m) {
        m.Field("name", &doc->name)
            .Field("labels", &doc->labels)
            .Field("max_retries", &doc->max_retries)
            .Field("ratio", &doc->ratio)
            .Field("steps",
                   [&](Decoder& d, const Node& n) {
                     d.DecodeList(n, "[]runbook.Step", [&](Decoder& d2, const Node& item, size_t) {
                       // The element is appended before it is decoded, so an item with problems
                       // still leaves a Step behind. The pointer to back() is used within this
                       // call alone, because the next emplace_back may move the elements.
                       doc->steps.emplace_back();
                       DecodeStep(d2, item, &doc->steps.back());
                     });
                   })
            .Field("params", [&](Decoder& d, const Node& n) {
              d.DecodeMap(n, "map[string]dorozaraz.ParamSpec", [&](Decoder& d2, const std::string& key, const Node& v) {
                // operator[] creates the entry on first sight of the key, and references into a
                // std::map stay valid while further keys are added.
                Param& p = doc->params[key];
                StrictMapping pm(d2, v, "dorozaraz.ParamSpec");
                pm.Field("type", &p.type)
                    .Field("default", &p.default_value)
                    .Field("min", &p.min)
                    .Field("max", &p.max)
                    .Field("required", &p.required);
              });
            });
      },
      options);
}

TEST(YamlStrict, DecodesNestedRecords) {
  // Several values are deliberately written in another type than their field: `tier: 1` becomes
  // the text "1", `ratio: 2` a double, `retries: 2.0` the int 2 and `required: yes` true.
  const char* text =
      "name: deploy\n"
      "labels: {team: web, tier: 1}\n"
      "max_retries: 3\n"
      "ratio: 2\n"
      "steps:\n"
      "  - name: a\n"
      "    type: noop\n"
      "    retries: 2.0\n"
      "    depends_on: [b, c]\n"
      "    config:\n"
      "      url: http://x\n"
      "      count: 4\n"
      "  - name: b\n"
      "    type: wait\n"
      "params:\n"
      "  port:\n"
      "    type: integer\n"
      "    default: 8080\n"
      "    min: 0\n"
      "    required: yes\n";
  Doc doc;
  Error err = DecodeDoc(text, &doc);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(doc.name, "deploy");
  EXPECT_EQ(doc.labels, (std::map<std::string, std::string>{{"team", "web"}, {"tier", "1"}}));
  EXPECT_EQ(doc.max_retries, 3);
  EXPECT_EQ(doc.ratio, 2.0);
  ASSERT_EQ(doc.steps.size(), 2u);
  EXPECT_EQ(doc.steps[0].name, "a");
  EXPECT_EQ(doc.steps[0].retries, 2);
  EXPECT_EQ(doc.steps[0].depends_on, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(doc.steps[0].config.at("url"), Value("http://x"));
  EXPECT_EQ(doc.steps[0].config.at("count"), Value(4));
  EXPECT_EQ(doc.steps[1].type, "wait");
  const Param& p = doc.params.at("port");
  EXPECT_EQ(p.type, "integer");
  EXPECT_EQ(p.default_value, Value(8080));
  // Presence is asserted first, since dereferencing an empty optional is undefined. `min: 0` must
  // yield a held 0.0, whereas the unwritten `max` must stay empty.
  ASSERT_TRUE(p.min.has_value());
  EXPECT_EQ(*p.min, 0.0);
  EXPECT_FALSE(p.max.has_value());
  EXPECT_TRUE(p.required);
}

TEST(YamlStrict, ReportsEveryProblemWithItsLine) {
  const char* text =
      "name: deploy\n"              // 1
      "colour: blue\n"              // 2
      "max_retries: abc\n"          // 3
      "steps:\n"                    // 4
      "  - name: a\n"               // 5
      "    retry: 3\n"              // 6
      "    retries: 1.5\n"          // 7
      "    depends_on: b\n"         // 8
      "  - name: [x]\n"             // 9
      "params:\n"                   // 10
      "  port:\n"                   // 11
      "    type: integer\n"         // 12
      "    minimum: 1\n"            // 13
      "labels: {a: {b: c}}\n"       // 14
      "ratio: a very long text\n";  // 15
  Doc doc;
  Error err = DecodeDoc(text, &doc);
  ASSERT_TRUE(err);
  // Sequences and mappings are named by tag alone, while scalars are quoted. A scalar over ten
  // bytes is cut: the 16 bytes of `a very long text` become seven bytes plus "...", ten in total.
  EXPECT_EQ(err.Message(),
            "yaml: unmarshal errors:\n"
            "  line 2: field colour not found in type runbook.Runbook\n"
            "  line 3: cannot unmarshal !!str `abc` into int64\n"
            "  line 6: field retry not found in type runbook.Step\n"
            "  line 7: cannot unmarshal !!float `1.5` into int\n"
            "  line 8: cannot unmarshal !!str `b` into []string\n"
            "  line 9: cannot unmarshal !!seq into string\n"
            "  line 13: field minimum not found in type dorozaraz.ParamSpec\n"
            "  line 14: cannot unmarshal !!map into string\n"
            "  line 15: cannot unmarshal !!str `a very ...` into float64");
}

TEST(YamlStrict, UnknownKeysAreIgnoredWhenNotStrict) {
  Doc doc;
  DecodeOptions lenient;
  // The option travels with the Decoder, so it also covers `other` inside the step, although
  // DecodeStep receives no options itself.
  lenient.known_fields = false;
  Error err = DecodeDoc("name: x\nextra: 1\nsteps:\n  - name: a\n    other: 2\n", &doc, lenient);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(doc.name, "x");
  ASSERT_EQ(doc.steps.size(), 1u);
  EXPECT_EQ(doc.steps[0].name, "a");
}

TEST(YamlStrict, EmptyNullAndNonMappingDocuments) {
  Doc doc;
  // An empty text and one with just a comment hold no document, which is an error; `---` and `~`
  // below hold a null document, which succeeds and sets nothing.
  EXPECT_TRUE(DecodeDoc("", &doc).Is(ErrEndOfInput));
  EXPECT_TRUE(DecodeDoc("# nothing\n", &doc).Is(ErrEndOfInput));
  EXPECT_EQ(ErrEndOfInput.Message(), "EOF");
  EXPECT_FALSE(DecodeDoc("---\n", &doc));
  EXPECT_FALSE(DecodeDoc("~\n", &doc));
  Error err = DecodeDoc("just text\n", &doc);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into runbook.Runbook");
  err = DecodeDoc("- a\n", &doc);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into runbook.Runbook");
  // Syntax errors come through unchanged.
  err = DecodeDoc("a: b: c\n", &doc);
  EXPECT_EQ(err.Message(), "yaml: line 1: mapping values are not allowed in this context");
}

TEST(YamlStrict, OnlyTheFirstDocumentIsDecoded) {
  Doc doc;
  // The second document carries a key that would be an error in strict mode, so a clean result
  // shows that it was not read into the record.
  Error err = DecodeDoc("name: one\n---\nname: two\nunknown: 1\n", &doc);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(doc.name, "one");
}

TEST(YamlStrict, DuplicateKeysAliasesAndMerges) {
  Doc doc;
  Error err = DecodeDoc("name: a\nratio: 1\nname: b\n", &doc);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "yaml: unmarshal errors:\n  line 3: mapping key \"name\" already defined at line 1");

  const char* text =
      "defaults: &d\n"
      "  type: noop\n"
      "  retries: 2\n"
      "steps:\n"
      "  - <<: *d\n"
      "    name: a\n"
      "  - <<: *d\n"
      "    name: b\n"
      "    retries: 5\n";
  Doc merged;
  // Unmarshal is called directly because `defaults` is no field of DecodeDoc, which would report
  // it as unknown.
  err = Unmarshal(text, "runbook.Runbook", [&](StrictMapping& m) {
    // The returned node is not needed; taking the key marks it as known.
    m.Take("defaults");
    m.Field("steps", [&](Decoder& d, const Node& n) {
      d.DecodeList(n, "[]runbook.Step", [&](Decoder& d2, const Node& item, size_t) {
        merged.steps.emplace_back();
        DecodeStep(d2, item, &merged.steps.back());
      });
    });
  });
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(merged.steps.size(), 2u);
  EXPECT_EQ(merged.steps[0].type, "noop");
  // The first step has no `retries` of its own and gets 2 from the merge; the second writes 5,
  // which wins over the merged 2.
  EXPECT_EQ(merged.steps[0].retries, 2);
  EXPECT_EQ(merged.steps[1].name, "b");
  EXPECT_EQ(merged.steps[1].retries, 5);
}

// Expected results of reading one scalar into four field types. A column holds either the printed
// value or the error text without its header and line prefix.
struct ConversionCase {
  std::string text;
  std::string want_string;  // as std::string, or the error line
  std::string want_bool;
  std::string want_int;
  std::string want_double;
};

TEST(YamlStrict, ScalarConversions) {
  // Each column: the decoded value printed, or the error after "line 1: ".
  const ConversionCase cases[] = {
      {"0x10", "0x10", "cannot unmarshal !!int `0x10` into bool", "16", "16"},
      {"'4'", "4", "cannot unmarshal !!str `4` into bool", "cannot unmarshal !!str `4` into int",
       "cannot unmarshal !!str `4` into float64"},
      {"yes", "yes", "true", "cannot unmarshal !!str `yes` into int", "cannot unmarshal !!str `yes` into float64"},
      {"Off", "Off", "false", "cannot unmarshal !!str `Off` into int", "cannot unmarshal !!str `Off` into float64"},
      {"true", "true", "true", "cannot unmarshal !!bool `true` into int", "cannot unmarshal !!bool `true` into float64"},
      {"3.0", "3.0", "cannot unmarshal !!float `3.0` into bool", "3", "3"},
      {"1e3", "1e3", "cannot unmarshal !!float `1e3` into bool", "1000", "1000"},
      {"2.5", "2.5", "cannot unmarshal !!float `2.5` into bool", "cannot unmarshal !!float `2.5` into int", "2.5"},
      {"3000000000", "3000000000", "cannot unmarshal !!int `3000000000` into bool",
       "cannot unmarshal !!int `3000000000` into int", "3e+09"},
      {"~", "(unchanged)", "(unchanged)", "(unchanged)", "(unchanged)"},
      {"[1]", "cannot unmarshal !!seq into string", "cannot unmarshal !!seq into bool",
       "cannot unmarshal !!seq into int", "cannot unmarshal !!seq into float64"},
      {"!!binary aGk=", "hi", "cannot unmarshal !!binary `aGk=` into bool", "cannot unmarshal !!binary `aGk=` into int",
       "cannot unmarshal !!binary `aGk=` into float64"},
  };
  // Each conversion gets its own Unmarshal call, so an error in one type cannot mix with that of
  // another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The starting values of `s`, `i` and `f` serve as markers: no case decodes to them, so
    // finding one afterwards means that null left the field alone.
    std::string s = "(unchanged)";
    bool b = false;
    bool b_set = false;
    int i = -1;
    double f = -1;
    Error err = Unmarshal("v: " + c.text + "\n", "T", [&](StrictMapping& m) { m.Field("v", &s); });
    // Both sides switch on `err`, so an unexpected outcome also fails: a success where an error
    // was expected compares the value with the error text.
    EXPECT_EQ(err ? err.Message() : s, err ? "yaml: unmarshal errors:\n  line 1: " + c.want_string : c.want_string);

    err = Unmarshal("v: " + c.text + "\n", "T", [&](StrictMapping& m) {
      // Has is true for `~` as well, because it asks whether the key is present and not whether
      // its value is non-null.
      b_set = m.Has("v");
      m.Field("v", &b);
    });
    // A bool has no spare value to act as a marker, so the null case takes its text from the
    // expected column.
    std::string got_b = err ? err.Message() : (c.want_bool == "(unchanged)" ? "(unchanged)" : (b ? "true" : "false"));
    EXPECT_TRUE(b_set);
    EXPECT_EQ(got_b, err ? "yaml: unmarshal errors:\n  line 1: " + c.want_bool : c.want_bool);

    err = Unmarshal("v: " + c.text + "\n", "T", [&](StrictMapping& m) { m.Field("v", &i); });
    // 3000000000 lies above 2147483647, the largest 32-bit int, and is therefore expected as a
    // type error here but as 3e+09 in the double column.
    std::string got_i = err ? err.Message() : (i == -1 ? "(unchanged)" : std::to_string(i));
    EXPECT_EQ(got_i, err ? "yaml: unmarshal errors:\n  line 1: " + c.want_int : c.want_int);

    err = Unmarshal("v: " + c.text + "\n", "T", [&](StrictMapping& m) { m.Field("v", &f); });
    std::string got_f = err ? err.Message() : (f == -1 ? "(unchanged)" : textfmt::FormatFloat(f, 'g', -1));
    EXPECT_EQ(got_f, err ? "yaml: unmarshal errors:\n  line 1: " + c.want_double : c.want_double);
  }
}

TEST(YamlStrict, ListsMapsAndValues) {
  // The preset contents expose the difference between containers: a sequence replaces "old", while
  // a mapping adds `x` beside `keep`.
  std::vector<std::string> list{"old"};
  std::vector<Value> any;
  std::map<std::string, std::string> labels{{"keep", "1"}};
  Value v;
  Error err = Unmarshal(
      "list: [a, 1, true]\nany: [a, 1]\nlabels: {x: y}\nv: {n: [1, 2.5, null]}\n", "T", [&](StrictMapping& m) {
        m.Field("list", &list).Field("any", &any).Field("labels", &labels).Field("v", &v);
      });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(list, (std::vector<std::string>{"a", "1", "true"}));
  EXPECT_EQ(any, (std::vector<Value>{Value("a"), Value(1)}));
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{"keep", "1"}, {"x", "y"}}));
  EXPECT_EQ(v, Value(value::Map{{"n", Value(value::List{Value(1), Value(2.5), Value()})}}));

  // A key with nothing after it is null just like `~`, and null empties both containers, including
  // the `keep` entry that survived the mapping above.
  err = Unmarshal("list:\nlabels: ~\n", "T", [&](StrictMapping& m) { m.Field("list", &list).Field("labels", &labels); });
  ASSERT_FALSE(err);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(labels.empty());

  // Each Field call goes on after the previous one failed, and the duplicate key inside the
  // dynamic value `v` is reported along with the type errors.
  err = Unmarshal("any: 3\nlabels: [a]\nv: {a: 1, a: 2}\n", "T", [&](StrictMapping& m) {
    m.Field("any", &any).Field("labels", &labels).Field("v", &v);
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!int `3` into []interface {}\n"
            "  line 2: cannot unmarshal !!seq into map[string]string\n"
            "  line 3: mapping key \"a\" already defined at line 3");
}

// The error lists the first problems by line, however late each was found,
// and counts the rest, so that a document wrong in every item of a long
// list makes a short error.
TEST(YamlStrict, ReportsTheFirstTwentyProblemsAndCountsTheRest) {
  // `items` wrong in each of `n` items, one per line from line 2 on; the
  // unknown keys `x` and `y` come before them but are found last (when the
  // mapping is finished).
  auto block = [](int n, bool unknown) {
    std::string text = unknown ? "x: 1\ny: 2\nitems:\n" : "items:\n";
    // Each item is a one-element sequence where a string is wanted, giving exactly one problem per
    // line.
    for (int i = 0; i < n; ++i) text += "  - [" + std::to_string(i) + "]\n";
    return text;
  };
  // `count` type errors from line `first` on, one line apart (`step` 1)
  // or all on that line (`step` 0).
  auto lines = [](int first, int count, int step = 1) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      out += "\n  line " + std::to_string(first + i * step) + ": cannot unmarshal !!seq into string";
    }
    return out;
  };
  const std::string unknown = "\n  line 1: field x not found in type T\n  line 2: field y not found in type T";
  // With 100000 problems on a single line, the line number cannot order them, so the first 20
  // found are listed and 99980 are counted.
  std::string one_line = "items: [";
  for (int i = 0; i < 100000; ++i) one_line += i ? ",[]" : "[]";
  one_line += "]\n";
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"twenty_all_listed", block(20, false), lines(2, 20)},
      {"twenty_one", block(21, false), lines(2, 20) + "\n  \u2026 and 1 more"},
      {"later_lines_give_way_to_earlier_ones", block(25, true), unknown + lines(4, 18) + "\n  \u2026 and 7 more"},
      {"one_line_in_the_order_found", one_line, lines(1, 20, 0) + "\n  \u2026 and 99980 more"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> items;
    Error err = Unmarshal(tc.text, "T", [&](StrictMapping& m) { m.Field("items", &items); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "yaml: unmarshal errors:" + tc.want);
  }
}

TEST(YamlStrict, CallerProblemsAndTakeAreReportedTogether) {
  Error err = Unmarshal("a: 1\nb: x\n", "T", [&](StrictMapping& m) {
    // Take marks `b` as known, so it is not reported as unknown; Has leaves `a` unmarked, so `a`
    // still is. The caller's problem is added first but listed second, by line.
    const Node* b = m.Take("b");
    ASSERT_NE(b, nullptr);
    m.decoder().AddError(*b, "b must be a number");
    EXPECT_TRUE(m.Has("a"));
    EXPECT_FALSE(m.Has("c"));
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "yaml: unmarshal errors:\n  line 1: field a not found in type T\n  line 2: b must be a number");
}

// Each list refers nine times to the one before, so `*h` stands for 9^8 = 43046721 scalars in a
// text of a few hundred bytes. The budget trips once more than 1000 nodes are decoded and over 99%
// of them come through aliases, a limit that tightens past 400000 nodes.
TEST(YamlStrict, ExcessiveAliasingStopsDecoding) {
  std::string text = "a: &a [x,x,x,x,x,x,x,x,x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'h'; ++c) {
    text += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) text += std::string(i ? "," : "") + "*" + prev;
    text += "]\n";
    prev = c;
  }
  text += "v: *h\n";
  Value v;
  Error err = Unmarshal(text, "T", [&](StrictMapping& m) {
    // These keys are taken without being decoded, so the expansion comes from `v` alone.
    for (char c = 'a'; c <= 'h'; ++c) m.Take(std::string(1, c));
    m.Field("v", &v);
  });
  ASSERT_TRUE(err);
  // A fatal problem replaces the usual list, hence no "unmarshal errors" header and no line
  // number.
  EXPECT_EQ(err.Message(), "yaml: document contains excessive aliasing");
}

}  // namespace
}  // namespace zeltra::yaml
