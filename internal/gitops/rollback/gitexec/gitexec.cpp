/*
 * Rolls a branch back by putting an older commit's tree into a new commit on top of the head and
 * pushing it, and looks up revisions to go back to. The client methods clone into a Workdir, whose
 * Clone loads libgit2, decides whether the token is used and fetches the branch. The Workdir's
 * Session carries the context, the token and the push report to the C callbacks, so it must
 * outlive the clone and the push. Library objects sit in Owned handles declared after the Workdir,
 * so they are freed before the repository closes.
 */
#include "internal/gitops/rollback/gitexec/gitexec.h"

#include <git2.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "pkg/dynlib/dynlib.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::gitops::rollback::gitexec {

namespace {

// The libgit2 functions used here. libgit2 (with its TLS, SSH and Kerberos
// libraries) is opened by the first clone, not at the start of the program,
// whose other commands never need it.
// clang-format off
#define ZELTRA_GIT2_FUNCTIONS(X)                                                                                  \
  X(libgit2_init) X(error_last) X(error_set_str) X(object_free) X(commit_free) X(tree_free) X(remote_free)        \
  X(signature_free) X(reference_free) X(odb_free) X(oid_tostr) X(credential_userpass_plaintext_new)              \
  X(repository_free) X(remote_create_with_fetchspec) X(clone) X(revparse_single) X(object_peel)                 \
  X(commit_parentcount) X(commit_parent) X(commit_id) X(tag_foreach) X(object_lookup) X(commit_time)            \
  X(commit_tree) X(signature_now) X(commit_create_buffer) X(buf_dispose) X(repository_odb) X(odb_write)         \
  X(reference_create) X(remote_lookup) X(remote_push)
// clang-format on

struct Git2Functions {
// The pointer types come from git2.h, so a call through git2 is checked like a direct one, yet the
// program does not link against the library.
#define ZELTRA_GIT2_MEMBER(name) decltype(&::git_##name) name = nullptr;
  ZELTRA_GIT2_FUNCTIONS(ZELTRA_GIT2_MEMBER)
#undef ZELTRA_GIT2_MEMBER
};
Git2Functions git2;  // valid once loadGit2 succeeded

// Opens and initialises libgit2, once per process; later calls give the
// first call's outcome.
Error loadGit2() {
  // The initialiser of a local static runs once even when several threads arrive together; the
  // others wait. A failed load is kept too, so later clones in this process fail with the same
  // error.
  static const Error err = []() -> Error {
    // Static, so that the library object outlives this lambda along with the pointers bound from
    // it.
    static dynlib::Library lib({"libgit2.so.1.5"});
    Error e = lib.Open();
// For clone this looks up "git_clone" and fills git2.clone. After the first failure the remaining
// binds are skipped, so e keeps that first error.
#define ZELTRA_GIT2_BIND(name) \
  if (!e) e = lib.Bind("git_" #name, git2.name);
    ZELTRA_GIT2_FUNCTIONS(ZELTRA_GIT2_BIND)
#undef ZELTRA_GIT2_BIND
    if (e) return e;
    // Reached only with every function bound; libgit2 must be initialised before its other
    // functions are called.
    git2.libgit2_init();
    return {};
  }();
  return err;
}

// The library's last error as ours.
Error lastError(int rc) {
  // libgit2 keeps this error per thread, so read it on the thread of the failed call and before
  // another library call replaces it. Without a text, rc -3 gives "libgit2 error -3".
  const git_error* e = git2.error_last();
  if (e && e->message && *e->message) return Error::New(e->message);
  return Error::New(Sprintf("libgit2 error %d", static_cast<int64_t>(rc)));
}

// Frees a libgit2 object at the end of its scope. Pass out() to one successful call only: a second
// would overwrite p and lose the first object. Copies are deleted because two owners would free
// the same pointer twice.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) Free(p);
  }
  T** out() { return &p; }
  T* get() const { return p; }
};
// Template arguments must be known at compile time, while the pointers in git2 are filled at run
// time; these functions bridge the two.
void freeObject(git_object* p) { git2.object_free(p); }
void freeCommit(git_commit* p) { git2.commit_free(p); }
void freeTree(git_tree* p) { git2.tree_free(p); }
void freeRemote(git_remote* p) { git2.remote_free(p); }
void freeSignature(git_signature* p) { git2.signature_free(p); }
void freeReference(git_reference* p) { git2.reference_free(p); }
void freeOdb(git_odb* p) { git2.odb_free(p); }
using Object = Owned<git_object, freeObject>;
using Commit = Owned<git_commit, freeCommit>;
using Tree = Owned<git_tree, freeTree>;
using Remote = Owned<git_remote, freeRemote>;
using Signature = Owned<git_signature, freeSignature>;
using Reference = Owned<git_reference, freeReference>;
using Odb = Owned<git_odb, freeOdb>;

std::string hex(const git_oid* oid) {
  // Room for 40 hex digits and the closing NUL; git_oid_tostr cuts the hash to fit a smaller
  // buffer.
  char buf[GIT_OID_HEXSZ + 1];
  git2.oid_tostr(buf, sizeof(buf), oid);
  return buf;
}

// What the callbacks of one clone or push need.
struct Session {
  const context::Context* ctx = nullptr;
  std::string token;
  int credentialCalls = 0;
  // The server's answer for a refused reference, from the push report.
  std::string pushRefused;
};

// Called by libgit2 when the server asks for authentication. The texts set here are what lastError
// reports once GIT_EAUTH has ended the operation.
int credentials(git_credential** out, const char*, const char*, unsigned int allowed, void* payload) {
  auto* s = static_cast<Session*>(payload);
  // Asked again means the server refused what was given: asking once more
  // would only repeat the refusal forever.
  if (s->credentialCalls++ > 0) {
    git2.error_set_str(GIT_ERROR_NET, "authentication failed: the server refused the token");
    return GIT_EAUTH;
  }
  if (!(allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT)) {
    git2.error_set_str(GIT_ERROR_NET, "authentication failed: the server does not accept a user name and token");
    return GIT_EAUTH;
  }
  return git2.credential_userpass_plaintext_new(out, kTokenUser, s->token.c_str());
}

// A nonzero return stops the transfer, and opError turns GIT_EUSER back into the context's error.
// A cancelled context is noticed at the next progress report, not at once.
int fetchProgress(const git_indexer_progress*, void* payload) {
  return static_cast<Session*>(payload)->ctx->Done() ? GIT_EUSER : 0;
}

int pushProgress(unsigned int, unsigned int, size_t, void* payload) {
  return static_cast<Session*>(payload)->ctx->Done() ? GIT_EUSER : 0;
}

// A null status means the reference was accepted. A refusal becomes text such as "refs/heads/main
// rejected: declined", which Revert checks after the push.
int pushUpdate(const char* refname, const char* status, void* payload) {
  // The push call itself succeeds when the server refuses a reference; the
  // refusal only shows here.
  if (status) {
    auto* s = static_cast<Session*>(payload);
    if (!s->pushRefused.empty()) s->pushRefused += "; ";
    s->pushRefused += Sprintf("%s rejected: %s", refname, status);
  }
  return 0;
}

// Keeps a bare pointer to s. Without a token no credentials callback is set, so a server that asks
// for one ends the operation without being sent any.
void setCallbacks(git_remote_callbacks& cb, Session& s) {
  cb.payload = &s;
  if (!s.token.empty()) cb.credentials = credentials;
}

// The library's error, or the context's when it ended the operation.
Error opError(int rc, const Session& s) {
  // The context's error is used only if a callback stopped the work and the context is done; a
  // network failure keeps the library's text.
  if (rc == GIT_EUSER && s.ctx->Done()) return s.ctx->Err();
  return lastError(rc);
}

// A working clone of one branch in its own temporary directory.
class Workdir {
 public:
  Workdir() = default;
  Workdir(const Workdir&) = delete;
  Workdir& operator=(const Workdir&) = delete;
  // The repository is closed before its directory goes.
  ~Workdir() {
    // repo_ can only be set after loadGit2 succeeded, so the free function is bound here.
    if (repo_) git2.repository_free(repo_);
    if (!dir_.empty()) (void)fsutil::RemoveTree(dir_);
  }
  git_repository* repo() const { return repo_; }
  Session& session() { return session_; }
  const std::string& url() const { return url_; }

  // Call this once per Workdir, since it overwrites repo_ and dir_. ctx is kept by address and
  // read again during Revert's push, so it must live as long as the Workdir is in use.
  Error Clone(const context::Context& ctx, const std::string& url, const std::string& branch,
              const std::string& token) {
    if (Error e = loadGit2()) return Errorf("clone %s#%s: %w", httpclient::RedactURL(url), branch, e);
    url_ = url;
    session_.ctx = &ctx;
    // Nothing is sent to a repository on this host: it takes no token.
    session_.token = IsLocalRepository(url) ? "" : token;
    // Checked before a directory is made or a connection opened. The error is passed on as it is,
    // without the "clone" prefix.
    if (!session_.token.empty()) ZELTRA_TRY(httpclient::CheckCredentialTransport(url));
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zeltra-gitexec-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy of
    // the pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return Errorf("tempdir: %w", fsutil::NewPathError("mkdtemp", pattern, errno));
    dir_ = buf.data();

    git_clone_options opts = GIT_CLONE_OPTIONS_INIT;
    opts.checkout_branch = branch.c_str();
    setCallbacks(opts.fetch_opts.callbacks, session_);
    opts.fetch_opts.callbacks.transfer_progress = fetchProgress;
    opts.fetch_opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_AUTO;
    // For main this is "+refs/heads/main:refs/remotes/origin/main", so other branches are not
    // fetched. remote_cb reads the string through its payload, so it must live until git2.clone
    // returns.
    std::string fetchspec = "+refs/heads/" + branch + ":refs/remotes/origin/" + branch;
    opts.remote_cb = [](git_remote** out, git_repository* repo, const char* name, const char* url,
                        void* payload) -> int {
      return git2.remote_create_with_fetchspec(out, repo, name, url, static_cast<const std::string*>(payload)->c_str());
    };
    opts.remote_cb_payload = &fetchspec;
    int rc = git2.clone(&repo_, url.c_str(), dir_.c_str(), &opts);
    if (rc != 0) {
      // Taken before the cleanup, whose library calls could replace the last error. Clearing repo_
      // and dir_ afterwards leaves the destructor nothing to do.
      Error cause = opError(rc, session_);
      if (repo_) git2.repository_free(repo_);
      repo_ = nullptr;
      (void)fsutil::RemoveTree(dir_);
      dir_.clear();
      return Errorf("clone %s#%s: %w", httpclient::RedactURL(url), branch, cause);
    }
    return {};
  }

 private:
  git_repository* repo_ = nullptr;
  std::string dir_;
  std::string url_;
  Session session_;
};

errors::Result<std::string> headParent(git_repository* repo, const std::string& branch) {
  Object head;
  if (int rc = git2.revparse_single(head.out(), repo, "HEAD"); rc != 0) return Errorf("head: %w", lastError(rc));
  Object peeled;
  if (int rc = git2.object_peel(peeled.out(), head.get(), GIT_OBJECT_COMMIT); rc != 0) {
    return Errorf("head commit: %w", lastError(rc));
  }
  // The cast makes no new object: peeled still owns the commit, which must not be freed
  // separately.
  auto* commit = reinterpret_cast<git_commit*>(peeled.get());
  if (git2.commit_parentcount(commit) == 0) return Errorf("branch %q has no previous commit", branch);
  Commit parent;
  // Index 0 is the first parent; for a merge made on the branch, that is the branch's state before
  // the merge.
  if (int rc = git2.commit_parent(parent.out(), commit, 0); rc != 0) return Errorf("parent: %w", lastError(rc));
  return hex(git2.commit_id(parent.get()));
}

}  // namespace

errors::Result<std::string> Client::PreviousRevision(const context::Context& ctx, const std::string& repoURL,
                                                     const std::string& branch, const std::string& authToken) {
  Workdir w;
  ZELTRA_TRY(w.Clone(ctx, repoURL, branch, authToken));
  return headParent(w.repo(), branch);
}

errors::Result<std::string> Client::LastKnownGood(const context::Context& ctx, const std::string& repoURL,
                                                  const std::string& branch, const std::string& authToken) {
  struct Tagged {
    std::string hash;
    git_time_t when;
  };
  std::vector<Tagged> tagged;
  {
    // The inner scope removes this clone before the fallback below makes its own; tagged holds
    // copied hashes, so it outlives the repository.
    Workdir w;
    ZELTRA_TRY(w.Clone(ctx, repoURL, branch, authToken));
    struct Walk {
      git_repository* repo;
      std::vector<Tagged>* out;
    } walk{w.repo(), &tagged};
    // A C callback cannot capture, so the repository and the list travel through walk. Returning 0
    // goes on to the next tag, also after one that cannot be looked up.
    int rc = git2.tag_foreach(
        w.repo(),
        [](const char*, git_oid* oid, void* payload) -> int {
          auto* walk = static_cast<Walk*>(payload);
          Object obj;
          if (git2.object_lookup(obj.out(), walk->repo, oid, GIT_OBJECT_ANY) != 0) return 0;
          // An annotated tag names its commit through the tag object; a tag
          // that leads to no commit (a tree, a blob) is skipped.
          Object commit;
          if (git2.object_peel(commit.out(), obj.get(), GIT_OBJECT_COMMIT) != 0) return 0;
          auto* c = reinterpret_cast<git_commit*>(commit.get());
          walk->out->push_back(Tagged{hex(git2.commit_id(c)), git2.commit_time(c)});
          return 0;
        },
        &walk);
    if (rc != 0) return Errorf("tags: %w", lastError(rc));
  }
  if (tagged.empty()) return PreviousRevision(ctx, repoURL, branch, authToken);
  // Newest first; commits with equal times keep the order in which their tags were visited. With
  // times 100 and 200, front() is the commit at 200.
  std::stable_sort(tagged.begin(), tagged.end(), [](const Tagged& a, const Tagged& b) { return a.when > b.when; });
  return tagged.front().hash;
}

// With commits c1, c2, c3 on the branch and c1 as target, the new commit has c1's tree and c3 as
// parent, so the branch grows to four commits and none is rewritten.
errors::Result<GitRevertResult> Client::Revert(const context::Context& ctx, const GitRevertRequest& req) {
  Workdir w;
  ZELTRA_TRY(w.Clone(ctx, req.RepoURL, req.Branch, req.AuthToken));
  git_repository* repo = w.repo();

  Object headObj;
  if (int rc = git2.revparse_single(headObj.out(), repo, "HEAD"); rc != 0) return Errorf("head: %w", lastError(rc));
  Object headPeeled;
  if (int rc = git2.object_peel(headPeeled.out(), headObj.get(), GIT_OBJECT_COMMIT); rc != 0) {
    return Errorf("head: %w", lastError(rc));
  }
  auto* head = reinterpret_cast<git_commit*>(headPeeled.get());

  Object targetObj;
  if (int rc = git2.revparse_single(targetObj.out(), repo, req.ToRevision.c_str()); rc != 0) {
    return Errorf("resolve %q: %w", req.ToRevision, lastError(rc));
  }
  // An annotated tag resolves to the tag object; peeling gives its commit, so the result names a
  // commit hash.
  Object targetPeeled;
  if (int rc = git2.object_peel(targetPeeled.out(), targetObj.get(), GIT_OBJECT_COMMIT); rc != 0) {
    return Errorf("resolve %q: %w", req.ToRevision, lastError(rc));
  }
  auto* target = reinterpret_cast<git_commit*>(targetPeeled.get());
  const std::string targetHash = hex(git2.commit_id(target));
  Tree tree;
  if (int rc = git2.commit_tree(tree.out(), target); rc != 0) return Errorf("commit %s: %w", targetHash, lastError(rc));

  Signature sig;
  const std::string name = AuthorName.empty() ? "zeltrane-core" : AuthorName;
  const std::string email = AuthorEmail.empty() ? "zeltrane-core@localhost" : AuthorEmail;
  if (int rc = git2.signature_now(sig.out(), name.c_str(), email.c_str()); rc != 0) {
    return Errorf("encode commit: %w", lastError(rc));
  }
  // The commit is built as raw bytes and then written to the object database; no reference moves
  // until reference_create. buf must be disposed on the failing path too.
  git_buf buf = GIT_BUF_INIT;
  const git_commit* parents[] = {head};
  const std::string message = req.Message + "\n";
  int rc =
      git2.commit_create_buffer(&buf, repo, sig.get(), sig.get(), nullptr, message.c_str(), tree.get(), 1, parents);
  if (rc != 0) {
    git2.buf_dispose(&buf);
    return Errorf("encode commit: %w", lastError(rc));
  }
  git_oid newOid;
  Odb odb;
  rc = git2.repository_odb(odb.out(), repo);
  if (rc == 0) rc = git2.odb_write(&newOid, odb.get(), buf.ptr, buf.size, GIT_OBJECT_COMMIT);
  git2.buf_dispose(&buf);
  if (rc != 0) return Errorf("store commit: %w", lastError(rc));

  const std::string ref = "refs/heads/" + req.Branch;
  Reference updated;
  // The 1 forces the update, needed because the clone already has this branch. headPeeled still
  // holds the old head for the result.
  if (int rc = git2.reference_create(updated.out(), repo, ref.c_str(), &newOid, 1, "rollback"); rc != 0) {
    return Errorf("update ref: %w", lastError(rc));
  }

  Remote remote;
  if (int rc = git2.remote_lookup(remote.out(), repo, "origin"); rc != 0) return Errorf("push: %w", lastError(rc));
  git_push_options popts = GIT_PUSH_OPTIONS_INIT;
  Session& s = w.session();
  // The clone may have counted one request already; without the reset, the push's first request
  // would look like a repeat and be refused.
  s.credentialCalls = 0;
  setCallbacks(popts.callbacks, s);
  popts.callbacks.push_transfer_progress = pushProgress;
  popts.callbacks.push_update_reference = pushUpdate;
  // Without a leading "+" the push is not forced, so commits that reached the branch after the
  // clone are not overwritten.
  std::string refspec = ref + ":" + ref;
  char* specs[] = {refspec.data()};
  git_strarray arr{specs, 1};
  if (int rc = git2.remote_push(remote.get(), &arr, &popts); rc != 0) return Errorf("push: %w", opError(rc, s));
  if (!s.pushRefused.empty()) return Errorf("push: %w", Error::New(s.pushRefused));

  return GitRevertResult{hex(git2.commit_id(head)), targetHash, hex(&newOid)};
}

}  // namespace zeltra::gitops::rollback::gitexec
