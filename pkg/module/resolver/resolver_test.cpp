/*
 * Tests the resolver against an in-memory source whose published versions, hashes and failures
 * each test sets up. Table-driven cases cover the choices made and the exact error texts, while
 * separate tests follow a version being raised, a version listed twice, a bad constraint in a
 * dependency and a malformed hash. The source logs its calls, so some tests also check what was
 * asked for and in which order. Each resolution gets a fresh source, so no log or failure carries
 * over.
 */
#include "pkg/module/resolver/resolver.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/module/cas/hash.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::module::resolver {
namespace {

// `version` must parse, because the source dereferences the parse result unchecked. It may be a
// loose text such as "v1.2".
struct Published {
  std::string version;
  std::map<std::string, std::string> deps;
  std::string hash;  // HashBytes(name@version) when empty
};

// Published versions in memory, in listing order, with a record of every
// call.
class MemorySource final : public Source {
 public:
  std::map<std::string, std::vector<Published>> modules;
  // Holds "list <name>" and "mod <name>@<version>" in call order; a call is logged before it can
  // fail.
  std::vector<std::string> calls;
  // When set, this and `manifest_error` make every call of their kind fail; left empty, the source
  // answers from `modules`.
  Error list_error;
  Error manifest_error;

  Result<manifest::Manifest> GetManifest(const context::Context&, const std::string& name,
                                         const semver::Version& version) override {
    calls.push_back("mod " + name + "@" + version.String());
    if (manifest_error) return manifest_error;
    for (const Published& p : modules[name]) {
      // Compares parsed versions, not texts, so a module published as "v1.2" is found when the
      // resolver asks for 1.2.0.
      if (semver::Parse(p.version)->Equal(version)) {
        manifest::Manifest m;
        m.Name = name;
        m.Version = p.version;
        m.Dependencies = p.deps;
        return m;
      }
    }
    return Errorf("not published: %s@%s", name, version.String());
  }

  Result<std::vector<ModuleVersion>> ListVersions(const context::Context&, const std::string& name) override {
    calls.push_back("list " + name);
    if (list_error) return list_error;
    auto it = modules.find(name);
    // A name nobody published is an error here, not an empty list, so the resolver reports an
    // unknown module rather than an unsatisfied constraint.
    if (it == modules.end()) return Errorf("registry: not found: %s", name);
    std::vector<ModuleVersion> out;
    for (const Published& p : it->second) {
      // The default hash covers the text as published and is a valid content hash, so LockFile
      // accepts it unless a test supplies a bad one.
      out.push_back({*semver::Parse(p.version), p.hash.empty() ? cas::HashBytes(name + "@" + p.version) : p.hash});
    }
    return out;
  }
};

// The root's name is not in the source unless a case publishes it, which works because the root is
// never looked up for its own sake.
manifest::Manifest Root(std::map<std::string, std::string> deps) {
  manifest::Manifest m;
  m.Name = "acme/app";
  m.Version = "1.0.0";
  m.Dependencies = std::move(deps);
  return m;
}

// Reduces the result to name and version text, so that a whole selection can be compared in one
// assertion.
std::map<std::string, std::string> Chosen(const Resolution& r) {
  std::map<std::string, std::string> out;
  for (const auto& [name, sel] : r.Modules()) out[name] = sel.Version.String();
  return out;
}

// The lowest-version case lists versions from high to low, so taking the first listed would fail.
// In the diamond, the first pass picks a and b, which ask for c ^1.0 and >= 1.2; the second pass
// skips c 1.0.0 and takes 1.2.0, and the third changes nothing. In the last case ~1.1 rules out
// v1.2, and the build metadata survives into the chosen text.
TEST(Resolver, Selections) {
  struct Case {
    const char* name;
    std::map<std::string, std::vector<Published>> modules;
    std::map<std::string, std::string> root_deps;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"no dependencies", {}, {}, {}},
      {"lowest that satisfies",
       {{"acme/a", {{"2.0.0"}, {"1.1.0"}, {"1.0.0"}}}},
       {{"acme/a", "^1.0"}},
       {{"acme/a", "1.0.0"}}},
      {"diamond",
       {{"acme/a", {{"1.0.0", {{"acme/c", "^1.0"}}}}},
        {"acme/b", {{"1.0.0", {{"acme/c", ">= 1.2"}}}}},
        {"acme/c", {{"1.0.0"}, {"1.2.0"}, {"1.3.0"}}}},
       {{"acme/a", "*"}, {"acme/b", "*"}},
       {{"acme/a", "1.0.0"}, {"acme/b", "1.0.0"}, {"acme/c", "1.2.0"}}},
      {"prerelease named by the constraint is still skipped",
       {{"acme/a", {{"1.0.0-rc.1"}, {"1.0.0"}}}},
       {{"acme/a", ">= 1.0.0-rc.1"}},
       {{"acme/a", "1.0.0"}}},
      {"lenient texts and build metadata",
       {{"acme/a", {{"v1.2"}, {"1.1.0+build.7"}}}},
       {{"acme/a", "~1.1"}},
       {{"acme/a", "1.1.0+build.7"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = std::make_shared<MemorySource>();
    src->modules = c.modules;
    Resolver res(src);
    manifest::Manifest root = Root(c.root_deps);
    auto r = res.Resolve(context::Context(), &root);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Chosen(*r), c.want);
    EXPECT_EQ(r->Root(), "acme/app");
    auto lock = r->LockFile();
    ASSERT_TRUE(lock.ok());
    // The root is not locked, so the lock holds exactly the expected modules, and none when there
    // are no dependencies.
    EXPECT_EQ(lock->Modules.size(), c.want.size());
    for (const auto& [name, version] : c.want) {
      EXPECT_EQ(lock->Modules.at(name).Version, version);
      EXPECT_EQ(lock->Modules.at(name).Hash, r->Modules().at(name).Hash);
    }
  }
}

// b needs d, d needs c >= 1.2: c is chosen at 1.0.0 in the first pass and
// raised in the third; what c 1.0.0 asked for stays in force.
TEST(Resolver, RaiseKeepsEarlierConstraints) {
  auto src = std::make_shared<MemorySource>();
  // Pass one picks b and c 1.0.0, which asks for e >= 1.1. Pass two picks d, which asks for c >=
  // 1.2, and e 1.1.0. Pass three raises c to 1.2.0, whose "*" on e adds nothing new, and pass four
  // finds no change.
  src->modules = {
      {"acme/b", {{"1.0.0", {{"acme/d", "*"}}}}},
      {"acme/c", {{"1.0.0", {{"acme/e", ">= 1.1"}}}, {"1.2.0", {{"acme/e", "*"}}}}},
      {"acme/d", {{"1.0.0", {{"acme/c", ">= 1.2"}}}}},
      {"acme/e", {{"1.0.0"}, {"1.1.0"}, {"1.2.0"}}},
  };
  manifest::Manifest root = Root({{"acme/b", "*"}, {"acme/c", "*"}});
  auto r = Resolver(src).Resolve(context::Context(), &root);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // e stays at 1.1.0 although c 1.2.0 accepts anything; had the constraint of c 1.0.0 been
  // dropped, e 1.0.0 would be the lowest match.
  EXPECT_EQ(Chosen(*r), (std::map<std::string, std::string>{
                            {"acme/b", "1.0.0"}, {"acme/c", "1.2.0"}, {"acme/d", "1.0.0"}, {"acme/e", "1.1.0"}}));
  std::vector<std::string> manifests;
  // Listings are left out because they repeat in every pass, whereas a manifest is fetched only
  // when a choice changes.
  for (const auto& c : src->calls) {
    if (c.rfind("mod ", 0) == 0) manifests.push_back(c);
  }
  EXPECT_EQ(manifests, (std::vector<std::string>{"mod acme/b@1.0.0", "mod acme/c@1.0.0", "mod acme/d@1.0.0",
                                                 "mod acme/e@1.1.0", "mod acme/c@1.2.0"}));
  EXPECT_EQ(r->Edges().at("acme/app"), (std::vector<std::string>{"acme/b", "acme/c"}));
  // Both versions of c named e, yet the edge appears once.
  EXPECT_EQ(r->Edges().at("acme/c"), (std::vector<std::string>{"acme/e"}));
}

TEST(Resolver, HashListedLast) {
  auto src = std::make_shared<MemorySource>();
  const std::string first = cas::HashBytes("first"), last = cas::HashBytes("last");
  // The two entries for 1.0.0 are separated by 2.0.0, so the later hash must win by version and
  // not by adjacency; 1.x keeps 2.0.0 out.
  src->modules = {{"acme/a", {{"1.0.0", {}, first}, {"2.0.0"}, {"1.0.0", {}, last}}}};
  manifest::Manifest root = Root({{"acme/a", "1.x"}});
  auto r = Resolver(src).Resolve(context::Context(), &root);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Modules().at("acme/a").Hash, last);
}

// In the case with two manifests, the root's >=2 is recorded before the ^1 from a, so the text
// lists them in that order. A cycle is printed from the first repeated module: with a and b
// needing each other, the walk [acme/app acme/a acme/b] gives [acme/a acme/b acme/a]. A dependency
// on the root's own name shares the root's edges, so that cycle starts at acme/app.
TEST(Resolver, Failures) {
  // Serves both as the injected source failure and, at the end of the loop, as the error that must
  // not be found by Is.
  const Error not_found = Error::New("registry: not found: acme/x");
  struct Case {
    const char* name;
    std::map<std::string, std::vector<Published>> modules;
    std::map<std::string, std::string> root_deps;
    Error list_error, manifest_error;
    Error want;
    std::string text;
  } cases[] = {
      {"prerelease skipped",
       {{"acme/a", {{"1.0.0"}, {"1.1.0-rc.1"}}}},
       {{"acme/a", ">= 1.0.1"}},
       {},
       {},
       ErrNoSatisfyingVersion,
       "resolver: no version satisfies all constraints: acme/a (constraints: [>= 1.0.1])"},
      {"constraints from two manifests",
       {{"acme/a", {{"1.0.0", {{"acme/c", "^1"}}}}}, {"acme/c", {{"1.0.0"}, {"2.0.0"}}}},
       {{"acme/a", "*"}, {"acme/c", ">=2"}},
       {},
       {},
       ErrNoSatisfyingVersion,
       "resolver: no version satisfies all constraints: acme/c (constraints: [>=2 ^1])"},
      {"listing fails",
       {},
       {{"acme/x", "^1"}},
       not_found,
       {},
       ErrUnknownModule,
       "resolver: unknown module: acme/x: registry: not found: acme/x"},
      {"manifest fails",
       {{"acme/x", {{"1.0.0"}}}},
       {{"acme/x", "^1"}},
       {},
       not_found,
       ErrUnknownModule,
       "resolver: unknown module: acme/x@1.0.0: registry: not found: acme/x"},
      {"bad constraint in the root",
       {},
       {{"acme/x", "banana"}},
       {},
       {},
       ErrInvalidConstraint,
       "resolver: invalid constraint: \"banana\" on \"acme/x\": improper constraint: \"banana\""},
      {"self dependency",
       {{"acme/s", {{"1.0.0", {{"acme/s", "*"}}}}}},
       {{"acme/s", "*"}},
       {},
       {},
       ErrDependencyCycle,
       "resolver: dependency cycle: [acme/s acme/s]"},
      {"back to the root",
       {{"acme/a", {{"1.0.0", {{"acme/app", "^1"}}}}}, {"acme/app", {{"1.0.0"}, {"1.5.0"}}}},
       {{"acme/a", "1"}},
       {},
       {},
       ErrDependencyCycle,
       "resolver: dependency cycle: [acme/app acme/a acme/app]"},
      {"two-module cycle",
       {{"acme/a", {{"1.0.0", {{"acme/b", "*"}}}}}, {"acme/b", {{"1.0.0", {{"acme/a", "*"}}}}}},
       {{"acme/a", "*"}},
       {},
       {},
       ErrDependencyCycle,
       "resolver: dependency cycle: [acme/a acme/b acme/a]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = std::make_shared<MemorySource>();
    src->modules = c.modules;
    src->list_error = c.list_error;
    src->manifest_error = c.manifest_error;
    manifest::Manifest root = Root(c.root_deps);
    auto r = Resolver(src).Resolve(context::Context(), &root);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.text);
    // The source's own error is in the text only.
    EXPECT_FALSE(r.error().Is(not_found));
  }
  // The null check comes before any use of the source, so an empty one will do.
  EXPECT_EQ(Resolver(std::make_shared<MemorySource>()).Resolve(context::Context(), nullptr).error().Message(),
            "resolver: nil root manifest");
}

// A dependency's manifest with a constraint that does not parse fails
// before anything is listed for that dependency.
TEST(Resolver, BadConstraintInADependency) {
  auto src = std::make_shared<MemorySource>();
  src->modules = {{"acme/a", {{"1.0.0", {{"acme/z", ">>1"}}}}}, {"acme/z", {{"1.0.0"}}}};
  manifest::Manifest root = Root({{"acme/a", "*"}});
  auto r = Resolver(src).Resolve(context::Context(), &root);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "resolver: invalid constraint: \">>1\" on \"acme/z\": improper constraint: \">>1\"");
  // z would first be listed in the second pass, but recording a's manifest already fails in the
  // first, so the log ends there.
  EXPECT_EQ(src->calls, (std::vector<std::string>{"list acme/a", "mod acme/a@1.0.0"}));
}

TEST(Resolver, LockFileRefusesAHashThatIsNone) {
  auto src = std::make_shared<MemorySource>();
  src->modules = {{"acme/a", {{"1.0.0", {}, "md5:abc"}}}};
  manifest::Manifest root = Root({{"acme/a", "*"}});
  auto r = Resolver(src).Resolve(context::Context(), &root);
  // Resolving succeeds because it carries hashes along unchecked; the malformed one surfaces only
  // when a lock file is asked for.
  ASSERT_TRUE(r.ok());
  auto lock = r->LockFile();
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().Message(), "resolver: acme/a hash: cas: invalid hash: \"md5:abc\"");
  // The cas sentinel can be matched here, as LockFile wraps the hash error instead of only
  // printing it.
  EXPECT_TRUE(lock.error().Is(cas::ErrInvalidHash));
}

}  // namespace
}  // namespace zeltra::module::resolver
