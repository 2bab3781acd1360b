#include "internal/gitops/verification/workflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/fifo.h"
#include "tests/support/tempdir.h"

namespace zeltra::gitops::verification {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(LoadWorkflow, ReadsEveryKeyAndKeepsConfigAsWritten) {
  testsupport::TempDir dir;
  std::string path = dir.WriteFile("wf.yaml", R"(name: post-deploy
parallel: true
timeout: 2m30s
on_failure: continue
max_parallel: 3
extra_key: ignored
steps:
  - name: home
    type: http
    timeout: 1.5s
    retries: 2
    config:
      url: http://127.0.0.1/
      expect_status: 200.9
      headers: {X-A: b}
  - name: api
    type: grpc
    optional: true
    unknown: [1, 2]
    config:
      target: 127.0.0.1:1
      tls: true
  - name: disk
    type: command
    retries: -1
    config:
      command: df
      args: [-P, /]
)");
  auto wf = LoadWorkflow(path);
  ASSERT_TRUE(wf.ok()) << wf.error().Message();
  EXPECT_EQ(wf->Name, "post-deploy");
  EXPECT_TRUE(wf->Parallel);
  EXPECT_EQ(wf->Timeout, 150s);
  EXPECT_EQ(wf->OnFailure, "continue");
  EXPECT_EQ(wf->MaxParallel, 3);
  ASSERT_EQ(wf->Steps.size(), 3u);
  const Step& home = wf->Steps[0];
  EXPECT_EQ(home.Name, "home");
  EXPECT_EQ(home.Type, "http");
  EXPECT_EQ(home.Timeout, 1500ms);
  EXPECT_EQ(home.Retries, 2);
  EXPECT_FALSE(home.Optional);
  EXPECT_EQ(home.Config.at("url"), value::Value("http://127.0.0.1/"));
  EXPECT_EQ(home.Config.at("expect_status"), value::Value(200.9));
  EXPECT_EQ(home.Config.at("headers"), value::Value(value::Map{{"X-A", value::Value("b")}}));
  EXPECT_TRUE(wf->Steps[1].Optional);
  EXPECT_EQ(wf->Steps[1].Config.at("tls"), value::Value(true));
  EXPECT_EQ(wf->Steps[1].Timeout, 0s);
  EXPECT_EQ(wf->Steps[2].Retries, -1);
  EXPECT_EQ(wf->Steps[2].Config.at("args"), value::Value(value::List{value::Value("-P"), value::Value("/")}));
}

TEST(LoadWorkflow, EmptyFilesAndAbsentKeysGiveZeroValues) {
  testsupport::TempDir dir;
  for (std::string text : {"", "# nothing\n", "name: only\n"}) {
    auto wf = LoadWorkflow(dir.WriteFile("wf.yaml", text));
    ASSERT_TRUE(wf.ok()) << text << ": " << wf.error().Message();
    EXPECT_TRUE(wf->Steps.empty());
    EXPECT_EQ(wf->Timeout, 0s);
    EXPECT_FALSE(wf->Parallel);
  }
}

TEST(LoadWorkflow, Errors) {
  testsupport::TempDir dir;
  struct Case {
    std::string text;  // empty: the file does not exist
    std::string prefix;
    std::string contains;
  };
  const std::string path = dir.Join("wf.yaml");
  for (const Case& c : {
           Case{"", "read " + path + ": ", "no such file or directory"},
           Case{"steps: [\n", "parse " + path + ": yaml: ", ""},
           Case{"max_parallel: lots\n", "parse " + path + ": yaml: unmarshal errors:", "lots"},
           Case{"timeout: soon\n", "workflow timeout \"soon\": ", "time: invalid duration \"soon\""},
           Case{"timeout: 5\n", "workflow timeout \"5\": ", "missing unit"},
           Case{"steps:\n  - name: first\n    timeout: abc\n",
                "step[0] first timeout \"abc\": time: invalid duration \"abc\"", ""},
           Case{"steps:\n  - name: a\n  - name: b\n    timeout: 3d\n", "step[1] b timeout \"3d\": ", "unknown unit"},
       }) {
    ::unlink(path.c_str());
    if (!c.text.empty()) dir.WriteFile("wf.yaml", c.text);
    auto wf = LoadWorkflow(path);
    ASSERT_FALSE(wf.ok()) << c.text;
    EXPECT_THAT(wf.error().Message(), StartsWith(c.prefix)) << c.text;
    EXPECT_THAT(wf.error().Message(), HasSubstr(c.contains)) << c.text;
  }
  // A device is refused at once instead of being read.
  auto wf = LoadWorkflow("/dev/zero");
  ASSERT_FALSE(wf.ok());
  EXPECT_EQ(wf.error().Message(), "read /dev/zero: open /dev/zero: not a regular file or pipe");
  // A workflow through a pipe (`<(...)`) is read once its writer comes.
  const std::string fifo = dir.Join("wf.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    testsupport::FifoWriter writer(fifo, "name: piped\nsteps:\n  - name: s\n    type: http\n");
    wf = LoadWorkflow(fifo);
  }
  ASSERT_TRUE(wf.ok()) << wf.error().Message();
  EXPECT_EQ(wf->Name, "piped");
}

}  // namespace
}  // namespace zeltra::gitops::verification
