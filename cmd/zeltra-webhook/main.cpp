// zeltra-webhook: outbound webhook subscriptions and signed test
// deliveries, the plug-in that `zeltractl webhook ...` reaches.
#include "internal/cli/program.h"
#include "internal/cli/webhook/webhook.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::webhook::NewCommand();
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv));
}
