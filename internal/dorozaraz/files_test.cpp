/*
 * Builds a small blueprint full of symbolic links on disk and checks which of them can be
 * followed. The fixture puts a real file inside the directory and a secret beside it, then links
 * to both by relative, absolute and ".." routes. One test reads through the links and compares
 * contents or exact messages, and the other checks how a link is rewritten for a copy of the
 * blueprint.
 */
#include "internal/dorozaraz/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace zeltra::dorozaraz {
namespace {

class BlueprintFiles : public ::testing::Test {
 protected:
  BlueprintFiles() {
    tmp_.WriteFile("secret.yaml", "SECRET: [\n");
    tmp_.WriteFile("bp/real/a.yaml", "A");
    Link("real/a.yaml", "bp/in");
    Link(tmp_.Join("bp/real/a.yaml"), "bp/abs-in");
    Link("real", "bp/sub");
    // A relative link is resolved from its own directory, bp/real, so this climbs to bp and comes
    // back down to bp/real/a.yaml.
    Link("../real/a.yaml", "bp/real/back");
    Link("../secret.yaml", "bp/out");
    Link(tmp_.Join("secret.yaml"), "bp/abs-out");
    Link("..", "bp/dir-out");
    Link("real/../../secret.yaml", "bp/dotdot-out");
    Link("nowhere", "bp/dangling");
    // Points outside but at nothing. Resolving fails before containment can be checked, so the
    // tests expect "no such file" here and not a refusal for leaving.
    Link("../nowhere", "bp/dangling-out");
    ::mkfifo(tmp_.Join("bp/fifo").c_str(), 0600);
    Link("bp", "via-link");  // the blueprint directory itself reached through a link
    bp_ = tmp_.Join("bp");
  }
  void Link(const std::string& target, const std::string& at) {
    // ASSERT_EQ needs a function returning void, so it could not stand in the constructor. A
    // failure ends only this call and the constructor carries on.
    ASSERT_EQ(::symlink(target.c_str(), tmp_.Join(at).c_str()), 0) << at;
  }

  testsupport::TempDir tmp_;
  std::string bp_;
};

TEST_F(BlueprintFiles, OnlyFilesInsideAreRead) {
  const std::string leaves = " leaves the blueprint directory";
  struct Case {
    std::string rel;
    std::string content;  // when read
    std::string error;    // when refused
  };
  // The same answers whether the blueprint directory is named as it is or
  // through a link to it.
  for (const std::string& dir : {bp_, tmp_.Join("via-link")}) {
    // The expected paths differ on purpose: a missing file is reported under the joined path, so
    // it starts with dir, while a non-regular file is reported under the resolved path, so it
    // starts with bp_ even through via-link.
    const Case cases[] = {
        {"real/a.yaml", "A", ""},
        {"in", "A", ""},
        {"abs-in", "A", ""},
        {"sub/a.yaml", "A", ""},
        {"real/back", "A", ""},
        {"out", "", "dorozaraz: path \"out\"" + leaves},
        {"abs-out", "", "dorozaraz: path \"abs-out\"" + leaves},
        {"dir-out/secret.yaml", "", "dorozaraz: path \"dir-out/secret.yaml\"" + leaves},
        {"dotdot-out", "", "dorozaraz: path \"dotdot-out\"" + leaves},
        {"../secret.yaml", "", "dorozaraz: path \"../secret.yaml\"" + leaves},
        {"/etc/hostname", "", "dorozaraz: path \"/etc/hostname\" must be relative to the blueprint directory"},
        {"fifo", "", "open " + bp_ + "/fifo: not a regular file"},
        {"real", "", "open " + bp_ + "/real: not a regular file"},
        {"dangling", "", "open " + dir + "/dangling: no such file or directory"},
        {"dangling-out", "", "open " + dir + "/dangling-out: no such file or directory"},
        {"missing.yaml", "", "open " + dir + "/missing.yaml: no such file or directory"},
    };
    for (const auto& c : cases) {
      auto r = ReadBlueprintFile(dir, c.rel);
      if (c.error.empty()) {
        ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error().Message();
        EXPECT_EQ(*r, c.content) << c.rel;
        EXPECT_TRUE(ResolveBlueprintPath(dir, c.rel).ok()) << c.rel;
        continue;
      }
      ASSERT_FALSE(r.ok()) << c.rel;
      EXPECT_EQ(r.error().Message(), c.error) << dir << " " << c.rel;
      // Matches both refusals, "leaves the blueprint directory" and "must be relative to the
      // blueprint directory", since both wrap ErrLeavesBlueprint.
      bool leaving = c.error.find("blueprint directory") != std::string::npos;
      EXPECT_EQ(errors::Is(r.error(), ErrLeavesBlueprint), leaving) << c.rel;
      // Compared for refusals only: for a missing file ResolveBlueprintPath says "stat" where
      // reading says "open", and a FIFO or directory resolves without error.
      if (leaving) EXPECT_EQ(ResolveBlueprintPath(dir, c.rel).error().Message(), c.error) << c.rel;
    }
  }
}

// An absolute link has to come back relative, and the result counts from the link's own directory:
// real/back gives "a.yaml", not "real/a.yaml".
TEST_F(BlueprintFiles, LinkTargetsForACopy) {
  struct Case {
    std::string rel, target, error;
  } cases[] = {
      {"in", "real/a.yaml", ""},
      {"abs-in", "real/a.yaml", ""},
      {"sub", "real", ""},
      {"real/back", "a.yaml", ""},
      {"out", "", "dorozaraz: path \"out\" leaves the blueprint directory"},
      {"dir-out", "", "dorozaraz: path \"dir-out\" leaves the blueprint directory"},
      {"dangling", "", "stat " + tmp_.Join("bp/dangling") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = BlueprintLinkTarget(bp_, c.rel);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error().Message();
      EXPECT_EQ(*r, c.target) << c.rel;
    } else {
      ASSERT_FALSE(r.ok()) << c.rel;
      EXPECT_EQ(r.error().Message(), c.error) << c.rel;
    }
  }
}

}  // namespace
}  // namespace zeltra::dorozaraz
