#include "internal/cli/files/files.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>

#include "internal/cli/program.h"
#include "internal/files/codec.h"
#include "internal/files/messages.h"
#include "internal/files/transport/client.h"
#include "internal/logging/logging.h"
#include "internal/nats/subjects.h"
#include "pkg/api/auth/auth.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/fsutil/output_file.h"
#include "pkg/json/json.h"
#include "pkg/retry/retry.h"
#include "pkg/table/table.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::files {

using textfmt::Printable;
using zeltra::files::FileMetadata;
namespace transport = zeltra::files::transport;

namespace {

constexpr std::string_view kScheme = "kv://";

struct globals {
  std::string natsURL;
  std::string cluster;
  std::string principalID;
  std::string principalRole;
  std::chrono::nanoseconds timeout{std::chrono::seconds(60)};
  std::string logLevel = "info";
  std::shared_ptr<logging::Logger> logger;
};

void applyEnvDefaults(globals& g, const std::function<std::string(const char*)>& getenv) {
  if (g.natsURL.empty()) {
    g.natsURL = getenv("ZELTRA_NATS_URL");
    if (g.natsURL.empty()) g.natsURL = kDefaultNatsURL;
  }
  if (g.cluster.empty()) {
    g.cluster = getenv("ZELTRA_CLUSTER");
    if (g.cluster.empty()) g.cluster = "default";
  }
  if (g.principalID.empty()) g.principalID = getenv("ZELTRA_PRINCIPAL_ID");
  if (g.principalRole.empty()) g.principalRole = getenv("ZELTRA_PRINCIPAL_ROLE");
}

// One command's connection and client; the connection closes with it.
struct session {
  std::unique_ptr<natsconn::Conn> conn;
  std::unique_ptr<zeltra::files::SchemeSubjects> subjects;
  std::unique_ptr<transport::Client> client;
  ~session() {
    client.reset();
    if (conn) conn->Close();
  }
};

Result<std::unique_ptr<session>> connect(const globals& g, const Deps& deps) {
  auto builder = nats::SubjectBuilder::New(g.cluster);
  if (!builder.ok()) return Errorf("nats subject builder: %w", builder.error());
  auto s = std::make_unique<session>();
  s->subjects = std::make_unique<zeltra::files::SchemeSubjects>(std::move(*builder));
  auto conn = deps.Dial(g.natsURL);
  // The URL may carry a user's password or a token: the messages hide it.
  if (!conn.ok()) return Errorf("nats connect %s: %w", natsconn::RedactURL(g.natsURL), conn.error());
  s->conn = std::move(*conn);
  // A server that cannot carry a full chunk would fail every transfer
  // after the service had been asked; say so at once.
  if (Error err = transport::CheckMaxPayload(*s->conn)) {
    return Errorf("nats connect %s: %w", natsconn::RedactURL(g.natsURL), err);
  }
  std::vector<transport::Option> opts;
  if (!g.principalID.empty() || !g.principalRole.empty()) {
    auto role = api::auth::ParseRole(g.principalRole);
    if (!role.ok()) return role.error();  // the session closes the connection
    opts.push_back(transport::WithPrincipal(api::auth::Principal{.ID = g.principalID, .Role = *role}));
  }
  auto client = transport::NewClient(s->conn.get(), s->subjects.get(), std::move(opts));
  if (!client.ok()) return client.error();
  s->client = std::move(*client);
  s->client->Timeout = g.timeout;
  return s;
}

// Where a download goes, written as the chunks come. A regular file (or a
// new name) gets a temporary sibling per attempt, renamed into place once
// the whole file's hash has been checked: a failed attempt's sibling goes
// with it, and the earlier file stays. A link keeps pointing where it did.
// A pipe or device (/dev/stdout) cannot take back what it was given, so
// the download goes to an unnamed temporary file first and is copied in
// once checked: a failed download writes nothing there.
class downloadTarget {
 public:
  explicit downloadTarget(std::string path)
      : path_(std::move(path)), inPlace_(fsutil::ResolveOutputTarget(path_).in_place) {}
  ~downloadTarget() {
    if (spool_ >= 0) ::close(spool_);
  }
  downloadTarget(const downloadTarget&) = delete;
  downloadTarget& operator=(const downloadTarget&) = delete;

  // Starts an attempt afresh, dropping what an earlier one wrote.
  Error Begin() {
    if (!inPlace_) {
      out_.reset();
      ZELTRA_ASSIGN_OR_RETURN(out_, fsutil::OutputFile::Create(path_, 0600, kOptions));
      return {};
    }
    if (spool_ < 0) {
      ZELTRA_ASSIGN_OR_RETURN(spool_, fsutil::CreateUnnamedFile());
    }
    spooled_ = 0;
    return {};
  }

  Error Write(std::string_view data) {
    if (!inPlace_) return out_->Write(data);
    ZELTRA_TRY(fsutil::WriteAllAt(spool_, data, spooled_, kSpoolName));
    spooled_ += static_cast<int64_t>(data.size());
    return {};
  }

  // Puts the checked download in place. A pipe is given the file chunk by
  // chunk; the end of `ctx` stops that between chunks.
  Error Commit(const context::Context& ctx) {
    if (inPlace_) {
      ZELTRA_ASSIGN_OR_RETURN(out_, fsutil::OutputFile::Create(path_, 0600, kOptions));
      std::string buf(static_cast<size_t>(std::clamp<int64_t>(spooled_, 0, zeltra::files::ChunkSize)), '\0');
      for (int64_t off = 0; off < spooled_;) {
        ZELTRA_TRY(ctx.Err());
        const auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), spooled_ - off));
        ZELTRA_ASSIGN_OR_RETURN(size_t got,
                                fsutil::ReadFullAt(spool_, std::span<char>(buf.data(), n), off, kSpoolName));
        if (got < n) return fsutil::NewPathError("read", kSpoolName, EIO);
        ZELTRA_TRY(out_->Write(std::string_view(buf.data(), n)));
        off += static_cast<int64_t>(n);
      }
    }
    return out_->Commit();
  }

  const std::string& path() const { return path_; }

 private:
  static constexpr fsutil::AtomicOptions kOptions{.keep_existing_mode = true};
  static constexpr std::string_view kSpoolName = "temporary file";

  std::string path_;
  bool inPlace_;
  std::unique_ptr<fsutil::OutputFile> out_;
  int spool_ = -1;
  int64_t spooled_ = 0;
};

// The file's metadata once `target` holds the whole checked file (not yet
// committed). A failure to write the target is "write %s: %w" and ends the
// download at once.
Result<FileMetadata> getWithResume(const context::Context& ctx, const transport::Client& client,
                                   const std::string& path, int maxRetries, const logging::Logger& logger,
                                   const Deps& deps, downloadTarget& target) {
  std::optional<Result<FileMetadata>> out;
  const retry::Policy policy{
      .Attempts = std::max(maxRetries, 0) + int64_t{1},
      .Backoff = {.Base = std::chrono::milliseconds(100), .Growth = retry::Growth::Linear}};
  ZELTRA_TRY(retry::Do(ctx, policy, deps.Sleep, [&](int64_t attempt) {
    if (Error err = target.Begin()) {
      out = Errorf("write %s: %w", target.path(), err);
      return retry::Next::Stop;
    }
    Error writeErr;
    auto r = client.Get(ctx, path, 0, [&](std::string_view part) {
      writeErr = target.Write(part);
      return writeErr;
    });
    if (r.ok()) {
      out = std::move(r);
      return retry::Next::Stop;
    }
    if (writeErr) {
      out = Errorf("write %s: %w", target.path(), writeErr);
      return retry::Next::Stop;
    }
    out = Errorf("get: %w", r.error());
    // Only a lost message is worth another attempt; a wrong chunk or a
    // wrong hash would come back the same.
    if (!transport::IsResumable(r.error()) || attempt > maxRetries) return retry::Next::Stop;
    logger.Warn(ctx, "get: resumable error, retrying", {{"attempt", attempt}, {"err", r.error().Message()}});
    return retry::Next::Again;
  }));
  return std::move(*out);
}

std::string shortHash(const std::string& h) { return h.size() > 12 ? h.substr(0, 12) : h; }

json::Writer jsonWriter() { return json::Writer({.indent = "  ", .escape_html = true, .trailing_newline = true}); }

Error checkOutput(const std::string& output) {
  if (output.empty() || output == "table" || output == "json") return {};
  return Errorf("unknown output format %q (want table|json)", output);
}

// The table forms show what the service sent through Printable, so that a
// name with control characters cannot drive the terminal.
Error renderList(std::ostream& out, const std::string& output, const std::optional<std::vector<FileMetadata>>& list) {
  ZELTRA_TRY(checkOutput(output));
  if (output == "json") {
    json::Writer w = jsonWriter();
    if (!list) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& m : *list) zeltra::files::WriteMetadata(w, m);
      w.EndArray();
    }
    out << w.Finish();
    return {};
  }
  table::Table t;
  t.Write("PATH\tSIZE\tVERSION\tHASH\n");
  if (list) {
    for (const auto& m : *list) {
      t.Write(Sprintf("%s\t%d\t%d\t%s\n", Printable(m.Path), m.Size, m.Version, Printable(shortHash(m.Hash))));
    }
  }
  out << t.Render();
  return {};
}

Error renderStat(std::ostream& out, const std::string& output, const FileMetadata& m) {
  ZELTRA_TRY(checkOutput(output));
  if (output == "json") {
    json::Writer w = jsonWriter();
    zeltra::files::WriteMetadata(w, m);
    out << w.Finish();
    return {};
  }
  table::Table t;
  t.Write(Sprintf("PATH:\t%s\n", Printable(m.Path)));
  t.Write(Sprintf("SIZE:\t%d\n", m.Size));
  t.Write(Sprintf("HASH:\t%s\n", Printable(m.Hash)));
  t.Write(Sprintf("VERSION:\t%d\n", m.Version));
  if (!m.ContentType.empty()) t.Write(Sprintf("CONTENT-TYPE:\t%s\n", Printable(m.ContentType)));
  t.Write(Sprintf("CREATED:\t%s\n", m.CreatedAt.FormatRFC3339()));
  for (const auto& [k, v] : m.Tags) t.Write(Sprintf("TAG[%s]:\t%s\n", Printable(k), Printable(v)));
  out << t.Render();
  return {};
}

std::unique_ptr<command::Command> sub(std::string use, std::string short_desc, command::ArgsRule args) {
  auto c = std::make_unique<command::Command>(std::move(use), std::move(short_desc));
  c->args = std::move(args);
  return c;
}

// What every subcommand shares: the settings of the root's flags (filled
// in before any subcommand runs) and the collaborators.
struct shared {
  std::shared_ptr<globals> g;
  std::shared_ptr<const Deps> deps;
};

std::unique_ptr<command::Command> newPutCommand(const shared& sh) {
  auto put = sub("put <local-file> <remote-path>", "Upload a local file via NATS chunks", command::ExactArgs(2));
  auto contentType = std::make_shared<std::string>();
  auto tags = std::make_shared<std::vector<std::string>>();
  put->Flags().StringVar(contentType.get(), "content-type", "", "", "Content-Type for the uploaded file");
  put->Flags().StringSliceVar(tags.get(), "tag", "", {}, "Tag in key=value form; repeat for multiple");
  put->run = [sh, contentType, tags](command::Command& cmd, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(std::string remote, parseRemotePath(args[1]));
    // Read through once here for the size and hash the request announces,
    // and again chunk by chunk as they go out; a pipe is kept in a private
    // temporary copy meanwhile.
    auto source = transport::OpenUpload(args[0]);
    if (!source.ok()) return Errorf("read %s: %w", args[0], source.error());
    ZELTRA_ASSIGN_OR_RETURN(auto tagMap, parseTagFlags(*tags));
    ZELTRA_ASSIGN_OR_RETURN(auto s, connect(*sh.g, *sh.deps));
    auto md = s->client->Put(cmd.context(), **source,
                             FileMetadata{.Path = remote, .ContentType = *contentType, .Tags = std::move(tagMap)});
    if (!md.ok()) return Errorf("put: %w", md.error());
    cmd.out() << Sprintf("uploaded %s -> %s (size=%d hash=%s version=%d)\n", args[0], remote, md->Size,
                         Printable(md->Hash), md->Version);
    return {};
  };
  return put;
}

// Downloads `remote` into `dest` under `ctx`. The destination changes only
// once the whole file has come and been checked, and not after `ctx` has
// ended: an interrupted download leaves it as it was.
Error download(const context::Context& ctx, const shared& sh, const std::string& remote, const std::string& dest,
               int maxRetries, std::ostream& out) {
  ZELTRA_ASSIGN_OR_RETURN(auto s, connect(*sh.g, *sh.deps));
  downloadTarget target(dest);
  ZELTRA_ASSIGN_OR_RETURN(FileMetadata md,
                          getWithResume(ctx, *s->client, remote, maxRetries, *sh.g->logger, *sh.deps, target));
  if (Error err = ctx.Err()) return Errorf("get: %w", err);
  if (Error err = target.Commit(ctx)) return Errorf("write %s: %w", dest, err);
  out << Sprintf("downloaded %s -> %s (size=%d hash=%s version=%d)\n", remote, dest, md.Size, md.Hash, md.Version);
  return {};
}

std::unique_ptr<command::Command> newGetCommand(const shared& sh) {
  auto get =
      sub("get <remote-path> <local-dest>", "Download a file via NATS chunks; verifies SHA-256", command::ExactArgs(2));
  auto maxRetries = std::make_shared<int>(3);
  get->Flags().IntVar(maxRetries.get(), "max-retries", "", 3, "Maximum resume attempts on partial-receive errors");
  get->run = [sh, maxRetries](command::Command& cmd, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(std::string remote, parseRemotePath(args[0]));
    // An interrupt, a termination or a hangup ends the download at its next
    // step, so that the temporary file beside the destination is removed
    // before the process ends; the status is then the one the signal
    // would have given, so that the shell sees the interruption.
    context::SignalContext signals(cmd.context(), {SIGINT, SIGTERM, SIGHUP});
    Error err = download(signals.context(), sh, remote, args[1], *maxRetries, cmd.out());
    if (const int sig = signals.received(); err && sig != 0) return WithExitStatus(std::move(err), 128 + sig);
    return err;
  };
  return get;
}

std::unique_ptr<command::Command> newDeleteCommand(const shared& sh) {
  auto del = sub("delete <remote-path>", "Remove a file from the zeltra file service", command::ExactArgs(1));
  del->run = [sh](command::Command& cmd, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(std::string remote, parseRemotePath(args[0]));
    ZELTRA_ASSIGN_OR_RETURN(auto s, connect(*sh.g, *sh.deps));
    if (Error err = s->client->Delete(cmd.context(), remote)) return Errorf("delete: %w", err);
    cmd.out() << Sprintf("deleted %s\n", remote);
    return {};
  };
  return del;
}

std::unique_ptr<command::Command> newListCommand(const shared& sh) {
  auto list = sub("list [prefix]", "List files at a prefix (empty = list all)", command::MaximumNArgs(1));
  auto output = std::make_shared<std::string>("table");
  list->Flags().StringVar(output.get(), "output", "", "table", "Output format: table | json");
  list->run = [sh, output](command::Command& cmd, const command::Args& args) -> Error {
    std::string prefix;
    if (!args.empty()) {
      ZELTRA_ASSIGN_OR_RETURN(prefix, parseListPrefix(args[0]));
    }
    ZELTRA_ASSIGN_OR_RETURN(auto s, connect(*sh.g, *sh.deps));
    auto entries = s->client->List(cmd.context(), prefix);
    if (!entries.ok()) return Errorf("list: %w", entries.error());
    return renderList(cmd.out(), *output, *entries);
  };
  return list;
}

std::unique_ptr<command::Command> newStatCommand(const shared& sh) {
  auto stat = sub("stat <remote-path>", "Print metadata for a remote file", command::ExactArgs(1));
  auto output = std::make_shared<std::string>("table");
  stat->Flags().StringVar(output.get(), "output", "", "table", "Output format: table | json");
  stat->run = [sh, output](command::Command& cmd, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(std::string remote, parseRemotePath(args[0]));
    ZELTRA_ASSIGN_OR_RETURN(auto s, connect(*sh.g, *sh.deps));
    auto md = s->client->Stat(cmd.context(), remote);
    if (!md.ok()) return Errorf("stat: %w", md.error());
    return renderStat(cmd.out(), *output, *md);
  };
  return stat;
}

}  // namespace

Result<std::string> parseRemotePath(std::string_view arg) {
  if (arg.empty()) return Error::New("remote path is required");
  if (arg.substr(0, kScheme.size()) == kScheme) arg.remove_prefix(kScheme.size());
  if (arg.empty()) return Error::New("remote path is required (kv:// with no path)");
  if (arg.front() == '/') return Errorf("remote path must not start with %q", "/");
  return std::string(arg);
}

Result<std::string> parseListPrefix(std::string_view arg) {
  if (arg.substr(0, kScheme.size()) == kScheme) arg.remove_prefix(kScheme.size());
  if (!arg.empty() && arg.front() == '/') return Errorf("prefix must not start with %q", "/");
  return std::string(arg);
}

Result<std::map<std::string, std::string>> parseTagFlags(const std::vector<std::string>& items) {
  std::map<std::string, std::string> tags;
  for (const auto& item : items) {
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) return Errorf("invalid --tag %q (want key=value)", item);
    tags[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return tags;
}

std::unique_ptr<command::Command> NewFilesCommand(Deps deps) {
  if (!deps.Dial) deps.Dial = [](const std::string& url) { return natsconn::Connect(url); };
  if (!deps.Getenv) {
    deps.Getenv = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
  }
  // A transfer's threads (reading ahead, hashing, encoding, NATS delivery)
  // would each get an allocation arena of their own, and glibc reserves
  // 64 MiB of address space for every one: under an address-space limit
  // (ulimit -v) a busy machine ran out of room while memory in use stayed
  // small. A few arenas serve threads that mostly hand buffers on.
  ::mallopt(M_ARENA_MAX, 2);
  auto g = std::make_shared<globals>();
  auto d = std::make_shared<Deps>(std::move(deps));

  auto root = NewPluginRoot(
      {.Name = "zeltra-files",
       .Short = "Operator CLI for the zeltra file service",
       .Long =
           "zeltra-files reads and writes files in the zeltra\nfile service over NATS. Remote paths accept both bare "
           "paths\n(configs/app.yaml) and kv:// URIs (kv://configs/app.yaml).\n\nConnection defaults come from env "
           "vars when flags are absent:\nZELTRA_NATS_URL, ZELTRA_CLUSTER, ZELTRA_PRINCIPAL_ID,\nZELTRA_PRINCIPAL_ROLE.",
       .Silence = Silence::Usage});
  auto& pf = root->PersistentFlags();
  pf.StringVar(&g->natsURL, "nats-url", "", "",
               std::string("NATS server URL (default $ZELTRA_NATS_URL, else ") + kDefaultNatsURL + ")");
  pf.StringVar(&g->cluster, "cluster", "", "",
               "Cluster name for subject scoping (default $ZELTRA_CLUSTER, else default)");
  pf.StringVar(&g->principalID, "principal-id", "", "",
               "Caller identity emitted in NATS headers (default $ZELTRA_PRINCIPAL_ID)");
  pf.StringVar(&g->principalRole, "principal-role", "", "",
               "Caller role: admin|operator|readonly (default $ZELTRA_PRINCIPAL_ROLE)");
  pf.DurationVar(&g->timeout, "timeout", "", std::chrono::seconds(60), "Per-request response timeout");
  pf.StringVar(&g->logLevel, "log-level", "", "info", "Log level: debug, info, warn, error");
  root->persistent_pre_run = [g, d](command::Command& cmd, const command::Args&) -> Error {
    g->logger = std::make_shared<logging::Logger>(
        logging::NewCLILogger(g->logLevel, cmd.err(), {.level_case = logging::LevelCase::AnyCase}));
    applyEnvDefaults(*g, d->Getenv);
    return {};
  };

  const shared sh{g, d};
  root->AddCommand(newPutCommand(sh));
  root->AddCommand(newGetCommand(sh));
  root->AddCommand(newDeleteCommand(sh));
  root->AddCommand(newListCommand(sh));
  root->AddCommand(newStatCommand(sh));
  return root;
}

}  // namespace zeltra::cli::files
