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
