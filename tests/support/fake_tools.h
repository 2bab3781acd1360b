// A directory of stand-in host tools for tests of code that runs programs.
// Put PathEnv() on PATH (or look tools up in it) and every tool the code
// finds is a fake: a missing fake never falls through to the real program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/tempdir.h"

namespace zeltra::testsupport {

class FakeTools {
 public:
  FakeTools();

  // The directory holding the tools.
  const std::string& dir() const { return dir_.path(); }
  // A PATH value naming only that directory.
  std::string PathEnv() const { return dir_.path(); }
  // Absolute path of the tool `name`.
  std::string Path(std::string_view name) const;

  // Writes an executable /bin/sh script: "#!/bin/sh" and `script_body`.
  // PATH may hold nothing but this directory, so scripts call real tools by
  // absolute path (/bin/cat).
  std::string AddTool(std::string_view name, std::string_view script_body);

  // A tool that records each call's arguments and standard input, then
  // writes `out` to standard output and `err` to standard error and exits
  // with `exit_code`.
  std::string AddRecordingTool(std::string_view name, std::string_view out = "", int exit_code = 0,
                               std::string_view err = "");

  struct Call {
    std::vector<std::string> args;  // argv[1..]
    std::string stdin_data;         // empty when standard input was a terminal
  };
  // The calls of a recording tool, oldest first.
  std::vector<Call> Calls(std::string_view name) const;
  // The calls as lines of blank-joined arguments.
  std::vector<std::string> CallLines(std::string_view name) const;

 private:
  std::string RecordDir() const { return dir_.Join(".calls"); }
  TempDir dir_;
};

// Quotes a text for /bin/sh with single quotes.
std::string ShellQuote(std::string_view s);

}  // namespace zeltra::testsupport
