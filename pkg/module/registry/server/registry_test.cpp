// The registry over the file-system storage, without HTTP: the versions it
// keeps of each module against what others store beside it, what a
// listing costs once they are kept, and what a reader finds between the
// steps of a publication.
#include "pkg/module/registry/server/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "internal/registry/storage/filesystem.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/module/cas/hash.h"
#include "pkg/module/registry/server/test_fixture.h"

namespace zeltra::module::registry::server {
namespace {

using testing::ManifestText;
using testing::Package;
using ::zeltra::registry::storage::Filesystem;
using ::zeltra::registry::storage::FilesystemOptions;

const context::Context bg;

// As if the directory had not changed for a minute: its stamp is trusted.
void Backdate(const std::string& path) {
  timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::shared_ptr<Registry> Over(const std::string& root, FilesystemOptions opts = {}) {
  return std::make_shared<Registry>(std::make_shared<Filesystem>(root, std::move(opts)));
}

std::string List(Registry& reg, std::string_view name) {
  auto list = reg.versionList(bg, name);
  return list.ok() ? *list : "<" + list.error().Message() + ">";
}

Error Publish(Registry& reg, const std::string& name, const std::string& version, const std::string& sig = "") {
  const std::string m = ManifestText(name, version);
  return reg.PublishSigned(bg, m, Package(m), sig);
}

// What another process, another registry over the same directory, or one
// run before, stores is listed; so is a version whose record is written
// into a directory that was there already (as publications did before).
TEST(Registry, ListsFollowWhatOthersStore) {
  testsupport::TempDir tmp;
  const std::string root = tmp.MakeDir("data");
  const std::string module = root + "/acme/hello";
  auto reg = Over(root);
  auto other = Over(root);
  EXPECT_EQ(List(*reg, "acme/hello"), "<registry: not found: module \"acme/hello\">");

  ASSERT_FALSE(Publish(*reg, "acme/hello", "1.0.0"));
  Backdate(module);
  EXPECT_EQ(List(*reg, "acme/hello"), "1.0.0\n");
  EXPECT_EQ(List(*reg, "acme/hello"), "1.0.0\n");  // kept
  ASSERT_FALSE(Publish(*other, "acme/hello", "1.1.0"));
  EXPECT_EQ(List(*reg, "acme/hello"), "1.0.0\n1.1.0\n");

  // A writer that makes the directory first and the record last.
  Backdate(module);
  EXPECT_EQ(List(*reg, "acme/hello"), "1.0.0\n1.1.0\n");
  tmp.WriteFile("data/acme/hello/2.0.0/manifest.yaml", ManifestText("acme/hello", "2.0.0"));
  EXPECT_EQ(List(*reg, "acme/hello"), "1.0.0\n1.1.0\n");
  Backdate(module);
  EXPECT_EQ(List(*reg, "acme/hello"), "1.0.0\n1.1.0\n");
  tmp.WriteFile("data/acme/hello/2.0.0/info.json", R"({"version":"2.0.0"})");
  EXPECT_EQ(List(*reg, "acme/hello"), "1.0.0\n1.1.0\n2.0.0\n");
  auto vs = reg->versions(bg, "acme/hello");
  ASSERT_TRUE(vs.ok());
  EXPECT_EQ(vs->size(), 3u);

  // The same version again, through either registry, is refused.
  EXPECT_TRUE(Publish(*other, "acme/hello", "2.0.0+b1").Is(ErrVersionExists));
  EXPECT_TRUE(Publish(*reg, "acme/hello", "1.1.0").Is(ErrVersionExists));

  // A registry started afterwards reads the same; a module taken away by
  // hand is gone.
  EXPECT_EQ(List(*Over(root), "acme/hello"), "1.0.0\n1.1.0\n2.0.0\n");
  ASSERT_FALSE(fsutil::RemoveTree(module));
  EXPECT_EQ(List(*reg, "acme/hello"), "<registry: not found: module \"acme/hello\">");
}

// Counts the storage operations the registry asks for.
class Counting final : public storage::Storage {
 public:
  explicit Counting(std::shared_ptr<storage::Storage> inner) : inner_(std::move(inner)) {}
  std::map<std::string, int> calls;

  Error Delete(const context::Context& ctx, std::string_view key) override {
    ++calls["Delete"];
    return inner_->Delete(ctx, key);
  }
  Result<bool> Exists(const context::Context& ctx, std::string_view key) override {
    ++calls["Exists"];
    return inner_->Exists(ctx, key);
  }
  Result<std::unique_ptr<storage::Object>> Get(const context::Context& ctx, std::string_view key) override {
    ++calls["Get"];
    return inner_->Get(ctx, key);
  }
  Error Health(const context::Context& ctx) override { return inner_->Health(ctx); }
  Result<std::vector<std::string>> List(const context::Context& ctx, std::string_view prefix) override {
    ++calls["List"];
    return inner_->List(ctx, prefix);
  }
  Error Put(const context::Context& ctx, std::string_view key, byteio::Reader& src) override {
    ++calls["Put"];
    return inner_->Put(ctx, key, src);
  }
  Error PutAll(const context::Context& ctx, std::string_view prefix,
               std::span<const storage::NamedObject> objects) override {
    ++calls["PutAll"];
    return inner_->PutAll(ctx, prefix, objects);
  }
  Result<storage::Levels> ListLevels(const context::Context& ctx, std::string_view prefix) override {
    ++calls["ListLevels"];
    return inner_->ListLevels(ctx, prefix);
  }
  Result<std::string> Stamp(const context::Context& ctx, std::string_view prefix) override {
    ++calls["Stamp"];
    return inner_->Stamp(ctx, prefix);
  }
  Result<storage::Info> Stat(const context::Context& ctx, std::string_view key) override {
    ++calls["Stat"];
    return inner_->Stat(ctx, key);
  }

 private:
  std::shared_ptr<storage::Storage> inner_;
};

// Once a module's versions are kept, listing it asks the storage for the
// module's stamp, and for the record of each version directory that had
// none, whatever the number of versions.
TEST(Registry, ListCostsTheSameWhateverTheVersions) {
  testsupport::TempDir tmp;
  std::string want;
  for (int i = 0; i <= 100; ++i) {
    const std::string v = "0." + std::to_string(i) + ".0";
    tmp.WriteFile("data/acme/many/" + v + "/info.json", "{}");
    want += v + "\n";
  }
  tmp.WriteFile("data/acme/many/9.0.0/module.zip", "a publication that failed");
  Backdate(tmp.Join("data/acme/many"));
  auto counting = std::make_shared<Counting>(std::make_shared<Filesystem>(tmp.Join("data")));
  Registry reg(counting);

  EXPECT_EQ(List(reg, "acme/many"), want);
  EXPECT_EQ(counting->calls, (std::map<std::string, int>{{"Exists", 102}, {"ListLevels", 1}}));
  counting->calls.clear();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(List(reg, "acme/many"), want);
  EXPECT_EQ(counting->calls, (std::map<std::string, int>{{"Exists", 50}, {"Stamp", 50}}));
}

// Between any two steps of a publication a reader (another process, or
// this one after a crash) finds the version whole or not at all, and a
// publication that fails at a step leaves it so too.
TEST(Registry, PublicationIsWholeOrAbsent) {
  testsupport::TempDir tmp;
  const std::string root = tmp.MakeDir("data");
  const std::string manifest = ManifestText("acme/hello", "1.0.0");
  const std::string zip = Package(manifest);
  const std::string sig = R"({"algorithm":"ed25519","signature":"c2ln"})";

  // "absent", "whole", or what was found of it.
  auto look = [&] {
    auto reader = Over(root);
    auto read = [&](const std::string& key) {
      auto b = reader->getBytes(bg, key);
      return b.ok() ? *b : b.error().Is(ErrModuleNotFound) ? "-" : "<" + b.error().Message() + ">";
    };
    auto info = reader->readInfo(bg, "acme/hello", "1.0.0");
    std::string found = List(*reader, "acme/hello") + "|" + read(manifestKey("acme/hello", "1.0.0")) + "|" +
                        read(zipKey("acme/hello", "1.0.0")) + "|" + read(sigKey("acme/hello", "1.0.0")) + "|" +
                        (info.ok() ? info->Hash : "-");
    if (found == "<registry: not found: module \"acme/hello\">|-|-|-|-") return std::string("absent");
    if (found == "1.0.0\n|" + manifest + "|" + zip + "|" + sig + "|" + cas::HashBytes(zip)) return std::string("whole");
    return found;
  };

  std::vector<std::string> seen;
  std::string fail_at;
  auto reg = Over(root, {.AfterStep = [&](std::string_view step) -> Error {
                    seen.push_back(std::string(step) + ": " + look());
                    if (step == fail_at) return Error::New("broken after " + std::string(step));
                    return {};
                  }});
  const std::string m = "data/acme/hello";
  const std::vector<std::string> all_steps = {"staged: absent", "synced: absent", "committed: whole"};
  struct Case {
    std::string step;
    size_t steps_seen;
    std::string left;
  };
  const Case failures[] = {{"staged", 1, "absent"}, {"synced", 2, "absent"}, {"committed", 3, "whole"}};
  for (const auto& c : failures) {
    SCOPED_TRACE(c.step);
    if (tmp.Exists(m)) {
      ASSERT_FALSE(fsutil::RemoveTree(tmp.Join(m)));
    }
    fail_at = c.step;
    seen.clear();
    EXPECT_EQ(reg->PublishSigned(bg, manifest, zip, sig).Message(), "broken after " + c.step);
    EXPECT_EQ(seen, std::vector<std::string>(all_steps.begin(), all_steps.begin() + c.steps_seen));
    EXPECT_EQ(look(), c.left);
    // Nothing else is left, not even hidden.
    EXPECT_EQ(tmp.List(m), c.left == "whole" ? std::vector<std::string>{"1.0.0"} : std::vector<std::string>{});

    fail_at = "";
    seen.clear();
    Error again = reg->PublishSigned(bg, manifest, zip, sig);
    if (c.left == "absent") {
      EXPECT_FALSE(again) << again.Message();
      EXPECT_EQ(seen, all_steps);
    } else {
      EXPECT_TRUE(again.Is(ErrVersionExists)) << again.Message();
    }
    EXPECT_EQ(look(), "whole");
  }
}

}  // namespace
}  // namespace zeltra::module::registry::server
