// Status texts, enumeration names and the binary encoding edge cases that
// callers rely on.
#include <google/protobuf/timestamp.pb.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "pkg/api/v1/enums.h"
#include "pkg/api/v1/logging.h"
#include "pkg/api/v1/status.h"
#include "zeltrane/core/v1/agent.pb.h"
#include "zeltrane/core/v1/cluster.pb.h"
#include "zeltrane/core/v1/controlplane.pb.h"
#include "zeltrane/core/v1/coordination.pb.h"
#include "zeltrane/core/v1/identity.pb.h"
#include "zeltrane/core/v1/policy.pb.h"
#include "zeltrane/core/v1/secrets.pb.h"
#include "zeltrane/core/v1/state.pb.h"

namespace zeltra::apiv1 {
namespace {

namespace v1 = zeltrane::core::v1;

// Each code must give its name in the text and be recoverable, with the bare message, through
// StatusOf. Code 17 is one past the last gRPC code, so it exercises the numeric fallback
// "Code(17)". An empty message still leaves the "desc = " part in place.
TEST(Status, TextUsesTheCodeName) {
  struct Case {
    Code code;
    std::string message, want;
  };
  for (const Case& c : std::vector<Case>{
           {Code::kUnavailable, "connection refused", "rpc error: code = Unavailable desc = connection refused"},
           {Code::kNotFound, "no such token", "rpc error: code = NotFound desc = no such token"},
           {Code::kUnimplemented, "", "rpc error: code = Unimplemented desc = "},
           {Code::kDeadlineExceeded, "x", "rpc error: code = DeadlineExceeded desc = x"},
           {Code::kCanceled, "x", "rpc error: code = Canceled desc = x"},
           {Code::kUnauthenticated, "x", "rpc error: code = Unauthenticated desc = x"},
           {static_cast<Code>(17), "odd", "rpc error: code = Code(17) desc = odd"},
       }) {
    Error err = StatusError(c.code, c.message);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    // Asserted, not expected: the next lines dereference the pointer.
    ASSERT_NE(StatusOf(err), nullptr);
    EXPECT_EQ(StatusOf(err)->code, c.code);
    EXPECT_EQ(StatusOf(err)->message, c.message);
  }
  // An OK code gives an empty Error even when a message comes with it.
  EXPECT_FALSE(StatusError(Code::kOK, "fine"));
}

TEST(Status, FromGRPCStatusAndThroughWrapping) {
  Error err = StatusError(grpc::Status(grpc::StatusCode::NOT_FOUND, "token t1 not found"));
  EXPECT_EQ(err.Message(), "rpc error: code = NotFound desc = token t1 not found");
  // Wrapping puts its context in front of the text, yet CodeOf must still find the status
  // underneath.
  Error wrapped = errors::Wrap(err, "identity: delete token");
  EXPECT_EQ(wrapped.Message(), "identity: delete token: rpc error: code = NotFound desc = token t1 not found");
  EXPECT_EQ(CodeOf(wrapped), Code::kNotFound);
  // The two defaults: no error counts as kOK, and an error that carries no status counts as
  // kUnknown.
  EXPECT_EQ(CodeOf(Error()), Code::kOK);
  EXPECT_EQ(CodeOf(Error::New("plain")), Code::kUnknown);
  EXPECT_FALSE(StatusError(grpc::Status::OK));
}

TEST(EnumText, NamesAndNumbers) {
  EXPECT_EQ(EnumName(v1::AGENT_STATUS_CONNECTED), "AGENT_STATUS_CONNECTED");
  EXPECT_EQ(EnumName(v1::AGENT_STATUS_UNSPECIFIED), "AGENT_STATUS_UNSPECIFIED");
  // Numbers without a name, positive or negative, come back as decimal text.
  EXPECT_EQ(EnumName(static_cast<v1::AgentStatus>(7)), "7");
  EXPECT_EQ(EnumName(static_cast<v1::ClusterMemberStatus>(-3)), "-3");
  // An enum nested in a message gives its bare value name, without the message's name in front.
  EXPECT_EQ(EnumName(v1::ExportCARequest::WHAT_SIGNING), "WHAT_SIGNING");
  EXPECT_EQ(EnumName(v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_FAILED), "BATCH_AGENT_LIFECYCLE_KIND_AGENT_FAILED");
}

// The first tag byte of a message holding a single length-delimited field.
int FirstFieldNumber(const google::protobuf::Message& m) {
  // A tag is the field number shifted left by three bits, plus the wire type. Field 3 with
  // length-delimited type 2 gives 26, and 26 >> 3 is 3 again. This holds for field numbers up to
  // 15, whose tag fits in one byte; an empty message gives 0.
  std::string b = m.SerializeAsString();
  return b.empty() ? 0 : static_cast<unsigned char>(b[0]) >> 3;
}

// Proto3 does not write a plain scalar that equals its default, so setting 0, false or the zero
// enum value explicitly must give the same empty encoding as a default instance.
TEST(Wire, ZeroValuedRequestsEncodeToNothing) {
  v1::ListSecretsRequest secrets;
  secrets.set_page_size(0);
  v1::ListMembersRequest members;
  members.set_status(v1::CLUSTER_MEMBER_STATUS_UNSPECIFIED);
  v1::VerifyResponse verify;
  verify.set_valid(false);
  v1::ExportCARequest what;
  what.set_what(v1::ExportCARequest::WHAT_UNSPECIFIED);
  const std::vector<const google::protobuf::Message*> all = {
      &secrets, &members, &verify, &what, &v1::ListAgentsRequest::default_instance(),
      &v1::GetAgentInfoRequest::default_instance(), &v1::LookupLeaderRequest::default_instance(),
      &v1::NATSStatusRequest::default_instance(), &v1::BatchExecuteCommandResponse::default_instance()};
  for (const auto* m : all) EXPECT_EQ(m->SerializeAsString(), "") << m->GetTypeName();
}

// Requests with the same field names do not share field numbers: `facts` is 3 in the check and
// drift requests but 4 in apply, and `agent_id` is 4 in rollback but 8 in apply. Each message sets
// one field, so its first tag shows the number.
TEST(Wire, FieldNumbersOfLookAlikeRequests) {
  v1::CheckStateRequest check;
  (*check.mutable_facts())["os"] = "linux";
  v1::DetectDriftRequest drift;
  (*drift.mutable_facts())["os"] = "linux";
  v1::ApplyStateRequest apply;
  (*apply.mutable_facts())["os"] = "linux";
  v1::RollbackStateRequest rollback;
  rollback.set_agent_id("a");
  v1::ApplyStateRequest apply_agent;
  apply_agent.set_agent_id("a");
  EXPECT_EQ(FirstFieldNumber(check), 3);
  EXPECT_EQ(FirstFieldNumber(drift), 3);
  EXPECT_EQ(FirstFieldNumber(apply), 4);
  EXPECT_EQ(FirstFieldNumber(rollback), 4);
  EXPECT_EQ(FirstFieldNumber(apply_agent), 8);
}

// Proto3 enums are open, so a number is stored as it arrives. Comparing the bytes as well shows
// that encoding the parsed message again loses nothing.
TEST(Wire, UnknownEnumNumbersSurvive) {
  v1::RecoveryCoordinateRequest req;
  req.set_phase(static_cast<v1::RecoveryPhase>(9));
  v1::RecoveryCoordinateRequest back;
  ASSERT_TRUE(back.ParseFromString(req.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.phase()), 9);
  EXPECT_EQ(back.SerializeAsString(), req.SerializeAsString());
}

// The two messages agree in number and type on the five fields set here, so the bytes of a
// registration parse directly as an Agent. Renumbering one of these fields in only one message
// would break this.
TEST(Wire, RegisterRequestDecodesAsAgent) {
  v1::RegisterRequest reg;
  reg.set_id("a1");
  reg.set_hostname("h");
  reg.add_ip_addresses("10.0.0.1");
  reg.set_agent_version("1.2.3");
  (*reg.mutable_labels())["env"] = "prod";
  v1::Agent agent;
  ASSERT_TRUE(agent.ParseFromString(reg.SerializeAsString()));
  EXPECT_EQ(agent.id(), "a1");
  EXPECT_EQ(agent.hostname(), "h");
  EXPECT_EQ(agent.ip_addresses(0), "10.0.0.1");
  EXPECT_EQ(agent.agent_version(), "1.2.3");
  EXPECT_EQ(agent.labels().at("env"), "prod");
  // What the request did not set must stay absent or zero in the Agent.
  EXPECT_FALSE(agent.has_registered_at());
  EXPECT_EQ(agent.status(), v1::AGENT_STATUS_UNSPECIFIED);
}

TEST(Wire, OneofKeepsTheLastMemberAndAbsenceIsKept) {
  v1::BatchExecuteCommandResponse ev;
  ev.set_batch_job_id("job");
  // Selecting `terminal` clears the job id set just before, since both belong to the same oneof;
  // the parsed copy therefore reports an empty id.
  ev.mutable_terminal()->set_status(v1::BATCH_JOB_STATUS_COMPLETED);
  v1::BatchExecuteCommandResponse back;
  ASSERT_TRUE(back.ParseFromString(ev.SerializeAsString()));
  EXPECT_EQ(back.event_case(), v1::BatchExecuteCommandResponse::kTerminal);
  EXPECT_EQ(back.batch_job_id(), "");

  v1::GetLeaderResponse leader;
  leader.set_term(4);
  v1::GetLeaderResponse leader_back;
  ASSERT_TRUE(leader_back.ParseFromString(leader.SerializeAsString()));
  // An unset message field stays distinguishable from an empty one after parsing, even though
  // another field was sent.
  EXPECT_FALSE(leader_back.has_leader());
  EXPECT_EQ(leader_back.term(), 4);
}

// Both libraries write to standard error until silenced; afterwards nothing
// of theirs reaches it.
TEST(Logging, LibraryMessagesAreSilenced) {
  grpc_init();  // the rpc library prints only once initialised
  // Field 1 of Violation (a string) holding an octet that is not UTF-8.
  const std::string bad_text("\x0a\x01\xff", 3);
  // Provokes one message from each library, so the same trigger runs before and after silencing.
  auto emit = [&] {
    gpr_log(GPR_ERROR, "%s", "message from the rpc library");
    v1::Violation v;
    EXPECT_FALSE(v.ParseFromString(bad_text));
  };
  ::testing::internal::CaptureStderr();
  // This first run proves that both libraries do print here; without it, the empty capture at the
  // end could pass for the wrong reason.
  emit();
  const std::string before = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(before.find("message from the rpc library"), std::string::npos) << before;
  EXPECT_NE(before.find("UTF-8"), std::string::npos) << before;

  // Called twice to show that repeating it does no harm. The hooks are process-wide and are not
  // put back, so tests that run later in this process are silenced too.
  SilenceLibraryLogging();
  SilenceLibraryLogging();
  ::testing::internal::CaptureStderr();
  emit();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Balances the grpc_init at the top of the test.
  grpc_shutdown();
}

}  // namespace
}  // namespace zeltra::apiv1
