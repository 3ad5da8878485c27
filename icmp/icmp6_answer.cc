// SPDX-License-Identifier: Apache-2.0
#include "icmp/icmp6_answer.h"

#include <arpa/inet.h>

#include <cstring>

#include "icmp/icmp6_error_text.h"

namespace {

// An error quotes the offending packet from offset 8: its fixed 40-byte
// header, then (for a request without extension headers) the request.
constexpr size_t QUOTED_PACKET = 8;
constexpr size_t IPV6_HEADER_SIZE = 40;
constexpr size_t QUOTED_REQUEST = QUOTED_PACKET + IPV6_HEADER_SIZE;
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
  if (length < QUOTED_REQUEST + ICMP6_HEADER_SIZE) return false;
  const uint8_t* quoted_header = message + QUOTED_PACKET;
  if ((quoted_header[0] >> 4) != 6 || quoted_header[6] != IPPROTO_ICMPV6) return false;
  const uint8_t* request = message + QUOTED_REQUEST;
  if (request[0] != ICMP6_TYPE_ECHO_REQUEST) return false;
  std::memcpy(&answer->quoted_destination, quoted_header + 24, sizeof answer->quoted_destination);
  read_echo_fields(request, length - QUOTED_REQUEST, nonce_offset, answer);
  return true;
}
