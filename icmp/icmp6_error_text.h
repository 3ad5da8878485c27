// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

// ICMPv6 message types a run examines (RFC 4443).
inline constexpr uint8_t ICMP6_TYPE_DEST_UNREACHABLE = 1;
inline constexpr uint8_t ICMP6_TYPE_PACKET_TOO_BIG = 2;
inline constexpr uint8_t ICMP6_TYPE_TIME_EXCEEDED = 3;
inline constexpr uint8_t ICMP6_TYPE_PARAMETER_PROBLEM = 4;
inline constexpr uint8_t ICMP6_TYPE_ECHO_REQUEST = 128;
inline constexpr uint8_t ICMP6_TYPE_ECHO_REPLY = 129;

// The text for the ICMPv6 error recorded on a given-up target: the IPv4
// text where the meaning is the same, a short text of its own otherwise
// (the full table is in docs/ipv6.md).
const char* icmp6_error_text(uint8_t type, uint8_t code);
