// A CA and a leaf signed by it, declared in one state file and run through
// the engine; the leaf verifies against the CA with the openssl command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/statemgmt/parse.h"
#include "internal/statemgmt/resolve.h"
#include "internal/statemgmt/runner.h"
#include "internal/statemgmt/stdlib/pki/pki.h"
#include "pkg/process/process.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::pki {
namespace {

// The leaf comes first in the text but its require entry names the CA, so the CA has to be moved
// ahead of it before the run. The two keys use different types, so an ed25519 leaf is signed by an
// ecdsa CA. DIR is only a marker and must be replaced before parsing.
constexpr const char* kStateFile = R"(
x509:
  DIR/web.crt:
    state: present
    key_path: DIR/web.key
    common_name: web.internal
    subject_alt_names: [web.internal, 127.0.0.1]
    ca_cert: DIR/ca.crt
    ca_key: DIR/ca.key
    key_type: ed25519
    require:
      - x509: DIR/ca.crt
  DIR/ca.crt:
    state: present
    key_path: DIR/ca.key
    common_name: Internal CA
    is_ca: true
    key_type: ecdsa
)";

TEST(X509StateFile, LeafVerifiesAgainstTheCADeclaredBeforeIt) {
  if (!process::LookPath("openssl").ok()) GTEST_SKIP() << "the openssl command is not installed";
  testsupport::TempDir dir;
  std::string text = kStateFile;
  // Each search starts again from the beginning and the loop ends when no marker is left, so the
  // directory's own path must not contain DIR.
  for (size_t p; (p = text.find("DIR")) != std::string::npos;) text.replace(p, 3, dir.path());
  auto registry = NewRegistry();
  ASSERT_FALSE(registry->Register("x509", [] { return New(); }));
  auto file = Parse(text);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  auto decls = Resolver().Resolve(file->get());
  ASSERT_TRUE(decls.ok()) << decls.error().Message();
  ASSERT_EQ(decls->size(), 2u);
  // Proves the reordering: the CA is second in the file and first in the resolved list.
  EXPECT_EQ((*decls)[0]->name, dir.Join("ca.crt"));
  Runner runner = NewRunner(registry);
  auto ctx = context::Context::Background();
  auto first = runner.Run(ctx, *decls);
  ASSERT_FALSE(first.error) << first.error.Message();
  EXPECT_EQ(first.report->changed, 2);
  for (const auto& r : first.report->results) EXPECT_TRUE(r.test && *r.test) << r.decl_id << ": " << r.error.Message();
  auto second = runner.Run(ctx, *decls);
  ASSERT_FALSE(second.error);
  // The same declarations run again must leave both certificates alone; issuing either one anew
  // would count as a change.
  EXPECT_EQ(second.report->unchanged, 2);

  auto r = process::Run(ctx, process::Command{.path = "openssl",
                                              .args = {"verify", "-CAfile", dir.Join("ca.crt"), dir.Join("web.crt")}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, dir.Join("web.crt") + ": OK\n");
  auto ext = process::Run(ctx, process::Command{.path = "openssl",
                                                .args = {"x509", "-in", dir.Join("web.crt"), "-noout", "-ext",
                                                         "subjectAltName,basicConstraints,keyUsage"}});
  ASSERT_TRUE(ext.ok());
  for (const char* want : {"DNS:web.internal", "IP Address:127.0.0.1", "CA:FALSE", "Digital Signature, Key Encipherment"}) {
    EXPECT_NE(ext->out.find(want), std::string::npos) << want << "\n" << ext->out;
  }
  struct stat st {};
  // Private keys are for the owner only, while certificates can be read by others. The 0777 mask
  // drops the file type bits that stat returns in the same field.
  for (auto [f, mode] : {std::pair{"ca.key", 0600u}, {"web.key", 0600u}, {"ca.crt", 0644u}, {"web.crt", 0644u}}) {
    ASSERT_EQ(::stat(dir.Join(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << f;
  }
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::pki
