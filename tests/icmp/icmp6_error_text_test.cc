// SPDX-License-Identifier: Apache-2.0
#include "icmp/icmp6_error_text.h"

#include <gtest/gtest.h>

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

}  // namespace
