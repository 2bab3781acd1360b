// How every program of the suite starts and ends: one root command per
// program, run once over the process arguments, one "error: " line on
// failure and an exit status. A program's main.cpp is only this:
//
//   #include "internal/cli/program.h"
//   #include "internal/cli/thing/thing.h"
//
//   int main(int argc, char** argv) {
//     auto root = zeltra::cli::thing::NewCommand();
//     return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv));
//   }
//
// and the package builds its root with NewPluginRoot:
//
//   auto root = cli::NewPluginRoot({.Name = "zeltra-thing",
//                                   .Short = "Zeltrane Core thing CLI",
//                                   .Silence = cli::Silence::ErrorsAndUsage});
//   root->AddCommand(newGet());
//
// What differs between programs is a choice here, never a copy of this
// code: how much of a failure the command-line parser reports itself
// (Silence), whether an interrupt or termination signal cancels the
// commands' context or ends the process in the system's default way
// (ExecuteOptions::SignalContext), and an exit status other than 1 for a
// particular failure (WithExitStatus).
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "pkg/command/command.h"
#include "pkg/errors/errors.h"

namespace zeltra::cli {

// How much of a failure the command-line parser reports on its own, before
// Execute writes its "error: " line. Set on the root, it holds for the whole
// tree.
enum class Silence {
  // The parser writes nothing: the "error: " line is the only report.
  ErrorsAndUsage,
  // The parser writes "Error: <message>" first; no usage text.
  Usage,
  // The parser writes "Error: <message>" and the failing command's usage
  // text first.
  None,
};

struct PluginOptions {
  // The usage word of the root (required), also the first word of the
  // version text.
  std::string Name;
  std::string Short;
  std::string Long;
  cli::Silence Silence = cli::Silence::ErrorsAndUsage;
};

// A plug-in program's root command: the name and help texts, the silencing
// asked for and the suite's version text answered to --version (AddVersion).
// It has no run of its own: run without a command it prints its help. An
// empty Name is a fault of the calling program and stops it.
std::unique_ptr<command::Command> NewPluginRoot(PluginOptions opts);

// The streams a program runs with; the process's own by default.
struct Streams {
  std::istream* In;
  std::ostream* Out;
  std::ostream* Err;
  // std::cin, std::cout and std::cerr.
  Streams();
  Streams(std::istream& in, std::ostream& out, std::ostream& err) : In(&in), Out(&out), Err(&err) {}
};

struct ExecuteOptions {
  // Run the commands under a context that SIGINT or SIGTERM cancels (so a
  // command can stop cleanly and report); the default handling of both
  // signals is back when Execute returns. Off, the commands get a context
  // that nothing cancels, and a signal ends the process the default way;
  // leave it off too when one command makes its own signal context around
  // its work (one per process). Either way, while a command waits for the
  // writer of a pipe it was named (fsutil::ReadNamedInput), SIGINT and
  // SIGTERM end the process the default way: no context reaches a thread
  // blocked there.
  bool SignalContext = false;
};

// The process arguments without the program's own name.
std::vector<std::string> Args(int argc, char** argv);

// Runs `root` over `args` (the program's name left out) with `streams`, and
// returns the exit status: 0 on success; on failure "error: <message>\n"
// on the error stream and 1, or the status WithExitStatus attached to the
// error. An exception thrown by a command is such a failure too:
// std::bad_alloc reads "out of memory", any other std::exception its
// what(). A line of the message holding a character that does not print (a
// control character from some input) is shown quoted, as textfmt::Printable
// does. Both output streams are flushed before it returns.
int Execute(command::Command& root, std::vector<std::string> args, const Streams& streams = Streams(),
            const ExecuteOptions& options = {});

// The same error (same message, same chain) with the exit status Execute
// ends the program with instead of 1. A status outside 1..255 is a fault
// of the caller and stops the program.
Error WithExitStatus(Error err, int status);

// The status WithExitStatus attached somewhere in the chain, else 1; 0 for
// no error.
int ExitStatusOf(const Error& err);

}  // namespace zeltra::cli
