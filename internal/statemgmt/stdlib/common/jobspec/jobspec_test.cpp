/*
 * Compares the complete error text of both checks, with an empty string standing for acceptance.
 * The wording is therefore part of what is tested, including the escaping of control characters in
 * a quoted identifier.
 */
#include "internal/statemgmt/stdlib/common/jobspec/jobspec.h"

#include <gtest/gtest.h>

#include <string>

namespace zeltra::statemgmt::stdlib::common::jobspec {
namespace {

TEST(JobSpec, CheckID) {
  struct Case {
    std::string id;
    std::string error;  // empty: accepted
  };
  // A '#' matters only in front, so "a#b" is accepted. The empty name gets the general message,
  // since it is caught before the trailing-blank check.
  const std::vector<Case> cases = {
      {"nightly backup", ""},
      {"a#b", ""},
      {"", "invalid cron job identifier \"\" (no newlines; must not start with '#')"},
      {"#x", "invalid cron job identifier \"#x\" (no newlines; must not start with '#')"},
      {"a\nb", "invalid cron job identifier \"a\\nb\" (no newlines; must not start with '#')"},
      {"a\rb", "invalid cron job identifier \"a\\rb\" (no newlines; must not start with '#')"},
      {"x ", "invalid cron job identifier \"x \" (must not end in a blank or tab)"},
      {"x\t", "invalid cron job identifier \"x\\t\" (must not end in a blank or tab)"},
  };
  for (const auto& c : cases) {
    Error e = CheckID(c.id, "cron job");
    EXPECT_EQ(e ? e.Message() : "", c.error) << c.id;
  }
}

TEST(JobSpec, CheckStateParams) {
  struct Case {
    std::string state, command, time;
    std::string error;
  };
  // Blank-only text counts as unset in both directions: " " fails for present, and "  " is
  // accepted for absent. With both values empty, present names only command.
  const std::vector<Case> cases = {
      {"present", "echo hi", "now", ""},
      {"present", " ", "now", "state=present requires command"},
      {"present", "", "", "state=present requires command"},
      {"present", "echo", "\t", "state=present requires time"},
      {"absent", "", "  ", ""},
      {"absent", "echo", "", "state=absent cannot carry attribute params: [command]"},
      {"absent", "", "now", "state=absent cannot carry attribute params: [time]"},
      {"absent", "echo", "now", "state=absent cannot carry attribute params: [command time]"},
      {"running", "", "", "invalid state \"running\""},
  };
  for (const auto& c : cases) {
    // The order of this list decides which parameter present reports first and how absent orders
    // its list.
    Error e = CheckStateParams(c.state, {{"command", c.command}, {"time", c.time}});
    EXPECT_EQ(e ? e.Message() : "", c.error) << c.state << "/" << c.command << "/" << c.time;
  }
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::common::jobspec
