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
  auto globals = std::make_shared<GroupGlobals>();
  auto root = cpclient::NewPluginRoot(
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
      globals);
  Dial dial = deps.Dial ? deps.Dial : cpclient::DefaultDial<zeltrane::core::v1::PolicyService>(kPrefix);
  auto now = deps.Now ? deps.Now : [] { return timeutil::Time::Now(); };
  auto remote = std::make_shared<const Remote>(Remote{cpclient::Remote<Client>(kPrefix, globals, dial), now});
  root->AddCommand(NewListCommand(remote));
  root->AddCommand(NewShowCommand(remote));
  root->AddCommand(NewComplianceCommand(remote));
  root->AddCommand(NewViolationsCommand(remote));
  root->AddCommand(NewEvalCommand(globals));
  root->AddCommand(NewValidateCommand());
  return root;
}

}  // namespace zeltra::cli::policy
