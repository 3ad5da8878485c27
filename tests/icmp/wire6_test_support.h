// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// ICMPv6 messages as a raw ICMPv6 socket delivers them (no IPv6 header).

// Where the tests put the run's nonce in an echo message.
inline constexpr size_t kTestNonceOffset = 18;

// An echo message of `type` (128 request, 129 reply), `size` bytes, with
// `nonce` in network byte order at kTestNonceOffset.
std::vector<uint8_t> icmp6_echo(uint8_t type, uint16_t id, uint16_t sequence, uint32_t nonce,
                                size_t size = 64);

// An error of `type`/`code` quoting a 40-byte IPv6 header (from ::1 to
// `destination`, with `next_header`) and then `quoted`.
std::vector<uint8_t> icmp6_error(uint8_t type, uint8_t code, const std::vector<uint8_t>& quoted,
                                 const in6_addr& destination = in6addr_loopback,
                                 uint8_t next_header = IPPROTO_ICMPV6);

// `rest` behind an IPv6 Fragment header for the fragment at `offset` bytes
// (a multiple of 8) of a packet whose next header is `next_header`, more
// fragments following; quoted by icmp6_error with next header 44.
std::vector<uint8_t> behind_fragment_header(const std::vector<uint8_t>& rest, uint16_t offset = 0,
                                            uint8_t next_header = IPPROTO_ICMPV6);
