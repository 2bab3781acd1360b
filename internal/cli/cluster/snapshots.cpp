// zeltra-cluster-backup: backup and restore through the server, and list
// and verify of snapshot files on the local disk (no server needed).
#include <ostream>
#include <vector>

#include "internal/cli/cluster/program.h"
#include "internal/cli/cpclient/jsonany.h"
#include "internal/cluster/snapshot.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/table/table.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::cluster {

using textfmt::Errorf;
using textfmt::Sprintf;

namespace {

// One row of `list`, and the record `verify` prints.
struct SnapshotInfo {
  // For `list` this is the name of the directory entry, for `verify` the last element of the given
  // path; neither puts the directory into the record.
  std::string File;
  std::string Cluster;
  std::string TakenAt;  // RFC 3339 in UTC; empty for the zero time
  std::string Leader;
  // The counts stay 0 for a file that could not be decoded, so 0 means "no members" only when
  // Valid is true.
  int64_t Members = 0;
  int64_t Shards = 0;
  bool Valid = false;
  std::string Error;  // why it is not valid
};

// Never fails: a file that cannot be read or decoded is a row that says so.
SnapshotInfo InspectSnapshot(const std::string& path, const std::string& name) {
  SnapshotInfo info;
  info.File = name;
  // Limited to regular files because `list` comes across names nobody vouched for: opening a FIFO
  // without a writer would block the whole listing. `verify` reads through ReadNamedInput instead,
  // which also takes pipes.
  Result<std::string> data = fsutil::ReadRegularFile(path);
  if (!data.ok()) {
    info.Error = data.error().Message();
    return info;
  }
  // Qualified from the global scope because plain `cluster` would mean the enclosing
  // zeltra::cli::cluster here.
  Result<::zeltra::cluster::ClusterSnapshot> snap = ::zeltra::cluster::UnmarshalSnapshot(*data);
  if (!snap.ok()) {
    info.Error = snap.error().Message();
    return info;
  }
  // Set only once both reading and decoding have succeeded. The early returns above leave it false
  // with Error filled in and the other fields at their defaults.
  info.Valid = true;
  info.Cluster = snap->Meta.ClusterName;
  info.Leader = snap->Meta.LeaderID;
  info.Members = static_cast<int64_t>(snap->Members.size());
  info.Shards = static_cast<int64_t>(snap->Shards.size());
  // Converted to UTC first, so 2025-03-01T10:30:00+02:00 is shown as 2025-03-01T08:30:00Z and rows
  // from different zones can be compared.
  if (!snap->Meta.TakenAt.IsZero()) info.TakenAt = snap->Meta.TakenAt.UTC().FormatRFC3339();
  return info;
}

// Writes one object for both `list` and `verify`. Keys appear in the order of these calls, so
// moving a line changes the output that users and tests see. The strings are not passed through
// Printable or OrDash, so an empty name stays "" in JSON.
void WriteInfo(json::Writer& w, const SnapshotInfo& info) {
  w.BeginObject();
  w.Key("file").String(info.File);
  w.Key("cluster").String(info.Cluster);
  w.Key("taken_at").String(info.TakenAt);
  w.Key("leader_id").String(info.Leader);
  w.Key("members").Int(info.Members);
  w.Key("shards").Int(info.Shards);
  w.Key("valid").Bool(info.Valid);
  // The key is absent for a valid file rather than present and empty.
  if (!info.Error.empty()) w.Key("error").String(info.Error);
  w.EndObject();
}

// A name from a snapshot file or a directory as the text output shows it:
// "-" when empty, control characters quoted.
std::string OrDash(const std::string& s) { return s.empty() ? "-" : textfmt::Printable(s); }

}  // namespace

std::unique_ptr<command::Command> NewList(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("list [dir]", "List snapshot files in a directory (local; default: .)");
  cmd->args = command::MaximumNArgs(1);
  // The lambda holds its own share of the Program, so the flag values stay alive as long as the
  // command can run.
  cmd->run = [p](command::Command& c, const command::Args& args) -> Error {
    // Comes before the directory is read, so a wrong --output is reported even if the directory is
    // missing as well.
    ZELTRA_TRY(p->remote.CheckOutput());
    const std::string dir = args.empty() ? "." : args[0];
    Result<std::vector<fsutil::DirEntry>> entries = fsutil::ReadDir(dir);
    // Only a directory that cannot be read fails the command. Trouble with a single file ends up
    // in that file's row.
    if (!entries.ok()) return Errorf("cluster: read dir %s: %w", dir, entries.error());
    // ReadDir sorts by name in byte order, which is the order of the rows.
    std::vector<SnapshotInfo> rows;
    for (const fsutil::DirEntry& e : *entries) {
      // The extension is compared exactly, so snap.ZELTRA is passed over, while a file called just
      // ".zeltra" counts. A symbolic link whose target is gone is no directory and gets through,
      // to become an invalid row.
      if (e.IsDir() || pathutil::Ext(e.name) != ::zeltra::cluster::kSnapshotExt) continue;
      // The joined path is for opening the file; the bare name is what the row shows.
      rows.push_back(InspectSnapshot(pathutil::Join({dir, e.name}), e.name));
    }
    if (p->remote.JSON()) {
      json::Writer w = cpclient::JSONAnyWriter();
      // Opened and closed even without rows, so an empty directory gives [] and not empty output.
      w.BeginArray();
      for (const auto& r : rows) WriteInfo(w, r);
      w.EndArray();
      return cpclient::WriteJSONAny(c.out(), w);
    }
    table::Table t({"FILE", "CLUSTER", "TAKEN", "LEADER", "MEMBERS", "SHARDS", "VALID"});
    for (const auto& r : rows) {
      // The reason for an invalid file has no column here; it appears only in the JSON form. The
      // file name needs no dash because a directory entry is never nameless.
      t.AddRow({textfmt::Printable(r.File), OrDash(r.Cluster), OrDash(r.TakenAt), OrDash(r.Leader), std::to_string(r.Members),
                std::to_string(r.Shards), r.Valid ? "true" : "false"});
    }
    return cpclient::WriteTable(c.out(), t);
  };
  return cmd;
}

std::unique_ptr<command::Command> NewVerify(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("verify", "Validate a snapshot file (local; non-zero exit if invalid)");
  cmd->args = command::NoArgs();
  // Shared with the run lambda below: the flag parser writes through the raw pointer, and the
  // lambda's copy keeps the string alive after this function returns.
  auto input = std::make_shared<std::string>();
  cmd->Flags().StringVar(input.get(), "input", "", "", "snapshot file to verify (required)");
  (void)cmd->MarkFlagRequired("input");
  cmd->run = [p, input](command::Command& c, const command::Args&) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    const std::string& path = *input;
    // Marking the flag as required catches only a missing flag. `--input ""` counts as set, so the
    // empty value needs this check of its own.
    if (path.empty()) return Error::New("cluster: --input is required");
    Result<std::string> data = fsutil::ReadNamedInput(path);
    if (!data.ok()) return Errorf("cluster: read %s: %w", path, data.error());
    Result<::zeltra::cluster::ClusterSnapshot> snap = ::zeltra::cluster::UnmarshalSnapshot(*data);
    // An invalid snapshot is returned as an error, which gives the non-zero exit and leaves the
    // output empty. Read failures use a different prefix, so the two can be told apart.
    if (!snap.ok()) return Errorf("cluster: invalid snapshot %s: %w", path, snap.error());
    SnapshotInfo info;
    info.File = pathutil::Base(path);
    info.Cluster = snap->Meta.ClusterName;
    info.Leader = snap->Meta.LeaderID;
    info.Members = static_cast<int64_t>(snap->Members.size());
    info.Shards = static_cast<int64_t>(snap->Shards.size());
    // Constant because each failure has already returned; `verify` therefore prints no record with
    // valid set to false.
    info.Valid = true;
    if (p->remote.JSON()) {
      json::Writer w = cpclient::JSONAnyWriter();
      WriteInfo(w, info);
      return cpclient::WriteJSONAny(c.out(), w);
    }
    // The text form shows the path as the user gave it, with control characters quoted, while the
    // JSON record carries only the base name.
    return cpclient::WriteText(
        c.out(),
        Sprintf("valid: %s\n", textfmt::Printable(path)) + Sprintf("cluster: %s  leader: %s  members: %d  shards: %d\n",
                                               OrDash(info.Cluster), OrDash(info.Leader), info.Members, info.Shards));
  };
  return cmd;
}

std::unique_ptr<command::Command> NewBackupCommand(Deps deps) {
  Root root = NewRoot({.Name = "zeltra-cluster-backup",
                       .Short = "Zeltrane Core cluster backup / restore CLI",
                       .Long = "Disaster-recovery tool for cluster snapshots.\n\nbackup / restore talk to the "
                               "ClusterService gRPC on a running zeltra-server. list / verify inspect snapshot files "
                               "locally \u2014 no server required. schedule is deferred to a future release."},
                      std::move(deps));
  // The subcommands receive the same Program, the one the persistent flags of the root are bound
  // to, so a flag given before or after the subcommand reaches it.
  root.cmd->AddCommand(NewBackup(root.program));
  root.cmd->AddCommand(NewRestore(root.program));
  root.cmd->AddCommand(NewList(root.program));
  root.cmd->AddCommand(NewVerify(root.program));
  // The move must be written out: cmd is a member of a local object, not a local itself, so it is
  // not moved implicitly, and a unique_ptr cannot be copied.
  return std::move(root.cmd);
}

}  // namespace zeltra::cli::cluster
