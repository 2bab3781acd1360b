/*
 * Checks the path functions with tables of inputs and exact results, one row per rule or edge
 * case. Rows run in a loop and most failure messages carry the inputs, so a broken row can be
 * found without a debugger. Only the Abs test depends on the process, and it reads the working
 * directory itself to build what it expects.
 */
#include "pkg/pathutil/pathutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace zeltra::pathutil {
namespace {

using Pair = std::pair<std::string, std::string>;

// The rows with ".." cover its three outcomes: it removes an element ("abc/def/.."), stays at the
// front of a relative path ("abc/../../b" gives "../b"), or vanishes at the root ("/.."). "..."
// and ".x" are ordinary names.
TEST(Clean, Table) {
  const Pair cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"/abc/", "/abc"},
      {"./abc", "abc"},
      {"abc/./def", "abc/def"},
      {"abc/..", "."},
      {"abc/def/..", "abc"},
      {"abc/../../b", "../b"},
      {"a/../../b", "../b"},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"/abc/../../def", "/def"},
      {"abc/./../def", "def"},
      {"..", ".."},
      {"...", "..."},
      {".../.x", ".../.x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(Join, Table) {
  struct Case {
    std::vector<std::string_view> parts;
    std::string want;
  };
  // The first three rows give "" and not ".", since Join returns before cleaning when no part has
  // text. In "a" with "../../b" the first ".." uses up "a" and the second stays.
  const Case cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"", ""}, ""},
      {{"a"}, "a"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", ""}, "/"},
      {{"a/", "b"}, "a/b"},
      {{"a", "/b"}, "a/b"},
      {{"/root", "/etc/passwd"}, "/root/etc/passwd"},
      {{"a", "../../b"}, "../b"},
      {{"/a", "b/", "c"}, "/a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.parts), c.want);
  // A braced list of literals takes the initializer_list overload, while the table above calls the
  // vector one.
  EXPECT_EQ(Join({"x", "y", "z"}), "x/y/z");
}

TEST(BaseDirExt, Table) {
  struct Case {
    std::string in, base, dir, ext;
  };
  // "/a/b/" shows that Base and Dir treat a trailing slash differently: Base strips it and gives
  // "b", Dir cuts after it and gives "/a/b". In "a.d/b" the dot belongs to a directory, so there
  // is no extension.
  const Case cases[] = {
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"//", "/", "/", ""},
      {"a", "a", ".", ""},
      {"a/b", "b", "a", ""},
      {"/a", "a", "/", ""},
      {"/a/b/", "b", "/a/b", ""},
      {"a/b.tar.gz", "b.tar.gz", "a", ".gz"},
      {"a.d/b", "b", "a.d", ""},
      {".hidden", ".hidden", ".", ".hidden"},
      {"x/./y/", "y", "x/y", ""},
      {"../a", "a", "..", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
  }
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(Abs, RelativeAgainstWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  auto a = Abs("x/../y/");
  ASSERT_TRUE(a.ok());
  // Built with Join rather than by adding "/y", which would double the slash if the working
  // directory were "/".
  EXPECT_EQ(*a, Join({buf, "y"}));
  auto b = Abs("/a//b/../c");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, "/a/c");
  // Join skips the empty part, which leaves the working directory alone.
  auto c = Abs("");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, Clean(buf));
}

TEST(Rel, Table) {
  struct Case {
    std::string base, targ, want;  // want "err" for a failure
  };
  // "/ab/cd" against "/ab/cde" guards against comparing characters instead of elements. In the
  // last two rows base keeps a ".." that the target doesn't share, so no relative path exists.
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "a/b/c", "c"},
      {"a/b", "a/c", "../c"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b", "../c", "../../../c"},
      {"a", "a/b/c", "b/c"},
      {".", "a/b", "a/b"},
      {"", "a", "a"},
      {"a/b", ".", "../.."},
      {"/a/b", "/a/b/c", "c"},
      {"/a/b", "/c", "../../c"},
      {"/", "/a/b", "a/b"},
      {"/a", "/", ".."},
      {"/", "/", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a", "b", "err"},
      {"a", "/b", "err"},
      {"../a", "b", "err"},
      {"..", ".", "err"},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.targ);
    if (c.want == "err") {
      ASSERT_FALSE(r.ok()) << c.base << " " << c.targ;
      // The message names the target first, the reverse of the argument order.
      EXPECT_EQ(r.error().Message(), "Rel: can't make " + c.targ + " relative to " + c.base);
    } else {
      ASSERT_TRUE(r.ok()) << c.base << " " << c.targ << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.base << " " << c.targ;
    }
  }
}

TEST(JoinWithin, AcceptsInsideAndRefusesEscapes) {
  struct Case {
    // "" can stand for refusal because JoinWithin turns an empty join into ".", so an accepted
    // path has text.
    std::string root, in, want;  // want "" for refusal
  };
  // "../data2/x" is refused although "/srv/data2/x" begins with the text of the root. "../data/x"
  // leaves and comes back, and passes because only the resolved path counts. Under "/" the ".."
  // elements vanish, so nothing can escape.
  const Case cases[] = {
      {"/srv/data", "a/b.txt", "/srv/data/a/b.txt"},
      {"/srv/data", "", "/srv/data"},
      {"/srv/data", ".", "/srv/data"},
      {"/srv/data/", "a//b/", "/srv/data/a/b"},
      {"/srv/data", "a/../b", "/srv/data/b"},
      {"/srv/data", "/etc/passwd", "/srv/data/etc/passwd"},
      {"/srv/data", "..", ""},
      {"/srv/data", "../a", ""},
      {"/srv/data", "a/../../b", ""},
      {"/srv/data", "../data2/x", ""},
      {"/srv/data", "../data/x", "/srv/data/x"},
      {"/", "../../etc", "/etc"},
      {"rel", "x", "rel/x"},
      {"rel", "../x", ""},
  };
  for (const auto& c : cases) {
    auto r = JoinWithin(c.root, c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.root << " + " << c.in << " gave " << *r;
      // The message shows the input as it was given, "a/../../b" for instance, not its cleaned
      // form.
      EXPECT_EQ(r.error().Message(), "pathutil: path \"" + c.in + "\" escapes \"" + c.root + "\"");
    } else {
      ASSERT_TRUE(r.ok()) << c.root << " + " << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(IsWithin, Table) {
  struct Case {
    std::string root, path;
    bool want;
  };
  // "a/..x" lies inside, as "..x" is a plain name; "a/../..x" cleans to "..x", beside "a". A
  // relative path under an absolute root is false because Rel fails.
  const Case cases[] = {
      {"/srv", "/srv", true},       {"/srv", "/srv/a", true},    {"/srv/", "/srv/a/../b", true},
      {"/srv", "/srv2", false},     {"/srv", "/", false},        {"/srv", "/srv/../etc", false},
      {"/srv", "srv/a", false},     {"/", "/anything", true},    {"a", "a/..x", true},
      {"a", "a/../..x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWithin(c.root, c.path), c.want) << c.root << " " << c.path;
}

}  // namespace
}  // namespace zeltra::pathutil
