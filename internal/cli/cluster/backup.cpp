// backup and restore, carried by both programs.
#include <ostream>

#include "internal/cli/cluster/program.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/fsutil/output_file.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::cluster {

namespace v1 = zeltrane::core::v1;
using textfmt::Errorf;
using textfmt::Sprintf;

namespace {

struct BackupFlags {
  std::string output, description;
};

struct RestoreFlags {
  std::string input;
  bool force = false;
  bool dry_run = false;
};

// A snapshot replaces an earlier file at the path only once it is whole
// and on disk; the earlier file's mode and owner carry over. A link keeps
// pointing where it did, and a pipe or device is written into, never
// replaced.
Error WriteSnapshot(const std::string& path, const std::string& data) {
  fsutil::AtomicOptions opts;
  opts.fsync = true;
  opts.fsync_dir = true;
  opts.keep_existing_mode = true;
  opts.keep_existing_owner = true;
  if (Error err = fsutil::WriteOutputFile(path, data, 0600, opts)) return Errorf("cluster: write %s: %w", path, err);
  return {};
}

}  // namespace

std::unique_ptr<command::Command> NewBackup(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("backup", "Create a cluster snapshot (leader-initiated)");
  cmd->args = command::NoArgs();
  auto f = std::make_shared<BackupFlags>();
  // This --output names the snapshot file and takes the place of the
  // output-format flag here (so -o is not known to this command).
  cmd->Flags().StringVar(&f->output, "output", "", "", "write the snapshot to this file (default: stdout)");
  cmd->Flags().StringVar(&f->description, "description", "", "", "optional snapshot description");
  cmd->run = [p, f](command::Command& c, const command::Args&) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    v1::CreateBackupRequest req;
    req.set_description(f->description);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "CreateBackup", &Client::CreateBackup, req));
    // The bytes are the server's file, stored as they come.
    if (resp.snapshot().empty()) return Error::New("cluster: server returned an empty snapshot");
    if (f->output.empty()) return cpclient::WriteText(c.out(), resp.snapshot());
    ZELTRA_TRY(WriteSnapshot(f->output, resp.snapshot()));
    return cpclient::WriteText(c.out(), Sprintf("backup written: %s (%d bytes)\n", f->output, resp.snapshot().size()));
  };
  return cmd;
}

std::unique_ptr<command::Command> NewRestore(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("restore", "Restore a cluster snapshot from a file");
  cmd->args = command::NoArgs();
  auto f = std::make_shared<RestoreFlags>();
  cmd->Flags().StringVar(&f->input, "input", "", "", "snapshot file to restore (required)");
  cmd->Flags().BoolVar(&f->force, "force", "", false, "overwrite existing shard assignments");
  cmd->Flags().BoolVar(&f->dry_run, "dry-run", "", false, "validate only; do not apply");
  (void)cmd->MarkFlagRequired("input");
  cmd->run = [p, f](command::Command& c, const command::Args&) -> Error {
    if (f->input.empty()) return Error::New("cluster: --input is required");
    // Read before anything is checked or dialled: the server judges the
    // bytes, not this program.
    Result<std::string> data = fsutil::ReadNamedInput(f->input);
    if (!data.ok()) return Errorf("cluster: read %s: %w", f->input, data.error());
    ZELTRA_TRY(p->remote.CheckOutput());
    v1::RestoreBackupRequest req;
    req.set_snapshot(*data);
    req.set_force(f->force);
    req.set_dry_run(f->dry_run);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "RestoreBackup", &Client::RestoreBackup, req));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    std::string text = Sprintf("success: %t\n", resp.success());
    if (!resp.detail().empty()) text += Sprintf("detail: %s\n", resp.detail());
    return cpclient::WriteText(c.out(), text);
  };
  return cmd;
}

}  // namespace zeltra::cli::cluster
