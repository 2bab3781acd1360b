/*
 * Assembles the command tree for querying policies on a server and running them locally. NewPlugin
 * yields the root, the shared global flags and the remote connection settings; the four remote
 * subcommands share one Remote, while eval and validate work without it.
 */
#include "internal/cli/policy/policy.h"

#include "internal/cli/cpclient/plugin.h"
#include "internal/cli/policy/local.h"
#include "internal/cli/policy/remote.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::policy {

namespace {
constexpr char kPrefix[] = "policy";
}

std::unique_ptr<command::Command> NewCommand(Deps deps) {
  auto plugin = cpclient::NewPlugin<zeltrane::core::v1::PolicyService>(
      kPrefix,
      {.Name = "zeltra-policy",
       .Short = "Zeltrane Core policy operator CLI",
       .Long = textfmt::Sprintf(
           "Query and evaluate Zeltrane Core policies.\n\n"
           "list, show, compliance and violations talk to the PolicyService gRPC on a running zeltra-server "
           "(default %s). eval and validate run the evaluator in-process against a policy source file \u2014 no "
           "server needed.\n\n"
           "Audit-mode v1.0: policies evaluate and record but never block.",
           cpclient::kDefaultServer),
       .ServerHelp = "policy-service gRPC address (host:port) \u2014 used by remote subcommands",
       .OutputHelp = "output format: table | json",
       .Silence = Silence::None},
      deps.Dial);
  // An empty function in Deps falls back to the system clock, so tests can pin the time.
  auto now = deps.Now ? deps.Now : [] { return timeutil::Time::Now(); };
  auto remote = std::make_shared<const Remote>(Remote{std::move(plugin.remote), now});
  auto root = std::move(plugin.root);
  root->AddCommand(NewListCommand(remote));
  root->AddCommand(NewShowCommand(remote));
  root->AddCommand(NewComplianceCommand(remote));
  root->AddCommand(NewViolationsCommand(remote));
  // Eval shares the globals the root's flags fill, which is how it sees -o; validate is given
  // none.
  root->AddCommand(NewEvalCommand(plugin.globals));
  root->AddCommand(NewValidateCommand());
  return root;
}

}  // namespace zeltra::cli::policy
