/*
 * Runs the Argo CD client against a fake server and checks both what the client returns and what
 * the server received. Most tests script the fake first, start it, and then build a client on its
 * URL. The last test needs no server, because the request has to be refused before it is sent.
 * Error texts are compared too, since they carry the method, path and status a caller sees.
 */
#include "internal/gitops/rollback/argoexec/argoexec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/gitops/testing/argocd.h"
#include "pkg/httpclient/httpclient.h"

namespace zeltra::gitops::rollback::argoexec {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Without `http` the client makes its own HTTP client for each call, so tests that pass nullptr
// cover that path too.
Client New(std::string base, std::string token = "", std::shared_ptr<httpclient::Client> http = nullptr) {
  Client c;
  c.BaseURL = std::move(base);
  c.Token = std::move(token);
  c.HTTP = std::move(http);
  return c;
}

TEST(ArgoClient, ReadsTheApplication) {
  testing::FakeArgoCD argo;
  argo.SetApp("web", "r3", {"r1", "r2", "r3"});
  ASSERT_TRUE(argo.Start());
  // The same server is addressed with zero, one and three trailing slashes, and all three must
  // give the same request line.
  for (std::string base : {argo.URL(), argo.URL() + "/", argo.URL() + "///"}) {
    Client c = New(base, "", nullptr);
    auto app = c.GetApplication(context::Context(), "web");
    ASSERT_TRUE(app.ok()) << app.error().Message();
    EXPECT_EQ(app->Name, "web");
    EXPECT_EQ(app->SyncRevision, "r3");
    ASSERT_EQ(app->History.size(), 3u);
    // The fake numbers its history from zero, so the second entry, r2, has ID 1.
    EXPECT_EQ(app->History[1].ID, 1);
    EXPECT_EQ(app->History[1].Revision, "r2");
  }
  // A trailing "/" of the base never doubles before the path.
  EXPECT_THAT(argo.Requests(), ElementsAre("GET /api/v1/applications/web", "GET /api/v1/applications/web",
                                           "GET /api/v1/applications/web"));
}

TEST(ArgoClient, SendsExactlyPruneAndRevision) {
  testing::FakeArgoCD argo;
  argo.RequireToken("tok");
  ASSERT_TRUE(argo.Start());
  Client c = New(argo.URL(), "tok", httpclient::NewClient());
  // The method returns an Error, which is true when something failed; ASSERT_FALSE therefore means
  // the sync succeeded.
  ASSERT_FALSE(c.SyncToRevision(context::Context(), "web", "abc<1>"));
  auto syncs = argo.Syncs();
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].path, "/api/v1/applications/web/sync");
  EXPECT_EQ(syncs[0].body, R"({"prune":false,"revision":"abc\u003c1\u003e"})");
  EXPECT_EQ(syncs[0].contentType, "application/json");
  EXPECT_EQ(syncs[0].authorization, "Bearer tok");
}

// Each failure comes from a different cause: an unknown application, a refused sync, a missing
// token and a name with slashes in it. The first three must show the server's status in the
// message.
TEST(ArgoClient, Failures) {
  testing::FakeArgoCD argo;
  argo.SetApp("web", "r1", {"r1"});
  argo.RequireToken("tok");
  argo.SetSyncStatus(500);
  ASSERT_TRUE(argo.Start());
  Client c = New(argo.URL(), "tok", nullptr);
  auto missing = c.GetApplication(context::Context(), "shop");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "argocd GET /api/v1/applications/shop: status 404: {\"error\":\"application not found\"}");
  // The scripted 500 applies to syncs only; the read above still got its own 404.
  Error sync = c.SyncToRevision(context::Context(), "web", "r0");
  EXPECT_EQ(sync.Message(), "argocd POST /api/v1/applications/web/sync: status 500: {\"error\":\"sync refused\"}");
  Client anonymous = New(argo.URL(), "", nullptr);
  auto denied = anonymous.GetApplication(context::Context(), "web");
  ASSERT_FALSE(denied.ok());
  EXPECT_THAT(denied.error().Message(), StartsWith("argocd GET /api/v1/applications/web: status 401: "));
  // A name never reaches another part of the API.
  auto odd = c.GetApplication(context::Context(), "../../session");
  // The fake knows no application of this name, so the call fails. The request line is what
  // matters: both slashes arrive as %2F, inside the one name segment.
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(argo.Requests().back(), "GET /api/v1/applications/..%2F..%2Fsession");
}

// Decoding must accept an object without a status and name the exact field for each wrong type.
// Only the start of a message is compared, which leaves the wording after "got" open where a case
// ends there.
TEST(ArgoClient, AnswersThatAreNotAnApplication) {
  testing::FakeArgoCD argo;
  struct Case {
    std::string json;
    std::string error;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {R"({"metadata":{},"spec":{}})", ""},
      {R"({"status":{"sync":{"revision":5}}})",
       "decode application: status.sync.revision: want a string, got int"},
      {R"({"status":{"history":{"id":1}}})", "decode application: status.history: want an array, got "},
      {R"({"status":{"history":[{"id":"one","revision":"r"}]}})",
       "decode application: status.history.id: want an integer, got string"},
      {"[1]", "decode application: want an object, got "},
      {"<html>", "decode application: invalid character '<' looking for beginning of value"},
  };
  // Each case is stored under its own name, app0, app1 and so on, so one server can serve the
  // whole table.
  for (size_t i = 0; i < cases.size(); ++i) argo.SetRawApp("app" + std::to_string(i), cases[i].json);
  ASSERT_TRUE(argo.Start());
  Client c = New(argo.URL(), "", nullptr);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = c.GetApplication(context::Context(), "app" + std::to_string(i));
    if (cases[i].error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->SyncRevision, "");
      EXPECT_TRUE(r->History.empty());
    } else {
      ASSERT_FALSE(r.ok()) << cases[i].json;
      EXPECT_THAT(r.error().Message(), StartsWith(cases[i].error));
    }
  }
}

// The reserved "invalid" domain does not resolve, so a client that tried to connect would fail
// with another message. The expected text shows that the credential check came first.
TEST(ArgoClient, NoTokenOverPlainHTTPToAnotherHost) {
  Client c = New("http://argocd.example.invalid", "tok", nullptr);
  auto r = c.GetApplication(context::Context(), "web");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), StartsWith("refusing to send credentials over http"));
  // A space is byte 0x20 and a slash 0x2F, hence %20 and %2F; the letters pass unchanged.
  EXPECT_EQ(ApplicationPath("a b/c"), "/api/v1/applications/a%20b%2Fc");
}

}  // namespace
}  // namespace zeltra::gitops::rollback::argoexec
