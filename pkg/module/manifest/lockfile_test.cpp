/*
 * Pins the exact YAML layout of a lock file, its reading back and the error texts of its
 * validation. The first test marshals, compares the whole text and unmarshals it again, then
 * covers version texts that look like numbers, an empty lock file, a null pointer and a wrong node
 * kind. The second runs a table of one-module lock files through Validate and compares complete
 * messages.
 */
#include "pkg/module/manifest/lockfile.h"

#include <gtest/gtest.h>

#include <string>

namespace zeltra::module::manifest {
namespace {

const std::string kHashA = "sha256:" + std::string(64, 'a');
// Also 64 digits, but unlike kHashA, so hashes swapped between modules would show.
const std::string kHashB = "sha256:" + std::string(63, '0') + "1";

TEST(LockFile, LayoutAndReadBack) {
  LockFile l;
  // Inserted before acme/base, yet expected after it: the text is sorted by name.
  l.Modules["acme/web"] = {"1.10.0", kHashA};
  l.Modules["acme/base"] = {"1.0.0", kHashB};
  auto text = MarshalLockFile(&l);
  ASSERT_TRUE(text.ok());
  const std::string want =
      "schema_version: 1\n"
      "modules:\n"
      "    acme/base:\n"
      "        version: 1.0.0\n"
      "        hash: HASH_B\n"
      "    acme/web:\n"
      "        version: 1.10.0\n"
      "        hash: HASH_A\n";
  std::string expanded = want;
  // The 6 is the length of the placeholder, which gives way to the full 71-character hash.
  expanded.replace(expanded.find("HASH_B"), 6, kHashB);
  expanded.replace(expanded.find("HASH_A"), 6, kHashA);
  EXPECT_EQ(*text, expanded);
  auto back = UnmarshalLockFile(*text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, l);

  // Version texts that read like numbers stay texts both ways.
  LockFile odd;
  // Unquoted, 1.0 would read as a number in YAML, so the emitter has to add quotes.
  odd.Modules["acme/x"] = {"1.0", kHashA};
  auto odd_text = MarshalLockFile(&odd);
  EXPECT_NE(odd_text->find("version: \"1.0\"\n"), std::string::npos) << *odd_text;
  EXPECT_EQ(UnmarshalLockFile(*odd_text)->Modules.at("acme/x").Version, "1.0");
  // Here the version is not quoted in the input. Passing through a number would shorten 2.50 to
  // 2.5.
  EXPECT_EQ(
      UnmarshalLockFile("schema_version: 1\nmodules:\n    a/b: {version: 2.50, hash: x}\n")->Modules.at("a/b").Version,
      "2.50");

  LockFile none;
  // A mapping without children comes out as {} although its style is Block.
  EXPECT_EQ(*MarshalLockFile(&none), "schema_version: 1\nmodules: {}\n");
  EXPECT_EQ(*UnmarshalLockFile(*MarshalLockFile(&none)), none);
  EXPECT_EQ(MarshalLockFile(nullptr).error().Message(), "lockfile: nil lockfile");
  // rfind with position 0 can match only at the start, so a result of 0 means the message has this
  // prefix.
  EXPECT_EQ(UnmarshalLockFile("modules: [1]\n").error().Message().rfind("lockfile: parse: yaml: unmarshal errors:", 0),
            0u);
}

TEST(LockFile, Validate) {
  struct Case {
    const char* name;
    int schema;
    std::string module, version, hash;
    std::string want;
  } cases[] = {
      {"valid", 1, "acme/web", "1.2.0", kHashA, ""},
      {"upper-case digits pass here", 1, "acme/web", "1.2.0", "sha256:" + std::string(64, 'A'), ""},
      {"schema 2", 2, "acme/web", "1.2.0", kHashA, "lockfile: schema_version 2 unsupported (want 1)"},
      {"name", 1, "web", "1.2.0", kHashA, "lockfile: module name \"web\" must be namespaced vendor/pkg"},
      {"version", 1, "acme/web", "x", kHashA,
       "lockfile: \"acme/web\" version \"x\" invalid semver: invalid semantic version"},
      {"63 digits", 1, "acme/web", "1.0.0", "sha256:" + std::string(63, 'a'),
       "lockfile: \"acme/web\" hash \"sha256:" + std::string(63, 'a') + "\" must be sha256:<64 hex>"},
      {"not hex", 1, "acme/web", "1.0.0", "sha256:" + std::string(63, 'a') + "g",
       "lockfile: \"acme/web\" hash \"sha256:" + std::string(63, 'a') + "g\" must be sha256:<64 hex>"},
      {"bare digits", 1, "acme/web", "1.0.0", std::string(64, 'a'),
       "lockfile: \"acme/web\" hash \"" + std::string(64, 'a') + "\" must be sha256:<64 hex>"},
  };
  for (const Case& c : cases) {
    LockFile l;
    l.SchemaVersion = c.schema;
    // One module per case, so the expected message can only concern this entry or the schema.
    l.Modules[c.module] = {c.version, c.hash};
    Error err = l.Validate();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
  }
  // The default lock file passes: its schema is 1 and the module loop has nothing to visit.
  EXPECT_FALSE(LockFile{}.Validate());
  // Validate is overloaded in this namespace for Manifest pointers too; the cast states which one
  // is meant.
  EXPECT_EQ(Validate(static_cast<const LockFile*>(nullptr)).Message(), "lockfile: nil lockfile");
}

}  // namespace
}  // namespace zeltra::module::manifest
