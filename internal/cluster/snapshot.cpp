/*
 * Turns the bytes of a snapshot file into a ClusterSnapshot. UnmarshalSnapshot checks the length,
 * the marker and the version byte in that order, decodes the rest as JSON into a generic value,
 * then hands it to ReadSnapshot. From there ReadObject and ReadList walk the tree and call one
 * small reader per known key, passing down a text path so that an error can name the exact spot.
 * The first error ends the walk, and it reaches the caller as text behind ErrInvalidSnapshot.
 */
#include "internal/cluster/snapshot.h"

#include <functional>

#include "pkg/json/json.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/value/value.h"

namespace zeltra::cluster {

using textfmt::Errorf;

const Error ErrInvalidSnapshot = Error::New("cluster: invalid backup snapshot");

// The comparison is exact, so "Healthy" also ranks -1. An unknown status therefore sorts below
// healthy, and a caller that looks for the worst member by highest rank has to treat -1
// separately.
int MemberStatusRank(const MemberStatus& status) {
  if (status == kMemberHealthy) return 0;
  if (status == kMemberDegraded) return 1;
  if (status == kMemberUnhealthy) return 2;
  return -1;
}

namespace {

using value::Value;

Error TypeError(const Value& v, const std::string& path, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into %s of type %s", json::KindName(v), path, want);
}

// Each reader leaves its target alone for a null, as a JSON null means
// "nothing here".
Error ReadString(const Value& v, const std::string& path, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, path, "string");
  *out = v.as_string();
  return {};
}

Error ReadInt64(const Value& v, const std::string& path, int64_t* out) {
  if (v.is_null()) return {};
  // A number with a fraction is not an int here, so 1.5 is refused rather than cut down to 1.
  if (!v.is_int()) return TypeError(v, path, "int64");
  *out = v.as_int();
  return {};
}

Error ReadTime(const Value& v, const std::string& path, timeutil::Time* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, path, "time");
  Result<timeutil::Time> t = timeutil::ParseRFC3339(v.as_string());
  if (!t.ok()) return Errorf("%s: %w", path, t.error());
  *out = *t;
  return {};
}

Error ReadStringMap(const Value& v, const std::string& path, std::map<std::string, std::string>* out) {
  if (v.is_null()) return {};
  if (!v.is_map()) return TypeError(v, path, "object");
  for (const auto& [k, item] : v.as_map()) {
    std::string s;
    // ReadString leaves s empty for a null, so {"zone": null} still stores the key "zone" with an
    // empty value. Entries already in the target map stay unless the same key comes again.
    ZELTRA_TRY(ReadString(item, path + "." + k, &s));
    (*out)[k] = s;
  }
  return {};
}

// Calls `field` for every key of the object that the record knows.
using FieldReader = std::function<Error(const Value&, const std::string& path)>;
Error ReadObject(const Value& v, const std::string& path,
                 const std::map<std::string, FieldReader, std::less<>>& fields) {
  if (v.is_null()) return {};
  if (!v.is_map()) return TypeError(v, path, "object");
  for (const auto& [k, item] : v.as_map()) {
    auto it = fields.find(k);
    if (it == fields.end()) continue;  // unknown keys are ignored
    // The root has an empty path, and without this test its keys would start with a dot. "meta" at
    // the root stays "meta", and "taken_at" below it becomes "meta.taken_at".
    ZELTRA_TRY(it->second(item, path.empty() ? k : path + "." + k));
  }
  return {};
}

template <class T>
Error ReadList(const Value& v, const std::string& path, std::vector<T>* out,
               const std::function<Error(const Value&, const std::string&, T*)>& read) {
  if (v.is_null()) return {};
  if (!v.is_list()) return TypeError(v, path, "array");
  out->clear();
  const auto& items = v.as_list();
  for (size_t i = 0; i < items.size(); ++i) {
    // Each element starts from a fresh T, so no field leaks over from the one before. A null
    // element leaves T at its defaults but is still appended: [null] gives a list of one, which
    // keeps positions equal to those in the JSON.
    T item;
    ZELTRA_TRY(read(items[i], path + "[" + std::to_string(i) + "]", &item));
    out->push_back(std::move(item));
  }
  return {};
}

Error ReadMember(const Value& v, const std::string& path, Member* m) {
  // The lambdas hold m by reference. That works because the table is a temporary that lives until
  // ReadObject returns, and ReadObject keeps none of it.
  return ReadObject(
      v, path,
      {
          {"id", [&](const Value& x, const std::string& p) { return ReadString(x, p, &m->ID); }},
          {"name", [&](const Value& x, const std::string& p) { return ReadString(x, p, &m->Name); }},
          {"addr", [&](const Value& x, const std::string& p) { return ReadString(x, p, &m->Addr); }},
          {"status", [&](const Value& x, const std::string& p) { return ReadString(x, p, &m->Status); }},
          {"metadata", [&](const Value& x, const std::string& p) { return ReadStringMap(x, p, &m->Metadata); }},
          {"started_at", [&](const Value& x, const std::string& p) { return ReadTime(x, p, &m->StartedAt); }},
          {"last_heartbeat", [&](const Value& x, const std::string& p) { return ReadTime(x, p, &m->LastHeartbeat); }},
          {"lease_id", [&](const Value& x, const std::string& p) { return ReadInt64(x, p, &m->LeaseID); }},
      });
}

Error ReadShard(const Value& v, const std::string& path, ShardAssignment* s) {
  return ReadObject(
      v, path,
      {
          {"AgentID", [&](const Value& x, const std::string& p) { return ReadString(x, p, &s->AgentID); }},
          {"MemberID", [&](const Value& x, const std::string& p) { return ReadString(x, p, &s->MemberID); }},
          {"Version", [&](const Value& x, const std::string& p) { return ReadInt64(x, p, &s->Version); }},
          {"UpdatedAt", [&](const Value& x, const std::string& p) { return ReadTime(x, p, &s->UpdatedAt); }},
      });
}

Error ReadSnapshot(const Value& v, ClusterSnapshot* s) {
  // ReadObject makes the same check, but with the root's empty path its message would name
  // nothing. A document that is just null passes and gives an empty snapshot.
  if (!v.is_null() && !v.is_map()) return TypeError(v, "the snapshot", "object");
  ClusterSnapshotMeta& meta = s->Meta;
  return ReadObject(
      v, "",
      {
          {"meta",
           [&](const Value& x, const std::string& p) {
             return ReadObject(
                 x, p,
                 {
                     {"cluster_name",
                      [&](const Value& y, const std::string& q) { return ReadString(y, q, &meta.ClusterName); }},
                     {"taken_at", [&](const Value& y, const std::string& q) { return ReadTime(y, q, &meta.TakenAt); }},
                     {"leader_id",
                      [&](const Value& y, const std::string& q) { return ReadString(y, q, &meta.LeaderID); }},
                 });
           }},
          {"members",
           [&](const Value& x, const std::string& p) { return ReadList<Member>(x, p, &s->Members, ReadMember); }},
          {"shards", [&](const Value& x,
                         const std::string& p) { return ReadList<ShardAssignment>(x, p, &s->Shards, ReadShard); }},
          {"config_json",
           [&](const Value& x, const std::string&) -> Error {
             // Without this test a null would be encoded as the text "null", and ConfigJSON could
             // no longer signal absence by being empty.
             if (x.is_null()) return {};
             // The configuration is not interpreted: a value of any JSON kind is accepted and
             // written back as text. Turning off HTML escaping keeps a name such as "<prod>"
             // readable as it stands.
             ZELTRA_ASSIGN_OR_RETURN(s->ConfigJSON, json::Encode(x, {.escape_html = false}));
             return {};
           }},
      });
}

}  // namespace

Result<ClusterSnapshot> UnmarshalSnapshot(std::string_view data) {
  // The extra byte is the version, so 17 bytes is the minimum. This test must come first, because
  // the code below reads data[16] unchecked.
  if (data.size() < kSnapshotMagic.size() + 1) return Errorf("%w: too short", ErrInvalidSnapshot);
  if (data.substr(0, kSnapshotMagic.size()) != kSnapshotMagic) return Errorf("%w: bad magic", ErrInvalidSnapshot);
  // Plain char may be signed; without the cast a version byte of 0xff would be reported as -1
  // instead of 255.
  const auto version = static_cast<uint8_t>(data[kSnapshotMagic.size()]);
  if (version != kSnapshotVersion) {
    return Errorf("%w: unknown format version %d", ErrInvalidSnapshot, static_cast<int>(version));
  }
  Result<Value> doc = json::Decode(data.substr(kSnapshotMagic.size() + 1));
  if (!doc.ok()) return Errorf("%w: %v", ErrInvalidSnapshot, doc.error().Message());
  ClusterSnapshot snap;
  if (Error err = ReadSnapshot(*doc, &snap)) return Errorf("%w: %v", ErrInvalidSnapshot, err.Message());
  return snap;
}

}  // namespace zeltra::cluster
