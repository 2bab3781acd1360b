// zeltra-events: lists, emits, follows and replays the control plane's events.
#include "internal/cli/events/events.h"
#include "internal/cli/program.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::events::NewCommand();
  // No signal handling: an interrupt or a termination ends a stream at once
  // (each event is flushed as it is printed), and the shell sees the signal
  // in the status, not a success.
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv));
}
