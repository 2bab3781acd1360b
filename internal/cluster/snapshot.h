// The cluster snapshot file: the disaster-recovery image of the
// control-plane cluster (its name, leader, members and which member serves
// which agent). The server writes it and hands it out through
// ClusterService CreateBackup; the command line stores it unchanged, sends
// it back for a restore, and reads it here to list and verify snapshots.
//
//   offset 0   16 bytes  "ZELTRA-CLUSTER" and two zero bytes
//   offset 16   1 byte   format version, 1
//   offset 17   rest     one JSON document, a ClusterSnapshot
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::cluster {

inline constexpr std::string_view kSnapshotMagic{"ZELTRA-CLUSTER\0\0", 16};
inline constexpr uint8_t kSnapshotVersion = 1;
// The extension snapshot files are named with.
inline constexpr std::string_view kSnapshotExt = ".zeltra";

// "cluster: invalid backup snapshot"; every failure of UnmarshalSnapshot
// wraps it.
extern const Error ErrInvalidSnapshot;

// A member's health as the snapshot records it (not the ClusterService
// member states).
using MemberStatus = std::string;
inline constexpr char kMemberHealthy[] = "healthy";
inline constexpr char kMemberDegraded[] = "degraded";
inline constexpr char kMemberUnhealthy[] = "unhealthy";
// 0, 1 and 2 for the three known states in that order; -1 for another.
int MemberStatusRank(const MemberStatus& status);

// JSON key: cluster_name, taken_at, leader_id.
struct ClusterSnapshotMeta {
  std::string ClusterName;
  timeutil::Time TakenAt;
  std::string LeaderID;
};

// JSON keys: id, name, addr, status, metadata, started_at, last_heartbeat,
// lease_id.
struct Member {
  std::string ID;
  std::string Name;
  std::string Addr;
  MemberStatus Status;
  std::map<std::string, std::string> Metadata;
  timeutil::Time StartedAt;
  timeutil::Time LastHeartbeat;
  int64_t LeaseID = 0;
};

// JSON keys are the field names: AgentID, MemberID, Version, UpdatedAt.
struct ShardAssignment {
  std::string AgentID;
  std::string MemberID;
  int64_t Version = 0;
  timeutil::Time UpdatedAt;
};

// JSON keys: meta, members, shards, config_json.
struct ClusterSnapshot {
  ClusterSnapshotMeta Meta;
  std::vector<Member> Members;
  std::vector<ShardAssignment> Shards;
  // The configuration document as compact JSON text; empty when absent.
  std::string ConfigJSON;
};

// Reads a whole snapshot file. Keys the records do not know are ignored, as
// are nulls; anything but white space after the document is an error.
// Errors, each "cluster: invalid backup snapshot: " and a detail: "too
// short" (under 17 bytes), "bad magic", "unknown format version %d", or
// the JSON decoder's message.
Result<ClusterSnapshot> UnmarshalSnapshot(std::string_view data);

}  // namespace zeltra::cluster
