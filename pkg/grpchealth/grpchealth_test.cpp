/*
 * Runs Check against an in-process TestServer, over plain connections only. The cases cover the
 * status names, errors that keep their code and message, and a context that ended before the call.
 * The server gets its port in Start, so Target is read after it.
 */
#include "pkg/grpchealth/grpchealth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/v1/status.h"
#include "pkg/grpchealth/testserver.h"
#include "tests/support/child_process.h"

namespace zeltra::grpchealth {
namespace {

using ::testing::HasSubstr;

TEST(GrpcHealthCheck, AnswersTheServingStatusName) {
  TestServer srv;
  srv.SetStatus("", "SERVING");
  srv.SetStatus("api", "NOT_SERVING");
  srv.SetStatus("cache", "SERVICE_UNKNOWN");
  srv.SetStatus("db", "UNKNOWN");
  ASSERT_TRUE(srv.Start());
  struct Case {
    std::string service, want;
  };
  for (const Case& c : {Case{"", "SERVING"}, Case{"api", "NOT_SERVING"}, Case{"cache", "SERVICE_UNKNOWN"},
                        Case{"db", "UNKNOWN"}}) {
    auto r = Check(context::Context(), srv.Target(), c.service, false);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.service;
  }
  // Four cases gave four calls on the server, so Check asked once for each.
  EXPECT_EQ(srv.Checks(), 4);
}

TEST(GrpcHealthCheck, CallErrorsKeepTheirStatus) {
  TestServer srv;
  ASSERT_TRUE(srv.Start());
  auto unknown = Check(context::Context(), srv.Target(), "nope", false);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(apiv1::CodeOf(unknown.error()), apiv1::Code::kNotFound);
  EXPECT_EQ(unknown.error().Message(), "rpc error: code = NotFound desc = unknown service");

  // The test counts on nothing listening at this port, so that the connection is refused. The
  // five-second context bounds the wait if it is not.
  int port = testsupport::FreePort();
  ASSERT_GT(port, 0);
  auto [ctx, cancel] = context::WithTimeout(context::Context(), std::chrono::seconds(5));
  auto refused = Check(ctx, "127.0.0.1:" + std::to_string(port), "", false);
  cancel();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(apiv1::CodeOf(refused.error()), apiv1::Code::kUnavailable) << refused.error().Message();
}

TEST(GrpcHealthCheck, AnEndedContextEndsTheCall) {
  TestServer srv;
  srv.SetStatus("", "SERVING");
  ASSERT_TRUE(srv.Start());
  auto [ctx, cancel] = context::WithCancel(context::Context());
  // Cancelled before the call starts, so the outcome does not depend on timing.
  cancel();
  auto r = Check(ctx, srv.Target(), "", false);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("context canceled"));
}

}  // namespace
}  // namespace zeltra::grpchealth
