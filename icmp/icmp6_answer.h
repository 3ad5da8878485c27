// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// What an ICMPv6 message received on a run's socket says about one of its
// echo requests. An ICMPv6 socket delivers the message alone, without the
// IPv6 header in front.
struct Icmp6Answer {
  bool is_reply;  // an echo reply; otherwise an error quoting a request
  uint8_t type;   // of the message itself
  uint8_t code;
  uint16_t identifier;  // of the reply, or of the quoted request
  uint16_t sequence;
  bool has_nonce;               // false for an error whose quote stops short of it
  uint32_t nonce;               // as the request carried it (network byte order read)
  in6_addr quoted_destination;  // errors: where the quoted request went
};

// Reads `length` bytes of `message`, never past them. True for an echo
// reply that reaches its nonce (at `nonce_offset`, 4 bytes), and for a
// destination unreachable, packet too big, time exceeded or parameter
// problem that quotes an IPv6 header and at least the 8-byte header of an
// echo request behind it, or behind the Fragment header of a first fragment.
// False for anything else, which does not concern a run.
bool read_icmp6_answer(const uint8_t* message, size_t length, size_t nonce_offset,
                       Icmp6Answer* answer);
