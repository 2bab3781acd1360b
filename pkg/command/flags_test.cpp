/*
 * Checks a command-line flag parser from the outside: what Parse accepts, the exact text of its
 * errors, what the getters return and how usage text is laid out. A table of argument lists drives
 * one parameterized test, and each run binds a fresh Vars record to a fresh FlagSet, so no state
 * passes between cases. Parsed values arrive through the bound pointers and are read back from the
 * record. Separate tests cover storage handed out by the FlagSet, clashing definitions and the
 * printed form of values.
 */
#include "pkg/command/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zeltra::command {
namespace {

using namespace std::chrono_literals;

// Every flag type, bound to one record so a case can check the result.
struct Vars {
  std::string s;
  bool b = false;
  int i = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  unsigned u = 0;
  uint64_t u64 = 0;
  double f = 0;
  std::chrono::nanoseconds d{};
  int count = 0;
  std::vector<std::string> slice, array;
  std::map<std::string, std::string> map;

  // Registers a flag for each field by address, so the record must stay in place while the FlagSet
  // parses. Several defaults differ from the field initializers (i starts at 0 but its flag
  // defaults to 7), which lets a case tell an applied default from an untouched field.
  void Define(FlagSet& fs) {
    fs.StringVar(&s, "str", "s", "def", "a text");
    fs.BoolVar(&b, "bool", "b", false, "a switch");
    fs.IntVar(&i, "int", "i", 7, "an int");
    fs.Int32Var(&i32, "int32", "", 0, "an int32");
    fs.Int64Var(&i64, "int64", "", 0, "an int64");
    fs.UintVar(&u, "uint", "", 0, "a uint");
    fs.Uint64Var(&u64, "uint64", "", 0, "a uint64");
    fs.Float64Var(&f, "float", "f", 0.5, "a float");
    fs.DurationVar(&d, "dur", "d", 30s, "a duration");
    fs.CountVar(&count, "verbose", "v", "louder");
    fs.StringSliceVar(&slice, "tag", "t", {"x"}, "tags");
    fs.StringArrayVar(&array, "arg", "", {}, "args");
    fs.StringToStringVar(&map, "label", "l", {}, "labels");
  }
};

// An aggregate, so cases are written as brace lists and may leave out trailing members. Cases that
// expect an error stop after the message.
struct FlagCase {
  std::vector<std::string> args;
  std::string error;                          // expected error ("" for none)
  std::function<void(const Vars&)> check;     // checks the values on success
  // Compared on every successful parse, so leaving it out asserts that no argument was left over.
  std::vector<std::string> positional = {};
};

class FlagParseTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagParseTest, Parses) {
  Vars v;
  FlagSet fs;
  v.Define(fs);
  Error err = fs.Parse(GetParam().args);
  EXPECT_EQ(err ? err.Message() : "", GetParam().error);
  // Values are examined only after a successful parse; what a failed one leaves in the record is
  // not pinned down here.
  if (!err && GetParam().check) GetParam().check(v);
  if (!err) EXPECT_EQ(fs.Args(), GetParam().positional);
}

// Some rows turn on small differences. A switch never takes the next word, so in "-b pos" the word
// is positional, and turning it off needs "--bool=false". A lone "-" is positional, while "--" is
// dropped and ends flag parsing. In "-bs" the error names "-s", because b has already been
// consumed from the group. 3000000000 fails for int32 since the maximum is 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Table, FlagParseTest,
    ::testing::Values(
        FlagCase{{}, "", [](const Vars& v) {
                   EXPECT_EQ(v.s, "def");
                   EXPECT_EQ(v.i, 7);
                   EXPECT_EQ(v.d, 30s);
                   EXPECT_EQ(v.slice, std::vector<std::string>{"x"});
                 }},
        FlagCase{{"--str", "a b", "-i", "0x10", "--int64=-5", "--uint", "3", "--float", "1e3"}, "",
                 [](const Vars& v) {
                   EXPECT_EQ(v.s, "a b");
                   // Integers accept a base prefix: 0x10 is 16.
                   EXPECT_EQ(v.i, 16);
                   EXPECT_EQ(v.i64, -5);
                   EXPECT_EQ(v.u, 3u);
                   EXPECT_EQ(v.f, 1000.0);
                 }},
        FlagCase{{"-sval", "-i=3"}, "", [](const Vars& v) {
                   // A shorthand's value may be attached directly, as in "-sval", or follow an
                   // equals sign, which is not part of the value.
                   EXPECT_EQ(v.s, "val");
                   EXPECT_EQ(v.i, 3);
                 }},
        FlagCase{{"-b", "pos", "--bool=false", "rest"}, "", [](const Vars& v) { EXPECT_FALSE(v.b); },
                 {"pos", "rest"}},
        FlagCase{{"-bvv", "--verbose", "-v"}, "", [](const Vars& v) {
                   EXPECT_TRUE(v.b);
                   // Two from the group "-bvv", one from "--verbose" and one from "-v" make 4.
                   EXPECT_EQ(v.count, 4);
                 }},
        FlagCase{{"--verbose=9"}, "", [](const Vars& v) { EXPECT_EQ(v.count, 9); }},
        FlagCase{{"--dur", "1h30m", "-d", "250ms"}, "", [](const Vars& v) { EXPECT_EQ(v.d, 250ms); }},
        // Lists: the first occurrence replaces the default, later ones append.
        FlagCase{{"--tag", "a,b", "-t", "\"c,d\"", "--tag", ""}, "",
                 [](const Vars& v) { EXPECT_EQ(v.slice, (std::vector<std::string>{"a", "b", "c,d"})); }},
        FlagCase{{"--arg", "a,b", "--arg", "c"}, "",
                 [](const Vars& v) { EXPECT_EQ(v.array, (std::vector<std::string>{"a,b", "c"})); }},
        FlagCase{{"--label", "a=1,b=2", "-l", "c=x,y", "--label", "a=3"}, "",
                 [](const Vars& v) {
                   // "a=1,b=2" holds two pairs, but "c=x,y" has a single equals sign and stays one
                   // pair with the comma in its value. The later a=3 overwrites a=1.
                   EXPECT_EQ(v.map, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}, {"c", "x,y"}}));
                 }},
        FlagCase{{"a", "--", "--str", "-b"}, "", [](const Vars& v) { EXPECT_EQ(v.s, "def"); },
                 {"a", "--str", "-b"}},
        FlagCase{{"-", "x"}, "", nullptr, {"-", "x"}},
        FlagCase{{"--int", "abc"}, "invalid argument \"abc\" for \"-i, --int\" flag: strconv.ParseInt: parsing \"abc\": "
                                   "invalid syntax"},
        FlagCase{{"--int32", "3000000000"}, "invalid argument \"3000000000\" for \"--int32\" flag: strconv.ParseInt: "
                                            "parsing \"3000000000\": value out of range"},
        FlagCase{{"--uint", "-1"}, "invalid argument \"-1\" for \"--uint\" flag: strconv.ParseUint: parsing \"-1\": "
                                   "invalid syntax"},
        FlagCase{{"--float", "x"}, "invalid argument \"x\" for \"-f, --float\" flag: strconv.ParseFloat: parsing "
                                   "\"x\": invalid syntax"},
        FlagCase{{"--bool=maybe"}, "invalid argument \"maybe\" for \"-b, --bool\" flag: strconv.ParseBool: parsing "
                                   "\"maybe\": invalid syntax"},
        FlagCase{{"--dur", "5"}, "invalid argument \"5\" for \"-d, --dur\" flag: time: missing unit in duration \"5\""},
        FlagCase{{"--label", "novalue"}, "invalid argument \"novalue\" for \"-l, --label\" flag: novalue must be "
                                         "formatted as key=value"},
        FlagCase{{"--nope"}, "unknown flag: --nope"},
        FlagCase{{"--nope=1"}, "unknown flag: --nope"},
        FlagCase{{"-x"}, "unknown shorthand flag: 'x' in -x"},
        FlagCase{{"--str"}, "flag needs an argument: --str"},
        FlagCase{{"-bs"}, "flag needs an argument: 's' in -s"},
        FlagCase{{"--=x"}, "bad flag syntax: --=x"},
        FlagCase{{"--help"}, "help requested"},
        FlagCase{{"-h"}, "help requested"}));

TEST(FlagSetTest, ChangedAndGetters) {
  Vars v;
  FlagSet fs;
  v.Define(fs);
  // An Error tests true on failure, so ASSERT_FALSE ends the test there instead of reading results
  // of a failed parse.
  ASSERT_FALSE(fs.Parse({"--str", "", "--tag", "a"}));
  EXPECT_TRUE(fs.Changed("str")) << "an empty value still counts as given";
  EXPECT_FALSE(fs.Changed("int"));
  // Asking about an undefined name yields false, whereas a getter reports an error for it.
  EXPECT_FALSE(fs.Changed("nosuch"));
  EXPECT_EQ(*fs.GetString("str"), "");
  EXPECT_EQ(*fs.GetInt("int"), 7);
  EXPECT_EQ(*fs.GetDuration("dur"), 30s);
  EXPECT_EQ(*fs.GetStringSlice("tag"), std::vector<std::string>{"a"});
  // A getter must match the flag's type; the string flag is not converted to an int.
  EXPECT_EQ(fs.GetInt("str").error().Message(), "trying to get int value of flag of type string");
  EXPECT_EQ(fs.GetString("nosuch").error().Message(), "flag accessed but not defined: nosuch");
}

TEST(FlagSetTest, OwnedStorage) {
  FlagSet fs;
  std::string* s = fs.String("name", "n", "x", "the name");
  int* n = fs.Int("num", "", 1, "a number");
  auto* m = fs.StringToString("kv", "", {{"a", "b"}}, "pairs");
  ASSERT_FALSE(fs.Parse({"-n", "y", "--num", "2"}));
  EXPECT_EQ(*s, "y");
  EXPECT_EQ(*n, 2);
  // The flag was not given, so its default pair is still in place.
  EXPECT_EQ(m->at("a"), "b");
}

TEST(FlagSetTest, FirstDefinitionWinsAndShorthandConflictDropped) {
  FlagSet fs;
  std::string* a = fs.String("x", "a", "1", "first");
  // The repeated name still returns a usable pointer holding its own default, but "-a v" reaches
  // only the first definition's storage.
  std::string* b = fs.String("x", "", "2", "second");
  fs.Bool("y", "a", false, "takes a taken shorthand");
  ASSERT_FALSE(fs.Parse({"-a", "v"}));
  EXPECT_EQ(*a, "v");
  EXPECT_EQ(*b, "2");
  // The flag itself is kept under its long name; only the shorthand is lost.
  EXPECT_EQ(fs.Lookup("y")->shorthand, "");
}

TEST(FlagSetTest, UsagesAlignAndShowDefaults) {
  Vars v;
  FlagSet fs;
  v.Define(fs);
  fs.String("hidden", "", "", "not shown");
  ASSERT_FALSE(fs.MarkHidden("hidden"));
  // The backquoted word becomes the value placeholder, and the quotes vanish from the description.
  fs.String("file", "", "", "read `path` from here");
  // Rows are sorted by name, not by definition order, and descriptions line up after the widest
  // left column, here the label row. Zero defaults such as false, 0 and empty lists are left out.
  EXPECT_EQ(fs.Usages(),
            "      --arg stringArray        args\n"
            "  -b, --bool                   a switch\n"
            "  -d, --dur duration           a duration (default 30s)\n"
            "      --file path              read path from here\n"
            "  -f, --float float            a float (default 0.5)\n"
            "  -i, --int int                an int (default 7)\n"
            "      --int32 int32            an int32\n"
            "      --int64 int              an int64\n"
            "  -l, --label stringToString   labels\n"
            "  -s, --str string             a text (default \"def\")\n"
            "  -t, --tag strings            tags (default [x])\n"
            "      --uint uint              a uint\n"
            "      --uint64 uint            a uint64\n"
            "  -v, --verbose count          louder\n");
}

TEST(FlagSetTest, ValueTexts) {
  FlagSet fs;
  // Nothing is parsed in this test, so the texts below are renderings of the defaults.
  auto* tags = fs.StringSlice("tags", "", {"a", "b,c", " d"}, "");
  auto* labels = fs.StringToString("labels", "", {{"k", "v"}, {"a", "1,2"}}, "");
  auto* d = fs.Duration("d", "", 90s, "");
  auto* f = fs.Float64("f", "", 1e6, "");
  (void)tags; (void)labels; (void)d; (void)f;
  // Elements containing a comma or a leading space are quoted, so the separators stay unambiguous.
  EXPECT_EQ(fs.Lookup("tags")->value->String(), "[a,\"b,c\",\" d\"]");
  // Pairs come out in key order, and quotes enclose the whole pair rather than just its value.
  EXPECT_EQ(fs.Lookup("labels")->value->String(), "[\"a=1,2\",k=v]");
  EXPECT_EQ(fs.Lookup("d")->value->String(), "1m30s");
  EXPECT_EQ(fs.Lookup("f")->value->String(), "1e+06");
}

}  // namespace
}  // namespace zeltra::command
