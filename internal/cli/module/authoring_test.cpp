// zeltra-module as a user runs it: the program's status and report lines,
// and the authoring commands on files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pkg/version/version.h"
#include "pkg/zip/testing.h"
#include "pkg/zip/zip.h"
#include "tests/support/fifo.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::module {
namespace {

using testsupport::ProgramResult;
using testsupport::RunProgram;

class Program : public ::testing::Test {
 protected:
  ProgramResult Module(std::vector<std::string> args, const std::string& dir = "") {
    return RunProgram("zeltra-module", std::move(args),
                      {.env = {"HOME=" + tmp.Join("home")}, .dir = dir.empty() ? tmp.path() : dir});
  }
  ProgramResult OpenSSL(std::vector<std::string> args) {
    return RunProgram("/usr/bin/openssl", std::move(args), {.dir = tmp.path()});
  }
  mode_t Mode(const std::string& rel) {
    struct stat st;
    EXPECT_EQ(::stat(tmp.Join(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
  std::vector<std::string> Entries(const std::string& rel) {
    std::string bytes = tmp.ReadFile(rel);
    auto r = zip::Reader::Open(bytes);
    EXPECT_TRUE(r.ok()) << rel;
    std::vector<std::string> names;
    if (r.ok()) {
      for (const auto& e : r->Entries()) names.push_back(e.name);
    }
    return names;
  }

  testsupport::TempDir tmp;
};

TEST_F(Program, StatusAndReports) {
  ProgramResult r = Module({});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Zeltrane Core module author + distribution CLI"), std::string::npos);

  r = Module({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("zeltra-module " + std::string(version::Get().Version) + "\ncommit: ", 0), 0u) << r.out;

  // Reached through zeltractl as a plug-in.
  ProgramResult via = RunProgram("zeltractl", {"module", "--version"}, {.dir = tmp.path()});
  EXPECT_EQ(via.code, 0) << via.err;
  EXPECT_EQ(via.out, r.out);
  via = RunProgram("zeltractl", {"module", "init", "x"}, {.dir = tmp.path()});
  EXPECT_EQ(via.code, 1);
  EXPECT_EQ(via.err, "error: module: name \"x\" must be namespaced vendor/pkg\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"bogus"}, "error: unknown command \"bogus\" for \"zeltra-module\"\n"},
      {{"init"}, "error: accepts 1 arg(s), received 0\n"},
      {{"validate", "a", "b"}, "error: accepts at most 1 arg(s), received 2\n"},
      {{"clean", "x"}, "error: unknown command \"x\" for \"zeltra-module clean\"\n"},
      {{"sign", "m.zip"}, "error: module: --key is required\n"},
      {{"verify", "m.zip"}, "error: module: --key (trusted public key PEM) is required\n"},
  };
  for (const Case& c : cases) {
    r = Module(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Program, Init) {
  ProgramResult r = Module({"init", "acme/hello"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "scaffolded acme/hello in hello\n");
  EXPECT_EQ(tmp.ReadFile("hello/manifest.yaml"),
            "name: acme/hello\n"
            "version: 0.1.0\n"
            "type: starlark\n"
            "entrypoint: main.star\n"
            "description: A Zeltrane Core module\n"
            "license: Apache-2.0\n");
  const std::string main_star = tmp.ReadFile("hello/main.star");
  EXPECT_EQ(main_star.size(), 83u);
  EXPECT_EQ(main_star, "# `main(input)` is the module entrypoint.\ndef main(input):\n    return {\"ok\": True}\n");
  EXPECT_EQ(Mode("hello"), 0750u);
  EXPECT_EQ(Mode("hello/manifest.yaml"), 0600u);
  EXPECT_EQ(Mode("hello/main.star"), 0600u);

  r = Module({"init", "acme/hello"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: module: hello is not empty\n");

  r = Module({"init", "acme/web", "--dir", "deep/er/web"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "scaffolded acme/web in deep/er/web\n");
  EXPECT_TRUE(tmp.Exists("deep/er/web/main.star"));
  // An empty directory is as good as none.
  tmp.MakeDir("empty");
  EXPECT_EQ(Module({"init", "acme/e", "--dir", "empty"}).code, 0);

  for (const char* bad : {"hello", "Acme/hello", "acme/hello/x", "/hello"}) {
    r = Module({"init", bad});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string("error: module: name \"") + bad + "\" must be namespaced vendor/pkg\n");
  }
}

TEST_F(Program, ValidateAndBuild) {
  ASSERT_EQ(Module({"init", "acme/hello"}).code, 0);
  const std::string mod = tmp.Join("hello");
  ProgramResult r = Module({"validate"}, mod);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok: acme/hello@0.1.0\n");

  tmp.WriteFile("hello/module.lock", "schema_version: 1\nmodules: {}\n");
  tmp.WriteFile("hello/module.sig", "{}");
  tmp.WriteFile("hello/notes.txt.sig", "{}");
  tmp.WriteFile("hello/lib/util.star", "U = 1\n");
  r = Module({"build"}, mod);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "built hello-0.1.0.zip\n");
  EXPECT_EQ(Entries("hello/hello-0.1.0.zip"),
            (std::vector<std::string>{"lib/util.star", "main.star", "manifest.yaml"}));
  const std::string first = tmp.ReadFile("hello/hello-0.1.0.zip");
  ASSERT_EQ(Module({"build"}, mod).code, 0);
  EXPECT_TRUE(tmp.ReadFile("hello/hello-0.1.0.zip") == first);

  r = Module({"build", "hello", "-o", "out/h.zip"});
  EXPECT_EQ(r.code, 1);  // out/ does not exist
  EXPECT_EQ(r.err, "error: open out/h.zip: no such file or directory\n");
  tmp.MakeDir("out");
  r = Module({"build", "hello", "--output", "out/h.zip"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "built out/h.zip\n");
  // From outside, the archive built inside is one more file.
  EXPECT_EQ(Entries("out/h.zip"),
            (std::vector<std::string>{"hello-0.1.0.zip", "lib/util.star", "main.star", "manifest.yaml"}));

  tmp.WriteFile("bad/manifest.yaml", "name: acme/bad\nversion: 1.0.0\ntype: wasm\nentrypoint: main.star\n");
  r = Module({"build", "bad"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: manifest: type \"wasm\" is reserved for v1.1; v1.0 is starlark-only\n");
  EXPECT_FALSE(tmp.Exists("bad-1.0.0.zip"));
  r = Module({"validate", "missing"});
  EXPECT_EQ(r.err, "error: read manifest: open missing/manifest.yaml: no such file or directory\n");
  tmp.MakeDir("pipe");
  ASSERT_EQ(::mkfifo(tmp.Join("pipe/manifest.yaml").c_str(), 0600), 0);
  r = Module({"validate", "pipe"});
  EXPECT_EQ(r.err, "error: read manifest: open pipe/manifest.yaml: not a regular file\n");
}

TEST_F(Program, SignAndVerify) {
  ASSERT_EQ(Module({"init", "acme/hello"}).code, 0);
  ASSERT_EQ(Module({"build", "hello", "-o", "h.zip"}).code, 0);
  struct KeyCase {
    const char* name;
    std::vector<std::vector<std::string>> make;  // openssl runs writing <name>.pem
  } keys[] = {
      {"ed", {{"genpkey", "-algorithm", "ed25519", "-out", "ed.pem"}}},
      {"ec8", {{"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "ec8.pem"}}},
      {"sec1", {{"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "sec1.pem"}}},
      {"pkcs1",
       {{"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "rsa8.pem"},
        {"rsa", "-in", "rsa8.pem", "-traditional", "-out", "pkcs1.pem"}}},
  };
  for (const KeyCase& k : keys) {
    SCOPED_TRACE(k.name);
    for (const auto& run : k.make) ASSERT_EQ(OpenSSL(run).code, 0);
    const std::string name = k.name;
    ASSERT_EQ(OpenSSL({"pkey", "-in", name + ".pem", "-pubout", "-out", name + ".pub"}).code, 0);

    ProgramResult r = Module({"sign", "h.zip", "--key", name + ".pem", "-o", name + ".sig"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("signed: " + name + ".sig (key ", 0), 0u) << r.out;
    EXPECT_EQ(Mode(name + ".sig"), 0600u);
    const std::string sig = tmp.ReadFile(name + ".sig");
    EXPECT_EQ(sig.front(), '{');
    EXPECT_EQ(sig.back(), '}');  // no trailing newline

    r = Module({"verify", "h.zip", "--key", name + ".pub", "--sig", name + ".sig"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("verified: h.zip (key ", 0), 0u);
  }

  // The default signature path, then the archive changed after signing.
  ProgramResult r = Module({"sign", "h.zip", "--key", "ed.pem"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(tmp.Exists("h.zip.sig"));
  EXPECT_EQ(Module({"verify", "h.zip", "--key", "ed.pub"}).code, 0);
  std::string changed = tmp.ReadFile("h.zip");
  changed[40] ^= 1;
  tmp.WriteFile("h.zip", changed);
  r = Module({"verify", "h.zip", "--key", "ed.pub"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: verify: signature does not match\n");
  r = Module({"verify", "h.zip", "--key", "ec8.pub"});
  EXPECT_EQ(r.err.rfind("error: verify: signature key id not trusted: \"", 0), 0u) << r.err;

  ASSERT_EQ(OpenSSL({"genpkey", "-algorithm", "x25519", "-out", "x.pem"}).code, 0);
  ASSERT_EQ(OpenSSL({"genpkey", "-algorithm", "ed25519", "-aes256", "-pass", "pass:pw", "-out", "enc.pem"}).code, 0);
  tmp.WriteFile("none.pem", "no pem here\n");
  // A device given as a file is refused rather than read.
  struct Bad {
    const char* key;
    const char* err;
  } bad[] = {
      {"x.pem", "error: module: PKCS8 key is not a signer\n"},
      {"enc.pem", "error: module: unsupported private key (want PKCS8 / SEC1 EC / PKCS1 RSA PEM)\n"},
      {"ed.pub", "error: module: unsupported private key (want PKCS8 / SEC1 EC / PKCS1 RSA PEM)\n"},
      {"none.pem", "error: module: no PEM block in key\n"},
      {"/dev/zero", "error: open /dev/zero: not a regular file or pipe\n"},
  };
  for (const Bad& b : bad) {
    r = Module({"sign", "h.zip", "--key", b.key, "-o", "bad.sig"});
    EXPECT_EQ(r.code, 1) << b.key;
    EXPECT_EQ(r.err, b.err) << b.key;
  }
  EXPECT_FALSE(tmp.Exists("bad.sig"));
  r = Module({"verify", "h.zip", "--key", "ed.pem"});
  EXPECT_EQ(r.err.rfind("error: verify: invalid key: ", 0), 0u) << r.err;
  r = Module({"verify", "h.zip", "--key", "ed.pub", "--sig", "/dev/zero"});
  EXPECT_EQ(r.err, "error: open /dev/zero: not a regular file or pipe\n");

  // The archive, the key and the signature may come through pipes, as
  // `<(...)` gives them.
  for (const char* fifo : {"zip.fifo", "key.fifo", "sig.fifo"}) ASSERT_EQ(::mkfifo(tmp.Join(fifo).c_str(), 0600), 0);
  {
    testsupport::FifoWriter zip(tmp.Join("zip.fifo"), tmp.ReadFile("h.zip")),
        key(tmp.Join("key.fifo"), tmp.ReadFile("ed.pem"));
    r = Module({"sign", "zip.fifo", "--key", "key.fifo", "-o", "piped.sig"});
  }
  ASSERT_EQ(r.code, 0) << r.err;
  {
    testsupport::FifoWriter zip(tmp.Join("zip.fifo"), tmp.ReadFile("h.zip")),
        key(tmp.Join("key.fifo"), tmp.ReadFile("ed.pub")), sig(tmp.Join("sig.fifo"), tmp.ReadFile("piped.sig"));
    r = Module({"verify", "zip.fifo", "--key", "key.fifo", "--sig", "sig.fifo"});
  }
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("verified: zip.fifo (key ", 0), 0u) << r.out;


  // A signature over an archive that readers could unpack differently, or
  // over something that is no archive, verifies nothing.
  const std::string manifest = tmp.ReadFile("hello/manifest.yaml");
  struct Unsafe {
    const char* file;
    std::string bytes;
    std::string err;
  } unsafe[] = {
      {"twice.zip", zip::testing::Archive({{"manifest.yaml", manifest}, {"main.star", "x"}, {"main.star", "y"}}),
       "error: verify: zip: unsafe entry: \"main.star\": same path as \"main.star\"\n"},
      {"link.zip", zip::testing::Archive({{"manifest.yaml", manifest}, {"main.star", "/etc/passwd", true}}),
       "error: verify: zip: unsafe entry: \"main.star\": symbolic link\n"},
      {"text.zip", "not an archive", "error: verify: open zip: zip: not a valid zip file: too short\n"},
  };
  for (const Unsafe& u : unsafe) {
    SCOPED_TRACE(u.file);
    tmp.WriteFile(u.file, u.bytes);
    ASSERT_EQ(Module({"sign", u.file, "--key", "ed.pem"}).code, 0);
    r = Module({"verify", u.file, "--key", "ed.pub"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, u.err);
    EXPECT_EQ(r.out, "");
  }
}

// Outputs named with -o: a link keeps pointing at its file, which gets the
// output and keeps its mode; a pipe gets the bytes and stays a pipe.
TEST_F(Program, NamedOutputsKeepLinksAndPipes) {
  ASSERT_EQ(Module({"init", "acme/hello"}).code, 0);
  ASSERT_EQ(Module({"build", "hello", "-o", "h.zip"}).code, 0);
  ASSERT_EQ(OpenSSL({"genpkey", "-algorithm", "ed25519", "-out", "ed.pem"}).code, 0);
  struct Case {
    std::string name;
    std::vector<std::string> args;  // the output path follows
    std::string starts;             // what the output begins with
  } cases[] = {
      {"build", {"build", "hello", "-o"}, std::string("PK\x03\x04", 4)},
      {"sign", {"sign", "h.zip", "--key", "ed.pem", "-o"}, "{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp.WriteFile(c.name + "/real", "earlier", 0640);
    ASSERT_EQ(::symlink("real", tmp.Join(c.name + "/link").c_str()), 0);
    std::vector<std::string> args = c.args;
    args.push_back(c.name + "/link");
    ProgramResult r = Module(args);
    ASSERT_EQ(r.code, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::lstat(tmp.Join(c.name + "/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(tmp.ReadFile(c.name + "/real").rfind(c.starts, 0), 0u);
    EXPECT_EQ(Mode(c.name + "/real"), 0640u);

    const std::string fifo = tmp.Join(c.name + "/pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read end is open first, so the program's open for writing does
    // not wait; outputs this small fit the pipe's buffer.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    args.back() = c.name + "/pipe";
    r = Module(args);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(reader, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(reader);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(got.rfind(c.starts, 0), 0u);
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(tmp.List(c.name), (std::vector<std::string>{"link", "pipe", "real"}));

    // A regular file is replaced whole, never rewritten in place: a second
    // name for the earlier file keeps the earlier bytes.
    tmp.WriteFile(c.name + "/plain", "earlier", 0640);
    ASSERT_EQ(::link(tmp.Join(c.name + "/plain").c_str(), tmp.Join(c.name + "/earlier").c_str()), 0);
    args.back() = c.name + "/plain";
    r = Module(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(tmp.ReadFile(c.name + "/plain").rfind(c.starts, 0), 0u);
    EXPECT_EQ(Mode(c.name + "/plain"), 0640u);
    EXPECT_EQ(tmp.ReadFile(c.name + "/earlier"), "earlier");
  }

  // A build that fails part way leaves the archive from before as it was,
  // and no temporary file beside it.
  const std::string before = tmp.ReadFile("h.zip");
  ASSERT_EQ(::mkfifo(tmp.Join("hello/zz.fifo").c_str(), 0600), 0);
  ProgramResult r = Module({"build", "hello", "-o", "h.zip"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: hello/zz.fifo: not a regular file\n");
  EXPECT_TRUE(tmp.ReadFile("h.zip") == before);
  for (const std::string& name : tmp.List()) EXPECT_EQ(name.find(".h.zip"), std::string::npos) << name;
}

}  // namespace
}  // namespace zeltra::cli::module
