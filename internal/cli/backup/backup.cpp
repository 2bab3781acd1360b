#include "internal/cli/backup/backup.h"

#include <csignal>
#include <cstdlib>
#include <map>
#include <ostream>

#include "internal/backup/age/age.h"
#include "internal/backup/dest/dest.h"
#include "internal/cli/program.h"
#include "internal/logging/logging.h"
#include "pkg/extractpolicy/extractpolicy.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/table/table.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::backup {

namespace bk = ::zeltra::backup;

namespace {

// Configuration files are held in memory while the artifact is written.
constexpr size_t kMaxConfigFile = size_t{1} << 30;

struct globals {
  std::string s3AccessKey, s3SecretKey, s3Region, s3Endpoint;
  bool s3SSL = true;
  std::string logLevel = "info";
  std::shared_ptr<logging::Logger> logger;

  s3client::Config destConfig() const { return {s3AccessKey, s3SecretKey, s3Region, s3Endpoint, s3SSL}; }
};

// The level word as written; the time as the library's default logger
// writes it.
std::shared_ptr<logging::Logger> newLogger(std::ostream& err, const std::string& level) {
  return std::make_shared<logging::Logger>(logging::NewCLILogger(level, err, {.logfmt_time = true}));
}

// The artifact's file names must differ: the archive could never be
// restored otherwise.
Error checkDistinctNames(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> seen;
  for (const std::string& p : paths) {
    std::string name = pathutil::Base(p);
    auto [it, fresh] = seen.emplace(name, p);
    if (!fresh) {
      return Errorf("backup: config files %q and %q have the same name %q; one artifact cannot hold both", it->second,
                    p, name);
    }
  }
  return {};
}

Error loadDecrypter(const std::string& identity_path, std::unique_ptr<bk::age::Decrypter>* out) {
  if (identity_path.empty()) return {};
  ZELTRA_ASSIGN_OR_RETURN(auto ids, bk::age::LoadIdentityFile(identity_path));
  *out = std::make_unique<bk::age::Decrypter>();
  (*out)->Identities = std::move(ids);
  return {};
}

// Steps 1 to 3 of verify and restore, then the restore itself.
Result<bk::Manifest> readArtifact(command::Command& cmd, const globals& g, const std::string& src,
                                  const std::string& identity, std::vector<bk::RestoreOption> opts,
                                  const bk::RestoreRequest& req) {
  // An interrupt or a termination ends the reading at its next step, so
  // that the decrypted spool is removed before the process ends; a hangup
  // of the terminal likewise.
  context::SignalContext signals(cmd.context(), {SIGINT, SIGTERM, SIGHUP});
  const context::Context& ctx = signals.context();
  ZELTRA_ASSIGN_OR_RETURN(auto source, bk::dest::ResolveSource(src, g.destConfig()));
  auto opened = source->Open(ctx);
  if (!opened.ok()) return Errorf("open source: %w", opened.error());
  std::unique_ptr<bk::dest::ArtifactReader> in = std::move(*opened);
  std::unique_ptr<bk::age::Decrypter> dec;
  ZELTRA_TRY(loadDecrypter(identity, &dec));
  ZELTRA_ASSIGN_OR_RETURN(auto plain, bk::NewDecryptingReader(in.get(), dec.get()));
  opts.insert(opts.begin(), bk::WithRestoreLogger(g.logger));
  ZELTRA_ASSIGN_OR_RETURN(auto mgr, bk::NewRestoreManager(std::move(opts)));
  auto m = mgr->Restore(ctx, plain.get(), req);
  plain.reset();
  in->Close();
  return m;
}

}  // namespace

Result<std::vector<bk::ConfigFile>> FilesystemConfigCollector::Collect(const context::Context&) {
  std::vector<bk::ConfigFile> out;
  for (const std::string& p : Paths) {
    // A file or a pipe the user names; a device is refused, not read.
    auto body = fsutil::ReadNamedInput(p, kMaxConfigFile);
    if (!body.ok()) return Errorf("backup: collect %q: %w", p, body.error());
    out.push_back({pathutil::Base(p), std::move(*body)});
  }
  return out;
}

Error FilesystemConfigRestore::Restore(const context::Context& ctx, const std::vector<bk::ConfigFile>& files) {
  if (Dir.empty()) return Error::New("backup: FilesystemConfigRestore.Dir must not be empty");
  // Every name is settled before the directory is made or a file written,
  // so that a refused name leaves the target as it was.
  // The shared extraction policy, strict: a name of one element below Dir,
  // and no two files landing on one (the later would silently replace the
  // earlier).
  extractpolicy::Policy policy;
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const bk::ConfigFile& f : files) {
    std::string name = pathutil::Base(f.Name);
    auto admitted = policy.Admit(name, extractpolicy::Kind::File);
    if (!admitted.ok()) {
      const auto* refusal = admitted.error().As<extractpolicy::Refusal>();
      if (refusal && refusal->reason == extractpolicy::Reason::Duplicate) {
        return Errorf("backup: rejected config name %q from manifest: same file as %q", f.Name,
                      files[refusal->earlier].Name);
      }
      return Errorf("backup: rejected config name %q from manifest", f.Name);
    }
    if (admitted->elements.empty()) return Errorf("backup: rejected config name %q from manifest", f.Name);
    paths.push_back(Dir + (Dir.back() == '/' ? "" : "/") + name);
  }
  if (Error e = fsutil::MkdirAll(Dir, 0750)) return Errorf("backup: mkdir %q: %w", Dir, e);
  for (size_t i = 0; i < files.size(); ++i) {
    // An interrupted restore stops between files: each one is whole or
    // untouched, never half-written.
    if (Error e = ctx.Err()) return e;
    const std::string& path = paths[i];
    // Only a regular file keeps its bits: a link put in its place would
    // otherwise lend the restored file the mode of whatever it names.
    auto existing = fsutil::Lstat(path);
    fsutil::AtomicOptions opts;
    opts.keep_existing_mode = existing.ok() && existing->IsRegular();
    if (Error e = fsutil::WriteFileAtomic(path, files[i].Body, 0600, opts)) {
      return Errorf("backup: write %q: %w", path, e);
    }
  }
  return {};
}

// What the manifest says comes from the artifact: its texts are shown
// through Printable, so that control characters cannot drive the terminal.
void printManifestSummary(std::ostream& out, const bk::Manifest& m) {
  out << "OK\n";
  out << Sprintf("format_version: %d\n", m.FormatVersion);
  out << Sprintf("taken_at:       %s\n", m.TakenAt.FormatRFC3339());
  if (!m.ClusterName.empty()) out << Sprintf("cluster_name:   %s\n", textfmt::Printable(m.ClusterName));
  out << Sprintf("components:     %d\n", static_cast<int64_t>(m.Components.size()));
  if (m.Components.empty()) return;
  out << "\n";
  table::Table t({"NAME", "PATH", "SIZE", "SHA256"});
  for (const bk::ComponentEntry& c : m.Components) {
    t.Write(Sprintf("%s\t%s\t%d\t%s\n", textfmt::Printable(c.Name), textfmt::Printable(c.Path), c.Size,
                    textfmt::Printable(c.SHA256Hex.substr(0, 12))));
  }
  out << t.Render();
}

namespace {

// What `create` was asked for.
struct createFlags {
  std::string dest;
  std::vector<std::string> config;
  std::string recipients;
  std::string cluster;
};

// Writes one artifact to the destination. The destination is closed exactly
// once: kept on success, dropped on every other way out, so a failed backup
// leaves the previous artifact in place.
Error runCreate(command::Command& cmd, const globals& g, const createFlags& f) {
  const context::Context& ctx = cmd.context();
  ZELTRA_TRY(checkDistinctNames(f.config));
  ZELTRA_ASSIGN_OR_RETURN(auto destination, bk::dest::Resolve(f.dest, g.destConfig()));
  // The recipients are read before anything is opened, so a bad file
  // costs no upload.
  std::unique_ptr<bk::age::Encrypter> enc;
  if (!f.recipients.empty()) {
    ZELTRA_ASSIGN_OR_RETURN(auto rs, bk::age::LoadRecipientsFile(f.recipients));
    enc = std::make_unique<bk::age::Encrypter>();
    enc->Recipients = std::move(rs);
  }
  auto opened = destination->Open(ctx);
  if (!opened.ok()) return Errorf("open destination: %w", opened.error());
  std::unique_ptr<bk::dest::ArtifactWriter> out = std::move(*opened);
  Error failure;
  bool settled = false;
  struct Settle {
    bk::dest::ArtifactWriter& w;
    bool& settled;
    Error& failure;
    ~Settle() {
      if (!settled) w.Abort(failure);
    }
  } settle{*out, settled, failure};
  auto fail = [&](Error e) {
    failure = e;
    return e;
  };

  auto w = bk::NewEncryptingWriter(out.get(), enc.get());
  if (!w.ok()) return fail(w.error());
  std::vector<bk::Option> opts = {bk::WithLogger(g.logger)};
  if (!f.config.empty()) {
    auto collector = std::make_shared<FilesystemConfigCollector>();
    collector->Paths = f.config;
    opts.push_back(bk::WithConfig(collector));
  }
  if (!f.cluster.empty()) opts.push_back(bk::WithClusterName(f.cluster));
  ZELTRA_ASSIGN_OR_RETURN(auto mgr, bk::NewBackupManager(std::move(opts)));
  auto m = mgr->CreateBackup(ctx, w->get());
  if (!m.ok()) return fail(m.error());
  if (Error e = (*w)->Close()) return fail(Errorf("close writer: %w", e));
  settled = true;
  if (Error e = out->Close()) return Errorf("close destination: %w", e);
  printManifestSummary(cmd.out(), *m);
  return {};
}

std::unique_ptr<command::Command> newCreateCommand(std::shared_ptr<globals> g) {
  auto create = std::make_unique<command::Command>("create", "Create a backup artifact");
  create->args = command::NoArgs();
  auto* dest = create->Flags().String("dest", "", "", "Destination URI (e.g. /tmp/backup.tar or s3://bucket/key.tar)");
  auto* config = create->Flags().StringSlice("config", "", {}, "Config file path(s) to include (repeatable)");
  auto* recipients =
      create->Flags().String("age-recipients", "", "", "Path to an age recipients file (encrypts the artifact)");
  auto* cluster = create->Flags().String("cluster-name", "", "", "Stamp this cluster name into the manifest");
  (void)create->MarkFlagRequired("dest");
  create->run = [g, dest, config, recipients, cluster](command::Command& cmd, const command::Args&) -> Error {
    return runCreate(cmd, *g, {*dest, *config, *recipients, *cluster});
  };
  return create;
}

std::unique_ptr<command::Command> newListCommand(std::shared_ptr<globals> g) {
  auto list = std::make_unique<command::Command>("list", "List backup artifacts at a destination prefix");
  list->args = command::NoArgs();
  auto* l_dest =
      list->Flags().String("dest", "", "", "Destination prefix URI (e.g. /var/backups or s3://bucket/path/)");
  (void)list->MarkFlagRequired("dest");
  list->run = [g, l_dest](command::Command& cmd, const command::Args&) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(auto lister, bk::dest::ResolveLister(*l_dest, g->destConfig()));
    ZELTRA_ASSIGN_OR_RETURN(auto entries, lister->List(cmd.context()));
    if (entries.empty()) {
      cmd.out() << "no artifacts found\n";
      return {};
    }
    table::Table t({"NAME", "SIZE", "LAST_MODIFIED"});
    for (const bk::dest::Entry& e : entries) {
      t.Write(Sprintf("%s\t%d\t%s\n", textfmt::Printable(e.Name), e.Size,
                      timeutil::Time::FromUnix(e.LastModified.Unix(), 0).UTC().FormatRFC3339()));
    }
    cmd.out() << t.Render();
    return {};
  };
  return list;
}

std::unique_ptr<command::Command> newVerifyCommand(std::shared_ptr<globals> g) {
  auto verify = std::make_unique<command::Command>("verify", "Verify the integrity of a backup artifact");
  verify->args = command::NoArgs();
  auto* v_src =
      verify->Flags().String("src", "", "", "Backup artifact URI (e.g. /path/to/foo.tar or s3://bucket/key.tar)");
  auto* v_identity =
      verify->Flags().String("age-identity", "", "", "Path to an age identity file to decrypt the artifact");
  (void)verify->MarkFlagRequired("src");
  verify->run = [g, v_src, v_identity](command::Command& cmd, const command::Args&) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(bk::Manifest m, readArtifact(cmd, *g, *v_src, *v_identity, {}, {false, bk::Selection{}}));
    printManifestSummary(cmd.out(), m);
    return {};
  };
  return verify;
}

std::unique_ptr<command::Command> newRestoreCommand(std::shared_ptr<globals> g) {
  auto restore = std::make_unique<command::Command>("restore", "Restore a backup artifact");
  restore->args = command::NoArgs();
  auto* r_src = restore->Flags().String("src", "", "", "Source URI (e.g. /tmp/backup.tar or s3://bucket/key.tar)");
  auto* r_identity =
      restore->Flags().String("age-identity", "", "", "Path to an age identity file to decrypt the artifact");
  auto* r_out = restore->Flags().String("config-out-dir", "", "", "Directory to write restored config files into");
  auto* r_force = restore->Flags().Bool("force", "", false, "Bypass the populated-cluster safety guard");
  (void)restore->MarkFlagRequired("src");
  restore->run = [g, r_src, r_identity, r_out, r_force](command::Command& cmd, const command::Args&) -> Error {
    std::vector<bk::RestoreOption> opts;
    if (!r_out->empty()) {
      auto target = std::make_shared<FilesystemConfigRestore>();
      target->Dir = *r_out;
      opts.push_back(bk::WithConfigRestore(target));
    }
    ZELTRA_ASSIGN_OR_RETURN(bk::Manifest m,
                            readArtifact(cmd, *g, *r_src, *r_identity, std::move(opts), {*r_force, bk::SelectAll()}));
    printManifestSummary(cmd.out(), m);
    return {};
  };
  return restore;
}

// The S3 settings and the log level, on every command; what is not given
// comes from the environment once the flags are parsed.
void addGlobalFlags(command::Command& root, const std::shared_ptr<globals>& g, Getenv getenv) {
  command::FlagSet& pf = root.PersistentFlags();
  pf.StringVar(&g->s3AccessKey, "s3-access-key", "", "", "S3 access key (default $AWS_ACCESS_KEY_ID)");
  pf.StringVar(&g->s3SecretKey, "s3-secret-key", "", "", "S3 secret key (default $AWS_SECRET_ACCESS_KEY)");
  pf.StringVar(&g->s3Region, "s3-region", "", "", "S3 region (default $AWS_REGION)");
  pf.StringVar(&g->s3Endpoint, "s3-endpoint", "", "", "S3 endpoint (default $AWS_ENDPOINT_URL; empty = AWS)");
  pf.BoolVar(&g->s3SSL, "s3-ssl", "", true, "Use HTTPS for the S3 endpoint");
  pf.StringVar(&g->logLevel, "log-level", "", "info", "Log level: debug, info, warn, error");

  command::Command* rootp = &root;
  root.persistent_pre_run = [g, getenv, rootp](command::Command& cmd, const command::Args&) -> Error {
    g->logger = newLogger(cmd.err(), g->logLevel);
    if (rootp->PersistentFlags().Changed("s3-secret-key") && !g->s3SecretKey.empty()) {
      g->logger->Warn(cmd.context(),
                      "--s3-secret-key is visible in the process list and the shell history; set "
                      "AWS_SECRET_ACCESS_KEY instead");
    }
    if (g->s3AccessKey.empty()) g->s3AccessKey = getenv("AWS_ACCESS_KEY_ID");
    if (g->s3SecretKey.empty()) g->s3SecretKey = getenv("AWS_SECRET_ACCESS_KEY");
    if (g->s3Region.empty()) g->s3Region = getenv("AWS_REGION");
    if (g->s3Endpoint.empty()) g->s3Endpoint = getenv("AWS_ENDPOINT_URL");
    return {};
  };
}

}  // namespace

std::unique_ptr<command::Command> NewBackupCommand(Getenv getenv) {
  if (!getenv) {
    getenv = [](const std::string& name) {
      const char* v = std::getenv(name.c_str());
      return std::string(v ? v : "");
    };
  }
  auto g = std::make_shared<globals>();
  auto root =
      NewPluginRoot({.Name = "zeltra-backup",
                     .Short = "zeltra-server backup + restore CLI",
                     .Long = "zeltra-backup creates, verifies, lists, and restores\nportable zeltra-server backup "
                             "artifacts.",
                     .Silence = Silence::Usage});
  addGlobalFlags(*root, g, std::move(getenv));
  root->AddCommand(newCreateCommand(g));
  root->AddCommand(newListCommand(g));
  root->AddCommand(newVerifyCommand(g));
  root->AddCommand(newRestoreCommand(g));
  return root;
}

}  // namespace zeltra::cli::backup
