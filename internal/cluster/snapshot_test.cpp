/*
 * Checks UnmarshalSnapshot from three sides: one full document read field by field, input that is
 * accepted although keys are missing, null or unknown, and input that must be refused with an
 * exact message. The File helper puts the marker and a version byte in front of a JSON text, so
 * most cases state only their document. MemberStatusRank is checked along with the full document.
 */
#include "internal/cluster/snapshot.h"

#include <gtest/gtest.h>

#include <string>

namespace zeltra::cluster {
namespace {

// A snapshot file as the server writes it: marker, version, document.
std::string File(std::string_view json, char version = 1) {
  // The explicit length 16 matters: built from the literal alone, the string would stop at the
  // first zero byte and lose both padding bytes.
  return std::string("ZELTRA-CLUSTER\0\0", 16) + version + std::string(json);
}

// The second member leaves out most keys, to show that absent fields keep their defaults. The
// value taken_at carries an offset of two hours, and config_json lists its keys out of
// alphabetical order on purpose for the checks below.
constexpr char kDoc[] = R"({
  "meta": {"cluster_name": "prod", "taken_at": "2025-03-01T10:30:00+02:00", "leader_id": "m1"},
  "members": [
    {"id": "m1", "name": "cp-1", "addr": "10.0.0.1:5397", "status": "healthy",
     "metadata": {"zone": "a"}, "started_at": "2025-02-01T00:00:00Z",
     "last_heartbeat": "2025-03-01T08:29:59.5Z", "lease_id": 7587},
    {"id": "m2", "status": "degraded", "lease_id": -1}
  ],
  "shards": [{"AgentID": "web-1", "MemberID": "m1", "Version": 3, "UpdatedAt": "2025-03-01T08:00:00Z"}],
  "config_json": {"replicas": 3, "name": "<prod>"}
})";

TEST(SnapshotTest, DecodesTheWholeDocument) {
  auto s = UnmarshalSnapshot(File(kDoc));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->Meta.ClusterName, "prod");
  // 10:30 at +02:00 is 08:30 in UTC, so this fails if the offset is dropped while parsing.
  EXPECT_EQ(s->Meta.TakenAt.UTC().FormatRFC3339(), "2025-03-01T08:30:00Z");
  EXPECT_EQ(s->Meta.LeaderID, "m1");
  ASSERT_EQ(s->Members.size(), 2u);
  const Member& m = s->Members[0];
  EXPECT_EQ(m.ID, "m1");
  EXPECT_EQ(m.Name, "cp-1");
  EXPECT_EQ(m.Addr, "10.0.0.1:5397");
  EXPECT_EQ(m.Status, "healthy");
  EXPECT_EQ(m.Metadata, (std::map<std::string, std::string>{{"zone", "a"}}));
  EXPECT_EQ(m.StartedAt.UTC().FormatRFC3339(), "2025-02-01T00:00:00Z");
  // The nanosecond format is needed here to show that the half second of 08:29:59.5 survived.
  EXPECT_EQ(m.LastHeartbeat.UTC().FormatRFC3339Nano(), "2025-03-01T08:29:59.5Z");
  EXPECT_EQ(m.LeaseID, 7587);
  EXPECT_EQ(s->Members[1].LeaseID, -1);
  EXPECT_TRUE(s->Members[1].StartedAt.IsZero());
  ASSERT_EQ(s->Shards.size(), 1u);
  EXPECT_EQ(s->Shards[0].AgentID, "web-1");
  EXPECT_EQ(s->Shards[0].MemberID, "m1");
  EXPECT_EQ(s->Shards[0].Version, 3);
  EXPECT_EQ(s->Shards[0].UpdatedAt.UTC().FormatRFC3339(), "2025-03-01T08:00:00Z");
  // The text is encoded anew, not copied from the input: "name" now comes before "replicas", the
  // spaces are gone and the angle brackets are not escaped.
  EXPECT_EQ(s->ConfigJSON, R"({"name":"<prod>","replicas":3})");
  EXPECT_EQ(MemberStatusRank(s->Members[0].Status), 0);
  EXPECT_EQ(MemberStatusRank(s->Members[1].Status), 1);
  EXPECT_EQ(MemberStatusRank("unhealthy"), 2);
  EXPECT_EQ(MemberStatusRank("left"), -1);
}

TEST(SnapshotTest, LenientWhereTheFormatIs) {
  struct Case {
    std::string name, json;
    std::function<void(const ClusterSnapshot&)> check;
  };
  const Case cases[] = {
      {"unknown keys are ignored", R"({"meta":{"cluster_name":"c","extra":1},"future":[1,2]})",
       [](const ClusterSnapshot& s) { EXPECT_EQ(s.Meta.ClusterName, "c"); }},
      {"no config_json", R"({"meta":{"leader_id":"m9"}})",
       [](const ClusterSnapshot& s) {
         EXPECT_EQ(s.ConfigJSON, "");
         EXPECT_EQ(s.Meta.LeaderID, "m9");
         EXPECT_TRUE(s.Meta.TakenAt.IsZero());
       }},
      {"shard keys are the field names", R"({"shards":[{"agent_id":"a1","MemberID":"m1"}]})",
       [](const ClusterSnapshot& s) {
         // The size has to be asserted before indexing, since Shards[0] on an empty vector is
         // undefined behaviour. ASSERT macros return from the enclosing function, which works here
         // because the check lambdas return void.
         ASSERT_EQ(s.Shards.size(), 1u);
         // "agent_id" is an unknown key for a shard, so it is skipped without an error and AgentID
         // stays empty.
         EXPECT_EQ(s.Shards[0].AgentID, "");
         EXPECT_EQ(s.Shards[0].MemberID, "m1");
       }},
      {"nulls leave fields empty", R"({"meta":null,"members":null,"shards":[{"Version":null}],"config_json":null})",
       [](const ClusterSnapshot& s) {
         EXPECT_TRUE(s.Members.empty());
         ASSERT_EQ(s.Shards.size(), 1u);
         EXPECT_EQ(s.Shards[0].Version, 0);
         EXPECT_EQ(s.ConfigJSON, "");
       }},
      {"white space after the document", "{}\n\t ", [](const ClusterSnapshot& s) { EXPECT_TRUE(s.Members.empty()); }},
  };
  for (const auto& c : cases) {
    auto s = UnmarshalSnapshot(File(c.json));
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Message();
    c.check(*s);
  }
}

TEST(SnapshotTest, RefusesWhatIsNotASnapshot) {
  const std::string P = "cluster: invalid backup snapshot: ";
  std::string not_zero = File("{}");
  // Bytes 14 and 15 are the two zero bytes that end the marker. Each is changed in its own string,
  // so a comparison that stopped at the visible text would be caught.
  not_zero[14] = 'X';
  std::string last_zero = File("{}");
  last_zero[15] = '\x01';
  struct Case {
    std::string name, data, err;
  };
  // The "other text" entry is 18 bytes long, so it gets past the length test and fails on the
  // marker at byte 14. The entry with version 255 covers the unsigned reading of the version byte,
  // and the indexes in paths such as members[1].lease_id show that counting starts at 0.
  const Case cases[] = {
      {"empty", "", P + "too short"},
      {"marker alone", std::string("ZELTRA-CLUSTER\0\0", 16), P + "too short"},
      {"marker and version, no document", File(""), P + "unexpected end of JSON input"},
      {"other text", "ZELTRA-CLUSTERS-{}", P + "bad magic"},
      {"byte 14 not zero", not_zero, P + "bad magic"},
      {"byte 15 not zero", last_zero, P + "bad magic"},
      {"version 2", File("{}", 2), P + "unknown format version 2"},
      {"version 255", File("{}", '\xff'), P + "unknown format version 255"},
      {"version 0", File("{}", 0), P + "unknown format version 0"},
      {"second document", File("{} {}"), P + "invalid character '{' after top-level value"},
      {"not an object", File("[1]"), P + "json: cannot unmarshal array into the snapshot of type object"},
      {"lease id as text", File(R"({"members":[{"lease_id":"7"}]})"),
       P + "json: cannot unmarshal string into members[0].lease_id of type int64"},
      {"lease id with a fraction", File(R"({"members":[{},{"lease_id":1.5}]})"),
       P + "json: cannot unmarshal number into members[1].lease_id of type int64"},
      {"members not a list", File(R"({"members":{}})"), P + "json: cannot unmarshal object into members of type array"},
      {"metadata value not text", File(R"({"members":[{"metadata":{"k":1}}]})"),
       P + "json: cannot unmarshal number into members[0].metadata.k of type string"},
      {"bad time", File(R"({"meta":{"taken_at":"yesterday"}})"),
       P + "meta.taken_at: parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"yesterday\" as "
           "\"2006\""},
      {"time as a number", File(R"({"shards":[{"UpdatedAt":0}]})"),
       P + "json: cannot unmarshal number into shards[0].UpdatedAt of type time"},
  };
  for (const auto& c : cases) {
    auto s = UnmarshalSnapshot(c.data);
    ASSERT_FALSE(s.ok()) << c.name;
    // Both checks are needed: Is shows that callers can recognise the failure by its sentinel, and
    // the message comparison pins the detail text.
    EXPECT_TRUE(s.error().Is(ErrInvalidSnapshot)) << c.name;
    EXPECT_EQ(s.error().Message(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace zeltra::cluster
