#include "internal/cli/program.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <optional>

#include "internal/cli/root.h"
#include "pkg/context/context.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli {

namespace {

// Payload of WithExitStatus.
struct ExitStatus {
  int status;
};

[[noreturn]] void Fault(const std::string& msg) {
  std::cerr << msg << "\n";
  std::abort();
}

// An error's text as the error line shows it. Messages carry texts from
// inputs (a document's own failure message, a file name, a command's
// output): a line of it that does not print is quoted, so it cannot drive
// the terminal; the lines of a message that lists several problems stay
// lines.
std::string TerminalText(const std::string& msg) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = msg.find('\n', start);
    out += textfmt::Printable(std::string_view(msg).substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) return out;
    out += '\n';
    start = nl + 1;
  }
}

}  // namespace

std::unique_ptr<command::Command> NewPluginRoot(PluginOptions opts) {
  if (opts.Name.empty()) Fault("cli.NewPluginRoot: Name is required");
  auto root = std::make_unique<command::Command>(opts.Name, opts.Short);
  root->long_desc = opts.Long;
  root->silence_errors = opts.Silence == Silence::ErrorsAndUsage;
  root->silence_usage = opts.Silence != Silence::None;
  AddVersion(*root);
  return root;
}

Streams::Streams() : In(&std::cin), Out(&std::cout), Err(&std::cerr) {}

std::vector<std::string> Args(int argc, char** argv) {
  if (argc <= 1 || argv == nullptr) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

int Execute(command::Command& root, std::vector<std::string> args, const Streams& streams,
            const ExecuteOptions& options) {
  root.set_args(std::move(args));
  root.set_in(streams.In);
  root.set_out(streams.Out);
  root.set_err(streams.Err);
  Error err;
  {
    // Scoped so that the signals' default handling is back before the
    // error is reported and the process ends.
    std::optional<context::SignalContext> signals;
    if (options.SignalContext) signals.emplace();
    // An exception that gets this far (memory running out, a library that
    // throws) ends the program as any failure does, with its line and
    // status, instead of aborting it. Unwinding has given back what the
    // command held, so the line can still be made.
    try {
      err = root.ExecuteContext(signals ? signals->context() : context::Context::Background());
    } catch (const std::bad_alloc&) {
      err = Error::New("out of memory");
    } catch (const std::exception& e) {
      err = Error::New(e.what());
    }
  }
  streams.Out->flush();
  if (err) *streams.Err << "error: " << TerminalText(err.Message()) << "\n";
  streams.Err->flush();
  return ExitStatusOf(err);
}

Error WithExitStatus(Error err, int status) {
  if (status < 1 || status > 255) Fault("cli.WithExitStatus: status " + std::to_string(status) + " out of 1..255");
  if (!err) Fault("cli.WithExitStatus: no error");
  std::string msg = err.Message();
  return Error::WithPayload(std::move(msg), ExitStatus{status}, std::move(err));
}

int ExitStatusOf(const Error& err) {
  if (!err) return 0;
  const ExitStatus* s = err.As<ExitStatus>();
  return s ? s->status : 1;
}

}  // namespace zeltra::cli
