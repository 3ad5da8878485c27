#include "icmp/icmp6_error_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "icmp/ipv6_text.h"

namespace {

struct ErrorTextCase {
  uint8_t type;
  uint8_t code;
  const char* text;
};

TEST(Icmp6ErrorText, EveryTypeAndCodeHasItsText) {
  const ErrorTextCase cases[] = {
      {1, 0, "Net unreachable"},
      {1, 1, "Prohibited by filter (firewall)"},
      {1, 2, "Beyond scope of source address"},
      {1, 3, "Host unreachable"},
      {1, 4, "Port unreachable (firewall?)"},
      {1, 5, "Source address failed policy (firewall?)"},
      {1, 6, "Reject route (firewall?)"},
      {1, 7, "Source route failed"},
      {1, 8, "Invalid code"},
      {1, 255, "Invalid code"},
      {2, 0, "Fragmentation needed"},
      {2, 9, "Fragmentation needed"},
      {3, 0, "Time to live exceeded in transit"},
      {3, 1, "Fragment reassembly time exceeded"},
      {3, 2, "Invalid code"},
      {4, 0, "Erroneous header field"},
      {4, 1, "Unrecognized next header"},
      {4, 2, "Unrecognized IPv6 option"},
      {4, 3, "Incomplete header chain"},
      {4, 4, "Invalid code"},
      {128, 0, "Invalid code"},
      {129, 0, "Invalid code"},
      {0, 0, "Invalid code"},
  };
  for (const ErrorTextCase& c : cases) {
    EXPECT_STREQ(icmp6_error_text(c.type, c.code), c.text) << int{c.type} << "/" << int{c.code};
  }
}

TEST(Ipv6Text, StandardCompressedForm) {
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
    ASSERT_EQ(inet_pton(AF_INET6, input, &address), 1) << input;
    EXPECT_STREQ(ipv6_text(address).text, expected) << input;
  }
}

}  // namespace
