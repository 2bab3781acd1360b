/*
 * Checks the client helpers against exact results: the metadata a call carries, error texts,
 * printed JSON, timestamps and where text is cut. Most cases call one function with literal values
 * or a string stream. The plug-in cases run a whole command instead, with a recording dial or the
 * default one, and stop at opening the session.
 */
#include "internal/cli/cpclient/cpclient.h"

#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "internal/cli/cpclient/jsonany.h"
#include "internal/cli/cpclient/remote.h"
#include "internal/cli/cpclient/testing.h"
#include "internal/cli/cpclient/timestamps.h"
#include "pkg/api/v1/call.h"
#include "tests/support/tempdir.h"
#include "zeltrane/core/v1/common.pb.h"
#include "zeltrane/core/v1/policy.grpc.pb.h"

namespace zeltra::cli::cpclient {
namespace {

TEST(AuthContext, KeyFromFlagThenEnvironmentElseNothing) {
  testsupport::ScopedEnv env;
  // A key already set in the environment of the test run would be picked up for the empty flag, so
  // it is removed first.
  env.Unset("ZELTRA_API_KEY");
  context::Context base = apiv1::AppendOutgoingMetadata(context::Context(), "x-trace", "1");
  EXPECT_EQ(apiv1::OutgoingMetadata(AuthContext(base, "")), (apiv1::Metadata{{"x-trace", "1"}}));
  // The key is sent as given, without trimming: the two blanks after Bearer are one from the
  // prefix and one from the key.
  EXPECT_EQ(apiv1::OutgoingMetadata(AuthContext(base, " k ")),
            (apiv1::Metadata{{"x-trace", "1"}, {"authorization", "Bearer  k "}}));
  env.Set("ZELTRA_API_KEY", "env");
  EXPECT_EQ(apiv1::OutgoingMetadata(AuthContext(context::Context(), "")),
            (apiv1::Metadata{{"authorization", "Bearer env"}}));
  EXPECT_EQ(apiv1::OutgoingMetadata(AuthContext(context::Context(), "flag")),
            (apiv1::Metadata{{"authorization", "Bearer flag"}}));
  // Set but empty counts the same as unset: no authorization entry is added.
  env.Set("ZELTRA_API_KEY", "");
  EXPECT_TRUE(apiv1::OutgoingMetadata(AuthContext(context::Context(), "")).empty());
}

// A plug-in with one command that opens a session, dialling `dial`.
std::unique_ptr<command::Command> OpenerPlugin(DialFunc<zeltrane::core::v1::PolicyService::StubInterface> dial) {
  auto plugin = NewPlugin<zeltrane::core::v1::PolicyService>("demo", {.Name = "zeltra-demo"}, std::move(dial));
  auto open = std::make_unique<command::Command>("open", "open a session");
  // The closure holds its own copy of remote, since plugin is a local that is gone when the
  // command runs.
  open->run = [remote = plugin.remote](command::Command& c, const command::Args&) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(auto session, remote.Open(c.context()));
    return {};
  };
  plugin.root->AddCommand(std::move(open));
  return std::move(plugin.root);
}

TEST(NewPlugin, GivenDialElseTheDefault) {
  std::string seen_server, seen_key;
  auto dial = [&](const context::Context&, const std::string& server,
                  const std::string& key) -> Result<Connection<zeltrane::core::v1::PolicyService::StubInterface>> {
    seen_server = server;
    seen_key = key;
    // Failing after the arguments are recorded lets the test check both what the dial received and
    // that its error comes back with no text added.
    return Error::New("demo: dial refused");
  };
  auto given = testing::Run(OpenerPlugin(dial), {"open", "--server", "h:1", "--api-key", "k"});
  EXPECT_EQ(given.err.Message(), "demo: dial refused");
  EXPECT_EQ(seen_server, "h:1");
  EXPECT_EQ(seen_key, "k");
  // Without one, the gRPC dial runs, with the plug-in's prefix on its errors.
  EXPECT_EQ(testing::Run(OpenerPlugin(nullptr), {"open", "--server", ""}).err.Message(), "demo: --server is required");
  // This passes with no server listening: the channel connects on its first call, and the command
  // makes none.
  EXPECT_FALSE(testing::Run(OpenerPlugin(nullptr), {"open"}).err);
}

TEST(ValidateOutput, ExactlyTableOrJSON) {
  EXPECT_FALSE(ValidateOutput("agent", "table"));
  EXPECT_FALSE(ValidateOutput("agent", "json"));
  // Wrong case, an unknown word, the empty string and a leading blank are refused alike. The
  // message quotes the input, which keeps a stray blank visible.
  for (const char* bad : {"JSON", "yaml", "", " json"}) {
    EXPECT_EQ(ValidateOutput("policy", bad).Message(),
              "policy: invalid --output \"" + std::string(bad) + "\" (want \"table\" or \"json\")");
  }
}

TEST(ValidateOutput, JSONLinesWhereAStreamIsPrinted) {
  EXPECT_FALSE(ValidateOutput("events", "jsonlines", true));
  EXPECT_FALSE(ValidateOutput("events", "table", true));
  EXPECT_FALSE(ValidateOutput("events", "json", true));
  // Without the third argument jsonlines is refused like an unknown word, and the message does not
  // offer it.
  EXPECT_EQ(ValidateOutput("events", "jsonlines").Message(),
            "events: invalid --output \"jsonlines\" (want \"table\" or \"json\")");
  EXPECT_EQ(ValidateOutput("events", "yaml", true).Message(),
            "events: invalid --output \"yaml\" (want \"table\", \"json\", or \"jsonlines\")");
}

TEST(FormatTimestamp, AbsentAndZeroByStyle) {
  google::protobuf::Timestamp set, zero, epoch, before_year_1, year_10000, last, bad_nanos;
  set.set_seconds(1740837909);
  // The 750 ms are dropped in the expected texts, not rounded up to second 10.
  set.set_nanos(750000000);
  zero.set_seconds(-62135596800);  // 0001-01-01T00:00:00Z
  // One second before year 1, as year_10000 is one second after the last one of 9999; with zero
  // and last they pin both sides of each limit.
  before_year_1.set_seconds(-62135596801);
  year_10000.set_seconds(253402300800);
  last.set_seconds(253402300799);  // 9999-12-31T23:59:59Z
  bad_nanos.set_seconds(1740837909);
  // Negative nanos make the value invalid although its seconds are in range.
  bad_nanos.set_nanos(-1);
  struct Case {
    bool present;
    const google::protobuf::Timestamp* ts;
    TimestampStyle style;
    std::string want;
  };
  // The style decides what zero means: kDashWhenAbsent prints it as year 1, kEmDashWhenUnset as an
  // em dash and kDashWhenUnset as a hyphen. epoch, with both fields left at 0, is 1970 and prints
  // as a real time.
  const Case cases[] = {
      {true, &set, kDashWhenAbsent, "2025-03-01T14:05:09Z"},
      {true, &set, kEmDashWhenUnset, "2025-03-01T14:05:09Z"},
      {false, &set, kDashWhenAbsent, "-"},
      {false, &set, kEmDashWhenUnset, "\u2014"},
      {true, &zero, kDashWhenAbsent, "0001-01-01T00:00:00Z"},
      {true, &zero, kEmDashWhenUnset, "\u2014"},
      {true, &set, kDashWhenUnset, "2025-03-01T14:05:09Z"},
      {true, &epoch, kDashWhenUnset, "1970-01-01T00:00:00Z"},
      {true, &last, kDashWhenUnset, "9999-12-31T23:59:59Z"},
      {false, &set, kDashWhenUnset, "-"},
      {true, &zero, kDashWhenUnset, "-"},
      {true, &before_year_1, kDashWhenUnset, "-"},
      {true, &year_10000, kDashWhenUnset, "-"},
      {true, &bad_nanos, kDashWhenUnset, "-"},
      // Other styles clamp what is out of range.
      {true, &year_10000, kEmDashWhenUnset, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTimestamp(c.present, *c.ts, c.style), c.want);
}

TEST(WriteProtoJSON, IndentedWithNewline) {
  zeltrane::core::v1::Target t;
  t.add_agent_ids("a");
  std::ostringstream out;
  ASSERT_FALSE(WriteProtoJSON(out, t));
  EXPECT_EQ(out.str(), "{\n  \"agentIds\": [\n    \"a\"\n  ]\n}\n");
  std::ostringstream empty;
  ASSERT_FALSE(WriteProtoJSON(empty, zeltrane::core::v1::Target()));
  // Protocol JSON leaves out an empty repeated field, so an unset message is a bare pair of
  // braces.
  EXPECT_EQ(empty.str(), "{}\n");
}

TEST(Timestamps, ClampedAndSaturated) {
  google::protobuf::Timestamp a, b;
  a.set_seconds(1740837909);
  EXPECT_EQ(RFC3339(a), "2025-03-01T14:05:09Z");
  b.set_seconds(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(RFC3339(b), "9999-12-31T23:59:59Z");
  b.set_seconds(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(RFC3339(b), "0001-01-01T00:00:00Z");
  google::protobuf::Timestamp lo, hi;
  lo.set_seconds(std::numeric_limits<int64_t>::min());
  hi.set_seconds(std::numeric_limits<int64_t>::max());
  // The true difference is about 1.8e19 seconds, too large for 64 bits even before it becomes
  // nanoseconds. The result stops at the limit instead of wrapping, and swapping the arguments
  // gives the opposite limit.
  EXPECT_EQ(Between(lo, hi).count(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Between(hi, lo).count(), std::numeric_limits<int64_t>::min());
  a.set_nanos(500);
  b.set_seconds(1740837910);
  // From 1740837909 s plus 500 ns to 1740837910 s: 1000000000 - 500 = 999999500.
  EXPECT_EQ(Between(a, b).count(), 999999500);
}

TEST(WriteJSONAny, OrderedIndentedWithNewline) {
  json::Writer w = JSONAnyWriter();
  w.BeginObject().Key("pem").String("<a>\n").Key("n").Int(2).Key("none").Null().EndObject();
  std::ostringstream out;
  ASSERT_FALSE(WriteJSONAny(out, w));
  EXPECT_EQ(out.str(), "{\n  \"pem\": \"\\u003ca\\u003e\\n\",\n  \"n\": 2,\n  \"none\": null\n}\n");

  json::Writer bad = JSONAnyWriter();
  // JSON has no NaN. The chain of calls still completes, the error appears in WriteJSONAny, and
  // nothing reaches the stream.
  bad.BeginArray().Float(std::nan("")).EndArray();
  std::ostringstream out2;
  Error err = WriteJSONAny(out2, bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "marshal json: json: unsupported value: NaN");
  EXPECT_EQ(out2.str(), "");
}

TEST(CutAtCharBoundary, NeverSplitsACharacter) {
  EXPECT_EQ(CutAtCharBoundary("abc", 5), "abc");
  EXPECT_EQ(CutAtCharBoundary("abcdef", 3), "abc");
  // "ä" is two bytes at offsets 2 and 3: a cut at 3 falls inside it.
  EXPECT_EQ(CutAtCharBoundary("abäcd", 3), "ab");
  EXPECT_EQ(CutAtCharBoundary("abäcd", 4), "abä");
  // The euro sign takes three bytes, so a limit of 4 falls inside the second one and the cut moves
  // back to 3.
  EXPECT_EQ(CutAtCharBoundary("€€", 4), "€");
}

TEST(WriteText, ReportsAFailedStream) {
  std::ostringstream out;
  // With badbit set beforehand the insertion writes nothing, and the state check after the flush
  // turns that into the error.
  out.setstate(std::ios::badbit);
  EXPECT_EQ(WriteText(out, "x").Message(), "write: output stream failed");
}

}  // namespace
}  // namespace zeltra::cli::cpclient
