/*
 * Runs both checks over tables of accepted and refused strings.
 */
#include "internal/statemgmt/stdlib/common/devpath/devpath.h"

#include <gtest/gtest.h>

#include <string>

namespace zeltra::statemgmt::stdlib::common::devpath {
namespace {

// An empty string is refused whatever extra holds, and a character such as '-' passes only when
// extra lists it. The letter "é" is encoded in bytes outside the ASCII ranges.
TEST(DevPath, AllIn) {
  struct Case {
    std::string s, extra;
    bool want;
  } cases[] = {
      {"", "", false},         {"abcXYZ019", "", true}, {"a-b", "", false},  {"a-b", "-", true},
      {"a b", "-", false},     {"é", "", false},        {"a=b,c", "=,", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AllIn(c.s, c.extra), c.want) << '"' << c.s << "\" extra \"" << c.extra << '"';
}

// "/dev/" fails because nothing follows the prefix, "/dev" because its slash is missing. The dot
// cases use only permitted characters, so the component check alone refuses them.
TEST(DevPath, ValidDevicePath) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"/dev/sda1", true},
      {"/dev/mapper/vg0-lv_data", true},
      {"/dev/disk/by-id/ata-X+Y.1", true},
      {"/dev/", false},
      {"/dev", false},
      {"/tmp/sda", false},
      {"dev/sda", false},
      {"/dev/../etc/passwd", false},
      {"/dev/./sda", false},
      {"/dev/sda/..", false},
      {"/dev/sd a", false},
      {"/dev/-sda", true},  // a leading dash is harmless after the /dev/ prefix
      {"/dev/sda;rm", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidDevicePath(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::common::devpath
