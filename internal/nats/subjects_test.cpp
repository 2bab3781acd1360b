/*
 * Pins the exact subjects and the exact error texts of SubjectBuilder with tables of input and
 * expected output. The first test covers the cluster name, the second the builders, and the third
 * the checks on a finished subject. An empty expected error means the input must be accepted, so a
 * change to any message or to the order of the checks shows up here as a failed comparison.
 */
#include "internal/nats/subjects.h"

#include <gtest/gtest.h>

#include <functional>

namespace zeltra::nats {
namespace {

TEST(SubjectBuilder, ClusterNameFollowsTheTokenRule) {
  struct Case {
    std::string cluster;
    std::string err;  // empty: accepted
  };
  // The messages quote the token with escapes, so a tab in the input appears in the text as a
  // backslash and a "t", written "\\t" in the table.
  const Case cases[] = {
      {"default", ""},
      {"prod-1_\x01\xc3\xa9", ""},  // control and non-ASCII bytes pass the token rule
      {"", "nats: cluster name must not be empty"},
      {"eu.west", "nats: cluster name: token \"eu.west\" contains forbidden character"},
      {"eu west", "nats: cluster name: token \"eu west\" contains forbidden character"},
      {"a*", "nats: cluster name: token \"a*\" contains forbidden character"},
      {"a>", "nats: cluster name: token \"a>\" contains forbidden character"},
      {"eu\twest", "nats: cluster name: token \"eu\\twest\" contains whitespace"},
      {"a\r", "nats: cluster name: token \"a\\r\" contains whitespace"},
      {"a\n", "nats: cluster name: token \"a\\n\" contains whitespace"},
  };
  for (const auto& c : cases) {
    auto b = SubjectBuilder::New(c.cluster);
    if (c.err.empty()) {
      // ASSERT rather than EXPECT, because the lines below dereference the result and must not run
      // when it holds an error.
      ASSERT_TRUE(b.ok()) << c.cluster << ": " << b.error().Message();
      EXPECT_EQ(b->Cluster(), c.cluster);
      EXPECT_EQ(b->Prefix(), "zeltra." + c.cluster);
    } else {
      ASSERT_FALSE(b.ok()) << c.cluster;
      EXPECT_EQ(b.error().Message(), c.err);
    }
  }
  // Called directly, since New answers an empty cluster name with its own message before the token
  // rule is reached.
  EXPECT_EQ(ValidateToken("").Message(), "token must not be empty");
}

TEST(SubjectBuilder, BuildsEverySubjectOfTheScheme) {
  // Dereferenced without a check because the test above already shows that "default" is accepted.
  auto b = *SubjectBuilder::New("default");
  // The builders run while the table is being filled, so each pair holds a finished string next to
  // the literal it must equal.
  const std::pair<std::string, std::string> cases[] = {
      {b.AgentRegister(), "zeltra.default.agent.register"},
      {b.AgentHeartbeat(), "zeltra.default.agent.heartbeat"},
      {b.AgentCommand("a1"), "zeltra.default.agent.a1.command"},
      {b.AgentCommand(""), "zeltra.default.agent..command"},  // arguments are not checked
      {b.AgentResponse("a1"), "zeltra.default.agent.a1.response"},
      {b.AgentResponsePattern(), "zeltra.default.agent.*.response"},
      {b.AgentState("a1"), "zeltra.default.agent.a1.state"},
      {b.ServerAnnounce(), "zeltra.default.server.announce"},
      {b.ServerControl(), "zeltra.default.server.control"},
      {b.BootstrapRegister("n1"), "zeltra.default.bootstrap.n1.register"},
      {b.BootstrapResponse("n1"), "zeltra.default.bootstrap.n1.response"},
      {b.BootstrapRegisterPattern(), "zeltra.default.bootstrap.*.register"},
      {b.Discovery(), "zeltra.default.discovery"},
      {b.FilesRequest("get"), "zeltra.default.files.request.get"},
      {b.FilesRequestPattern(), "zeltra.default.files.request.*"},
      {b.FilesResponse("r1"), "zeltra.default.files.response.r1"},
      {b.FilesChunk("t1"), "zeltra.default.files.chunk.t1"},
      {b.FilesMetadata(), "zeltra.default.files.metadata"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Where a subject breaks several rules, the expected text shows which check answers first.
TEST(SubjectBuilder, ValidateChecksInOrder) {
  auto b = *SubjectBuilder::New("prod");
  struct Case {
    std::string subject;
    std::string err;  // empty: valid
  };
  // The indexes count bytes from zero. "zeltra.prod." takes up 0 to 11, so in "zeltra.prod.a b"
  // the "a" is at 12 and the space at 13. In the row with a two-byte character the first of its
  // bytes is reported, at 12, although the quoted subject shows the character whole.
  const Case cases[] = {
      {"zeltra.prod", ""},
      {"zeltra.prod.files.chunk.x", ""},
      {"zeltra.prod.a..b", ""},  // empty tokens are not detected
      {"", "nats: subject must not be empty"},
      {"zeltra.production.x", "nats: subject \"zeltra.production.x\" must start with \"zeltra.prod.\""},
      {"zeltra.pro", "nats: subject \"zeltra.pro\" must start with \"zeltra.prod.\""},
      {"other.prod.x", "nats: subject \"other.prod.x\" must start with \"zeltra.prod.\""},
      {"zeltra.prod.agent.*.response",
       "nats: subject \"zeltra.prod.agent.*.response\" contains wildcard ('*' or '>'); illegal in publish"},
      {"zeltra.prod.>", "nats: subject \"zeltra.prod.>\" contains wildcard ('*' or '>'); illegal in publish"},
      {"zeltra.prod.a b", "nats: subject \"zeltra.prod.a b\" contains non-printable byte at index 13"},
      {"zeltra.prod.a\x7f", "nats: subject \"zeltra.prod.a\\x7f\" contains non-printable byte at index 13"},
      {"zeltra.prod.\xc3\xa9", "nats: subject \"zeltra.prod.é\" contains non-printable byte at index 12"},
      // A wildcard is reported before a non-printable byte that comes first.
      {"zeltra.prod.a b*", "nats: subject \"zeltra.prod.a b*\" contains wildcard ('*' or '>'); illegal in publish"},
  };
  for (const auto& c : cases) {
    // An Error converts to true when it holds a failure, which is why an accepted subject is
    // checked with EXPECT_FALSE.
    Error err = b.Validate(c.subject);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.subject << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.subject;
    }
  }
}

}  // namespace
}  // namespace zeltra::nats
