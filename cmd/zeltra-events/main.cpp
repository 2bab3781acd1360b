// zeltra-events: lists, emits, follows and replays the control plane's events.
#include "internal/cli/events/events.h"
#include "internal/cli/program.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::events::NewCommand();
  // subscribe and watch end cleanly (status 0) when an interrupt cancels
  // their stream.
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv), zeltra::cli::Streams(), {.SignalContext = true});
}
