// SPDX-License-Identifier: Apache-2.0
#include "icmp/dotted_address.h"

#include <cstdint>

DottedAddress dotted_address(in_addr_t address) {
  DottedAddress out{};
  // Network byte order is memory order: the first byte is the first number.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
  char* p = out.text;
  for (int i = 0; i < 4; ++i) {
    unsigned value = bytes[i];
    if (value >= 100) *p++ = static_cast<char>('0' + value / 100);
    if (value >= 10) *p++ = static_cast<char>('0' + value / 10 % 10);
    *p++ = static_cast<char>('0' + value % 10);
    if (i < 3) *p++ = '.';
  }
  *p = '\0';
  return out;
}
