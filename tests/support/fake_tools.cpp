/*
 * Writes shell scripts into a temporary directory to take the place of real programs and remember
 * how they were called. The script made by AddRecordingTool() numbers each run and saves its
 * arguments and input under .calls, where Calls() later reads them back by the same file names.
 * That layout ties the generated shell text to the C++ reader, so a change to one needs the same
 * change in the other.
 */
#include "tests/support/fake_tools.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace zeltra::testsupport {

// Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

FakeTools::FakeTools() : dir_("zeltra-fake-tools") { dir_.MakeDir(".calls", 0755); }

std::string FakeTools::Path(std::string_view name) const { return dir_.Join(name); }

std::string FakeTools::AddTool(std::string_view name, std::string_view script_body) {
  std::string script = "#!/bin/sh\n";
  script.append(script_body);
  if (script.back() != '\n') script += '\n';
  return dir_.WriteFile(name, script, 0755);
}

std::string FakeTools::AddRecordingTool(std::string_view name, std::string_view out, int exit_code,
                                        std::string_view err) {
  const std::string base = RecordDir() + "/" + std::string(name);
  // The answers live in files so that no output text needs shell quoting.
  dir_.WriteFile(".calls/" + std::string(name) + ".out", out, 0644);
  dir_.WriteFile(".calls/" + std::string(name) + ".err", err, 0644);
  const std::string b = ShellQuote(base);
  std::string body;
  // A mkdir lock numbers concurrent calls one by one.
  body += "while ! /bin/mkdir " + b + ".lock 2>/dev/null; do :; done\n";
  // Without a counter file the count starts from 0, so the first call is number 1. Reading and
  // writing it must both stay inside the lock.
  body += "n=$(( $(/bin/cat " + b + ".n 2>/dev/null || echo 0) + 1 ))\n";
  body += "echo $n > " + b + ".n\n";
  body += "/bin/rmdir " + b + ".lock\n";
  // A NUL ends each argument because no argument can contain one; blanks, newlines and empty
  // arguments survive.
  body += "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + b + ".$n.args\n";
  body += "if [ -t 0 ]; then : > " + b + ".$n.stdin; else /bin/cat > " + b + ".$n.stdin; fi\n";
  body += "/bin/cat " + b + ".out\n";
  body += "/bin/cat " + b + ".err >&2\n";
  body += "exit " + std::to_string(exit_code) + "\n";
  return AddTool(name, body);
}

std::vector<FakeTools::Call> FakeTools::Calls(std::string_view name) const {
  std::vector<Call> calls;
  const std::string rel = ".calls/" + std::string(name);
  int n = std::atoi(dir_.ReadFile(rel + ".n").c_str());
  for (int i = 1; i <= n; ++i) {
    Call c;
    std::string raw = dir_.ReadFile(rel + "." + std::to_string(i) + ".args");
    size_t start = 0;
    // The bytes a NUL NUL b NUL give three arguments: a, an empty one and b.
    while (start < raw.size()) {
      size_t nul = raw.find('\0', start);
      if (nul == std::string::npos) nul = raw.size();
      c.args.push_back(raw.substr(start, nul - start));
      start = nul + 1;
    }
    c.stdin_data = dir_.ReadFile(rel + "." + std::to_string(i) + ".stdin");
    calls.push_back(std::move(c));
  }
  return calls;
}

std::vector<std::string> FakeTools::CallLines(std::string_view name) const {
  std::vector<std::string> lines;
  for (const auto& c : Calls(name)) {
    std::string line;
    for (size_t i = 0; i < c.args.size(); ++i) {
      if (i > 0) line += ' ';
      line += c.args[i];
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace zeltra::testsupport
