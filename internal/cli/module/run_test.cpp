// zeltra-module run and test as a user runs them: modules packed on the
// fly or built, signatures checked against trusted keys, a scaffolded
// module tested and run end to end inside its capabilities, and modules
// that try to leave them refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pkg/json/json.h"
#include "tests/support/fifo.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::module {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::ProgramResult;

// Gives each test a directory of its own, with home and tmp inside it. Temporary archives go to
// that tmp, so a test can tell that a run cleaned up by finding it empty.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.MakeDir("home");
    tmp.MakeDir("tmp");
    char buf[4096];
    // Scopes in manifests and paths in expected messages are built from the resolved path, which
    // differs from tmp.path() when the temporary directory is reached through a link.
    ASSERT_NE(::realpath(tmp.path().c_str(), buf), nullptr);
    root = buf;
  }

  // Runs the program in the test's directory, so relative arguments such as "./mod" resolve there.
  // HOME and TMPDIR are added to whatever environment the test passes.
  ProgramResult Module(std::vector<std::string> args, std::vector<std::string> env = {}) {
    env.push_back("HOME=" + tmp.Join("home"));
    env.push_back("TMPDIR=" + tmp.Join("tmp"));
    return testsupport::RunProgram("zeltra-module", std::move(args), {.env = env, .dir = tmp.path()});
  }
  // Runs in the test's directory, so key files named without a path land beside the modules.
  void OpenSSL(std::vector<std::string> args) {
    ASSERT_EQ(testsupport::RunProgram("/usr/bin/openssl", std::move(args), {.dir = tmp.path()}).code, 0);
  }
  // A module directory with this manifest tail and these files.
  void Write(const std::string& dir, const std::string& manifest_tail, std::map<std::string, std::string> files) {
    // The directory name doubles as the module name, and the tail is appended after the entrypoint
    // line, so it has to start with a top-level YAML key and end with a newline.
    tmp.WriteFile(dir + "/manifest.yaml",
                  "name: acme/" + dir + "\nversion: 1.0.0\ntype: starlark\nentrypoint: main.star\n" + manifest_tail);
    // Only the listed files are written; a second call for the same directory leaves its other
    // files in place.
    for (const auto& [name, content] : files) tmp.WriteFile(dir + "/" + name, content);
  }

  testsupport::TempDir tmp;
  std::string root;  // tmp's real path
};

// Covers the signature requirement, the JSON printed for a result, the type of input numbers, and
// the exact error for each kind of bad argument.
TEST_F(RunTest, RunsAModuleDirectory) {
  Write("mod", "",
        {{"main.star",
          "def main(input):\n  return {'b': input.get('n'), 'a': type(input.get('n', 0)), "
          "'html': '<&>', 'nested': {'z': [1, None, True]}}\n"}});

  // With no flags the run stops at the signature check, which comes after packing. The empty tmp
  // below therefore shows that an early return removes the archive too.
  ProgramResult r = Module({"run", "./mod"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: module run requires a signature: pass --sig <file> and --key <pem> to verify, or "
            "--skip-verification for local development\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(tmp.List("tmp").empty()) << "the archive packed on the fly is gone";

  // The input 1 arrives as a float yet prints as 1, not 1.0. The output also has its keys sorted,
  // although the script returns b before a.
  r = Module({"run", "./mod", "--skip-verification", "{\"n\":1}"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"a\": \"float\",\n"
            "  \"b\": 1,\n"
            "  \"html\": \"\\u003c\\u0026\\u003e\",\n"
            "  \"nested\": {\n"
            "    \"z\": [\n"
            "      1,\n"
            "      null,\n"
            "      true\n"
            "    ]\n"
            "  }\n"
            "}\n");
  EXPECT_TRUE(tmp.List("tmp").empty());

  // Without input the script falls back to its own literal 0, which is an int; only numbers that
  // come through the input JSON turn into floats.
  r = Module({"run", "./mod", "--skip-verification"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"a\": \"int\""));

  // Devices where files are expected are refused, never read.
  struct Case {
    std::vector<std::string> args;
    // The whole of standard error, final newline included.
    std::string err;
  } cases[] = {
      {{"run", "./mod", "--skip-verification", "[1]"}, "error: input JSON: want an object, got list\n"},
      {{"run", "/dev/zero", "--skip-verification"},
       "error: run module: loader: invalid module manifest: read /dev/zero: open /dev/zero: not a regular file or "
       "pipe\n"},
      {{"run", "./mod", "--sig", "s.sig", "--key", "/dev/zero"},
       "error: read key /dev/zero: open /dev/zero: not a regular file or pipe\n"},
      {{"run", "./mod", "--skip-verification", "{"}, "error: input JSON: unexpected end of JSON input\n"},
      {{"run", "./none", "--skip-verification"}, "error: stat ./none: no such file or directory\n"},
      {{"run"}, "error: accepts between 1 and 2 arg(s), received 0\n"},
      {{"run", "./mod", "--sig", "s.sig"},
       "error: module run requires a signature: pass --sig <file> and --key <pem> "
       "to verify, or --skip-verification for local development\n"},
      {{"run", "./mod", "--sig", "s.sig", "--key", "missing.pub"},
       "error: read key missing.pub: open missing.pub: no such file or directory\n"},
  };
  // No s.sig exists in this test. Keys are read before the signature, so the cases that name it
  // still report the key, and a missing --key is reported before any file is opened.
  for (const Case& c : cases) {
    r = Module(c.args);
    EXPECT_EQ(r.code, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }

  // What the entry script prints as it starts goes to standard error; what
  // main prints is the call's log, not shown.
  Write("printer", "", {{"main.star", "print('hi')\ndef main(input):\n  print('inside')\n  return {}\n"}});
  r = Module({"run", "printer", "--skip-verification"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "hi\n");
  EXPECT_EQ(r.out, "{}\n");

  // A bad manifest fails before anything else, and leaves nothing behind.
  tmp.WriteFile("mod/manifest.yaml", "name: acme/mod\nversion: x\ntype: starlark\nentrypoint: main.star\n");
  // This call lacks the signature flags as well, so getting the manifest error shows which check
  // runs first.
  r = Module({"run", "./mod"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("error: manifest: version \"x\" is not valid semver"));
  EXPECT_TRUE(tmp.List("tmp").empty());
}

// A module directory with a link to a key elsewhere on the host is neither
// built nor packed for a run; a link that stays inside is packed as its
// file.
TEST_F(RunTest, LinksLeavingTheModuleAreNotPacked) {
  tmp.WriteFile("host/id_ed25519", "PRIVATE KEY\n");
  Write("mod", "", {{"main.star", "def main(input):\n  return {}\n"}, {"lib/helper.star", "H = 1\n"}});
  // A relative target resolves from the link's own directory, so this one points at
  // mod/lib/helper.star and stays inside.
  ASSERT_EQ(::symlink("lib/helper.star", tmp.Join("mod/helper.star").c_str()), 0);
  ProgramResult r = Module({"run", "mod", "--skip-verification"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");

  // The absolute target lies beside mod, not under it. The same directory ran successfully just
  // above, so this link is the only cause of the refusals that follow.
  ASSERT_EQ(::symlink((root + "/host/id_ed25519").c_str(), tmp.Join("mod/deploy_key").c_str()), 0);
  // build and run must refuse with the same message, since both pack the directory.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"build", "mod", "-o", "out.zip"}, {"run", "mod", "--skip-verification"}}) {
    r = Module(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err, "error: mod/deploy_key: link leaves the module directory\n") << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
  EXPECT_FALSE(tmp.Exists("out.zip"));
  // run creates its temporary file before packing starts, so a refusal halfway through packing has
  // to remove it.
  EXPECT_TRUE(tmp.List("tmp").empty());
}

// Uses two key types, Ed25519 for a and P-256 for b, and signs with b alone, so a plays the part
// of a trusted key that did not sign.
TEST_F(RunTest, SignedRunsWithSeveralTrustedKeys) {
  OpenSSL({"genpkey", "-algorithm", "ed25519", "-out", "a.pem"});
  OpenSSL({"pkey", "-in", "a.pem", "-pubout", "-out", "a.pub"});
  OpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "b.pem"});
  OpenSSL({"pkey", "-in", "b.pem", "-pubout", "-out", "b.pub"});
  Write("mod", "", {{"main.star", "def main(input):\n  return {'signed': True}\n"}});
  // The signature made for this file is later checked against an archive packed afresh from mod,
  // which works only if packing the same tree twice gives the same bytes.
  ASSERT_EQ(Module({"build", "mod", "-o", "mod.zip"}).code, 0);
  ASSERT_EQ(Module({"sign", "mod.zip", "--key", "b.pem"}).code, 0);

  // Either trusted key: the archive packed on the fly is the built one.
  for (std::vector<std::string> args : {std::vector<std::string>{"run", "./mod"}, {"run", "mod.zip"}}) {
    // The signer's key comes second, so the check must find it among several keys and not stop at
    // the first.
    args.insert(args.end(), {"--sig", "mod.zip.sig", "--key", "a.pub", "--key", "b.pub"});
    ProgramResult r = Module(args);
    ASSERT_EQ(r.code, 0) << args[1] << ": " << r.err;
    EXPECT_EQ(r.out, "{\n  \"signed\": true\n}\n");
  }
  // The archive, its signature and the key through pipes, as `<(...)`
  // gives them.
  {
    std::vector<std::string> args = {"run"};
    std::vector<std::unique_ptr<testsupport::FifoWriter>> writers;
    // The empty flag marks the positional archive. The arguments become: run mod.zip.fifo --sig
    // mod.zip.sig.fifo --key b.pub.fifo. A pipe yields its bytes once, so the run cannot go back
    // and read an input again.
    for (const auto& [flag, file] : std::vector<std::pair<std::string, std::string>>{
             {"", "mod.zip"}, {"--sig", "mod.zip.sig"}, {"--key", "b.pub"}}) {
      const std::string fifo = tmp.Join(file + ".fifo");
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      // Opening a FIFO for reading waits for a writer, so the writers are set up before the
      // program starts, and they are kept in the vector while it runs.
      writers.push_back(std::make_unique<testsupport::FifoWriter>(fifo, tmp.ReadFile(file)));
      if (!flag.empty()) args.push_back(flag);
      args.push_back(fifo);
    }
    ProgramResult r = Module(args);
    writers.clear();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"signed\": true\n}\n");
  }
  // The signature itself is good, but its signer is not among the trusted keys, so the failure is
  // about the key id and not a mismatch. The id differs with each generated key, so only the text
  // before it is compared.
  ProgramResult only_a = Module({"run", "./mod", "--sig", "mod.zip.sig", "--key", "a.pub"});
  EXPECT_EQ(only_a.code, 1);
  EXPECT_THAT(only_a.err, StartsWith("error: run module: loader: verification failed: verify: signature key id not "
                                     "trusted: \""));

  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Only the beginning of the message; the parser's own details after it are not compared.
    std::string err;
  } cases[] = {
      {"bad signature file", {"run", "./mod", "--sig", "a.pub", "--key", "b.pub"}, "error: parse signature: "},
      {"missing signature",
       {"run", "./mod", "--sig", "none.sig", "--key", "b.pub"},
       "error: read signature: open none.sig: no such file or directory\n"},
      {"private key as trusted key",
       {"run", "./mod", "--sig", "mod.zip.sig", "--key", "b.pem"},
       "error: trust key b.pem: "},
  };
  // a.pub is a PEM key, not a signature, so it is read but fails to parse. b.pem holds a private
  // key and is refused before the signature file is opened.
  for (const Case& c : cases) {
    ProgramResult r = Module(c.args);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_THAT(r.err, StartsWith(c.err)) << c.name;
  }

  // An archive written inside the module directory changes what is packed.
  ASSERT_EQ(Module({"build", "mod", "-o", "mod/inside.zip"}).code, 0);
  // The signature is written outside mod, so inside.zip is the only file added to the tree. The
  // run then packs that file too, and its archive no longer has the bytes that were signed.
  ASSERT_EQ(Module({"sign", "mod/inside.zip", "--key", "b.pem", "-o", "inside.sig"}).code, 0);
  ProgramResult inside = Module({"run", "./mod", "--sig", "inside.sig", "--key", "b.pub"});
  EXPECT_EQ(inside.code, 1);
  EXPECT_EQ(inside.err, "error: run module: loader: verification failed: verify: signature does not match\n");
  ::unlink(tmp.Join("mod/inside.zip").c_str());

  // A file of the tree changed since signing.
  tmp.WriteFile("mod/main.star", "def main(input):\n  return {'signed': False}\n");
  // inside.zip has been removed again, so the edited main.star is the only difference from the
  // tree that mod.zip.sig covers.
  ProgramResult changed = Module({"run", "./mod", "--sig", "mod.zip.sig", "--key", "b.pub"});
  EXPECT_EQ(changed.code, 1);
  EXPECT_EQ(changed.err, "error: run module: loader: verification failed: verify: signature does not match\n");
}

// The module has three tests. The two in a_test.star pass; test_outside survives its first read,
// which is expected to fail, and then fails on the second, which nothing catches.
TEST_F(RunTest, TestCommand) {
  Write("mod", "capabilities:\n  kv: {}\n  fs.read:\n    paths: ['" + root + "/allowed/**']\n",
        {{"main.star", "def main(input):\n  return {'double': input['n'] * 2}\n"},
         {"a_test.star",
          "def test_double():\n  assert.eq({'double': 4}, main({'n': 2}))\n"
          "def test_kv():\n  kv.set('k', 'v')\n  assert.eq('v', kv.get('k'))\n"},
         {"b_test.star",
          "def test_outside():\n  assert.fails(lambda: fs.read('/etc/hostname'))\n  fs.read('/etc/passwd')\n"}});
  // The counts go to standard output even when a test fails, while the exit code and the error
  // line report the failure.
  ProgramResult r = Module({"test", "mod"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "tests: 2 passed, 1 failed\n");
  EXPECT_EQ(r.err, "error: module: 1 test(s) failed\n");

  // The failed capability calls, one JSON line each, on standard error.
  r = Module({"test", "mod", "--audit-level", "failure", "--audit-output", "stderr"});
  // Both refused reads are recorded, including the one wrapped in assert.fails: the audit follows
  // the capability call, not the verdict of the test.
  EXPECT_EQ(r.code, 1);
  std::vector<std::string> lines;
  // Collects the text before each newline; anything after the last newline would be dropped.
  for (size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.err.substr(at, nl - at));
  // Two audit records and then the program's own error line.
  ASSERT_EQ(lines.size(), 3u) << r.err;
  for (int i = 0; i < 2; ++i) {
    auto v = json::Decode(lines[i]);
    ASSERT_TRUE(v.ok()) << lines[i];
    EXPECT_EQ(v->find("capability")->as_string(), "fs.read");
    EXPECT_EQ(v->find("operation")->as_string(), "read");
    EXPECT_FALSE(v->find("success")->as_bool());
    EXPECT_EQ(v->find("module")->as_string(), "acme/mod");
  }
  EXPECT_EQ(lines[2], "error: module: 1 test(s) failed");

  std::string audit = tmp.Join("audit.jsonl");
  // With no --audit-level the successful kv calls are recorded as well as the failures, and the
  // records go to the named file.
  r = Module({"test", "mod", "--audit-output", audit});
  EXPECT_EQ(r.code, 1);
  std::string text = tmp.ReadFile("audit.jsonl");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;  // kv set, kv get, two reads

  ::unlink(tmp.Join("mod/b_test.star").c_str());
  // With b_test.star gone only the passing tests are left, so the same command now exits with 0.
  r = Module({"test", "mod"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "tests: 2 passed, 0 failed\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"test", "mod", "--audit-level", "bogus"},
       "error: moduletest: invalid audit option: level \"bogus\" (want all|failure)\n"},
      {{"test", "none"},
       "error: moduletest: invalid module manifest: open none/manifest.yaml: no such file or directory\n"},
      {{"test", "a", "b"}, "error: accepts at most 1 arg(s), received 2\n"},
  };
  // These errors come up before any test has run, so not even the counts line is printed.
  for (const Case& c : cases) {
    r = Module(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }

  // Without test files, and from the module's own directory.
  Write("plain", "", {{"main.star", "def main(input):\n  return {}\n"}});
  // The Module helper always runs in the test's top directory, so the program is started directly
  // here. Without an argument the working directory is the module, and having no tests counts as
  // success.
  r = testsupport::RunProgram("zeltra-module", {"test"},
                              {.env = {"HOME=" + tmp.Join("home")}, .dir = tmp.Join("plain")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "tests: 0 passed, 0 failed\n");
}

// A module scaffolded by init grows capabilities and a test file, then is
// tested and run end to end; every way out of its capabilities is refused.
TEST_F(RunTest, ScaffoldedModuleStaysInsideItsCapabilities) {
  ASSERT_EQ(Module({"init", "acme/notes"}).code, 0);
  tmp.WriteFile("data/in.txt", "hello");
  tmp.WriteFile("outside/secret.txt", "outside");
  // Sets up three ways out of data: a link to a file, a link to a directory and, below, a hard
  // link to the same file.
  ASSERT_EQ(::symlink((root + "/outside/secret.txt").c_str(), tmp.Join("data/escape.txt").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/outside").c_str(), tmp.Join("data/outdir").c_str()), 0);
  // A hard link has no target to resolve, so by its path this file lies inside data. It can only
  // be told apart by its link count, which is what the expected refusal names.
  ASSERT_EQ(::link((root + "/outside/secret.txt").c_str(), tmp.Join("data/hard.txt").c_str()), 0);
  // Everything under data is readable and writable except data/locked, where the denied pattern
  // wins over the allowed one. Of the caller's variables, exec names only NOTES_MODE.
  tmp.WriteFile("notes/manifest.yaml",
                "name: acme/notes\nversion: 0.1.0\ntype: starlark\nentrypoint: main.star\n"
                "capabilities:\n"
                "  fs.read:\n    paths: ['" +
                    root +
                    "/data/**']\n"
                    "  fs.write:\n    paths: ['" +
                    root + "/data/**']\n    denied_paths: ['" + root +
                    "/data/locked/*']\n"
                    "  kv: {}\n"
                    "  log: {}\n"
                    "  exec:\n    commands: [env]\n    env: [NOTES_MODE]\n"
                    "limits:\n  timeout: 10s\n");
  // copy writes the text in upper case but returns it unchanged, so the file and the printed
  // result can be told apart. Only the names of environment variables are returned, sorted to keep
  // the output stable.
  tmp.WriteFile("notes/main.star",
                "DATA = '" + root +
                    "/data'\n"
                    "def copy(name, to):\n"
                    "  text = fs_read(DATA + '/' + name)\n"
                    "  fs_write(DATA + '/' + to, text.upper())\n"
                    "  return text\n"
                    "def main(input):\n"
                    "  text = copy(input['from'], input['to'])\n"
                    "  log('info', 'copied ' + input['from'])\n"
                    "  out, err = exec_run('env')\n"
                    "  return {'copied': text, 'env': sorted([l.split('=')[0] for l in out.splitlines()])}\n");
  // The test file uses DATA from main.star and calls capabilities as fs.read and exec.run, where
  // the script itself writes fs_read and exec_run. One escape that unexpectedly succeeds fails the
  // whole of test_escapes_refused.
  tmp.WriteFile("notes/main_test.star",
                "def test_copy():\n"
                "  assert.eq('hello', fs.read(DATA + '/in.txt'))\n"
                "  fs.write(DATA + '/out.txt', 'x')\n"
                "  assert.eq('x', fs.read(DATA + '/out.txt'))\n"
                "def test_escapes_refused():\n"
                "  for path in ['/etc/passwd', DATA + '/escape.txt', DATA + '/outdir/secret.txt', DATA + "
                "'/../outside/secret.txt']:\n"
                "    assert.fails(lambda: fs.read(path), path)\n"
                "  assert.fails(lambda: fs.write(DATA + '/outdir/new.txt', 'x'))\n"
                "  assert.fails(lambda: fs.write(DATA + '/locked/x', 'x'))\n"
                "  assert.fails(lambda: exec.run('sh', ['-c', 'id']))\n");
  ProgramResult r = Module({"test", "notes"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "tests: 2 passed, 0 failed\n");

  // The run sees only the environment its manifest grants.
  std::vector<std::string> env = {"LANG=C.UTF-8", "NOTES_MODE=fast", "ZELTRA_API_KEY=not-for-modules",
                                  "AWS_SECRET_ACCESS_KEY=also-not"};
  r = Module({"run", "notes", "--skip-verification", "{\"from\": \"in.txt\", \"to\": \"copy.txt\"}"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  // The program was started with HOME, TMPDIR and two key variables as well, and none of them
  // reaches the command. NOTES_MODE is there because the manifest names it.
  EXPECT_EQ(r.out,
            "{\n  \"copied\": \"hello\",\n  \"env\": [\n    \"LANG\",\n    \"NOTES_MODE\",\n    \"PATH\"\n  ]\n}\n");
  EXPECT_EQ(tmp.ReadFile("data/copy.txt"), "HELLO");
  EXPECT_THAT(r.err, HasSubstr("level=INFO msg=\"copied in.txt\""));
  EXPECT_THAT(r.err, Not(HasSubstr("not-for-modules")));

  // Every way out is refused, and nothing outside is touched.
  struct Case {
    std::string from, to;
    // The last line of the traceback on standard error, without its newline.
    std::string last_line;
  } cases[] = {
      {"../outside/secret.txt", "x.txt",
       "Error: fs_read: capability: path outside allowed scope: \"" + root + "/data/../outside/secret.txt\""},
      {"escape.txt", "x.txt",
       "Error: fs_read: capability: path outside allowed scope: \"" + root + "/data/escape.txt\""},
      {"outdir/secret.txt", "x.txt",
       "Error: fs_read: capability: path outside allowed scope: \"" + root + "/data/outdir/secret.txt\""},
      {"in.txt", "outdir/stolen.txt",
       "Error: fs_write: capability: path outside allowed scope: \"" + root + "/data/outdir/stolen.txt\""},
      {"in.txt", "locked/x.txt",
       "Error: fs_write: capability: path outside allowed scope: \"" + root + "/data/locked/x.txt\" (denied)"},
      {"in.txt", "hard.txt", "Error: fs_write: open " + root + "/data/hard.txt: file has more than one link"},
  };
  // The names are put into the JSON unescaped, so a case must not contain quotes or backslashes.
  // The first three cases fail at the read and never get to write; the other three read in.txt
  // successfully and fail at the write.
  for (const Case& c : cases) {
    r = Module({"run", "notes", "--skip-verification", "{\"from\": \"" + c.from + "\", \"to\": \"" + c.to + "\"}"});
    EXPECT_EQ(r.code, 1) << c.from;
    EXPECT_THAT(r.err, StartsWith("error: run module: starlark: execution error: Traceback")) << c.from;
    // The final newline is cut off first; otherwise rfind would find it and the text after it
    // would be empty.
    std::string last = r.err.substr(0, r.err.size() - 1);
    EXPECT_EQ(last.substr(last.rfind('\n') + 1), c.last_line) << c.from;
  }
  // A write that followed the outdir link would have created the file here.
  EXPECT_FALSE(tmp.Exists("outside/stolen.txt"));
  // hard.txt shares its content with this file, so a write through it would show up here as
  // "HELLO".
  EXPECT_EQ(tmp.ReadFile("outside/secret.txt"), "outside");

  // Names of capabilities the module does not hold do not exist for it.
  tmp.WriteFile("notes/main.star", "def main(input):\n  return http_get('http://127.0.0.1:1/')\n");
  r = Module({"run", "notes", "--skip-verification"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: run module: loader: runtime init: starlark: compile failed: main.star:2:10: undefined: "
            "http_get\n");
}

// The highest resident size of any child this process has waited for.
int64_t ChildrenPeakRss() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  // Linux reports ru_maxrss in kilobytes; callers compare bytes.
  return static_cast<int64_t>(ru.ru_maxrss) * 1024;
}

// A module that outgrows the interpreter's default memory limit (256 MiB),
// filling a dict or splitting a text into ever more pieces, is stopped as it
// reaches the limit, not after: the run's peak resident size stays within a
// small multiple of the limit.
TEST_F(RunTest, ModuleOutgrowingTheMemoryLimitIsStopped) {
  // 256 << 20 is 268435456, the figure that the expected messages below spell out.
  constexpr int64_t kLimit = int64_t{256} << 20;
  // Room for the program itself and the allocator's own (and, instrumented,
  // the sanitizer's shadow and quarantine).
  constexpr int64_t kBound = 3 * kLimit;
  struct Case {
    // The name also serves as the module's directory, so each case needs a different one.
    std::string name, main, last_line;  // the error's last line, up to the figures
  } cases[] = {
      {"dict", "def main(input):\n  d = {}\n  for i in range(30000000):\n    d[i] = i\n  return {'n': len(d)}\n",
       "Error: memory limit of 268435456 bytes exceeded ("},
      {"split", "def main(input):\n  return {'n': len(('a,' * 100000000).split(','))}\n",
       "Error: split: memory limit of 268435456 bytes exceeded ("},
  };
  // In the split case the text takes 200,000,000 bytes, which still fits under the limit of
  // 268,435,456. The roughly 100 million pieces do not, so the error comes from split and not from
  // building the text.
  for (const Case& c : cases) {
    Write(c.name, "", {{"main.star", c.main}});
    ProgramResult r = Module({"run", c.name, "--skip-verification"});
    EXPECT_EQ(r.code, 1) << c.name << ": " << r.out;
    EXPECT_THAT(r.err, StartsWith("error: run module: starlark: execution error: Traceback")) << c.name;
    std::string last = r.err.substr(0, r.err.size() - 1);
    // Only the text up to the opening bracket is compared, because the figures after it may vary.
    EXPECT_THAT(last.substr(last.rfind('\n') + 1), StartsWith(c.last_line)) << c.name;
    // The peak covers all children so far and never goes down, so after the second case this
    // bounds both runs.
    EXPECT_LT(ChildrenPeakRss(), kBound) << c.name;
  }
}

}  // namespace
}  // namespace zeltra::cli::module
