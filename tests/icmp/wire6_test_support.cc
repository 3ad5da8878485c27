// SPDX-License-Identifier: Apache-2.0
#include "icmp/wire6_test_support.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

void put16(std::vector<uint8_t>& message, size_t at, uint16_t value) {
  message[at] = static_cast<uint8_t>(value >> 8);
  message[at + 1] = static_cast<uint8_t>(value);
}

}  // namespace

std::vector<uint8_t> icmp6_echo(uint8_t type, uint16_t id, uint16_t sequence, uint32_t nonce,
                                size_t size) {
  std::vector<uint8_t> message(std::max(size, kTestNonceOffset + 4));
  message[0] = type;
  put16(message, 4, id);
  put16(message, 6, sequence);
  const uint32_t wire = htonl(nonce);
  std::memcpy(message.data() + kTestNonceOffset, &wire, sizeof wire);
  message.resize(size);
  return message;
}

std::vector<uint8_t> icmp6_error(uint8_t type, uint8_t code, const std::vector<uint8_t>& quoted,
                                 const in6_addr& destination, uint8_t next_header) {
  std::vector<uint8_t> message(8 + 40 + quoted.size());
  message[0] = type;
  message[1] = code;
  message[8] = 0x60;
  put16(message, 8 + 4, static_cast<uint16_t>(quoted.size()));
  message[8 + 6] = next_header;
  message[8 + 7] = 64;
  std::memcpy(message.data() + 8 + 8, &in6addr_loopback, 16);
  std::memcpy(message.data() + 8 + 24, &destination, 16);
  std::copy(quoted.begin(), quoted.end(), message.begin() + 8 + 40);
  return message;
}

std::vector<uint8_t> behind_fragment_header(const std::vector<uint8_t>& rest, uint16_t offset,
                                            uint8_t next_header) {
  std::vector<uint8_t> packet(8 + rest.size());
  packet[0] = next_header;
  put16(packet, 2, static_cast<uint16_t>((offset & 0xfff8) | 1));
  put16(packet, 4, 0x5eed);
  put16(packet, 6, 0xf00d);
  std::copy(rest.begin(), rest.end(), packet.begin() + 8);
  return packet;
}
