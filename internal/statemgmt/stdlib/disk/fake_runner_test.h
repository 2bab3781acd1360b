// A scripted command runner for the disk tests: answers by program name
// and records every call.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::disk {

struct Script {
  // program path -> answer (output, or exit code and output).
  struct Answer {
    std::string out;
    int exit = 0;
  };
  std::map<std::string, std::function<Answer(const std::vector<std::string>&)>> tools;
  std::vector<std::string> calls;

  kit::CommandRunner Runner() {
    return [this](const context::Context&, const std::string& program,
                  const std::vector<std::string>& args) -> Result<std::string> {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      calls.push_back(line);
      auto it = tools.find(program);
      Answer a = it == tools.end() ? Answer{"", 0} : it->second(args);
      if (a.exit != 0) {
        return textfmt::Errorf("%s: exit %d: %s", line, a.exit, std::string(kit::TrimSpace(a.out)));
      }
      return a.out;
    };
  }
};

}  // namespace zeltra::statemgmt::stdlib::disk
