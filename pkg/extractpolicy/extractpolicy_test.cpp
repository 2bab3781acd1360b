/*
 * Feeds lists of entries to a policy and compares each outcome with the expected elements and skip
 * flag, or with the expected message and Refusal payload. The steps of a case share one policy, so
 * their order matters: earlier names count in the duplicate checks. A second test calls Name and
 * Link directly to show that they leave no trace.
 */
#include "pkg/extractpolicy/extractpolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zeltra::extractpolicy {
namespace {

using Elements = std::vector<std::string>;

// One entry offered to a policy, and what must come of it.
struct Step {
  // Also what the refusal's name must hold: the text as given, before trimming or any change of
  // separators.
  std::string name;
  Kind kind = Kind::File;
  std::string target;
  Elements elements;                 // when admitted
  // An entry can be admitted and skipped at once; its elements are still filled in and checked.
  bool skip = false;                 // when admitted
  std::string error;                 // "" when admitted
  Reason reason = Reason::Absolute;  // when refused
  // Left empty in a step, it checks that a refusal for an absolute name, a ".." or a refused link
  // sets no other name.
  std::string other;                 // when refused
  size_t earlier = 0;                // when refused as a duplicate
};

struct Case {
  const char* what;
  Options options;
  std::vector<Step> steps;  // offered in order to one policy
};

// The defaults: absolute names, links and repeated paths are refused, and spaces and backslashes
// stay part of the name.
const Options kStrict{};
// Each option has its looser value here, yet ".." is still refused, since no option lifts that
// rule.
const Options kLenient{.absolute = Options::Absolute::BelowDestination,
                       .links = Options::Links::Skip,
                       .duplicates = Options::Duplicates::Allow,
                       .trim_space = true,
                       .backslash_separates = true};
// Only the link rule differs from the defaults, so absolute names and duplicates are still
// refused.
const Options kLinksInside{.links = Options::Links::Inside};

TEST(ExtractPolicy, Entries) {
  // In the case of one path named twice, "a/b" has position 0 and "c" has 1; the two refusals
  // after them take none, so "./" gets 2 and the empty name clashes with it. In the last case
  // "a/b/deep" starts at depth 2, and its target "x/../../../c" moves through 3, 2, 1, 0 and 1, so
  // it stays inside.
  const Case cases[] = {
      {"strict: safe names and their elements",
       kStrict,
       {{.name = "a/b", .elements = {"a", "b"}},
        {.name = "./c//d/", .kind = Kind::Directory, .elements = {"c", "d"}},
        {.name = "..x/y..", .elements = {"..x", "y.."}},
        {.name = "...", .elements = {"..."}},
        {.name = "", .elements = {}},
        {.name = "dir\\file", .elements = {"dir\\file"}},
        {.name = " spaced ", .elements = {" spaced "}},
        {.name = "dev", .kind = Kind::Special, .elements = {"dev"}, .skip = true}}},
      {"strict: unsafe names",
       kStrict,
       {{.name = "/etc/x", .error = "\"/etc/x\": absolute name", .reason = Reason::Absolute},
        {.name = "../x", .error = "\"../x\": name has a \"..\" element", .reason = Reason::DotDot},
        {.name = "a/../../x", .error = "\"a/../../x\": name has a \"..\" element", .reason = Reason::DotDot},
        {.name = "lib/..", .error = "\"lib/..\": name has a \"..\" element", .reason = Reason::DotDot},
        {.name = "/..", .error = "\"/..\": absolute name", .reason = Reason::Absolute}}},
      {"strict: links are refused, after the name",
       kStrict,
       {{.name = "l",
         .kind = Kind::SymbolicLink,
         .target = "a",
         .error = "\"l\": symbolic link",
         .reason = Reason::Link},
        {.name = "h", .kind = Kind::HardLink, .target = "a", .error = "\"h\": hard link", .reason = Reason::Link},
        {.name = "../l",
         .kind = Kind::SymbolicLink,
         .error = "\"../l\": name has a \"..\" element",
         .reason = Reason::DotDot}}},
      {"strict: one path named twice",
       kStrict,
       {{.name = "a/b", .elements = {"a", "b"}},
        {.name = "c", .elements = {"c"}},
        {.name = "./a//b/",
         .error = "\"./a//b/\": same path as \"a/b\"",
         .reason = Reason::Duplicate,
         .other = "a/b",
         .earlier = 0},
        {.name = "./c",
         .error = "\"./c\": same path as \"c\"",
         .reason = Reason::Duplicate,
         .other = "c",
         .earlier = 1},
        {.name = "./", .elements = {}},
        {.name = "", .error = "\"\": same path as \"./\"", .reason = Reason::Duplicate, .other = "./", .earlier = 2}}},
      {"lenient: names from other systems, links skipped, later entries replace earlier",
       kLenient,
       {{.name = " /etc/passwd ", .elements = {"etc", "passwd"}},
        {.name = "dir\\file", .elements = {"dir", "file"}},
        {.name = "/", .elements = {}},
        {.name = "l", .kind = Kind::SymbolicLink, .target = "/etc/shadow", .elements = {"l"}, .skip = true},
        {.name = "h", .kind = Kind::HardLink, .target = "../x", .elements = {"h"}, .skip = true},
        {.name = "etc/passwd", .elements = {"etc", "passwd"}},
        {.name = "a\\..\\b", .error = "\"a\\\\..\\\\b\": name has a \"..\" element", .reason = Reason::DotDot},
        {.name = "../l",
         .kind = Kind::SymbolicLink,
         .error = "\"../l\": name has a \"..\" element",
         .reason = Reason::DotDot}}},
      {"links kept inside the destination",
       kLinksInside,
       {{.name = "a/up", .kind = Kind::SymbolicLink, .target = "../b", .elements = {"a", "up"}},
        {.name = "a/here", .kind = Kind::SymbolicLink, .target = "./x/../y", .elements = {"a", "here"}},
        {.name = "a/far",
         .kind = Kind::SymbolicLink,
         .target = "../../b",
         .error = "\"a/far\": link to \"../../b\" leaves the destination",
         .reason = Reason::LinkLeaves,
         .other = "../../b"},
        {.name = "top",
         .kind = Kind::SymbolicLink,
         .target = "..",
         .error = "\"top\": link to \"..\" leaves the destination",
         .reason = Reason::LinkLeaves,
         .other = ".."},
        {.name = "abs",
         .kind = Kind::SymbolicLink,
         .target = "/etc",
         .error = "\"abs\": link to \"/etc\" leaves the destination",
         .reason = Reason::LinkLeaves,
         .other = "/etc"},
        {.name = "a/b/deep", .kind = Kind::SymbolicLink, .target = "x/../../../c", .elements = {"a", "b", "deep"}},
        {.name = "hard", .kind = Kind::HardLink, .target = "a/b", .elements = {"hard"}},
        {.name = "hard2",
         .kind = Kind::HardLink,
         .target = "../x",
         .error = "\"hard2\": link to \"../x\" leaves the destination",
         .reason = Reason::LinkLeaves,
         .other = "../x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made outside the step loop: a new policy for each step would never see a duplicate.
    Policy p(c.options);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.name);
      auto got = p.Admit(s.name, s.kind, s.target);
      if (s.error.empty()) {
        // An ASSERT because reading the value of a refusal below would throw; a failure ends the
        // whole test, later cases included.
        ASSERT_TRUE(got.ok()) << got.error().Message();
        EXPECT_EQ(got->elements, s.elements);
        EXPECT_EQ(got->skip, s.skip);
        continue;
      }
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), s.error);
      const Refusal* r = got.error().As<Refusal>();
      // The payload is read next, so a missing one has to stop the test here.
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->reason, s.reason);
      EXPECT_EQ(r->name, s.name);
      EXPECT_EQ(r->other, s.other);
      EXPECT_EQ(r->earlier, s.earlier);
    }
  }
}

// Name and Link answer alone, and remember nothing: asking twice is not a
// duplicate.
TEST(ExtractPolicy, QuestionsAskedAloneRememberNothing) {
  Policy p;
  for (int i = 0; i < 2; ++i) {
    auto n = p.Name("a/b");
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, (Elements{"a", "b"}));
  }
  // Succeeds because the two Name calls recorded nothing; this call does record the path, so the
  // next one is refused.
  ASSERT_TRUE(p.Admit("a/b", Kind::File).ok());
  EXPECT_FALSE(p.Admit("a/b", Kind::File).ok());

  Policy inside(kLinksInside);
  // The link "d/l" starts at depth 1 and ".." brings it to 0, which is still inside.
  auto in = inside.Link("d/l", Kind::SymbolicLink, "../x");
  ASSERT_TRUE(in.ok());
  EXPECT_TRUE(*in);
  // Under Skip the target is not looked at, so "/etc" gives a plain false and not an error.
  auto skip = Policy(kLenient).Link("l", Kind::SymbolicLink, "/etc");
  ASSERT_TRUE(skip.ok());
  EXPECT_FALSE(*skip);
}

}  // namespace
}  // namespace zeltra::extractpolicy
