// SPDX-License-Identifier: Apache-2.0
#include "icmp/ipv6_address.h"

#include <arpa/inet.h>

Ipv6Text ipv6_text(const in6_addr& address) {
  Ipv6Text result{};
  // The buffer holds the longest form, so inet_ntop cannot fail here.
  inet_ntop(AF_INET6, &address, result.text, sizeof result.text);
  return result;
}

bool read_ipv6_literal(const char* text, in6_addr* address) {
  return inet_pton(AF_INET6, text, address) == 1;
}

bool refused_ipv6_target(const in6_addr& address) {
  return IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_MULTICAST(&address);
}
