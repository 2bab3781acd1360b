#include "internal/statemgmt/stdlib/git/git.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::git {

namespace {

using textfmt::Errorf;
using textfmt::Sprintf;

constexpr std::string_view kMask = "xxxxx";

const Error& ErrNotRepo() {
  static const Error* e = new Error(Error::New("git: directory exists but is not a git repository"));
  return *e;
}
const Error& ErrNoGit() {
  static const Error* e = new Error(Error::New("git: the git binary was not found on PATH (install git first)"));
  return *e;
}

const kit::AllowList& Allowed() {
  static const kit::AllowList* a = new kit::AllowList{"url", "rev", "depth", "remote", "force"};
  return *a;
}

// The parts of a URL's user information. Only "scheme://user:pass@host"
// forms carry a password; scp-like and local forms never do.
struct urlParts {
  std::string without_password;  // what git is given and what is compared
  std::string user;
  std::string password;
  bool has_password = false;
};

urlParts SplitURL(std::string_view url) {
  urlParts u;
  u.without_password = std::string(url);
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return u;
  size_t auth_start = scheme + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return u;
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    u.user = std::string(userinfo);
    return u;
  }
  u.user = std::string(userinfo.substr(0, colon));
  u.password = std::string(userinfo.substr(colon + 1));
  u.has_password = true;
  u.without_password = std::string(url.substr(0, auth_start)) + u.user + std::string(authority.substr(at)) +
                       std::string(url.substr(auth_end));
  return u;
}

struct credentials {
  std::string user;
  std::string password;
  bool empty() const { return password.empty(); }
};

credentials CredentialsOf(std::string_view url) {
  urlParts u = SplitURL(url);
  return u.has_password ? credentials{u.user, u.password} : credentials{};
}

struct params {
  std::string dir;
  std::string state;
  std::string url;
  std::string rev = "HEAD";
  int64_t depth = 0;
  std::string remote = "origin";
  bool force = false;
  bool force_set = false;
};

bool IsFullCommitID(std::string_view rev) {
  if (rev.size() != 40) return false;
  for (char c : rev) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

Result<int64_t> parseDepth(const value::Value& v) {
  switch (v.kind()) {
    case value::Kind::Int:
    case value::Kind::Uint:
    case value::Kind::Float:
      return kit::CoerceInt(v, kit::IntForm::Whole);
    case value::Kind::String:
      return kit::CoerceInt(v, kit::IntForm::ExactText);
    default:
      return kit::CoerceInt(v, kit::IntForm::Whole);
  }
}

Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.dir = d->name;
  p.state = d->state;
  const auto& m = d->params;
  ZELTRA_TRY(kit::ReadString(m, "url", &p.url));
  std::string s;
  ZELTRA_TRY(kit::ReadString(m, "rev", &s));
  if (!s.empty()) p.rev = s;
  s.clear();
  ZELTRA_TRY(kit::ReadString(m, "remote", &s));
  if (!s.empty()) p.remote = s;
  if (auto it = m.find("depth"); it != m.end()) {
    auto n = parseDepth(it->second);
    if (!n.ok()) return Errorf("depth: %w", n.error());
    if (*n < 0) return Errorf("depth: %w", Errorf("must be >= 0 (0 = full clone), got %d", *n));
    p.depth = *n;
  }
  if (m.count("force")) {
    ZELTRA_TRY(kit::ReadBool(m, "force", &p.force));
    p.force_set = true;
  }
  if (p.state == "latest" && !p.force_set) p.force = true;
  return p;
}

bool HasSpaceOrControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

Error validate(const params& p) {
  if (p.dir.find('\0') != std::string::npos) return Error::New("path must not contain NUL bytes");
  if (HasControl(p.url)) return Error::New("url must not contain control characters");
  // Both go into git's argument list where a leading "-" would be read as
  // an option.
  for (const auto& [name, text] : {std::pair<const char*, const std::string*>{"rev", &p.rev}, {"remote", &p.remote}}) {
    if (text->front() == '-' || HasSpaceOrControl(*text)) {
      return Errorf("%s: %q must not start with '-' or contain whitespace or control characters", name, *text);
    }
  }
  if (p.state == "absent") {
    std::vector<std::string> set;
    if (!p.url.empty()) set.emplace_back("url");
    if (p.rev != "HEAD") set.emplace_back("rev");
    if (p.depth != 0) set.emplace_back("depth");
    if (p.remote != "origin") set.emplace_back("remote");
    if (!set.empty()) return Errorf("state=absent cannot carry attribute params: %v", set);
    if (p.dir.empty()) return Errorf("state=%s requires a working-tree path (the declaration name)", p.state);
    return {};
  }
  if (p.state == "present" || p.state == "latest") {
    if (p.url.empty()) return Errorf("state=%s requires url", p.state);
    if (p.dir.empty()) return Errorf("state=%s requires a working-tree path (the declaration name)", p.state);
    return {};
  }
  return Errorf("invalid state %q", p.state);
}

Result<params> parsed(const Declaration* d) {
  ZELTRA_ASSIGN_OR_RETURN(params p, parseParams(d));
  ZELTRA_TRY(validate(p));
  return p;
}

struct RepoState {
  bool exists = false;
  std::string remote_url;
  std::string head_sha;
};

struct CloneOptions {
  std::string url, dir, rev;
  int64_t depth = 0;
  std::string remote;
  credentials creds;
};

struct SyncOptions {
  std::string dir, rev;
  int64_t depth = 0;
  std::string remote;
  bool force = false;
  credentials creds;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Error Clone(const context::Context& ctx, const CloneOptions& o) = 0;
  virtual RepoState Inspect(const context::Context& ctx, const std::string& dir, const std::string& remote) = 0;
  virtual Result<std::string> RemoteSHA(const context::Context& ctx, const std::string& dir, const std::string& remote,
                                        const std::string& rev, const credentials& creds) = 0;
  virtual Error Remove(const std::string& dir) = 0;
  virtual Error Sync(const context::Context& ctx, const SyncOptions& o) = 0;
};

bool HasGitEntry(const std::string& dir) {
  struct stat st {};
  return ::lstat((dir + "/.git").c_str(), &st) == 0;
}

std::string MaskSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), kMask);
    pos += kMask.size();
  }
  return text;
}

// A private helper program that answers git's prompts from the
// environment, so the password never appears in an argument list, in the
// repository configuration or on disk.
class AskPass {
 public:
  Error Prepare(const credentials& c, std::vector<std::string>* env) {
    if (c.empty()) return {};
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zeltra-askpass.XXXXXX";
    if (!::mkdtemp(templ.data())) return Errorf("git askpass: %w", fsutil::NewPathError("mkdtemp", templ, errno));
    dir_ = templ;
    std::string script = dir_ + "/askpass";
    int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return Errorf("git askpass: %w", fsutil::NewPathError("open", script, errno));
    static const char kBody[] =
        "#!/bin/sh\ncase \"$1\" in\n[Uu]sername*) printf '%s\\n' \"$ZELTRA_GIT_USERNAME\" ;;\n"
        "*) printf '%s\\n' \"$ZELTRA_GIT_PASSWORD\" ;;\nesac\n";
    bool ok = ::write(fd, kBody, sizeof kBody - 1) == static_cast<ssize_t>(sizeof kBody - 1);
    ok = ::close(fd) == 0 && ok;
    if (!ok) return Errorf("git askpass: %w", fsutil::NewPathError("write", script, EIO));
    env->push_back("GIT_ASKPASS=" + script);
    env->push_back("GIT_TERMINAL_PROMPT=0");
    env->push_back("ZELTRA_GIT_USERNAME=" + c.user);
    env->push_back("ZELTRA_GIT_PASSWORD=" + c.password);
    return {};
  }
  ~AskPass() {
    if (!dir_.empty()) {
      ::unlink((dir_ + "/askpass").c_str());
      ::rmdir(dir_.c_str());
    }
  }

 private:
  std::string dir_;
};

class cliProvider final : public Provider {
 public:
  cliProvider(std::string git, process::Runner* runner) : git_(std::move(git)), runner_(runner) {}

  Error Clone(const context::Context& ctx, const CloneOptions& o) override {
    std::vector<std::string> args{"clone"};
    if (o.depth > 0) {
      args.push_back("--depth");
      args.push_back(std::to_string(o.depth));
    }
    if (!o.remote.empty() && o.remote != "origin") {
      args.push_back("--origin");
      args.push_back(o.remote);
    }
    if (!o.rev.empty() && o.rev != "HEAD" && !IsFullCommitID(o.rev)) {
      args.push_back("--branch");
      args.push_back(o.rev);
    }
    args.push_back("--");
    args.push_back(SplitURL(o.url).without_password);
    args.push_back(o.dir);
    if (auto r = run(ctx, args, o.creds); !r.ok()) return Errorf("git clone: %w", r.error());
    if (IsFullCommitID(o.rev)) {
      if (auto r = run(ctx, {"-C", o.dir, "checkout", o.rev}, {}); !r.ok()) {
        return Errorf("git checkout %s: %w", o.rev, r.error());
      }
    }
    return {};
  }

  RepoState Inspect(const context::Context& ctx, const std::string& dir, const std::string& remote) override {
    RepoState s;
    if (!HasGitEntry(dir)) return s;
    s.exists = true;
    if (auto r = run(ctx, {"-C", dir, "config", "--get", "remote." + remote + ".url"}, {}); r.ok()) {
      s.remote_url = std::string(kit::TrimSpace(*r));
    }
    if (auto r = run(ctx, {"-C", dir, "rev-parse", "HEAD"}, {}); r.ok()) s.head_sha = std::string(kit::TrimSpace(*r));
    return s;
  }

  Result<std::string> RemoteSHA(const context::Context& ctx, const std::string& dir, const std::string& remote,
                                const std::string& rev, const credentials& creds) override {
    // git lists a tag's peeled line only when asked for it by name, and
    // an annotated tag would otherwise resolve to the tag object, which
    // no checkout's HEAD can ever equal.
    auto r = run(ctx, {"-C", dir, "ls-remote", remote, rev, rev + "^{}"}, creds);
    if (!r.ok()) return Errorf("git ls-remote %s %s: %w", remote, rev, r.error());
    std::string sha = ParseLsRemote(*r, rev);
    if (sha.empty()) return Errorf("could not resolve %q on remote %q", rev, remote);
    return sha;
  }

  Error Remove(const std::string& dir) override { return fsutil::RemoveTree(dir); }

  Error Sync(const context::Context& ctx, const SyncOptions& o) override {
    std::vector<std::string> args{"-C", o.dir, "fetch"};
    if (o.depth > 0) {
      args.push_back("--depth");
      args.push_back(std::to_string(o.depth));
    }
    args.push_back("--");
    args.push_back(o.remote);
    args.push_back(o.rev);
    if (auto r = run(ctx, args, o.creds); !r.ok()) return Errorf("git fetch %s %s: %w", o.remote, o.rev, r.error());
    if (o.force) {
      if (auto r = run(ctx, {"-C", o.dir, "reset", "--hard", "FETCH_HEAD"}, {}); !r.ok()) {
        return Errorf("git reset --hard FETCH_HEAD: %w", r.error());
      }
    } else if (auto r = run(ctx, {"-C", o.dir, "merge", "--ff-only", "FETCH_HEAD"}, {}); !r.ok()) {
      return Errorf("git merge --ff-only FETCH_HEAD (local changes present? set force: true): %w", r.error());
    }
    return {};
  }

 private:
  // Standard output only; standard error goes into the failure text, with
  // any password masked.
  Result<std::string> run(const context::Context& ctx, const std::vector<std::string>& args, const credentials& c) {
    process::Command cmd;
    cmd.path = git_;
    cmd.args = args;
    cmd.output = process::Command::Separate;
    AskPass askpass;
    if (!c.empty()) {
      std::vector<std::string> extra;
      ZELTRA_TRY(askpass.Prepare(c, &extra));
      auto env = process::CurrentEnviron();
      env.insert(env.end(), extra.begin(), extra.end());
      cmd.env = std::move(env);
    }
    process::Runner& runner = runner_ ? *runner_ : process::DefaultRunner();
    auto r = runner.Run(ctx, cmd);
    if (!r.ok()) return Errorf("%s %s: %w", git_, kit::Join(args, " "), Error::New(MaskSecret(r.error().Message(), c.password)));
    if (!r->Success()) {
      return Errorf("%s %s: exit %d: %s", git_, kit::Join(args, " "), r->signal != 0 ? -1 : r->exit_code,
                    MaskSecret(std::string(kit::TrimSpace(r->err)), c.password));
    }
    return std::move(r->out);
  }

  std::string git_;
  process::Runner* runner_;
};

class notInstalledProvider final : public Provider {
 public:
  Error Clone(const context::Context&, const CloneOptions&) override { return ErrNoGit(); }
  RepoState Inspect(const context::Context&, const std::string& dir, const std::string&) override {
    RepoState s;
    s.exists = HasGitEntry(dir);
    return s;
  }
  Result<std::string> RemoteSHA(const context::Context&, const std::string&, const std::string&, const std::string&,
                                const credentials&) override {
    return ErrNoGit();
  }
  Error Remove(const std::string& dir) override { return fsutil::RemoveTree(dir); }
  Error Sync(const context::Context&, const SyncOptions&) override { return ErrNoGit(); }
};

std::string Short(const std::string& sha) {
  if (sha.empty()) return "(none)";
  return sha.substr(0, 8);
}

bool SameURL(const std::string& a, const std::string& b) {
  return SplitURL(a).without_password == SplitURL(b).without_password;
}

Result<ModuleCheckResult> check(const context::Context& ctx, Provider& pv, const params& p) {
  RepoState s = pv.Inspect(ctx, p.dir, p.remote);
  ModuleCheckResult r;
  if (p.state == "absent") {
    r.matches = !s.exists;
    if (s.exists) r.diff = "repo present; want absent";
    return r;
  }
  if (!s.exists) {
    r.diff = "not cloned; want " + RedactURL(p.url);
    return r;
  }
  if (!SameURL(s.remote_url, p.url)) {
    r.diff = Sprintf("remote url %q → %q", RedactURL(s.remote_url), RedactURL(p.url));
    return r;
  }
  if (p.state == "present") {
    r.matches = true;
    return r;
  }
  std::string want;
  if (IsFullCommitID(p.rev)) {
    want = kit::ToLower(p.rev);
  } else {
    ZELTRA_ASSIGN_OR_RETURN(want, pv.RemoteSHA(ctx, p.dir, p.remote, p.rev, CredentialsOf(p.url)));
  }
  if (s.head_sha == want) {
    r.matches = true;
    return r;
  }
  r.diff = Sprintf("HEAD %s → %s (%s)", Short(s.head_sha), Short(want), p.rev);
  return r;
}

Error act(const context::Context& ctx, Provider& pv, const params& p) {
  RepoState s = pv.Inspect(ctx, p.dir, p.remote);
  if (p.state == "absent") return s.exists ? pv.Remove(p.dir) : Error();
  if (s.exists) {
    if (!SameURL(s.remote_url, p.url)) {
      return Errorf("repo at %s has remote %q, want %q (resolve manually or declare it absent first)", p.dir,
                    RedactURL(s.remote_url), RedactURL(p.url));
    }
    if (p.state == "present") return {};
    return pv.Sync(ctx, SyncOptions{p.dir, p.rev, p.depth, p.remote, p.force, CredentialsOf(p.url)});
  }
  // What cannot be listed (nothing there yet) is left for the clone to meet.
  if (auto entries = fsutil::ReadDir(p.dir); entries.ok() && !entries->empty()) {
    return Errorf("%w: %s (move it aside first)", ErrNotRepo(), p.dir);
  }
  return pv.Clone(ctx, CloneOptions{p.url, p.dir, p.rev, p.depth, p.remote, CredentialsOf(p.url)});
}

ModuleDoc makeDoc() {
  ModuleDoc d;
  d.summary =
      "Manages a git working tree on the agent: clones a repository to a path and optionally tracks a revision on the "
      "remote. Idempotent: re-applying an unchanged declaration reports no change.";
  d.category = "Files & VCS";
  d.states = {
      {"present", "A working tree exists at the declaration name, cloned from `url`, with the named remote pointing "
                  "at `url`. The checked-out revision is set from `rev` on the initial clone but not enforced "
                  "afterward."},
      {"latest", "Like `present`, and HEAD matches `rev` on the remote (default: the remote's default branch). Apply "
                 "fetches and, with `force`, hard-resets the current ref to the fetched commit."},
      {"absent", "The path does not exist."},
  };
  d.params = {
      {"url", "string", false, "", "Repository URL; required for `present` and `latest`, refused for `absent`."},
      {"rev", "string", false, "HEAD",
       "Branch, tag or commit to track; \"HEAD\" means the remote's default branch."},
      {"depth", "int", false, "0", "Shallow-clone depth; 0 means a full clone."},
      {"remote", "string", false, "origin", "Name of the git remote."},
      {"force", "bool", false, "",
       "Lets `latest` discard local changes by a hard reset; true for `latest` unless `force: false` is given."},
  };
  d.examples = {
      {"Clone a repository once", "`present` clones when the tree is missing and does not enforce the revision "
                                  "afterwards.",
       "git:\n  /opt/app:\n    state: present\n    url: https://git.example.com/team/app.git\n    rev: v1.2.0\n"},
      {"Track a branch on the remote", "`latest` fetches and hard-resets the current ref to match the remote.",
       "git:\n  /opt/config:\n    state: latest\n    url: https://git.example.com/team/config.git\n    rev: main\n"
       "    remote: upstream\n    depth: 1\n"},
      {"Remove a working tree", "", "git:\n  /opt/old-app:\n    state: absent\n"},
  };
  d.notes = {
      "Independent of any distribution; runs the `git` program through a provider, and changing operations fail when "
      "git is not installed.",
      "`url` is required for `present` and `latest` and refused, with `rev`, `depth` and `remote`, for `absent`.",
      "On `latest`, `rev` moves the current ref and does not switch branches.",
      "A password in the URL is handed to git through a prompt helper, never on its command line or in the "
      "repository configuration, and is masked in every message.",
      "Out of scope: authentication management (deploy keys, credential helpers, token rotation, SSH host keys), "
      "submodules, sparse, partial and bare checkouts, and asking the remote for the `present` check.",
  };
  return d;
}

class Module final : public kit::BuiltinModule {
 public:
  explicit Module(std::shared_ptr<Provider> p) : p_(std::move(p)) {}
  std::string Name() const override { return "git"; }
  std::vector<std::string> ValidStates() const override { return {"present", "latest", "absent"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  CheckReply Check(const context::Context& ctx, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto r = check(ctx, *p_, *p);
    if (!r.ok()) return {std::nullopt, r.error()};
    return {*r, {}};
  }

  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto r = check(ctx, *p_, *p);
    if (!r.ok()) return {std::nullopt, r.error()};
    return kit::CheckThenAct(sw, CheckReply{*r, {}}, [&]() { return act(ctx, *p_, *p); });
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }

  ModuleDoc Doc() const override { return makeDoc(); }

  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult* c) const override {
    if (!d) return statemgmt::DriftSeverity::Medium;
    if (d->state == "present" || d->state == "absent") return statemgmt::DriftSeverity::High;
    if (d->state == "latest") {
      if (c && (c->diff.find("not cloned") != std::string::npos || c->diff.find("remote url") != std::string::npos)) {
        return statemgmt::DriftSeverity::High;
      }
      return statemgmt::DriftSeverity::Medium;
    }
    return statemgmt::DriftSeverity::Medium;
  }

 private:
  std::shared_ptr<Provider> p_;
};

}  // namespace

std::string ParseLsRemote(std::string_view output, std::string_view rev) {
  std::string first, head, peeled;
  size_t start = 0;
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = kit::TrimSpace(output.substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string commit(kit::TrimSpace(line.substr(0, tab)));
    std::string_view ref = line.substr(tab + 1);
    if (first.empty()) first = commit;
    if (ref == "HEAD" && head.empty()) head = commit;
    if (ref.size() >= 3 && ref.substr(ref.size() - 3) == "^{}") peeled = commit;
  }
  if (rev == "HEAD" && !head.empty()) return head;
  if (!peeled.empty()) return peeled;
  return first;
}

std::string RedactURL(std::string_view url) {
  urlParts u = SplitURL(url);
  if (!u.has_password) return std::string(url);
  size_t scheme = url.find("://") + 3;
  size_t at = u.without_password.find('@', scheme);
  return u.without_password.substr(0, at) + ":" + std::string(kMask) + u.without_password.substr(at);
}

std::unique_ptr<kit::BuiltinModule> NewWithGit(std::string git_path, process::Runner* runner) {
  std::shared_ptr<Provider> p;
  if (git_path.empty()) p = std::make_shared<notInstalledProvider>();
  else p = std::make_shared<cliProvider>(std::move(git_path), runner);
  return std::make_unique<Module>(std::move(p));
}

std::unique_ptr<statemgmt::Module> New() { return NewWithGit(kit::FindTool("git")); }

}  // namespace zeltra::statemgmt::stdlib::git
