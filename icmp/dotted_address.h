// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <netinet/in.h>

#include <type_traits>

// An IPv4 address in dotted notation, exactly as inet_ntoa writes it, held by
// value: no shared static buffer and no allocation, so the report may format
// it while running as a signal handler.
struct DottedAddress {
  char text[16];  // "255.255.255.255" and its NUL
};
static_assert(std::is_trivially_destructible_v<DottedAddress>);

// `address` in network byte order.
DottedAddress dotted_address(in_addr_t address);
