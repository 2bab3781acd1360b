// The whole life of a few modules through zeltra-module and a registry:
// scaffold, build, sign, publish, install with and without a trusted key,
// refusals of an unsigned and of a tampered package, tree, update, clean.
// Run by the end-to-end tests against each registry they start.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/module/cas/hash.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::module::e2e {

struct Registry {
  std::string url;
  // Replaces the stored package of a published version behind the
  // registry's back.
  std::function<void(const std::string& name, const std::string& version, const std::string& zip)> tamper;
};

inline void RunFlow(const Registry& reg) {
  using testsupport::ProgramResult;
  testsupport::TempDir tmp("zeltra-module-e2e");
  const std::string home = tmp.Join("home");
  const std::string cache = home + "/.zeltra/modules";
  auto run = [&](const std::string& program, std::vector<std::string> args, const std::string& dir) {
    return testsupport::RunProgram(program, std::move(args), {.env = {"HOME=" + home}, .dir = tmp.Join(dir)});
  };
  auto mod = [&](std::vector<std::string> args, const std::string& dir = "") {
    return run("zeltra-module", std::move(args), dir);
  };
  auto ok = [&](std::vector<std::string> args, const std::string& dir = "") {
    ProgramResult r = mod(args, dir);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    return r;
  };
  auto fails = [&](std::vector<std::string> args, const std::string& dir = "") {
    ProgramResult r = mod(args, dir);
    EXPECT_EQ(r.code, 1) << args[0] << ": " << r.out;
    return r.err;
  };
  const std::string R = reg.url;

  ASSERT_EQ(run("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", "k.pem"}, "").code, 0);
  ASSERT_EQ(run("/usr/bin/openssl", {"pkey", "-in", "k.pem", "-pubout", "-out", "k.pub"}, "").code, 0);
  const std::string key = tmp.Join("k.pem"), pub = tmp.Join("k.pub");

  // Author and publish: base (signed), lib on base (signed), extra (unsigned).
  auto author = [&](const std::string& name, const std::string& version, const std::string& deps, bool sign) {
    std::string dir = name.substr(name.find('/') + 1);
    if (!tmp.Exists(dir)) {
      ASSERT_EQ(mod({"init", name}).code, 0);
    }
    tmp.WriteFile(dir + "/manifest.yaml",
                  "name: " + name + "\nversion: " + version + "\ntype: starlark\nentrypoint: main.star\n" + deps);
    std::string zip = dir + "-" + version + ".zip";
    ProgramResult b = ok({"build"}, dir);
    EXPECT_EQ(b.out, "built " + zip + "\n");
    if (sign) ok({"sign", zip, "--key", key}, dir);
    ProgramResult p = ok({"publish", zip, "--registry", R}, dir);
    EXPECT_EQ(p.out, "published to " + R + "\n");
  };
  author("acme/base", "0.1.0", "", true);
  author("acme/lib", "0.1.0", "dependencies:\n    acme/base: ^0.1\n", true);
  author("acme/extra", "0.1.0", "", false);
  ASSERT_EQ(mod({"init", "acme/app"}).code, 0);
  tmp.WriteFile("app/manifest.yaml",
                "name: acme/app\nversion: 1.0.0\ntype: starlark\nentrypoint: main.star\n"
                "dependencies:\n    acme/lib: ^0.1\n");
  ok({"validate"}, "app");

  // Install without a key: warned, hash-checked, cached, locked.
  ProgramResult r = ok({"install", "--registry", R}, "app");
  EXPECT_EQ(r.out, "installed acme/base 0.1.0\ninstalled acme/lib 0.1.0\n");
  EXPECT_EQ(r.err, "warning: no --key given: module signatures are not verified\n");
  const std::string base_hash = ::zeltra::module::cas::HashBytes(tmp.ReadFile("base/base-0.1.0.zip"));
  const std::string lib_hash = ::zeltra::module::cas::HashBytes(tmp.ReadFile("lib/lib-0.1.0.zip"));
  EXPECT_EQ(tmp.ReadFile("app/module.lock"),
            "schema_version: 1\n"
            "modules:\n"
            "    acme/base:\n"
            "        version: 0.1.0\n"
            "        hash: " +
                base_hash +
                "\n"
                "    acme/lib:\n"
                "        version: 0.1.0\n"
                "        hash: " +
                lib_hash + "\n");
  EXPECT_EQ(tmp.List("home/.zeltra/modules").size(), 2u);
  EXPECT_EQ(tmp.ReadFile("home/.zeltra/modules/" + base_hash.substr(7) + "/content"),
            tmp.ReadFile("base/base-0.1.0.zip"));

  // With the key, through zeltractl.
  EXPECT_EQ(mod({"clean"}).code, 0);
  r = run("zeltractl", {"module", "install", "--registry", R, "--key", pub}, "app");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "installed acme/base 0.1.0\ninstalled acme/lib 0.1.0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tmp.List("home/.zeltra/modules").size(), 2u);

  // An unsigned module is refused when a key is required, taken without.
  EXPECT_EQ(fails({"install", "acme/extra@0.1.0", "--registry", R, "--key", pub, "--dir", "vendor"}),
            "error: module: acme/extra@0.1.0 is unsigned but --key was given\n");
  EXPECT_FALSE(tmp.Exists("vendor/module.lock"));
  r = ok({"install", "acme/extra@0.1.0", "--registry", R, "--dir", "vendor"});
  EXPECT_EQ(r.out, "installed acme/extra 0.1.0\n");
  EXPECT_NE(tmp.ReadFile("vendor/module.lock").find("acme/extra:"), std::string::npos);
  // Without --dir, the lock file of a spec goes to the working directory.
  tmp.MakeDir("plain");
  r = ok({"install", "acme/extra@0.1.0", "--registry", R}, "plain");
  EXPECT_EQ(tmp.List("plain"), std::vector<std::string>{"module.lock"});
  EXPECT_EQ(tmp.ReadFile("plain/module.lock"), tmp.ReadFile("vendor/module.lock"));

  // A package changed in the registry after it was signed is refused, and
  // never enters the cache.
  author("acme/lib", "0.2.0", "dependencies:\n    acme/base: ^0.1\n", true);
  std::string tampered = tmp.ReadFile("lib/lib-0.2.0.zip");
  tampered[tampered.size() / 2] ^= 0x20;
  reg.tamper("acme/lib", "0.2.0", tampered);
  EXPECT_EQ(fails({"install", "acme/lib@0.2.0", "--registry", R, "--key", pub, "--dir", "t"}),
            "error: module: acme/lib@0.2.0 signature: verify: signature does not match\n");
  EXPECT_FALSE(tmp.Exists("home/.zeltra/modules/" + ::zeltra::module::cas::HashBytes(tampered).substr(7)));
  EXPECT_FALSE(tmp.Exists("t/module.lock"));

  // The tree shows each module at its selected version.
  r = ok({"tree", "--registry", R}, "app");
  EXPECT_EQ(r.out, "acme/app\n  acme/lib 0.1.0\n    acme/base 0.1.0\n");

  // A newer base required by the app: update re-resolves from scratch.
  author("acme/base", "0.1.7", "", true);
  tmp.WriteFile("app/manifest.yaml",
                "name: acme/app\nversion: 1.0.0\ntype: starlark\nentrypoint: main.star\n"
                "dependencies:\n    acme/lib: ^0.1\n    acme/base: '>=0.1.5'\n");
  r = ok({"update", "--registry", R}, "app");
  EXPECT_EQ(r.out, "updated module.lock (2 modules)\n");
  EXPECT_NE(tmp.ReadFile("app/module.lock").find("    acme/base:\n        version: 0.1.7\n"), std::string::npos);
  r = ok({"tree", "--registry", R}, "app");
  EXPECT_EQ(r.out, "acme/app\n  acme/base 0.1.7\n  acme/lib 0.1.0\n    acme/base 0.1.7\n");
  r = ok({"resolve", "--registry", R}, "app");
  EXPECT_EQ(r.out, "acme/base 0.1.7\nacme/lib 0.1.0\n");

  // The same version twice.
  EXPECT_EQ(fails({"publish", "base-0.1.7.zip", "--registry", R}, "base"),
            "error: module: version already exists on " + R + "\n");

  r = ok({"clean"});
  EXPECT_EQ(r.out, "cleaned " + cache + "\n");
  EXPECT_TRUE(tmp.List("home/.zeltra/modules").empty());
}

}  // namespace zeltra::cli::module::e2e
