// zeltra-webhook as a user runs it, directly and through zeltractl, with
// its default store in a temp working directory (HOME there too) and a
// receiver on 127.0.0.1 that checks every signature against the raw body.
#include "tests/support/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "internal/webhook/outbound/testing/receiver.h"
#include "pkg/ids/ids.h"
#include "pkg/version/version.h"
#include "tests/support/fifo.h"
#include "tests/support/tempdir.h"

namespace zeltra {
namespace {

using ::testing::MatchesRegex;
using testsupport::ProgramResult;
using webhook::outbound::testing::Received;
using webhook::outbound::testing::Receiver;
using webhook::outbound::testing::Reply;

class WebhookProgram : public ::testing::Test {
 protected:
  ProgramResult Webhook(std::vector<std::string> args, std::vector<std::string> env = {},
                        const std::string& program = "zeltra-webhook") {
    env.push_back("HOME=" + tmp_.path());
    return testsupport::RunProgram(program, std::move(args), {.env = std::move(env), .dir = tmp_.path()});
  }

  // The identifier from the first line of a printed record ("id=<id> ...").
  static std::string IDOf(const std::string& out) {
    if (out.rfind("id=", 0) != 0) return "";
    return out.substr(3, out.find(' ') - 3);
  }

  testsupport::TempDir tmp_;
};

TEST_F(WebhookProgram, VersionAndDispatch) {
  const auto v = version::Get();
  const std::string text =
      "zeltra-webhook " + v.Version + "\ncommit: " + v.GitCommit + "\nbuilt:  " + v.BuildDate + "\n";
  for (const char* program : {"zeltra-webhook", "zeltractl"}) {
    SCOPED_TRACE(program);
    std::vector<std::string> args = {"--version"};
    if (std::string(program) == "zeltractl") args.insert(args.begin(), "webhook");
    auto r = Webhook(args, {}, program);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, text);

    args = {"outbound", "list"};
    if (std::string(program) == "zeltractl") args.insert(args.begin(), "webhook");
    r = Webhook(args, {}, program);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "(no subscriptions)\n");
    EXPECT_EQ(r.err, "");
  }
  // Only the program's own line on a failure.
  auto r = Webhook({"webhook", "outbound", "show"}, {}, "zeltractl");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: accepts 1 arg(s), received 0\n");
}

// The whole round: a subscription made with the secret in the environment,
// a signed test delivery the receiver verifies, the history showing it.
TEST_F(WebhookProgram, CreateTestHistoryDelete) {
  Receiver rx("hmac-key-1");
  ASSERT_TRUE(rx.Start());

  auto r = Webhook({"outbound", "create", "--name", "ci", "--url", rx.URL(), "--events", "state.*,agent.error",
                    "--headers", "x-team=ops"},
                   {"ZELTRA_WEBHOOK_SECRET=hmac-key-1"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string id = IDOf(r.out);
  EXPECT_TRUE(ids::IsUUID(id)) << r.out;
  EXPECT_EQ(r.out, "id=" + id + " name=ci url=" + rx.URL() +
                       " enabled=true\n  events=[state.* agent.error]\n  secret=*** max_retries=3 timeout_sec=10\n"
                       "  headers=map[x-team:ops]\n");
  EXPECT_EQ(r.err, "");
  // The default store, in the working directory, for its owner only.
  struct stat st;
  ASSERT_EQ(::stat(tmp_.Join(".zeltra-webhook.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r = Webhook({"outbound", "show", id});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "id=" + id + " name=ci url=" + rx.URL() +
                       " enabled=true\n  events=[state.* agent.error]\n  secret=*** max_retries=3 timeout_sec=10\n"
                       "  headers=map[x-team:ops]\n");

  r = Webhook({"outbound", "test", id});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string delivery = IDOf(r.out);
  EXPECT_TRUE(ids::IsUUID(delivery)) << r.out;
  EXPECT_EQ(r.out, "id=" + delivery + " sub=" + id + " event=webhook.test status=success code=204 attempt=1\n");
  EXPECT_EQ(r.err, "");
  auto got = rx.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].SignatureValid);
  EXPECT_EQ(got[0].Header("x-zeltrane-delivery"), delivery);
  EXPECT_EQ(got[0].Header("x-team"), "ops");
  EXPECT_THAT(got[0].Body, MatchesRegex("\\{\"event\":\"webhook\\.test\",\"subscription\":\"" + id +
                                        "\",\"emitted_at\":\"20[0-9-]+T[0-9:.]+Z\"\\}"));

  const std::string history = delivery + "\twebhook.test\tsuccess\tcode=204\tattempt=1\n";
  r = Webhook({"outbound", "history", id});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, history);
  r = Webhook({"webhook", "outbound", "history", id, "--limit", "1"}, {}, "zeltractl");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, history);

  r = Webhook({"outbound", "list"});
  EXPECT_EQ(r.out, id + "\tci\t" + rx.URL() + "\tenabled=true\tevents=[state.* agent.error]\n");

  r = Webhook({"outbound", "delete", id});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "deleted " + id + "\n");
  r = Webhook({"outbound", "delete", id});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: outbound: subscription not found\n");
  // The records outlive their subscription.
  r = Webhook({"outbound", "history", id});
  EXPECT_EQ(r.out, history);
}

// A failed delivery is reported in the record, not as the program's
// failure; the secret given on the command line earns a warning and is
// never printed.
TEST_F(WebhookProgram, FailedDeliveryAndSecretOnTheCommandLine) {
  Receiver rx("visible-secret");
  rx.OnRequest([](const Received&) { return Reply{500, std::string(5000, 'x')}; });
  ASSERT_TRUE(rx.Start());
  auto r = Webhook({"outbound", "create", "--name", "loud", "--url", rx.URL(), "--secret", "visible-secret",
                    "--timeout-sec", "2", "--output", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err,
            "warning: --secret is visible to other users of this host and may stay in the shell history; use "
            "--secret-file or ZELTRA_WEBHOOK_SECRET instead\n");
  EXPECT_EQ(r.out.find("visible-secret"), std::string::npos);
  EXPECT_THAT(r.out, ::testing::HasSubstr("\n  \"secret\": \"***\",\n"));
  const size_t at = r.out.find("\"id\": \"") + 7;
  const std::string id = r.out.substr(at, 36);
  ASSERT_TRUE(ids::IsUUID(id)) << r.out;

  r = Webhook({"outbound", "test", id});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string delivery = IDOf(r.out);
  EXPECT_EQ(r.out, "id=" + delivery + " sub=" + id + " event=webhook.test status=failed code=500 attempt=1\n" +
                       "  error: dispatcher: http 500: " + std::string(1024, 'x') + "\n");
  EXPECT_EQ(rx.Count(), 1u);
  EXPECT_TRUE(rx.Requests()[0].SignatureValid);

  r = Webhook({"outbound", "history", id, "--output", "json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("[\n  {\n    \"id\": \"" + delivery + "\",\n"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("\n    \"status\": \"failed\",\n    \"status_code\": 500,\n"));
}

// The signing secret may come through a pipe (`--secret-file <(...)`): read
// once its writer comes, and used to sign. While the program waits for the
// writer, an interrupt or a termination ends it at once, with that signal,
// and nothing is stored.
TEST_F(WebhookProgram, SecretFileThroughAPipe) {
  Receiver rx("piped-key");
  ASSERT_TRUE(rx.Start());
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string fifo = tmp_.Join("secret-" + std::to_string(sig));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = testsupport::SignalWhileWaitingOnFifo(
        "zeltra-webhook", {"outbound", "create", "--name", "ci", "--url", rx.URL(), "--secret-file", fifo}, fifo, sig,
        {.env = {"HOME=" + tmp_.path()}, .dir = tmp_.path()});
    EXPECT_TRUE(r.waited) << "never waited on the FIFO; status " << r.status << ": " << r.output;
    EXPECT_EQ(r.status, 128 + sig) << r.output;
  }
  EXPECT_EQ(Webhook({"outbound", "list"}).out, "(no subscriptions)\n");

  const std::string fifo = tmp_.Join("secret");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ProgramResult r;
  {
    testsupport::FifoWriter writer(fifo, "piped-key\n");
    r = Webhook({"outbound", "create", "--name", "ci", "--url", rx.URL(), "--secret-file", fifo});
  }
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string id = IDOf(r.out);
  r = Webhook({"outbound", "test", id});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(rx.Count(), 1u);
  EXPECT_TRUE(rx.Requests()[0].SignatureValid);

  // A device is refused, unopened.
  r = Webhook({"outbound", "create", "--name", "z", "--url", rx.URL(), "--secret-file", "/dev/zero"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: --secret-file: open /dev/zero: not a regular file or pipe\n");
}

}  // namespace
}  // namespace zeltra
