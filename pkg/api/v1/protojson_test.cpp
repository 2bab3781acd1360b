/*
 * These tests build messages by hand, print them in the canonical or the plain JSON form and
 * mostly compare the whole text, so key order, spacing and left-out fields are pinned together.
 * Canonical and Plain unwrap the result and report an unexpected failure, while cases that expect
 * an error call the marshal functions directly. SetTime fills the timestamps. The tests share no
 * state, so each one can be read and changed alone.
 */
#include "pkg/api/v1/protojson.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zeltrane/core/v1/cluster.pb.h"
#include "zeltrane/core/v1/controlplane.pb.h"
#include "zeltrane/core/v1/event.pb.h"
#include "zeltrane/core/v1/identity.pb.h"
#include "zeltrane/core/v1/policy.pb.h"
#include "zeltrane/core/v1/secrets.pb.h"
#include "zeltrane/core/v1/state.pb.h"

namespace zeltra::apiv1 {
namespace {

namespace v1 = zeltrane::core::v1;
namespace pb = google::protobuf;

// On failure this records the error and returns "<error>", which is not JSON, so the caller's
// comparison fails too and the failed result is never dereferenced. The streamed error text is
// evaluated only when the check fails.
std::string Canonical(const pb::Message& m, const JSONOptions& o = {}) {
  auto r = MarshalJSON(m, o);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : "<error>";
}

// Same contract as Canonical, for the plain form, which takes no options.
std::string Plain(const pb::Message& m) {
  auto r = MarshalPlainJSON(m);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : "<error>";
}

// Stores both values unchecked, which lets the range test pass nanos such as -1 or 1000000000
// through to the marshaller.
void SetTime(pb::Timestamp* t, int64_t seconds, int32_t nanos = 0) {
  t->set_seconds(seconds);
  t->set_nanos(nanos);
}

// total_count prints as a bare 2, in contrast to the quoted 64-bit integers tested further down.
// The second agent has only an id, which shows that zero values are left out inside repeated
// elements as well.
TEST(CanonicalJSON, AgentListWithNestedRecordsMapsAndTimes) {
  v1::ListAgentsResponse resp;
  v1::Agent* a = resp.add_agents();
  a->set_id("a1");
  a->set_hostname("web-1");
  a->add_ip_addresses("10.0.0.1");
  // The labels go in as role, env, Zone and must come out as Zone, env, role: keys are ordered by
  // byte value, so upper case precedes lower case.
  a->add_ip_addresses("10.0.0.2");
  (*a->mutable_labels())["role"] = "web";
  (*a->mutable_labels())["env"] = "prod";
  (*a->mutable_labels())["Zone"] = "b";
  a->set_status(v1::AGENT_STATUS_CONNECTED);
  SetTime(a->mutable_last_heartbeat_at(), 1700000000);
  resp.add_agents()->set_id("a2");
  resp.set_total_count(2);
  EXPECT_EQ(Canonical(resp), R"({
  "agents": [
    {
      "id": "a1",
      "hostname": "web-1",
      "ipAddresses": [
        "10.0.0.1",
        "10.0.0.2"
      ],
      "labels": {
        "Zone": "b",
        "env": "prod",
        "role": "web"
      },
      "status": "AGENT_STATUS_CONNECTED",
      "lastHeartbeatAt": "2023-11-14T22:13:20Z"
    },
    {
      "id": "a2"
    }
  ],
  "totalCount": 2
})");
}

// These scalar fields carry no presence, so setting one to zero equals never setting it. A reader
// of the JSON must take a missing "success" as false and a missing "exitCode" as 0.
TEST(CanonicalJSON, ZeroValuesAreLeftOut) {
  v1::Agent only_id;
  only_id.set_id("x");
  EXPECT_EQ(Canonical(only_id), "{\n  \"id\": \"x\"\n}");

  v1::BatchAgentResult r;
  r.set_exit_code(0);
  r.set_success(false);
  r.set_agent_id("a");
  EXPECT_EQ(Canonical(r), "{\n  \"agentId\": \"a\"\n}");

  // Empty messages, and requests with every field at zero.
  EXPECT_EQ(Canonical(v1::DeleteSecretResponse()), "{}");
  EXPECT_EQ(Canonical(v1::RevokeLeaseResponse()), "{}");
  // An enumeration at number 0 is dropped like any other zero; its UNSPECIFIED name is not
  // printed.
  v1::ExportCARequest unspecified;
  unspecified.set_what(v1::ExportCARequest::WHAT_UNSPECIFIED);
  EXPECT_EQ(Canonical(unspecified), "{}");
  v1::ClusterMember member;
  member.set_id("m1");
  member.set_role(v1::CLUSTER_MEMBER_ROLE_UNSPECIFIED);
  EXPECT_EQ(Canonical(member), "{\n  \"id\": \"m1\"\n}");
}

// Message fields do have presence: calling the mutable accessor is enough to make them set, even
// with nothing inside. An empty element of a repeated field must be printed too, or the array
// would lose an entry.
TEST(CanonicalJSON, PresentEmptyMessageIsAnEmptyObject) {
  v1::GetSecretResponse resp;
  resp.mutable_metadata();
  EXPECT_EQ(Canonical(resp), "{\n  \"metadata\": {}\n}");
  v1::CheckStateResponse check;
  check.mutable_aggregates();
  check.add_declarations();
  EXPECT_EQ(Canonical(check), "{\n  \"aggregates\": {},\n  \"declarations\": [\n    {}\n  ]\n}");
}

TEST(CanonicalJSON, EnumerationNamesAndUnknownNumbers) {
  v1::QuarantineAgentResponse q;
  q.set_agent_id("a");
  q.set_status(v1::AGENT_STATUS_DISABLED);
  EXPECT_EQ(Canonical(q), "{\n  \"agentId\": \"a\",\n  \"status\": \"AGENT_STATUS_DISABLED\"\n}");
  // Proto3 enumerations are open, so the message keeps a 7 that has no name. Printing the bare
  // number preserves the value instead of failing.
  q.set_status(static_cast<v1::AgentStatus>(7));
  EXPECT_EQ(Canonical(q), "{\n  \"agentId\": \"a\",\n  \"status\": 7\n}");
  v1::ExportCARequest e;
  e.set_what(v1::ExportCARequest::WHAT_BUNDLE);
  EXPECT_EQ(Canonical(e), "{\n  \"what\": \"WHAT_BUNDLE\"\n}");
}

// JSON readers often hold numbers as doubles, which are exact only up to 2^53, hence the quotes.
// The cases cover a value beyond 32 bits and the smallest int64, whose magnitude does not fit in
// an int64 when negated.
TEST(CanonicalJSON, SixtyFourBitIntegersAreText) {
  struct Case {
    int64_t v;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{1500, "\"1500\""},
                                         {-42, "\"-42\""},
                                         {5000000000LL, "\"5000000000\""},
                                         {std::numeric_limits<int64_t>::min(), "\"-9223372036854775808\""}}) {
    v1::CreateBackupResponse b;
    b.set_size_bytes(c.v);
    EXPECT_EQ(Canonical(b), "{\n  \"sizeBytes\": " + c.want + "\n}");
  }
  // The quoting applies to map values as well: 12 is written as "12".
  v1::GetEventStatsResponse stats;
  (*stats.mutable_by_type())["agent.connect"] = 3;
  (*stats.mutable_by_severity())["warn"] = 1;
  (*stats.mutable_by_severity())["info"] = 12;
  stats.set_total(15);
  EXPECT_EQ(Canonical(stats), R"({
  "byType": {
    "agent.connect": "3"
  },
  "bySeverity": {
    "info": "12",
    "warn": "1"
  },
  "total": "15"
})");
  // These map values are int32, so they stay bare numbers. The {""} argument sets an empty indent,
  // which puts everything on one line.
  v1::GetComplianceReportResponse report;
  (*report.mutable_violations_by_severity())["high"] = 2;
  (*report.mutable_violations_by_severity())["critical"] = 1;
  EXPECT_EQ(Canonical(report, {""}), R"({"violationsBySeverity":{"critical":1,"high":2}})");
}

// One trailing byte gives two padding signs, two give one, and three give none. The ff 00 fe case
// needs its explicit length because of the embedded NUL, and it yields "/" and "+", the two
// characters in which the standard alphabet differs from the URL-safe one.
TEST(CanonicalJSON, BytesArePaddedBase64) {
  struct Case {
    std::string bytes, want;
  };
  for (const Case& c : std::vector<Case>{{"a", "YQ=="},
                                         {"ab", "YWI="},
                                         {"abc", "YWJj"},
                                         {std::string("\xff\x00\xfe", 3), "/wD+"},
                                         {"hello world", "aGVsbG8gd29ybGQ="}}) {
    v1::BatchAgentResult r;
    r.set_stdout(c.bytes);
    EXPECT_EQ(Canonical(r), "{\n  \"stdout\": \"" + c.want + "\"\n}") << c.want;
  }
  v1::EncryptRequest all;
  std::string every;
  // Covers each byte value once, including those that are not valid UTF-8 on their own, since
  // bytes fields are not text.
  for (int i = 0; i < 256; ++i) every.push_back(static_cast<char>(i));
  all.set_plaintext(every);
  auto json = Canonical(all, {""});
  // The opening {"plaintext":" takes 14 characters, so 16 Base64 characters remain in the first
  // 30, which encode bytes 0 to 11.
  EXPECT_EQ(json.substr(0, 30), R"({"plaintext":"AAECAwQFBgcICQoL)");
  // 256 bytes make 86 groups of three, the last one padded, and 86 * 4 = 344 characters.
  EXPECT_EQ(json.size(), std::string(R"({"plaintext":""})").size() + 344);
}

// The fraction grows in steps of three digits to the shortest that loses nothing: 500000000 nanos
// give .500, 120000 give .000120 and 1 gives .000000001. The list also has a time before 1970, a
// leap day, and the first and last representable instants.
TEST(CanonicalJSON, TimestampsInUTCWithFractionsAsNeeded) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0, "1970-01-01T00:00:00Z"},
           {1700000000, 0, "2023-11-14T22:13:20Z"},
           {1700000000, 500000000, "2023-11-14T22:13:20.500Z"},
           {1700000000, 123456000, "2023-11-14T22:13:20.123456Z"},
           {1700000000, 1, "2023-11-14T22:13:20.000000001Z"},
           {1700000000, 120000, "2023-11-14T22:13:20.000120Z"},
           {-1, 0, "1969-12-31T23:59:59Z"},
           {951782400, 0, "2000-02-29T00:00:00Z"},
           {-62135596800, 0, "0001-01-01T00:00:00Z"},
           {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
       }) {
    v1::Lease l;
    SetTime(l.mutable_issued_at(), c.seconds, c.nanos);
    EXPECT_EQ(Canonical(l, {""}), R"({"issuedAt":")" + c.want + "\"}");
  }
}

// The seconds lie one step outside the range on either side, and the nanos one step outside 0 to
// 999999999. MarshalJSON is called directly because Canonical would report the expected error as a
// test failure.
TEST(CanonicalJSON, TimestampOutOfRangeFails) {
  for (auto [s, n] : std::vector<std::pair<int64_t, int32_t>>{
           {-62135596801, 0}, {253402300800, 0}, {0, -1}, {0, 1000000000}}) {
    v1::Lease l;
    SetTime(l.mutable_expires_at(), s, n);
    auto r = MarshalJSON(l);
    ASSERT_FALSE(r.ok()) << s << " " << n;
    EXPECT_NE(r.error().Message().find("timestamp out of range"), std::string::npos);
  }
}

// Keys inserted as z, b, a, e print as a, b, e, z. Struct numbers are doubles, yet a whole one
// prints as 1 and not 1.0.
TEST(CanonicalJSON, StructIsPlainJSON) {
  v1::Event ev;
  ev.set_type("agent.connect");
  ev.set_severity(v1::EVENT_SEVERITY_WARN);
  pb::Struct* data = ev.mutable_data();
  (*data->mutable_fields())["z"].set_string_value("last");
  pb::ListValue* list = (*data->mutable_fields())["b"].mutable_list_value();
  list->add_values()->set_number_value(1);
  list->add_values()->set_string_value("x");
  list->add_values()->set_bool_value(true);
  // A null value is a kind of its own and prints as null; it differs from a value with no kind,
  // which is an error.
  list->add_values()->set_null_value(pb::NULL_VALUE);
  (*list->add_values()->mutable_struct_value()->mutable_fields())["c"].set_number_value(2.5);
  (*data->mutable_fields())["a"].mutable_struct_value();
  (*data->mutable_fields())["e"].mutable_list_value();
  EXPECT_EQ(Canonical(ev), R"({
  "type": "agent.connect",
  "severity": "EVENT_SEVERITY_WARN",
  "data": {
    "a": {},
    "b": [
      1,
      "x",
      true,
      null,
      {
        "c": 2.5
      }
    ],
    "e": [],
    "z": "last"
  }
})");
  // A Struct that is present but has no fields still prints, like other set messages.
  v1::Event empty_data;
  empty_data.mutable_data();
  EXPECT_EQ(Canonical(empty_data), "{\n  \"data\": {}\n}");
}

// Indexing the map inserts a value with no kind selected, for which JSON has no text. The second
// step reuses the same key, so the kindless value is gone and the error comes from NaN alone. A
// plain double field behaves differently and prints NaN as a string.
TEST(CanonicalJSON, StructValueWithoutKindOrWithNaNFails) {
  v1::Event ev;
  (*ev.mutable_data()->mutable_fields())["x"];
  EXPECT_FALSE(MarshalJSON(ev).ok());
  (*ev.mutable_data()->mutable_fields())["x"].set_number_value(std::nan(""));
  EXPECT_FALSE(MarshalJSON(ev).ok());
}

// Oneof members have presence even when scalar, so an empty batch_job_id is written. Setting
// another member clears the earlier one, which is why each output has a single key.
TEST(CanonicalJSON, SetOneofMemberIsShownEvenWhenEmpty) {
  v1::BatchExecuteCommandResponse ev;
  EXPECT_EQ(Canonical(ev), "{}");
  ev.set_batch_job_id("");
  EXPECT_EQ(Canonical(ev), "{\n  \"batchJobId\": \"\"\n}");
  ev.mutable_terminal();
  EXPECT_EQ(Canonical(ev), "{\n  \"terminal\": {}\n}");
  ev.mutable_lifecycle()->set_kind(v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_FAILED);
  EXPECT_EQ(Canonical(ev, {""}), R"({"lifecycle":{"kind":"BATCH_AGENT_LIFECYCLE_KIND_AGENT_FAILED"}})");
}

TEST(CanonicalJSON, StringEscapingWithoutHTMLEscapes) {
  v1::Violation v;
  v.set_message("<a href=\"x\">&</a>\\ \n\t\x01 é");
  EXPECT_EQ(Canonical(v, {""}), R"({"message":"<a href=\"x\">&</a>\\ \n\t\u0001 é"})");
}

// The byte ff cannot occur in UTF-8. The message names the field by its full schema name, so a
// caller can find the bad text in a large message.
TEST(CanonicalJSON, InvalidUTF8TextFails) {
  v1::Violation v;
  v.set_rule("bad\xff");
  auto r = MarshalJSON(v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid UTF-8 in string field zeltrane.core.v1.Violation.rule");
}

// Doubles print with the fewest digits that read back to the same value, so 0.1 stays 0.1. A large
// exponent has a plus sign and a small one no zero padding. Non-finite values become strings here
// but are errors in the plain form.
TEST(CanonicalJSON, Doubles) {
  struct Case {
    double v;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{0.5, "0.5"},
                                         {99.25, "99.25"},
                                         {3, "3"},
                                         {-1.5, "-1.5"},
                                         {1e21, "1e+21"},
                                         {1e-7, "1e-7"},
                                         {0.1, "0.1"},
                                         {std::nan(""), "\"NaN\""},
                                         {INFINITY, "\"Infinity\""},
                                         {-INFINITY, "\"-Infinity\""}}) {
    v1::PolicyStat s;
    s.set_rate(c.v);
    EXPECT_EQ(Canonical(s, {""}), R"({"rate":)" + c.want + "}") << c.want;
  }
}

// The addresses are added after the label yet print before it, since order follows the schema and
// not the calls. No space follows a colon or comma.
TEST(CanonicalJSON, CompactForm) {
  v1::Agent a;
  a.set_id("a1");
  (*a.mutable_labels())["k"] = "v";
  a.add_ip_addresses("1.2.3.4");
  EXPECT_EQ(Canonical(a, {""}), R"({"id":"a1","ipAddresses":["1.2.3.4"],"labels":{"k":"v"}})");
}

TEST(PlainJSON, StateRecords) {
  v1::StateRunTerminal t;
  t.set_run_id("r1");
  t.set_status(v1::STATE_RUN_STATUS_FAILED);
  EXPECT_EQ(Plain(t), R"({"run_id":"r1","status":3})");

  v1::StateDeclarationResult d;
  d.set_decl_id("file:/etc/motd");
  d.set_module("file");
  d.set_outcome(v1::STATE_RUN_OUTCOME_CHANGED);
  d.set_apply_changed(false);
  d.set_apply_diff("<old> & <new>");
  SetTime(d.mutable_started_at(), 1700000000, 5);
  d.set_duration_ms(1500);
  EXPECT_EQ(Plain(d),
            R"({"decl_id":"file:/etc/motd","module":"file","outcome":2,"apply_diff":"<old> & <new>",)"
            R"("started_at":{"seconds":1700000000,"nanos":5},"duration_ms":1500})");

  // started_at is set to the epoch itself: the key stays because the message is present, but both
  // members are zero and vanish, leaving {}. ended_at keeps only its nanos.
  v1::StateRun run;
  run.set_id("r2");
  run.set_mode(v1::STATE_RUN_MODE_DRIFT);
  SetTime(run.mutable_started_at(), 0, 0);
  SetTime(run.mutable_ended_at(), 0, 7);
  run.mutable_aggregates()->set_drifted(2);
  EXPECT_EQ(Plain(run),
            R"({"id":"r2","mode":3,"started_at":{},"ended_at":{"nanos":7},"aggregates":{"drifted":2}})");
}

// yaml_content is a bytes field, so readable text still prints as Base64. Map keys are sorted here
// too, and the set but empty target prints as {}.
TEST(PlainJSON, RequestWithBytesMapsAndTarget) {
  v1::ApplyStateRequest req;
  req.set_yaml_content("file: {}\n");
  (*req.mutable_facts())["os"] = "linux";
  (*req.mutable_facts())["arch"] = "amd64";
  (*req.mutable_variable_overrides())["port"] = "8080";
  req.set_source("web.yaml");
  req.mutable_target();
  EXPECT_EQ(Plain(req), R"({"yaml_content":"ZmlsZToge30K","target":{},"facts":{"arch":"amd64","os":"linux"},)"
                        R"("variable_overrides":{"port":"8080"},"source":"web.yaml"})");
}

TEST(PlainJSON, OneofAndRepeatedRecords) {
  v1::ApplyStateResponse ev;
  EXPECT_EQ(Plain(ev), "{}");
  // Unlike the canonical form, the plain form drops a oneof scalar at its zero value, so a set but
  // empty run_id cannot be told from no event.
  ev.set_run_id("");
  EXPECT_EQ(Plain(ev), "{}");
  ev.set_run_id("run-9");
  EXPECT_EQ(Plain(ev), R"({"run_id":"run-9"})");
  ev.mutable_decl_result()->set_outcome(v1::STATE_RUN_OUTCOME_SKIPPED);
  EXPECT_EQ(Plain(ev), R"({"decl_result":{"outcome":6}})");

  v1::DetectDriftResponse drift;
  drift.set_aggregate_severity(v1::DRIFT_SEVERITY_HIGH);
  // Each element keeps its place in the array even though the two fill different fields.
  drift.add_statuses()->set_state(v1::DRIFT_STATE_DRIFTED);
  drift.add_statuses()->set_diff("x");
  EXPECT_EQ(Plain(drift), R"({"aggregate_severity":4,"statuses":[{"state":2},{"diff":"x"}]})");
}

// Whole seconds give a timestamp without a nanos member.
TEST(PlainJSON, CertificateSummary) {
  v1::CACertInfo info;
  info.set_subject("CN=root,O=Zeltrane");
  info.set_serial("0a1b");
  SetTime(info.mutable_not_before(), 1700000000);
  info.set_key_type("ECDSA-P-256");
  EXPECT_EQ(Plain(info), R"({"subject":"CN=root,O=Zeltrane","serial":"0a1b",)"
                         R"("not_before":{"seconds":1700000000},"key_type":"ECDSA-P-256"})");
}

TEST(PlainJSON, UnknownEnumNumberAndInvalidText) {
  v1::StateRunTerminal t;
  t.set_status(static_cast<v1::StateRunStatus>(42));
  t.set_error_message("bad\xff");
  EXPECT_EQ(Plain(t), "{\"status\":42,\"error_message\":\"bad\\ufffd\"}");
}

// JSON has no number for infinity, and this form does not fall back to a string.
TEST(PlainJSON, NonFiniteDoubleFails) {
  v1::PolicyStat s;
  s.set_rate(INFINITY);
  EXPECT_FALSE(MarshalPlainJSON(s).ok());
}

}  // namespace
}  // namespace zeltra::apiv1
