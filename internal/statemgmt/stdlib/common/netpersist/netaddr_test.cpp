/*
 * Pins the canonical spellings, the rejected forms and the exact error texts of the address
 * parsers. Prefixes are driven by a table in which one column holds either the expected text or an
 * empty string for failure; addresses and link-local checks are single expectations.
 */
#include "internal/statemgmt/stdlib/common/netpersist/netaddr.h"

#include <gtest/gtest.h>

namespace zeltra::statemgmt::stdlib::common::netpersist {
namespace {

TEST(NetAddr, Prefixes) {
  struct Case {
    const char* in;
    const char* out;  // "" = error
  } cases[] = {
      {"192.168.1.10/24", "192.168.1.10/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:DB8:0:0::1/64", "2001:db8::1/64"},
      {"2001:db8:0:1:0:0:0:1/128", "2001:db8:0:1::1/128"},
      {"fe80::1/64", "fe80::1/64"},
      {"::/0", "::/0"},
      {"10.0.0.1", ""},
      {"10.0.0.1/33", ""},
      {"2001:db8::/129", ""},
      {"10.0.0.1/024", ""},
      {"10.0.0.01/24", ""},
      {"10.0.0.1/", ""},
      {"fe80::1%eth0/64", ""},
      {"host/24", ""},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    // Tests the first character, so an empty expected text selects the failure branch.
    if (*c.out) {
      // ASSERT rather than EXPECT, since the next line reads the value and must not run on an
      // error.
      ASSERT_TRUE(p.ok()) << c.in << ": " << p.error().Message();
      EXPECT_EQ(p->Text(), c.out);
    } else {
      EXPECT_FALSE(p.ok()) << c.in;
    }
  }
  EXPECT_EQ(ParsePrefix("10.0.0.1").error().Message(), "invalid prefix \"10.0.0.1\": no '/'");
  EXPECT_TRUE(ParsePrefix("2001:db8::/64")->v6);
  EXPECT_FALSE(ParsePrefix("10.0.0.0/8")->v6);
}

TEST(NetAddr, Addresses) {
  EXPECT_EQ(ParseAddr("192.168.1.1", false)->text, "192.168.1.1");
  EXPECT_EQ(ParseAddr("FE80::0001%eth0", true)->text, "fe80::1");
  EXPECT_FALSE(ParseAddr("fe80::1%eth0", false).ok());
  EXPECT_FALSE(ParseAddr("10.0.0.1%x", true).ok());
  EXPECT_EQ(ParseAddr("nope", false).error().Message(), "invalid IP address \"nope\"");
  EXPECT_TRUE(ParseAddr("2001:db8::1", false)->v6);
}

TEST(NetAddr, LinkLocal) {
  EXPECT_TRUE(IsLinkLocal("169.254.3.4/16"));
  EXPECT_TRUE(IsLinkLocal("fe80::1/64"));
  // The second bytes bf and c0 lie on either side of the upper end of fe80::/10, so this pair
  // catches a wrong mask.
  EXPECT_TRUE(IsLinkLocal("febf::1/64"));
  EXPECT_FALSE(IsLinkLocal("fec0::1/64"));
  EXPECT_FALSE(IsLinkLocal("10.0.0.1/8"));
  EXPECT_FALSE(IsLinkLocal("169.254.3.4"));  // not a prefix
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::common::netpersist
