// SPDX-License-Identifier: Apache-2.0
#include "icmp/icmp6_answer.h"

#include <arpa/inet.h>

#include <cstring>

#include "icmp/icmp6_error_text.h"

namespace {

// An error quotes the offending packet from offset 8: its fixed 40-byte
// header, then the request, or, for a request the kernel sent in fragments,
// the 8-byte Fragment header and then (in the first fragment) the request.
constexpr size_t QUOTED_PACKET = 8;
constexpr size_t IPV6_HEADER_SIZE = 40;
constexpr size_t NEXT_HEADER = 6;
constexpr size_t DESTINATION = 24;
constexpr size_t FRAGMENT_HEADER_SIZE = 8;
constexpr uint16_t FRAGMENT_OFFSET_MASK = 0xfff8;
constexpr size_t ICMP6_HEADER_SIZE = 8;

uint16_t load_net_u16(const uint8_t* at) {
  uint16_t value;
  std::memcpy(&value, at, sizeof value);
  return ntohs(value);
}

uint32_t load_net_u32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return ntohl(value);
}

bool is_examined_error(uint8_t type) {
  return type == ICMP6_TYPE_DEST_UNREACHABLE || type == ICMP6_TYPE_PACKET_TOO_BIG ||
         type == ICMP6_TYPE_TIME_EXCEEDED || type == ICMP6_TYPE_PARAMETER_PROBLEM;
}

// The echo fields of `echo` (a reply, or the quoted request), `length` bytes.
void read_echo_fields(const uint8_t* echo, size_t length, size_t nonce_offset,
                      Icmp6Answer* answer) {
  answer->identifier = load_net_u16(echo + 4);
  answer->sequence = load_net_u16(echo + 6);
  answer->has_nonce = length >= nonce_offset + 4;
  answer->nonce = answer->has_nonce ? load_net_u32(echo + nonce_offset) : 0;
}

// Where the quoted request starts in a message of `length` bytes: right
// behind the quoted IPv6 header, or behind its Fragment header when that is
// the first fragment (only the first holds the ICMPv6 header; no request of
// ours has any other extension header). 0 when the quote holds no ICMPv6
// header there.
size_t quoted_request_offset(const uint8_t* message, size_t length) {
  const uint8_t* quoted_header = message + QUOTED_PACKET;
  if ((quoted_header[0] >> 4) != 6) return 0;
  size_t offset = QUOTED_PACKET + IPV6_HEADER_SIZE;
  if (quoted_header[NEXT_HEADER] == IPPROTO_FRAGMENT) {
    if (length < offset + FRAGMENT_HEADER_SIZE) return 0;
    const uint8_t* fragment = message + offset;
    if (fragment[0] != IPPROTO_ICMPV6 || (load_net_u16(fragment + 2) & FRAGMENT_OFFSET_MASK) != 0)
      return 0;
    offset += FRAGMENT_HEADER_SIZE;
  } else if (quoted_header[NEXT_HEADER] != IPPROTO_ICMPV6) {
    return 0;
  }
  return length >= offset + ICMP6_HEADER_SIZE ? offset : 0;
}

}  // namespace

bool read_icmp6_answer(const uint8_t* message, size_t length, size_t nonce_offset,
                       Icmp6Answer* answer) {
  if (length < ICMP6_HEADER_SIZE) return false;
  *answer = Icmp6Answer{};
  answer->type = message[0];
  answer->code = message[1];
  if (message[0] == ICMP6_TYPE_ECHO_REPLY) {
    answer->is_reply = true;
    read_echo_fields(message, length, nonce_offset, answer);
    return answer->has_nonce;
  }
  if (!is_examined_error(message[0])) return false;
  if (length < QUOTED_PACKET + IPV6_HEADER_SIZE) return false;
  const size_t request_offset = quoted_request_offset(message, length);
  if (request_offset == 0) return false;
  const uint8_t* request = message + request_offset;
  if (request[0] != ICMP6_TYPE_ECHO_REQUEST) return false;
  std::memcpy(&answer->quoted_destination, message + QUOTED_PACKET + DESTINATION,
              sizeof answer->quoted_destination);
  read_echo_fields(request, length - request_offset, nonce_offset, answer);
  return true;
}
