/*
 * Checks the exact text WriteRollback produces, once for a sparse record and once for a full one,
 * each passed through Encode so that the whole output is compared, member order and two-space
 * indent included.
 */
#include "internal/gitops/rollback/json.h"

#include <gtest/gtest.h>

namespace zeltra::gitops::rollback {
namespace {

std::string Encode(const Rollback& rb) {
  json::Writer w(json::EncodeOptions{.indent = "  "});
  WriteRollback(w, rb);
  return w.Finish();
}

TEST(RollbackJSON, MinimalRecordLeavesEmptyMembersOut) {
  Rollback rb;
  rb.ID = "id-1";
  rb.Application = "web";
  rb.ExecutorType = "k8s";
  rb.Strategy = "previous";
  rb.State = "pending";
  rb.CreatedAt = timeutil::Time::Date(2024, 5, 1, 10, 0, 0);
  rb.UpdatedAt = rb.CreatedAt;
  // require_approval is false here and still written: leaving out applies to empty texts, config,
  // result and transitions, not to the flag.
  EXPECT_EQ(Encode(rb), R"({
  "id": "id-1",
  "application": "web",
  "executor_type": "k8s",
  "strategy": "previous",
  "require_approval": false,
  "state": "pending",
  "created_at": "2024-05-01T10:00:00Z",
  "updated_at": "2024-05-01T10:00:00Z"
})");
}

TEST(RollbackJSON, FullRecordHidesTheTokenAndTheURLPassword) {
  Rollback rb;
  rb.ID = "id-2";
  rb.Application = "web";
  rb.ExecutorType = "git";
  rb.Strategy = "specific";
  rb.Revision = "abc";
  rb.Reason = "<bad> & deploy";
  rb.RequireApproval = true;
  rb.State = "failed";
  // auth_token is dropped with its key, while the URL keeps its user name and has just the
  // password replaced: bot:pa55 becomes bot:***.
  rb.Config = {{"auth_token", value::Value("s3cret")},
               {"repo_url", value::Value("https://bot:pa55@g/r.git")},
               {"branch", value::Value("main")}};
  rb.FromRevision = "f";
  Result res;
  res.Message = "git: revert failed: push: no";
  // 1500 microseconds must come out as 1500000, a count of nanoseconds.
  res.Duration = std::chrono::microseconds(1500);
  res.Error = Error::New("push: no");
  rb.Result = res;
  rb.Approver = "alice";
  rb.Error = "push: no";
  // 10:00 UTC with 120000000 ns, shown at an offset of two hours, is 12:00:00.12+02:00: the offset
  // is kept and the trailing zeros of the fraction are cut.
  rb.CreatedAt = timeutil::Time::Date(2024, 5, 1, 10, 0, 0, 120000000).In(std::chrono::hours(2));
  rb.UpdatedAt = rb.CreatedAt;
  rb.Transitions = {{"pending", "approved", "approve", rb.CreatedAt}};
  // Unlike the record, the nested result writes its empty members too, and its missing Data as
  // null.
  EXPECT_EQ(Encode(rb), R"({
  "id": "id-2",
  "application": "web",
  "executor_type": "git",
  "strategy": "specific",
  "revision": "abc",
  "reason": "\u003cbad\u003e \u0026 deploy",
  "require_approval": true,
  "state": "failed",
  "config": {
    "branch": "main",
    "repo_url": "https://bot:***@g/r.git"
  },
  "from_revision": "f",
  "result": {
    "Success": false,
    "Message": "git: revert failed: push: no",
    "FromRevision": "",
    "ToRevision": "",
    "Data": null,
    "Duration": 1500000,
    "Error": {
      "message": "push: no"
    }
  },
  "approver": "alice",
  "error": "push: no",
  "transitions": [
    {
      "from": "pending",
      "to": "approved",
      "event": "approve",
      "at": "2024-05-01T12:00:00.12+02:00"
    }
  ],
  "created_at": "2024-05-01T12:00:00.12+02:00",
  "updated_at": "2024-05-01T12:00:00.12+02:00"
})");
}

}  // namespace
}  // namespace zeltra::gitops::rollback
