/*
 * Builds the zeltra-registry command tree and runs its HTTP server until a signal or an error ends
 * it. Parsed flags land in one shared struct, and from there feed a filesystem store, a registry
 * over it, a handler and a server, built in that order. The command then sleeps on a condition
 * variable that two callbacks wake, one for the server's end and one for the signal.
 */
#include "internal/cli/registry/registry.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "internal/cli/program.h"
#include "internal/cli/root.h"
#include "internal/logging/logging.h"
#include "internal/registry/storage/filesystem.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/module/registry/server/server.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/version/version.h"

namespace zeltra::cli::registry {

namespace {

namespace srv = ::zeltra::module::registry::server;

constexpr auto kShutdownLimit = std::chrono::seconds(10);

struct serveFlags {
  std::string addr;
  std::string dir;
  int64_t maxUpload = 0;
  std::string tokenFile;
};

// Trims white space around the token, so a file holding "tok-7f3a\n" yields "tok-7f3a". The read
// is given a limit of 65536 bytes.
Result<std::string> readToken(const std::string& path) {
  auto raw = fsutil::ReadNamedInput(path, 64 * 1024);
  if (!raw.ok()) return Errorf("publish token: %w", raw.error());
  std::string token(strutil::TrimSpace(*raw));
  // A file of blanks, such as " \n", would otherwise give the same empty token as naming no file
  // at all.
  if (token.empty()) return Errorf("publish token: %s is empty", path);
  return token;
}

Error serve(command::Command& cmd, const serveFlags& f) {
  context::SignalContext sig(cmd.context());
  const context::Context& ctx = sig.context();
  logging::Logger log = logging::NewCLILogger("info", cmd.err());

  std::string token;
  if (!f.tokenFile.empty()) {
    ZELTRA_ASSIGN_OR_RETURN(token, readToken(f.tokenFile));
  }
  auto fs = ::zeltra::registry::storage::NewFilesystem(f.dir);
  if (!fs.ok()) return Errorf("storage: %w", fs.error());

  auto reg = std::make_shared<srv::Registry>(std::shared_ptr<::zeltra::registry::storage::Storage>(std::move(*fs)));
  auto handler = std::make_shared<srv::Handler>(
      reg, srv::HandlerOptions{.MaxUpload = f.maxUpload,
                               .PublishToken = token,
                               .OnError = [log](std::string_view request, const Error& err) {
                                 // The closure outlives this statement inside the handler, so it
                                 // holds its own copy of the logger.
                                 log.Error(context::Context(), "zeltra-registry request failed",
                                           {{"request", request}, {"error", err.Message()}});
                               }});
  auto server = std::make_unique<srv::Server>(handler);

  // Written before the listen, so a failed bind still leaves a record of the address tried.
  log.Info(ctx, "zeltra-registry serving", {{"addr", f.addr}, {"dir", f.dir}});
  ZELTRA_TRY(server->Listen(f.addr));

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> served;
  server->Start([&](Error err) {
    std::lock_guard<std::mutex> l(mu);
    served = std::move(err);
    cv.notify_all();
  });
  context::Registration onSignal = ctx.OnDone([&] {
    // Taking the mutex keeps the wake-up from falling between the waiter's test of ctx.Done() and
    // its sleep, where it would be lost.
    std::lock_guard<std::mutex> l(mu);
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return served.has_value() || ctx.Done(); });
    // A result from the server wins over a signal that came at the same time, and no shutdown is
    // attempted.
    if (served) return *served;
  }
  onSignal.Reset();

  log.Info(ctx, "zeltra-registry shutting down");
  if (Error err = server->Shutdown(kShutdownLimit)) return Errorf("shutdown: %w", err);
  return {};
}

}  // namespace

std::unique_ptr<command::Command> NewCommand() {
  auto root = NewPluginRoot(
      {.Name = "zeltra-registry", .Short = "Zeltrane Core module registry server", .Silence = Silence::ErrorsAndUsage});

  // The flag set writes through raw pointers into this struct; the run closure shares ownership,
  // which keeps it alive as long as the command.
  auto f = std::make_shared<serveFlags>();
  auto* s = root->AddCommand(std::make_unique<command::Command>("serve", "Run the registry HTTP server"));
  s->args = command::NoArgs();
  s->Flags().StringVar(&f->addr, "addr", "", "127.0.0.1:8181", "listen address");
  s->Flags().StringVar(&f->dir, "dir", "", "./registry-data", "filesystem storage root");
  s->Flags().Int64Var(&f->maxUpload, "max-upload", "", srv::kDefaultMaxUpload,
                      "max publish request body size in bytes");
  s->Flags().StringVar(&f->tokenFile, "publish-token-file", "", "",
                       "file holding the bearer token publishing requires (without it, only loopback clients may "
                       "publish)");
  s->run = [f](command::Command& cmd, const command::Args&) -> Error { return serve(cmd, *f); };

  auto* ver = root->AddCommand(std::make_unique<command::Command>("version", "Print version metadata"));
  ver->run = [](command::Command& cmd, const command::Args&) -> Error {
    cmd.out() << versionTemplate("zeltra-registry", version::Get());
    return {};
  };
  return root;
}

}  // namespace zeltra::cli::registry
