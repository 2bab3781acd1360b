/*
 * Tests the module on three levels. The text functions are checked on strings alone, with the
 * exact resulting text; Validate is checked for the exact message of each refused declaration;
 * Check and Apply then run against real files in a temporary directory. The file tests look beyond
 * the content, at the permission bits, the inode and the directory listing, to prove that a
 * converged run writes nothing.
 */
#include "internal/statemgmt/stdlib/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::config {
namespace {

using testsupport::TempDir;

Declaration Decl(std::string name, std::string state, value::Map params) {
  return testing::Decl("config", std::move(name)).State(std::move(state)).Params(params).Build();
}

// Each row gives the input text, the call's arguments and the whole expected output, so a line
// that was moved or reformatted by mistake also fails. The rows cover a flat file, then finding
// and creating INI sections, then matching rules such as case and comments.
TEST(ConfigText, SetCases) {
  struct Case {
    const char* name;
    std::string text;
    bool ini;
    std::string section, key, value;
    bool space;
    // When changed is true the text ends in exactly one newline in these rows, even if the input
    // had none: "a=1" plus b=2 gives "a=1\nb=2\n". With changed false the input comes back as it
    // was, three newlines included.
    std::string want;
    bool changed;
  } cases[] = {
      {"append after comment", "A=1\n# B=2\n", false, "", "B", "3", false, "A=1\n# B=2\nB=3\n", true},
      {"keeps indent and separator", "  port  =  80   \nx=y", false, "", "port", "8080", false,
       "  port  =  8080\nx=y\n", true},
      {"first occurrence only", "k=1\nk=2\n", false, "", "k", "3", false, "k=3\nk=2\n", true},
      {"unchanged keeps text", "k=1\n\n\n", false, "", "k", "1", false, "k=1\n\n\n", false},
      {"space around", "", false, "", "k", "v", true, "k = v\n", true},
      {"trailing newlines normalised", "a=1", false, "", "b", "2", false, "a=1\nb=2\n", true},
      {"ini insert before blanks", "[server]\nhost=a\n\n\n[client]\nx=1\n", true, "server", "port", "80", false,
       "[server]\nhost=a\nport=80\n\n\n[client]\nx=1\n", true},
      {"ini missing section", "[a]\nx=1", true, "b", "k", "v", false, "[a]\nx=1\n\n[b]\nk=v\n", true},
      {"ini missing section after blank", "[a]\nx=1\n  \n", true, "b", "k", "v", false, "[a]\nx=1\n  \n[b]\nk=v\n",
       true},
      {"ini top section empty", "[a]\nx=1\n", true, "", "k", "v", false, "k=v\n[a]\nx=1\n", true},
      {"ini top section keys", "k=0\n[a]\nk=1\n", true, "", "k", "2", false, "k=2\n[a]\nk=1\n", true},
      {"ini last duplicate header wins", "[s]\nk=1\n[t]\n[s]\nk=2\n", true, "s", "k", "3", false,
       "[s]\nk=1\n[t]\n[s]\nk=3\n", true},
      {"ini empty header names top", "k=0\n[]\nk=1\n", true, "", "k", "5", false, "k=0\n[]\nk=5\n", true},
      {"case sensitive", "Key=1\n", false, "", "key", "1", false, "Key=1\nkey=1\n", true},
      {"empty value", "", false, "", "k", "", false, "k=\n", true},
      {"semicolon comment not matched", "; k=1\n", false, "", "k", "2", false, "; k=1\nk=2\n", true},
  };
  for (const auto& c : cases) {
    auto [text, changed] = Set(c.text, c.ini, c.section, c.key, c.value, c.space);
    EXPECT_EQ(text, c.want) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
  }
}

TEST(ConfigText, DelAndGet) {
  // Both k lines go, unlike Set, which touches only the first.
  EXPECT_EQ(Del("k=1\nx=2\nk=3\n", false, "", "k"), std::make_pair(std::string("x=2\n"), true));
  EXPECT_EQ(Del("k=1\n", false, "", "k"), std::make_pair(std::string(""), true));
  // The header stays although its section is now empty.
  EXPECT_EQ(Del("[s]\nk=1\n", true, "s", "k"), std::make_pair(std::string("[s]\n"), true));
  // An unknown section leaves the text as it is and reports no change.
  EXPECT_EQ(Del("[s]\nk=1\n", true, "t", "k"), std::make_pair(std::string("[s]\nk=1\n"), false));
  EXPECT_EQ(Del("# k=1\n", false, "", "k").second, false);
  // Blanks inside a value are kept; only the outer ones are dropped.
  EXPECT_EQ(Get("a = b c \n", false, "", "a"), std::optional<std::string>("b c"));
  // A line without a key defines nothing, so even a search for the empty key finds none.
  EXPECT_EQ(Get("=x\n", false, "", ""), std::nullopt);
  // The header is on the first line, so the top section is empty and the k below it belongs to s.
  EXPECT_EQ(Get("[s]\nk=1\n", true, "", "k"), std::nullopt);
}

// Each row breaks one rule and expects its exact message, apart from the first two, which are
// valid and show that integers and whole floats are accepted as values. Where a row also breaks a
// later rule, such as the missing value beside format 1, the earlier check decides the message.
TEST(ConfigParams, Validation) {
  auto m = New();
  // Validate is called through ValidatableModule, which New's return type doesn't offer directly,
  // hence the cast.
  auto* v = dynamic_cast<ValidatableModule*>(m.get());
  struct Case {
    std::string name, state;
    value::Map params;
    // An empty string stands for a declaration that must pass.
    std::string err;
  } cases[] = {
      {"/f", "present", {{"key", "k"}, {"value", 8080}}, ""},
      {"/f", "present", {{"key", "k"}, {"value", 8080.0}}, ""},
      {"/f", "present", {{"key", "k"}, {"value", value::Value::MakeList()}},
       "value: expected a string, number or bool, got []interface {}"},
      {"", "present", {{"key", "k"}, {"value", "v"}}, "config file path (the declaration name) is required"},
      {"/f", "present", {{"key", "k"}, {"value", "v"}, {"format", "toml"}},
       "format: must be \"keyvalue\" or \"ini\", got \"toml\""},
      {"/f", "present", {{"key", "k"}, {"format", 1}}, "format: expected \"keyvalue\" or \"ini\", got int"},
      {"/f", "present", {{"value", "v"}}, "key is required"},
      {"/f", "present", {{"key", "a=b"}, {"value", "v"}}, "key must not contain newlines or '='"},
      {"/f", "present", {{"key", " a"}, {"value", "v"}}, "key must not have leading or trailing whitespace"},
      {"/f", "present", {{"key", "[a"}, {"value", "v"}},
       "key must not start with '#', ';' or '[' (those would be parsed as a comment or section header)"},
      {"/f", "present", {{"key", "k"}, {"value", "v"}, {"section", ""}}, "section is only valid with format: ini"},
      {"/f", "present", {{"key", "k"}, {"value", "v"}, {"format", "ini"}, {"section", "a]b"}},
       "section must not contain newlines or ']'"},
      {"/f", "present", {{"key", "k"}, {"value", "v"}, {"format", "ini"}, {"section", "a\nb"}},
       "section must not contain newlines or ']'"},
      {"/f", "present", {{"key", "k"}, {"value", "v"}, {"format", "ini"}, {"section", " s"}},
       "section must not have leading or trailing whitespace"},
      {"/f", "absent", {{"key", "k"}, {"value", "v"}, {"space_around_separator", false}},
       "state=absent cannot carry attribute params: [value space_around_separator]"},
      {"/f", "present", {{"key", "k"}}, "state=present requires value"},
      {"/f", "present", {{"key", "k"}, {"value", "a\nb"}}, "value must be a single line"},
      {"/f", "present", {{"key", "k"}, {"value", "v "}}, "value must not have leading or trailing whitespace"},
      {"/f", "present", {{"key", "k"}, {"value", std::string("a\0b", 3)}}, "value must not contain NUL bytes"},
      {"/f", "gone", {{"key", "k"}}, "invalid state \"gone\""},
      {"/f", "present", {{"key", "k"}, {"create", "yes"}}, "create: expected bool, got string"},
      {"/f", "present", {{"nope", 1}},
       "unknown param \"nope\" (allowed: key, value, format, section, space_around_separator, create, severity)"},
  };
  for (const auto& c : cases) {
    Declaration d = Decl(c.name, c.state, c.params);
    Error err = v->Validate(&d);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.err;
  }
}

// Gives each test its own directory and module, so files from one test can't affect another.
class ConfigModuleTest : public ::testing::Test {
 protected:
  context::Context ctx_ = context::Context::Background();
  TempDir dir_;
  std::unique_ptr<statemgmt::Module> m_ = New();
};

// Follows one declaration from a missing file to a second run with nothing left to do.
TEST_F(ConfigModuleTest, CreatesMissingFileAndConverges) {
  std::string p = dir_.Join("app.conf");
  Declaration d = Decl(p, "present", {{"key", "port"}, {"value", 8080.0}});
  auto c = m_->Check(ctx_, &d);
  ASSERT_FALSE(c.error);
  // The float 8080.0 is already text here, because the value is converted while the parameters are
  // parsed, before the comparison.
  EXPECT_EQ(c.result->diff, "file missing; want port=\"8080\"");
  auto a = m_->Apply(ctx_, &d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->comment, "applied");
  EXPECT_EQ(dir_.ReadFile("app.conf"), "port=8080\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // A newly created file gets mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto again = m_->Apply(ctx_, &d);
  EXPECT_EQ(again.result->comment, "already converged");
  // The list must hold the config file alone, so a leftover temporary file would fail the test.
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"app.conf"});
}

// Starts from mode 0600, which differs from the 0644 of new files, so a lost mode would show.
TEST_F(ConfigModuleTest, KeepsModeAndDoesNotRewriteUnchangedFile) {
  std::string p = dir_.WriteFile("f", "# c\nA=1\n", 0600);
  Declaration d = Decl(p, "present", {{"key", "A"}, {"value", "2"}});
  EXPECT_EQ(m_->Check(ctx_, &d).result->diff, "A: \"1\" → \"2\"");
  ASSERT_FALSE(m_->Apply(ctx_, &d).error);
  EXPECT_EQ(dir_.ReadFile("f"), "# c\nA=2\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Remembers the inode after the first write. A rewrite that replaced the file would normally
  // give it another one, so an equal inode after the second run backs up the unchanged flag.
  ino_t ino = st.st_ino;
  EXPECT_FALSE(m_->Apply(ctx_, &d).result->changed);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, ino);
}

// Covers the two ways to meet a missing file: present with create false fails, while absent is
// content.
TEST_F(ConfigModuleTest, CreateFalseAndAbsent) {
  std::string p = dir_.Join("missing.conf");
  Declaration d = Decl(p, "present", {{"key", "k"}, {"value", true}, {"create", false}});
  auto a = m_->Apply(ctx_, &d);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(), "config file " + p + " does not exist (set create: true to create it)");
  // The failed step still tells what it wanted to do, next to the error.
  EXPECT_EQ(a.result->diff, "file missing; want k=\"true\"");
  // The refusal has to come before the write, so no file may appear.
  EXPECT_FALSE(dir_.Exists("missing.conf"));

  Declaration gone = Decl(p, "absent", {{"key", "k"}});
  EXPECT_TRUE(m_->Check(ctx_, &gone).result->matches);
  // Two definitions in one section: absent has to remove both and keep the header.
  std::string q = dir_.WriteFile("q", "[s]\nk=1\nk=2\n");
  Declaration del = Decl(q, "absent", {{"key", "k"}, {"format", "ini"}, {"section", "s"}});
  EXPECT_EQ(m_->Check(ctx_, &del).result->diff, "k present; want absent");
  ASSERT_FALSE(m_->Apply(ctx_, &del).error);
  EXPECT_EQ(dir_.ReadFile("q"), "[s]\n");
}

// Each value must reach the file as the expected text. All rows share one file, so the first
// creates it and the later ones start from what the row before left. The second and third rows
// find "8080" already there, which also shows that the number, the float and the string come to
// the same text.
TEST_F(ConfigModuleTest, ValuesBecomeText) {
  struct Case {
    value::Value v;
    std::string text;
  } cases[] = {
      {8080, "8080"},   {8080.0, "8080"},       {"8080", "8080"},           {true, "true"},
      {0.5, "0.5"},     {0.0000015, "1.5e-06"}, {1234567.5, "1.2345675e+06"}, {-3, "-3"},
  };
  for (const auto& c : cases) {
    std::string p = dir_.Join("v.conf");
    Declaration d = Decl(p, "present", {{"key", "k"}, {"value", c.v}});
    ASSERT_FALSE(m_->Apply(ctx_, &d).error);
    EXPECT_EQ(dir_.ReadFile("v.conf"), "k=" + c.text + "\n");
  }
}

// A directory in place of the file exists but can't be read as one, so the read must fail and not
// be taken for a missing file.
TEST_F(ConfigModuleTest, UnreadableFileIsAnError) {
  std::string d = dir_.MakeDir("adir");
  Declaration decl = Decl(d, "present", {{"key", "k"}, {"value", "v"}});
  auto c = m_->Check(ctx_, &decl);
  ASSERT_TRUE(c.error);
  // Only the start of the message is compared, since the cause after it comes from the failed
  // read.
  EXPECT_EQ(c.error.Message().rfind("read " + d + ": ", 0), 0u) << c.error.Message();
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::config
