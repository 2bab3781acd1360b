/*
 * Checks the programmable server from both ends of a loopback gRPC channel: what the apiv1 client
 * helpers return, and what the server recorded on its side. A test programs replies or a handler
 * through cp, makes a call with a stub built on channel_, then compares the result and reads the
 * recorded calls. The fixture sets up a server and channel for each test, so replies and calls do
 * not carry over between tests. The last tests leave the ordinary path and cover a refused
 * connection, Reset, and programming mistakes that must fail the running test.
 */
#include "tests/controlplane/controlplane.h"

#include <arpa/inet.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "pkg/api/v1/services.h"
#include "tests/controlplane/fixture.h"

namespace zeltra::testcontrolplane {
namespace {

namespace v1 = zeltrane::core::v1;
using apiv1::Code;

class TestControlPlane : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // An ASSERT in the base SetUp returns from that function only, so its failure has to be looked
    // for here. Without the check, cp would be null on the next line after a failed start.
    if (HasFatalFailure()) return;
    channel_ = apiv1::DialInsecure(cp->address());
  }

  std::unique_ptr<v1::ControlPlaneService::Stub> ControlPlane() { return v1::ControlPlaneService::NewStub(channel_); }

  // A call on an arbitrary method path, answered with its status.
  grpc::Status CallPath(const std::string& path) {
    // Generated stubs can name only the methods of the schema. The generic stub takes the path as
    // text, so it can also send one that no service has.
    grpc::GenericStub stub(channel_);
    grpc::ClientContext ctx;
    // A protobuf message with no fields set encodes to zero bytes, so one empty slice is a valid
    // empty request whatever the method.
    grpc::Slice empty(std::string{});
    grpc::ByteBuffer req(&empty, 1), resp;
    std::promise<grpc::Status> done;
    // The call returns at once and the callback runs later on a gRPC thread. ctx, req, resp and
    // done are locals used by reference or pointer until then, so the wait on the future keeps
    // this frame alive until the status is in.
    stub.UnaryCall(&ctx, path, grpc::StubOptions(), &req, &resp, [&](grpc::Status s) { done.set_value(s); });
    return done.get_future().get();
  }

  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(TestControlPlane, ListensOnLoopbackWithAnEphemeralPort) {
  // port_ starts as 0, so a positive value shows that the port picked by the system was read back
  // and stored.
  EXPECT_GT(cp->port(), 0);
  EXPECT_EQ(cp->address(), "127.0.0.1:" + std::to_string(cp->port()));
}

TEST_F(TestControlPlane, UnaryRoundTripWithBearerMetadata) {
  v1::ListAgentsResponse programmed;
  programmed.add_agents()->set_id("a1");
  programmed.set_total_count(1);
  cp->Respond("ControlPlaneService/ListAgents", programmed);

  // The value contains two spaces, so the comparison below also shows that it arrives whole.
  auto ctx = apiv1::AppendOutgoingMetadata(context::Context::Background(), "authorization", "Bearer s3cret key");
  v1::ListAgentsRequest req;
  req.set_status(v1::AGENT_STATUS_CONNECTED);
  req.set_page_size(50);
  auto client = ControlPlane();
  auto resp = apiv1::CallUnary(ctx, *client, &apiv1::ControlPlaneServiceClient::ListAgents, req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  // Protobuf messages have no operator==, so the serialized bytes are compared instead.
  EXPECT_EQ(resp->SerializeAsString(), programmed.SerializeAsString());

  // The reply was programmed under the short name and the calls are read by full path; both forms
  // must reach the same method.
  auto calls = cp->Calls("/zeltrane.core.v1.ControlPlaneService/ListAgents");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer s3cret key");
  // Header returns just the first value, so a key sent twice would go unnoticed without this
  // count.
  EXPECT_EQ(calls[0].metadata.count("authorization"), 1u);
  auto sent = calls[0].Request<v1::ListAgentsRequest>();
  EXPECT_EQ(sent.status(), v1::AGENT_STATUS_CONNECTED);
  EXPECT_EQ(sent.page_size(), 50);
}

TEST_F(TestControlPlane, CallWithoutKeyCarriesNoAuthorization) {
  cp->Respond("SecretsService/GetSecret", v1::GetSecretResponse());
  auto client = v1::SecretsService::NewStub(channel_);
  auto resp = apiv1::CallUnary(context::Context::Background(), *client, &apiv1::SecretsServiceClient::GetSecret,
                               v1::GetSecretRequest());
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  // A submessage that was never set must arrive as absent, not as present but empty.
  EXPECT_FALSE(resp->has_metadata());
  ASSERT_EQ(cp->Calls().size(), 1u);
  EXPECT_FALSE(cp->Calls()[0].HasHeader("authorization"));
}

TEST_F(TestControlPlane, UnaryStatusErrors) {
  struct Case {
    Code code;
    std::string message, want;
  };
  // The case with an empty message pins that the text still ends in "desc = ", trailing space
  // included.
  const std::vector<Case> cases = {
      {Code::kNotFound, "agent a9 not found", "rpc error: code = NotFound desc = agent a9 not found"},
      {Code::kUnimplemented, "add member is not supported",
       "rpc error: code = Unimplemented desc = add member is not supported"},
      {Code::kPermissionDenied, "", "rpc error: code = PermissionDenied desc = "},
  };
  auto client = ControlPlane();
  for (const Case& c : cases) {
    // Each case starts with an empty queue, so its answer cannot depend on the reply an earlier
    // case left behind.
    cp->Reset();
    cp->Respond("ControlPlaneService/QuarantineAgent", Reply::Error(c.code, c.message));
    v1::QuarantineAgentRequest req;
    req.set_agent_id("a9");
    auto resp = apiv1::CallUnary(context::Context::Background(), *client, &apiv1::ControlPlaneServiceClient::QuarantineAgent,
                                 req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Message(), c.want);
    EXPECT_EQ(apiv1::CodeOf(resp.error()), c.code);
  }
}

TEST_F(TestControlPlane, ServerStreamEventsInOrderThenNormalEnd) {
  // The message called nothing has no event set and encodes to zero bytes. It must still be
  // delivered as an event of its own, seen as EVENT_NOT_SET, and not be dropped or taken for the
  // end of the stream.
  v1::BatchExecuteCommandResponse id, start, nothing, terminal;
  id.set_batch_job_id("job-1");
  start.mutable_lifecycle()->set_agent_id("a1");
  start.mutable_lifecycle()->set_kind(v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_START);
  terminal.mutable_terminal()->set_status(v1::BATCH_JOB_STATUS_COMPLETED);
  cp->Respond("ControlPlaneService/BatchExecuteCommand", Reply().Send(id).Send(start).Send(nothing).Send(terminal));

  auto ctx = apiv1::AppendOutgoingMetadata(context::Context::Background(), "authorization", "Bearer k");
  v1::BatchExecuteCommandRequest req;
  req.mutable_target()->add_agent_ids("a1");
  req.set_command("uptime");
  auto client = ControlPlane();
  auto stream =
      apiv1::OpenServerStream(ctx, *client, &apiv1::ControlPlaneServiceClient::BatchExecuteCommand, req);
  std::vector<v1::BatchExecuteCommandResponse::EventCase> kinds;
  // Returning true asks for the next event, so this read ends with the server's final status. OK
  // becomes an empty Error, which tests as false.
  Error err = apiv1::ReadStream(*stream, [&](const v1::BatchExecuteCommandResponse& ev) {
    kinds.push_back(ev.event_case());
    return true;
  });
  EXPECT_FALSE(err) << err.Message();
  // The outer parentheses keep the commas of the braced list from being read as separators between
  // macro arguments.
  EXPECT_EQ(kinds, (std::vector<v1::BatchExecuteCommandResponse::EventCase>{
                       v1::BatchExecuteCommandResponse::kBatchJobId, v1::BatchExecuteCommandResponse::kLifecycle,
                       v1::BatchExecuteCommandResponse::EVENT_NOT_SET,
                       v1::BatchExecuteCommandResponse::kTerminal}));
  auto calls = cp->Calls("ControlPlaneService/BatchExecuteCommand");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer k");
  EXPECT_EQ(calls[0].Request<v1::BatchExecuteCommandRequest>().command(), "uptime");
}

TEST_F(TestControlPlane, ServerStreamEndingWithAnError) {
  v1::ApplyStateResponse run;
  run.set_run_id("run-1");
  // One event goes out before the failure. The callback must still see "run-1", and the error must
  // come only after it, as the result of ReadStream.
  cp->Respond("StateService/ApplyState", Reply().Send(run).EndWith(Code::kInternal, "compile failed: bad yaml"));
  auto client = v1::StateService::NewStub(channel_);
  auto stream = apiv1::OpenServerStream(context::Context::Background(), *client, &apiv1::StateServiceClient::ApplyState,
                                        v1::ApplyStateRequest());
  std::vector<std::string> runs;
  Error err = apiv1::ReadStream(*stream, [&](const v1::ApplyStateResponse& ev) {
    runs.push_back(ev.run_id());
    return true;
  });
  EXPECT_EQ(runs, std::vector<std::string>{"run-1"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rpc error: code = Internal desc = compile failed: bad yaml");
  // Further receives keep reporting the same end.
  v1::ApplyStateResponse again;
  auto more = stream->Recv(&again);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().Message(), err.Message());
}

TEST_F(TestControlPlane, StoppingEarlyOnAStreamHeldOpen) {
  v1::SubscribeEventsResponse ev;
  ev.mutable_event()->set_type("agent.connect");
  cp->Respond("EventService/SubscribeEvents", Reply().Send(ev).Send(ev).HoldOpen());
  auto client = v1::EventService::NewStub(channel_);
  auto stream = apiv1::OpenServerStream(context::Context::Background(), *client,
                                        &apiv1::EventServiceClient::SubscribeEvents, v1::SubscribeEventsRequest());
  int seen = 0;
  // The server never ends this stream, so the callback has to. The first event makes seen 1, and 1
  // < 2 asks for more; the second makes it 2 and returns false. Stopping by choice is not a
  // failure, so err stays empty.
  Error err = apiv1::ReadStream(*stream, [&](const v1::SubscribeEventsResponse& e) {
    EXPECT_EQ(e.event().type(), "agent.connect");
    return ++seen < 2;
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(seen, 2);
}

TEST_F(TestControlPlane, HandlerErrorStopsReading) {
  v1::SubscribeEventsResponse ev;
  cp->Respond("EventService/SubscribeEvents", Reply().Send(ev).HoldOpen());
  auto client = v1::EventService::NewStub(channel_);
  auto stream = apiv1::OpenServerStream(context::Context::Background(), *client,
                                        &apiv1::EventServiceClient::SubscribeEvents, v1::SubscribeEventsRequest());
  // The explicit return type lets the callback give an Error where other callbacks give a bool.
  Error err = apiv1::ReadStream(*stream, [&](const v1::SubscribeEventsResponse&) -> Result<bool> {
    return Error::New("write event: broken pipe");
  });
  ASSERT_TRUE(err);
  // The callback's own error comes back unchanged, without the "rpc error" prefix that marks a
  // status from the call.
  EXPECT_EQ(err.Message(), "write event: broken pipe");
}

TEST_F(TestControlPlane, CancellingTheContextEndsAHeldStream) {
  // No events and no end: the read below can finish only through the cancellation.
  cp->Respond("EventService/SubscribeEvents", Reply().HoldOpen());
  // cancel is a structured binding, which a lambda cannot capture by name before C++20; the init
  // capture in the thread gives it a copy of its own.
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  auto client = v1::EventService::NewStub(channel_);
  auto stream =
      apiv1::OpenServerStream(ctx, *client, &apiv1::EventServiceClient::SubscribeEvents, v1::SubscribeEventsRequest());
  // Cancel once the server has the call, so the stream is surely in flight.
  std::thread canceller([&, cancel = cancel] {
    // The 30 seconds are an upper limit, as the wait returns once the call is recorded. EXPECT
    // does not leave the lambda on failure, so cancel still runs and the main thread is not left
    // blocked in ReadStream.
    EXPECT_TRUE(cp->WaitForCalls("EventService/SubscribeEvents", 1, std::chrono::seconds(30)));
    cancel();
  });
  Error err = apiv1::ReadStream(*stream, [](const v1::SubscribeEventsResponse&) { return true; });
  // Join before the first ASSERT: a failed one returns from the test, and destroying a thread that
  // is still joinable terminates the process.
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rpc error: code = Canceled desc = context canceled");
  EXPECT_EQ(apiv1::CodeOf(err), Code::kCanceled);
}

TEST_F(TestControlPlane, AlreadyCancelledContextFailsTheCall) {
  // A good reply is ready, so the failure can come only from the cancelled context.
  cp->Respond("ClusterService/GetLeader", v1::GetLeaderResponse());
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  cancel();
  auto client = v1::ClusterService::NewStub(channel_);
  auto resp = apiv1::CallUnary(ctx, *client, &apiv1::ClusterServiceClient::GetLeader, v1::GetLeaderRequest());
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "rpc error: code = Canceled desc = context canceled");
}

TEST_F(TestControlPlane, ContextDeadlineEndsAHeldStream) {
  cp->Respond("EventService/SubscribeEvents", Reply().HoldOpen());
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::milliseconds(100));
  auto client = v1::EventService::NewStub(channel_);
  auto stream =
      apiv1::OpenServerStream(ctx, *client, &apiv1::EventServiceClient::SubscribeEvents, v1::SubscribeEventsRequest());
  Error err = apiv1::ReadStream(*stream, [](const v1::SubscribeEventsResponse&) { return true; });
  // Called after the read has returned, so it cannot be what ended the stream; the code must be
  // DeadlineExceeded and not Canceled.
  cancel();
  ASSERT_TRUE(err);
  EXPECT_EQ(apiv1::CodeOf(err), Code::kDeadlineExceeded);
  EXPECT_EQ(err.Message(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
}

TEST_F(TestControlPlane, QueuedRepliesInOrderTheLastRepeats) {
  v1::GetStatusResponse first, second;
  first.set_trust_domain("one");
  second.set_trust_domain("two");
  cp->Respond("IdentityService/GetStatus", first);
  cp->Respond("IdentityService/GetStatus", second);
  auto client = v1::IdentityService::NewStub(channel_);
  std::vector<std::string> got;
  // Three calls meet two replies: the first takes "one", the second takes "two", and the third
  // gets "two" again because it was the last one queued.
  for (int i = 0; i < 3; ++i) {
    auto r = apiv1::CallUnary(context::Context::Background(), *client, &apiv1::IdentityServiceClient::GetStatus,
                              v1::GetStatusRequest());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    got.push_back(r->trust_domain());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "two"}));
}

TEST_F(TestControlPlane, HandlerAnswersFromTheRequest) {
  // The handler runs on a server thread. It captures nothing and works from its argument alone, so
  // it needs no locking against the test body.
  cp->Handle("PolicyService/ListPolicies", [](const Call& call) {
    auto req = call.Request<v1::ListPoliciesRequest>();
    v1::ListPoliciesResponse resp;
    if (req.page_token().empty()) {
      resp.add_policies()->set_id("p1");
      resp.set_next_page_token("t2");
    } else {
      resp.add_policies()->set_id("p2");
    }
    return Reply().Send(resp);
  });
  auto client = v1::PolicyService::NewStub(channel_);
  std::vector<std::string> ids;
  v1::ListPoliciesRequest req;
  // The first request has no token and gets p1 with "t2"; the second sends "t2" and gets p2
  // without a token. That empty token ends the loop after two calls.
  do {
    auto r = apiv1::CallUnary(context::Context::Background(), *client, &apiv1::PolicyServiceClient::ListPolicies, req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    for (const auto& p : r->policies()) ids.push_back(p.id());
    req.set_page_token(r->next_page_token());
  } while (!req.page_token().empty());
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p2"}));
  auto reqs = cp->Requests<v1::ListPoliciesRequest>("PolicyService/ListPolicies");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].page_token(), "t2");
}

TEST_F(TestControlPlane, UnprogrammedUnaryDefaultsAndUnknownPaths) {
  // Nothing programmed: Unimplemented, and the call is still recorded.
  auto client = v1::ClusterService::NewStub(channel_);
  auto r = apiv1::CallUnary(context::Context::Background(), *client, &apiv1::ClusterServiceClient::GetClusterStatus,
                            v1::GetClusterStatusRequest());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(apiv1::CodeOf(r.error()), Code::kUnimplemented);
  EXPECT_EQ(cp->Calls("ClusterService/GetClusterStatus").size(), 1u);

  // An OK reply without a message answers the empty response.
  cp->Respond("ClusterService/RemoveMember", Reply());
  auto removed = apiv1::CallUnary(context::Context::Background(), *client, &apiv1::ClusterServiceClient::RemoveMember,
                                  v1::RemoveMemberRequest());
  EXPECT_TRUE(removed.ok());

  // Paths differing in case, and services no program of the suite calls,
  // are not served.
  for (const std::string path : {"/zeltrane.core.v1.ControlPlaneService/listAgents",
                                 "/zeltrane.core.v1.controlplaneservice/ListAgents",
                                 "/zeltrane.core.v1.AgentService/Register", "/zeltrane.core.v1.RunbookService/ListRunbooks"}) {
    grpc::Status s = CallPath(path);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
  }
  // The two are GetClusterStatus and RemoveMember. Calls to the four unserved paths were refused
  // without being recorded.
  EXPECT_EQ(cp->Calls().size(), 2u);
}

TEST_F(TestControlPlane, UnreachableServerIsUnavailable) {
  // A port bound but not listening refuses connections, and holding it
  // keeps parallel tests from taking it meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroing the struct leaves sin_port at 0, which asks the kernel to pick a free port in bind.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  // bind does not report the port it picked; getsockname does, in network byte order, hence the
  // ntohs below.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  // A gRPC channel connects when it is first used, so the refusal shows up as the status of the
  // call, not here.
  auto client = v1::ControlPlaneService::NewStub(apiv1::DialInsecure(addr));
  auto r = apiv1::CallUnary(context::Context::Background(), *client, &apiv1::ControlPlaneServiceClient::ListAgents,
                            v1::ListAgentsRequest());
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(apiv1::CodeOf(r.error()), Code::kUnavailable);
  // rfind with position 0 tests for a prefix. The description after it is worded by gRPC and is
  // left open.
  EXPECT_EQ(r.error().Message().rfind("rpc error: code = Unavailable desc = ", 0), 0u) << r.error().Message();
}

TEST_F(TestControlPlane, ResetForgetsRepliesAndCalls) {
  cp->Respond("ControlPlaneService/GetBatchJob", v1::GetBatchJobResponse());
  auto client = ControlPlane();
  ASSERT_TRUE(apiv1::CallUnary(context::Context::Background(), *client, &apiv1::ControlPlaneServiceClient::GetBatchJob,
                               v1::GetBatchJobRequest())
                  .ok());
  // The call has already completed, so the count is met at once and one millisecond is enough.
  EXPECT_TRUE(cp->WaitForCalls("ControlPlaneService/GetBatchJob", 1, std::chrono::milliseconds(1)));
  cp->Reset();
  EXPECT_TRUE(cp->Calls().empty());
  // The count is back to zero and no client is running, so the wait runs out its timeout and gives
  // false.
  EXPECT_FALSE(cp->WaitForCalls("ControlPlaneService/GetBatchJob", 1, std::chrono::milliseconds(1)));
  auto r = apiv1::CallUnary(context::Context::Background(), *client, &apiv1::ControlPlaneServiceClient::GetBatchJob,
                            v1::GetBatchJobRequest());
  // The earlier reply would have gone on answering, being the last one queued. Unimplemented shows
  // that Reset dropped it along with the calls.
  EXPECT_EQ(apiv1::CodeOf(r.error()), Code::kUnimplemented);
}

// A borrowed pointer, set for the length of the next test and cleared before that test's cp
// destroys the server.
Server* g_server = nullptr;

TEST_F(TestControlPlane, ProgrammingMistakesFailTheTest) {
  g_server = cp.get();
  // The macro intercepts the failure, so this test passes only if the statement reports exactly
  // one nonfatal failure containing the given text.
  EXPECT_NONFATAL_FAILURE(g_server->Respond("ControlPlaneService/NoSuchMethod", Reply()), "not a method");
  // A method of a service that is not served is rejected just like a misspelt one.
  EXPECT_NONFATAL_FAILURE(g_server->Respond("AgentService/Register", Reply()), "not a method");
  EXPECT_NONFATAL_FAILURE(g_server->Respond("ControlPlaneService/ListAgents", v1::GetAgentResponse()),
                          "answers zeltrane.core.v1.ListAgentsResponse");
  // A unary method has room for one message, while a stream may queue several. No call is made
  // here: the mistake is reported at the time of programming.
  EXPECT_NONFATAL_FAILURE(
      g_server->Respond("ControlPlaneService/ListAgents",
                        Reply().Send(v1::ListAgentsResponse()).Send(v1::ListAgentsResponse())),
      "answers one message");
  g_server = nullptr;
}

}  // namespace
}  // namespace zeltra::testcontrolplane
