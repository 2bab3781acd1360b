/*
 * Checks how ParseShow turns the text of a status query into the three UnitStatus flags or into
 * one exact error, and that ShowArgs asks for the properties the parser reads. Both parser tests
 * are tables whose rows run with the unit name "u", and each row's text is streamed on failure to
 * identify it.
 */
#include "internal/statemgmt/stdlib/common/systemctl/systemctl.h"

#include <gtest/gtest.h>

namespace zeltra::statemgmt::stdlib::common::systemctl {
namespace {

TEST(ShowArgs, AsksForTheThreeProperties) {
  EXPECT_EQ(ShowArgs("nginx.service"),
            (std::vector<std::string>{"show", "nginx.service", "-p", "LoadState", "-p", "ActiveState", "-p",
                                      "UnitFileState"}));
}

TEST(ParseShow, Readings) {
  struct Case {
    std::string text;
    bool exists, active, enabled;
  };
  // Row two shows that blank lines and outer whitespace are skipped, and row three that a later
  // LoadState replaces an earlier one. Both static and indirect count as enabled, while generated
  // does not. The odd "whatever" passes because the unit is masked; on a loaded unit "bogus" is an
  // error.
  const Case cases[] = {
      {"LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n", true, true, true},
      {"\n   LoadState=loaded   \n\n\tActiveState=inactive\n", true, false, false},
      {"LoadState=not-found\nLoadState=loaded\nUnitFileState=static", true, false, true},
      {"LoadState=loaded\nActiveState=activating\nUnitFileState=indirect\n", true, false, true},
      {"LoadState=loaded\nUnitFileState=generated\nExtra=a=b\n", true, false, false},
      {"LoadState=masked\nActiveState=active\nUnitFileState=whatever\n", true, false, false},
      {"LoadState=not-found\nActiveState=active\nUnitFileState=enabled\n", false, false, false},
      {"LoadState=bad-setting\n", false, false, false},
      {"LoadState=error\n", false, false, false},
  };
  for (const auto& c : cases) {
    auto r = ParseShow("u", c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->exists, c.exists) << c.text;
    EXPECT_EQ(r->active, c.active) << c.text;
    EXPECT_EQ(r->enabled, c.enabled) << c.text;
  }
}

TEST(ParseShow, Errors) {
  struct Case {
    std::string text, error;
  };
  // Spaces around '=' are not accepted: "LoadState = loaded" is reported as a missing LoadState.
  // Values are case-sensitive, so "Loaded" is unknown.
  const Case cases[] = {
      {"", "systemctl show: missing LoadState for u"},
      {"LoadState = loaded\n", "systemctl show: missing LoadState for u"},
      {"LoadState=loaded\n  Warning: unit changed on disk  \nUnitFileState=enabled\n",
       "systemctl show: unexpected line \"Warning: unit changed on disk\""},
      {"LoadState=Loaded\n", "systemctl show: unknown LoadState \"Loaded\" for u"},
      {"LoadState=\n", "systemctl show: unknown LoadState \"\" for u"},
      {"LoadState=loaded\nUnitFileState=bogus\n", "systemctl show: unknown UnitFileState \"bogus\" for u"},
  };
  for (const auto& c : cases) {
    auto r = ParseShow("u", c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::common::systemctl
