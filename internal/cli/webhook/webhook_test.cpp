// The commands in-process, with fixed identifiers and clock, against a
// store in a temp dir and a signature-checking receiver on 127.0.0.1.
#include "internal/cli/webhook/webhook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "internal/cli/program.h"
#include "internal/webhook/outbound/store.h"
#include "internal/webhook/outbound/testing/receiver.h"
#include "pkg/textfmt/textfmt.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::webhook {
namespace {

namespace outbound = zeltra::webhook::outbound;
using outbound::testing::Received;
using outbound::testing::Receiver;
using outbound::testing::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

struct RunResult {
  int code;
  std::string out;
  std::string err;
};

// Calls a function while delivering, then answers as told.
class FakeDispatcher : public outbound::Dispatcher {
 public:
  std::function<outbound::DeliverResult(const outbound::Subscription&, std::string_view, const std::string&)> fn;
  outbound::DeliverResult Deliver(const context::Context&, const outbound::Subscription& sub, std::string_view body,
                                  const std::string& id) override {
    return fn(sub, body, id);
  }
};

class WebhookCommand : public ::testing::Test {
 protected:
  RunResult Run(std::vector<std::string> args) {
    Deps deps;
    deps.IDGen = [this] { return "id-" + std::to_string(++ids_); };
    deps.Now = [this] {
      timeutil::Time t = now_;
      now_ = now_.Add(std::chrono::milliseconds(250));
      return t;
    };
    deps.Getenv = [this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    deps.Dispatcher = dispatcher_;
    args.push_back("--store");
    args.push_back(store_);
    auto root = NewCommand(deps);
    std::istringstream in;
    std::ostringstream out, err;
    int code = Execute(*root, std::move(args), Streams(in, out, err));
    return {code, out.str(), err.str()};
  }

  // The subscription as stored, secret included.
  outbound::Subscription Stored(const std::string& id) {
    auto s = outbound::NewSQLiteStore(store_);
    EXPECT_TRUE(s.ok());
    auto got = (*s)->GetSubscription(context::Context(), id);
    EXPECT_TRUE(got.ok() && got->has_value()) << id;
    return got.ok() && got->has_value() ? **got : outbound::Subscription();
  }

  std::vector<outbound::DeliveryRecord> Deliveries(const std::string& sub) {
    auto s = outbound::NewSQLiteStore(store_);
    EXPECT_TRUE(s.ok());
    auto recs = (*s)->ListDeliveries(context::Context(), sub, 0);
    EXPECT_TRUE(recs.ok());
    return recs.ok() ? *recs : std::vector<outbound::DeliveryRecord>();
  }

  static RunResult Failure(const std::string& msg) { return {1, "", "error: " + msg + "\n"}; }

  testsupport::TempDir tmp_;
  std::string store_ = tmp_.Join("hooks.db");
  int ids_ = 0;
  // 2025-03-01T10:00:00.5Z, a quarter second later at every look.
  timeutil::Time now_ = timeutil::Time::Date(2025, 3, 1, 10, 0, 0, 500000000);
  std::map<std::string, std::string> env_;
  std::shared_ptr<outbound::Dispatcher> dispatcher_;
};

void ExpectRun(const RunResult& got, const RunResult& want) {
  EXPECT_EQ(got.code, want.code);
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.err, want.err);
}

TEST_F(WebhookCommand, CreateShowListInTextAndJSON) {
  ExpectRun(Run({"outbound", "list"}), {0, "(no subscriptions)\n", ""});
  ExpectRun(Run({"outbound", "list", "--output", "json"}), {0, "[]\n", ""});

  ExpectRun(Run({"outbound", "create", "--name", "plain", "--url", "http://127.0.0.1:1/a"}),
            {0,
             "id=id-1 name=plain url=http://127.0.0.1:1/a enabled=true\n"
             "  events=[]\n"
             "  secret= max_retries=3 timeout_sec=10\n",
             ""});
  env_[kSecretEnv] = "from-env";
  ExpectRun(Run({"outbound", "create", "--name", "full", "--url", "https://hooks.example/x?a=1&b=2", "--events",
                 " user.* , ,state.drift ", "--headers", "a=1, b = 2,,c=x=y", "--max-retries", "0", "--timeout-sec",
                 "3", "--enabled=false", "extra", "words"}),
            {0,
             "id=id-2 name=full url=https://hooks.example/x?a=1&b=2 enabled=false\n"
             "  events=[user.* state.drift]\n"
             "  secret=*** max_retries=0 timeout_sec=3\n"
             "  headers=map[a:1 b:2 c:x=y]\n",
             ""});
  EXPECT_EQ(Stored("id-2").Secret, "from-env");
  EXPECT_EQ(Stored("id-1").Secret, "");

  ExpectRun(Run({"outbound", "show", "id-2", "--output", "JSON"}), {0, R"({
  "id": "id-2",
  "name": "full",
  "url": "https://hooks.example/x?a=1\u0026b=2",
  "secret": "***",
  "events": [
    "user.*",
    "state.drift"
  ],
  "enabled": false,
  "headers": {
    "a": "1",
    "b": "2",
    "c": "x=y"
  },
  "max_retries": 0,
  "timeout_sec": 3,
  "created_at": "2025-03-01T10:00:00.75Z",
  "updated_at": "2025-03-01T10:00:00.75Z"
}
)",
                                                                    ""});
  ExpectRun(Run({"outbound", "list"}), {0,
                                        "id-1\tplain\thttp://127.0.0.1:1/a\tenabled=true\tevents=[]\n"
                                        "id-2\tfull\thttps://hooks.example/x?a=1&b=2\tenabled=false\tevents=[user.* "
                                        "state.drift]\n",
                                        ""});
  RunResult json = Run({"outbound", "list", "--output", "json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_THAT(json.out, StartsWith("[\n  {\n    \"id\": \"id-1\",\n    \"name\": \"plain\",\n"));
  EXPECT_THAT(json.out, HasSubstr("    \"secret\": \"***\",\n"));
  EXPECT_EQ(json.out.find("from-env"), std::string::npos);
  // The subscription without a secret has no secret key at all.
  EXPECT_EQ(json.out.find("\"secret\""), json.out.rfind("\"secret\""));

  // A password in the URL is shown as "***" too; deliveries use it.
  Receiver rx("k");
  ASSERT_TRUE(rx.Start());
  const std::string withPassword = "http://hook:pa55@" + rx.URL().substr(std::string("http://").size());
  ASSERT_EQ(Run({"outbound", "create", "--name", "pw", "--url", withPassword}).code, 0);  // id-3
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"outbound", "show", "id-3"}, {"outbound", "list"}, {"outbound", "list", "--output", "json"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find("pa55"), std::string::npos) << r.out;
    EXPECT_THAT(r.out, HasSubstr("http://hook:***@127.0.0.1:"));
  }
  ASSERT_EQ(Run({"outbound", "test", "id-3"}).code, 0);
  auto got = rx.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("authorization"), "Basic aG9vazpwYTU1");
}

// The secret comes from a flag, a file or the environment; only the flag
// is visible to other users, and says so.
TEST_F(WebhookCommand, SecretSources) {
  const std::string warning =
      "warning: --secret is visible to other users of this host and may stay in the shell history; use "
      "--secret-file or ZELTRA_WEBHOOK_SECRET instead\n";
  const std::string file = tmp_.WriteFile("secret", "s3cret\n", 0600);
  const std::string crlf = tmp_.WriteFile("secret-crlf", "s3cret\r\n", 0600);
  const std::string inner = tmp_.WriteFile("secret-inner", " a b\n", 0600);
  const std::string empty = tmp_.WriteFile("secret-empty", "\n", 0600);
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string env;
    std::string wantSecret;
    std::string wantErr;  // the whole stderr
  };
  const Case cases[] = {
      {"flag", {"--secret", "s3cret"}, "", "s3cret", warning},
      {"flag wins over the environment", {"--secret", "s3cret"}, "env", "s3cret", warning},
      {"file", {"--secret-file", file}, "", "s3cret", ""},
      {"file with CR LF", {"--secret-file", crlf}, "env", "s3cret", ""},
      {"file keeps inner blanks", {"--secret-file", inner}, "", " a b", ""},
      {"environment", {}, "from-env", "from-env", ""},
      {"none", {}, "", "", ""},
      {"both flags",
       {"--secret", "x", "--secret-file", file},
       "",
       "",
       "error: --secret and --secret-file cannot be used together\n"},
      {"empty file", {"--secret-file", empty}, "", "", "error: --secret-file \"" + empty + "\" holds no secret\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.clear();
    if (!c.env.empty()) env_[kSecretEnv] = c.env;
    std::vector<std::string> args = {"outbound", "create", "--name", "n", "--url", "http://127.0.0.1:1/"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const int before = ids_;
    RunResult r = Run(args);
    EXPECT_EQ(r.err, c.wantErr);
    if (c.wantErr.rfind("error: ", 0) == 0) {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(ids_, before);  // nothing made
      continue;
    }
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(Stored("id-" + std::to_string(ids_)).Secret, c.wantSecret);
    if (!c.wantSecret.empty()) {
      EXPECT_THAT(r.out, HasSubstr("  secret=*** "));
      EXPECT_EQ(r.out.find(c.wantSecret), std::string::npos);
    }
  }
  RunResult missing =
      Run({"outbound", "create", "--name", "n", "--url", "http://127.0.0.1:1/", "--secret-file", tmp_.Join("none")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, StartsWith("error: --secret-file: "));
  EXPECT_THAT(missing.err, HasSubstr(tmp_.Join("none")));
}

TEST(ParseFlags, HeadersAndEvents) {
  struct Case {
    std::string in;
    std::map<std::string, std::string> want;
    std::string wantErr;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"  ", {}, ""},
      {"a=1, b = 2,,c=x=y", {{"a", "1"}, {"b", "2"}, {"c", "x=y"}}, ""},
      {"a=1,a=2", {{"a", "2"}}, ""},
      {"X-Token=abc", {{"X-Token", "abc"}}, ""},
      {"a=", {}, "invalid --headers entry \"a=\" (want k=v)"},
      {"=1", {}, "invalid --headers entry \"=1\" (want k=v)"},
      {"b=2, novalue ", {}, "invalid --headers entry \"novalue\" (want k=v)"},
      {"a b=1", {}, "invalid --headers entry \"a b=1\": invalid header field name \"a b\""},
      {"a:b=1", {}, "invalid --headers entry \"a:b=1\": invalid header field name \"a:b\""},
      {"a=1\r\nInjected: x",
       {},
       "invalid --headers entry \"a=1\\r\\nInjected: x\": invalid header field value for \"a\""},
      {std::string("a=1\0b", 5), {}, "invalid --headers entry \"a=1\\x00b\": invalid header field value for \"a\""},
      {"content-length=5",
       {},
       "invalid --headers entry \"content-length=5\": header \"Content-Length\" is set by the client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseHeaderCSV(c.in);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }

  EXPECT_THAT(splitCSV(""), IsEmpty());
  EXPECT_THAT(splitCSV(" , ,"), IsEmpty());
  EXPECT_THAT(splitCSV(" user.* , ,state.drift "), ElementsAre("user.*", "state.drift"));
  EXPECT_THAT(splitCSV("a,,b,"), ElementsAre("a", "b"));
}

// A bad --output is refused before anything is stored or sent.
TEST_F(WebhookCommand, OutputCheckedFirst) {
  Receiver rx("k");
  ASSERT_TRUE(rx.Start());
  ASSERT_EQ(Run({"outbound", "create", "--name", "n", "--url", rx.URL()}).code, 0);
  const RunResult refused = Failure("unknown --output \"yaml\" (want text|json)");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"outbound", "create", "--name", "m", "--url", rx.URL()},
           {"outbound", "list"},
           {"outbound", "show", "id-1"},
           {"outbound", "history", "id-1"},
           {"outbound", "test", "id-1"},
       }) {
    SCOPED_TRACE(args[1]);
    auto with = args;
    with.insert(with.end(), {"--output", "yaml"});
    ExpectRun(Run(with), refused);
  }
  EXPECT_EQ(rx.Count(), 0u);
  EXPECT_THAT(Deliveries(""), IsEmpty());
  ExpectRun(Run({"outbound", "list"}), {0, "id-1\tn\t" + rx.URL() + "\tenabled=true\tevents=[]\n", ""});

  // delete prints its one fixed line whatever --output says.
  ExpectRun(Run({"outbound", "delete", "id-1", "--output", "yaml"}), {0, "deleted id-1\n", ""});
  ExpectRun(Run({"outbound", "list"}), {0, "(no subscriptions)\n", ""});

  // A bad --output never creates a store either.
  testsupport::TempDir other;
  store_ = other.Join("new.db");
  ExpectRun(Run({"outbound", "list", "--output", "xml"}), Failure("unknown --output \"xml\" (want text|json)"));
  EXPECT_FALSE(other.Exists("new.db"));
}

TEST_F(WebhookCommand, Failures) {
  ASSERT_EQ(Run({"outbound", "create", "--name", "n", "--url", "http://127.0.0.1:1/"}).code, 0);
  ExpectRun(Run({"outbound", "create", "--name", "n"}), Failure("--name and --url are required"));
  ExpectRun(Run({"outbound", "create", "--url", "u", "--headers", "a="}), Failure("--name and --url are required"));
  ExpectRun(Run({"outbound", "create", "--name", "n", "--url", "u", "--headers", "a= , b=1"}),
            Failure("invalid --headers entry \"a=\" (want k=v)"));
  ExpectRun(Run({"outbound", "show", "nope"}), Failure("subscription \"nope\" not found"));
  ExpectRun(Run({"outbound", "test", "nope"}), Failure("subscription \"nope\" not found"));
  ExpectRun(Run({"outbound", "show"}), Failure("accepts 1 arg(s), received 0"));
  ExpectRun(Run({"outbound", "history", "a", "b"}), Failure("accepts 1 arg(s), received 2"));
  ExpectRun(Run({"outbound", "delete", "id-1"}), {0, "deleted id-1\n", ""});
  ExpectRun(Run({"outbound", "delete", "id-1"}), Failure("outbound: subscription not found"));

  store_ = tmp_.MakeDir("a-directory");
  ExpectRun(Run({"outbound", "list"}),
            Failure("open store at \"" + store_ + "\": outbound: open sqlite: open sqlite at \"" + store_ +
                    "\": not a database file: a directory"));

  // A store only this process sees: every command starts empty.
  store_ = ":memory:";
  ASSERT_EQ(Run({"outbound", "create", "--name", "n", "--url", "http://127.0.0.1:1/"}).code, 0);
  const std::string made = "id-" + std::to_string(ids_);
  ExpectRun(Run({"outbound", "show", made}), Failure("subscription \"" + made + "\" not found"));
}

// A receiver URL no delivery could go to as written, and a negative
// retry budget or time limit, are refused before anything is stored; the
// URL is shown quoted, its password masked.
TEST_F(WebhookCommand, CreateRefusesWhatNoDeliveryCanUse) {
  const std::string blanks = " (no blanks or control characters)";
  const std::string noHost = " (want a URL with a host)";
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{"--url", "http://127.0.0.1:1/a b"}, "invalid --url \"http://127.0.0.1:1/a b\"" + blanks},
      {{"--url", " http://127.0.0.1:1/"}, "invalid --url \" http://127.0.0.1:1/\"" + blanks},
      {{"--url", "http://127.0.0.1:1/\tx"}, "invalid --url \"http://127.0.0.1:1/\\tx\"" + blanks},
      {{"--url", "http://127.0.0.1:1/\r\nX-Injected: 1"},
       "invalid --url \"http://127.0.0.1:1/\\r\\nX-Injected: 1\"" + blanks},
      {{"--url", "http://127.0.0.1:1/\x7f"}, "invalid --url \"http://127.0.0.1:1/\\x7f\"" + blanks},
      {{"--url", "http://hook:pa55@127.0.0.1:1/a b"}, "invalid --url \"http://hook:***@127.0.0.1:1/a b\"" + blanks},
      {{"--url", "http://:8080/hook"}, "invalid --url \"http://:8080/hook\"" + noHost},
      {{"--url", "http://"}, "invalid --url \"http://\"" + noHost},
      {{"--url", "file:///etc/passwd"}, "invalid --url \"file:///etc/passwd\"" + noHost},
      {{"--url", "hooks.example/hook"}, "invalid --url \"hooks.example/hook\"" + noHost},
      {{"--url", "u"}, "invalid --url \"u\"" + noHost},
      {{"--url", "mailto:ops@example.com"}, "invalid --url \"mailto:ops@example.com\"" + noHost},
      {{"--url", "http://127.0.0.1:1/", "--max-retries", "-1"}, "invalid --max-retries -1 (want 0 or more)"},
      {{"--url", "http://127.0.0.1:1/", "--timeout-sec", "-5"}, "invalid --timeout-sec -5 (want 0 or more)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"outbound", "create", "--name", "n"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ExpectRun(Run(args), Failure(c.err));
  }
  EXPECT_FALSE(tmp_.Exists("hooks.db"));

  for (const std::string& url : {"http://[::1]:8080/x", "https://hooks.example/x?a=1&b=2", "http://localhost/"}) {
    EXPECT_EQ(Run({"outbound", "create", "--name", "n", "--url", url, "--max-retries", "0", "--timeout-sec", "0"}).code,
              0)
        << url;
  }
  EXPECT_EQ(Stored("id-1").URL, "http://[::1]:8080/x");
  EXPECT_EQ(Stored("id-1").MaxRetries, 0);
  EXPECT_EQ(Stored("id-1").TimeoutSec, 0);
}

// The receiver's answer reaches the terminal quoted when it holds control
// characters; the record keeps it as it came.
TEST_F(WebhookCommand, ErrorTextsFromTheReceiverAreQuoted) {
  Receiver rx("k");
  rx.OnRequest([](const Received&) { return Reply{500, "\x1b[2Jgone"}; });
  ASSERT_TRUE(rx.Start());
  ASSERT_EQ(Run({"outbound", "create", "--name", "n", "--url", rx.URL()}).code, 0);
  const std::string err = "dispatcher: http 500: \x1b[2Jgone";
  ExpectRun(Run({"outbound", "test", "id-1"}),
            {0,
             "id=id-2 sub=id-1 event=webhook.test status=failed code=500 attempt=1\n  error: " +
                 textfmt::Printable(err) + "\n",
             ""});
  auto recs = Deliveries("id-1");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Error, err);
}

// `test` signs a webhook.test event, records it before sending and once
// more with the outcome; a failed delivery is an outcome, not a failure
// of the command.
TEST_F(WebhookCommand, TestDeliveries) {
  Receiver rx("s3cret");
  int status = 204;
  std::string body;
  rx.OnRequest([&](const Received&) { return Reply{status, body}; });
  ASSERT_TRUE(rx.Start());
  ASSERT_EQ(
      Run({"outbound", "create", "--name", "n", "--url", rx.URL(), "--secret-file", tmp_.WriteFile("s", "s3cret")})
          .code,
      0);  // id-1, created at 10:00:00.5

  ExpectRun(Run({"outbound", "test", "id-1"}),
            {0, "id=id-2 sub=id-1 event=webhook.test status=success code=204 attempt=1\n", ""});
  auto got = rx.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].SignatureValid);
  EXPECT_EQ(got[0].Body, R"({"event":"webhook.test","subscription":"id-1","emitted_at":"2025-03-01T10:00:00.75Z"})");
  EXPECT_EQ(got[0].Header("x-zeltrane-delivery"), "id-2");
  EXPECT_EQ(got[0].Header("content-type"), "application/json");
  auto recs = Deliveries("id-1");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], (outbound::DeliveryRecord{.ID = "id-2",
                                               .SubscriptionID = "id-1",
                                               .EventType = "webhook.test",
                                               .EventID = "test-id-1",
                                               .Status = outbound::StatusSuccess,
                                               .StatusCode = 204,
                                               .Attempt = 1,
                                               .DeliveredAt = timeutil::Time::Date(2025, 3, 1, 10, 0, 1)}));

  status = 500;
  body = "down for maintenance";
  ExpectRun(Run({"outbound", "test", "id-1"}), {0,
                                                "id=id-3 sub=id-1 event=webhook.test status=failed code=500 "
                                                "attempt=1\n  error: dispatcher: http 500: down for maintenance\n",
                                                ""});
  EXPECT_EQ(rx.Count(), 2u);  // not retried

  ExpectRun(Run({"outbound", "test", "id-1", "--output", "json"}), {0, R"({
  "id": "id-4",
  "subscription_id": "id-1",
  "event_type": "webhook.test",
  "event_id": "test-id-1",
  "status": "failed",
  "status_code": 500,
  "attempt": 1,
  "error": "dispatcher: http 500: down for maintenance",
  "delivered_at": "2025-03-01T10:00:02Z"
}
)",
                                                                    ""});

  ExpectRun(Run({"outbound", "history", "id-1"}), {0,
                                                   "id-4\twebhook.test\tfailed\tcode=500\tattempt=1\n"
                                                   "id-3\twebhook.test\tfailed\tcode=500\tattempt=1\n"
                                                   "id-2\twebhook.test\tsuccess\tcode=204\tattempt=1\n",
                                                   ""});
  ExpectRun(Run({"outbound", "history", "id-1", "--limit", "1"}),
            {0, "id-4\twebhook.test\tfailed\tcode=500\tattempt=1\n", ""});
  ExpectRun(Run({"outbound", "history", "someone-else"}), {0, "(no deliveries)\n", ""});
  ExpectRun(Run({"outbound", "history", "someone-else", "--output", "json"}), {0, "null\n", ""});
  RunResult all = Run({"outbound", "history", "", "--limit", "2", "--output", "json"});
  EXPECT_EQ(all.code, 0);
  EXPECT_THAT(all.out, StartsWith("[\n  {\n    \"id\": \"id-4\",\n"));
  EXPECT_THAT(all.out, HasSubstr("  },\n  {\n    \"id\": \"id-3\",\n"));

  // Disabled subscriptions are tested too; nobody listening gives code 0.
  int closedPort;
  {
    Receiver gone;
    ASSERT_TRUE(gone.Start());
    closedPort = gone.Port();
  }
  ASSERT_EQ(Run({"outbound", "create", "--name", "off", "--enabled=false", "--url",
                 "http://127.0.0.1:" + std::to_string(closedPort) + "/"})
                .code,
            0);
  const std::string id = "id-" + std::to_string(ids_);
  RunResult r = Run({"outbound", "test", id});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out,
              StartsWith("id=id-" + std::to_string(ids_) + " sub=" + id +
                         " event=webhook.test status=failed code=0 attempt=1\n  error: Post \"http://127.0.0.1:"));
}

// A receiver that answers with a redirect has not taken the delivery: the
// record says failed with the answer's status, and the place it points to
// gets nothing, neither a body-less GET nor the signed body.
TEST_F(WebhookCommand, RedirectIsAFailedDelivery) {
  Receiver elsewhere("s3cret");
  ASSERT_TRUE(elsewhere.Start());
  int status = 0;
  Receiver rx("s3cret");
  rx.OnRequest([&](const Received&) { return Reply{status, "moved", elsewhere.URL("/stolen")}; });
  ASSERT_TRUE(rx.Start());
  env_[kSecretEnv] = "s3cret";
  ASSERT_EQ(Run({"outbound", "create", "--name", "n", "--url", rx.URL(), "--headers", "x-team-token=abc"}).code, 0);
  int delivery = ids_;
  for (int code : {302, 307}) {
    SCOPED_TRACE(code);
    status = code;
    const std::string id = "id-" + std::to_string(++delivery);
    const std::string line = Sprintf("%s\twebhook.test\tfailed\tcode=%d\tattempt=1\n", id, code);
    ExpectRun(Run({"outbound", "test", "id-1"}),
              {0,
               Sprintf("id=%s sub=id-1 event=webhook.test status=failed code=%d attempt=1\n"
                       "  error: dispatcher: http %d: moved\n",
                       id, code, code),
               ""});
    ExpectRun(Run({"outbound", "history", "id-1", "--limit", "1"}), {0, line, ""});
  }
  EXPECT_EQ(rx.Count(), 2u);
  EXPECT_EQ(elsewhere.Count(), 0u);
}

// The record is in the store, pending, before the request goes out; a
// record that cannot be brought up to date afterwards fails the command
// (after the outcome is shown) rather than stay pending unnoticed.
TEST_F(WebhookCommand, RecordedBeforeSendingAndAfter) {
  ASSERT_EQ(Run({"outbound", "create", "--name", "n", "--url", "http://127.0.0.1:1/"}).code, 0);
  auto fake = std::make_shared<FakeDispatcher>();
  std::vector<outbound::DeliveryRecord> seen;
  fake->fn = [&](const outbound::Subscription& sub, std::string_view, const std::string& id) {
    EXPECT_EQ(sub.ID, "id-1");
    EXPECT_EQ(id, "id-2");
    seen = Deliveries("id-1");
    return outbound::DeliverResult{202, {}};
  };
  dispatcher_ = fake;
  ExpectRun(Run({"outbound", "test", "id-1"}),
            {0, "id=id-2 sub=id-1 event=webhook.test status=success code=202 attempt=1\n", ""});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Status, outbound::StatusPending);
  EXPECT_EQ(seen[0].StatusCode, 0);
  EXPECT_EQ(seen[0].DeliveredAt, timeutil::Time::Date(2025, 3, 1, 10, 0, 0, 750000000));

  fake->fn = [&](const outbound::Subscription&, std::string_view, const std::string&) {
    auto db = dbutil::OpenSQLite(store_);
    EXPECT_TRUE(db.ok());
    EXPECT_TRUE((*db)->Exec(context::Context(), "DROP TABLE deliveries").ok());
    return outbound::DeliverResult{200, {}};
  };
  RunResult r = Run({"outbound", "test", "id-1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "id=id-3 sub=id-1 event=webhook.test status=success code=200 attempt=1\n");
  EXPECT_THAT(r.err, StartsWith("error: outbound: save delivery \"id-3\": "));
}

}  // namespace
}  // namespace zeltra::cli::webhook
