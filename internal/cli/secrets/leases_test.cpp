/*
 * Runs the leases commands in-process against the test control plane `cp` and compares the exact
 * text they print, the requests that reached the server and the error messages. A test sets the
 * reply for a method with Respond, calls Run, then looks at the recorded requests. Where a method
 * needs a different reply, Reset comes first, so requests of interest are read before it. Lease()
 * and kLeaseTable belong together: one is the reply, the other its printed form.
 */
#include "internal/cli/secrets/secrets_testing.h"

namespace zeltra::cli::secrets {
namespace {

namespace v1 = zeltrane::core::v1;
using testcontrolplane::Reply;
using testing::SecretsTest;
using testing::TS;

// A lease with all the fields the tables show. A change here must be carried into kLeaseTable and
// the first row of LeaseList.
v1::Lease Lease() {
  v1::Lease l;
  l.set_id("lease-1");
  l.set_secret_path("db/creds/app");
  l.set_holder("web-1");
  *l.mutable_issued_at() = TS("2025-03-01T14:05:09Z");
  *l.mutable_expires_at() = TS("2025-03-01T15:05:09Z");
  l.set_renewable(true);
  return l;
}

// Shared by get and renew. The longest field name, secret_path, has 11 characters, so with two
// spaces between columns the values start after 13.
const char kLeaseTable[] =
    "FIELD        VALUE\n"
    "id           lease-1\n"
    "secret_path  db/creds/app\n"
    "holder       web-1\n"
    "renewable    true\n"
    "issued_at    2025-03-01T14:05:09Z\n"
    "expires_at   2025-03-01T15:05:09Z\n";

TEST_F(SecretsTest, LeaseList) {
  v1::ListLeasesResponse resp;
  *resp.add_leases() = Lease();
  resp.add_leases();                 // no id, path, holder or times
  resp.set_next_page_token("more");  // not shown in the table
  cp->Respond("SecretsService/ListLeases", resp);
  auto r = Run({"leases", "list", "--secret-path", "db/", "--page-size", "5", "--page-token", "t", "--api-key", "k"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // In the sparse row the id stays blank while path, holder and expiry turn into dashes; an unset
  // bool reads as false.
  EXPECT_EQ(r.out,
            "ID       SECRET_PATH   HOLDER  RENEWABLE  EXPIRES\n"
            "lease-1  db/creds/app  web-1   true       2025-03-01T15:05:09Z\n"
            "         \u2014             \u2014       false      \u2014\n");
  auto calls = cp->Calls("SecretsService/ListLeases");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer k");
  auto req = calls[0].Request<v1::ListLeasesRequest>();
  EXPECT_EQ(req.secret_path(), "db/");
  EXPECT_EQ(req.page_size(), 5);
  EXPECT_EQ(req.page_token(), "t");
  // No --holder was passed, so the field keeps its proto3 default.
  EXPECT_EQ(req.holder(), "");

  cp->Reset();
  // An empty answer gives a sentence in place of a bare header.
  cp->Respond("SecretsService/ListLeases", v1::ListLeasesResponse());
  EXPECT_EQ(Run({"leases", "list"}).out, "no leases\n");
}

TEST_F(SecretsTest, LeaseGetRenewRevoke) {
  v1::GetLeaseResponse got;
  *got.mutable_lease() = Lease();
  cp->Respond("SecretsService/GetLease", got);
  EXPECT_EQ(Run({"leases", "get", "lease-1"}).out, kLeaseTable);
  EXPECT_EQ(cp->Requests<v1::GetLeaseRequest>("SecretsService/GetLease").back().lease_id(), "lease-1");
  cp->Reset();
  cp->Respond("SecretsService/GetLease", v1::GetLeaseResponse());
  EXPECT_EQ(Run({"leases", "get", "x"}).out, "no lease\n");

  v1::RenewLeaseResponse renewed;
  *renewed.mutable_lease() = Lease();
  cp->Respond("SecretsService/RenewLease", renewed);
  EXPECT_EQ(Run({"leases", "renew", "lease-1"}).out, std::string("renewed \"lease-1\"\n") + kLeaseTable);
  auto renew = cp->Requests<v1::RenewLeaseRequest>("SecretsService/RenewLease").back();
  EXPECT_EQ(renew.lease_id(), "lease-1");
  // Zero because renew has no flag for an increment; LeaseRefusals checks that --increment is
  // unknown.
  EXPECT_EQ(renew.increment_seconds(), 0);
  cp->Reset();
  cp->Respond("SecretsService/RenewLease", v1::RenewLeaseResponse());
  // The confirmation depends on the call succeeding, not on the reply holding a lease.
  EXPECT_EQ(Run({"leases", "renew", "lease-1"}).out, "renewed \"lease-1\"\nno lease\n");
  cp->Reset();
  cp->Respond("SecretsService/RenewLease", Reply::Error(apiv1::Code::kFailedPrecondition, "not renewable"));
  auto failed = Run({"leases", "renew", "lease-1"});
  EXPECT_EQ(failed.err.Message(), "RenewLease: rpc error: code = FailedPrecondition desc = not renewable");
  EXPECT_EQ(failed.out, "");  // not even the "renewed" line

  // No Reset is needed here, since RevokeLease had no reply before.
  cp->Respond("SecretsService/RevokeLease", v1::RevokeLeaseResponse());
  EXPECT_EQ(Run({"leases", "revoke", "lease-1"}).out, "revoked \"lease-1\"\n");
  EXPECT_EQ(Run({"leases", "revoke", "lease-1", "-o", "json"}).out, "{}\n");
}

TEST_F(SecretsTest, LeaseRefusals) {
  EXPECT_EQ(Run({"leases", "get", "a", "b"}).err.Message(), "accepts 1 arg(s), received 2");
  EXPECT_EQ(Run({"leases", "renew", "a", "--increment", "60"}).err.Message(), "unknown flag: --increment");
  // A group without a subcommand prints its help and succeeds.
  auto help = Run({"leases"});
  EXPECT_FALSE(help.err);
  EXPECT_NE(help.out.find("Available Commands:"), std::string::npos);
  // Calls() without a method name covers them all, so none of the runs above got as far as the
  // server.
  EXPECT_TRUE(cp->Calls().empty());
}

}  // namespace
}  // namespace zeltra::cli::secrets
