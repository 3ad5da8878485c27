// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <netinet/in.h>

#include <type_traits>

// An IPv6 address in its standard compressed form (inet_ntop), held by
// value like DottedAddress: no shared buffer and no allocation, so the
// report may format it while running as a signal handler.
struct Ipv6Text {
  char text[INET6_ADDRSTRLEN];
};
static_assert(std::is_trivially_destructible_v<Ipv6Text>);

Ipv6Text ipv6_text(const in6_addr& address);

// Reads `text` as an IPv6 address literal (any form inet_pton takes). False
// when it is not one.
bool read_ipv6_literal(const char* text, in6_addr* address);

// True for the addresses a target may never have, as 0.0.0.0 and
// 255.255.255.255 for IPv4: the unspecified address and multicast ones.
bool refused_ipv6_target(const in6_addr& address);
