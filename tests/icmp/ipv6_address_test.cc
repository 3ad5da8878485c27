// SPDX-License-Identifier: Apache-2.0
#include "icmp/ipv6_address.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(Ipv6Address, TextIsTheStandardCompressedForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0005", "2001:db8::5"},
      {"2001:DB8:1::1", "2001:db8:1::1"},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"::ffff:198.51.100.7", "::ffff:198.51.100.7"},
  };
  for (const auto& [input, expected] : cases) {
    in6_addr address{};
    ASSERT_TRUE(read_ipv6_literal(input, &address)) << input;
    EXPECT_STREQ(ipv6_text(address).text, expected) << input;
  }
}

TEST(Ipv6Address, LiteralsAndRefusedTargets) {
  struct Case {
    const char* text;
    bool literal;
    bool refused;
  };
  const Case cases[] = {
      {"2001:db8::5", true, false},
      {"::1", true, false},
      {"fe80::1", true, false},
      {"::", true, true},
      {"::0", true, true},
      {"ff02::1", true, true},
      {"ff05::1:3", true, true},
      {"203.0.113.2", false, false},
      {"2001:db8::5%eth0", false, false},
      {"2001:db8::g", false, false},
      {"2001:db8:1:2:3:4:5:6:7", false, false},
      {"localhost", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    in6_addr address{};
    EXPECT_EQ(read_ipv6_literal(c.text, &address), c.literal) << c.text;
    if (c.literal) {
      EXPECT_EQ(refused_ipv6_target(address), c.refused) << c.text;
    }
  }
}

}  // namespace
