// SPDX-License-Identifier: Apache-2.0
#include "icmp/receive_filter6.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "icmp/echo_request.h"
#include "icmp/icmp6_error_text.h"
#include "icmp/receive_filter.h"

namespace {

constexpr sock_filter statement(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }
constexpr sock_filter jump(uint16_t code, uint32_t k, uint8_t if_true, uint8_t if_false) {
  return sock_filter{code, if_true, if_false, k};
}

// An error quotes the offending packet from offset 8: its fixed 40-byte IPv6
// header (next header at 6), then the request's ICMPv6 header.
constexpr uint32_t QUOTED_NEXT_HEADER = 8 + 6;
constexpr uint32_t QUOTED_REQUEST = 8 + 40;

}  // namespace

void build_receive_filter6(uint16_t icmp_id, uint32_t nonce, size_t nonce_offset,
                           sock_filter (&program)[RECEIVE_FILTER6_LENGTH]) {
  // Jump offsets count from the next instruction: ACCEPT is 14, DROP 15. A
  // load past the end of the message drops it.
  const sock_filter code[RECEIVE_FILTER6_LENGTH] = {
      /* 0 */ statement(BPF_LD | BPF_B | BPF_ABS, 0),  // type
      /* 1 */ jump(BPF_JMP | BPF_JEQ | BPF_K, ICMP6_TYPE_ECHO_REPLY, 0, 4),
      /* 2 */ statement(BPF_LD | BPF_H | BPF_ABS, 4),  // identifier
      /* 3 */ jump(BPF_JMP | BPF_JEQ | BPF_K, icmp_id, 0, 11),
      /* 4 */ statement(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(nonce_offset)),
      /* 5 */ jump(BPF_JMP | BPF_JEQ | BPF_K, nonce, 8, 9),
      // Errors: types 1 to 4.
      /* 6 */ jump(BPF_JMP | BPF_JGT | BPF_K, ICMP6_TYPE_PARAMETER_PROBLEM, 8, 0),
      /* 7 */ jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 7, 0),
      /* 8 */ statement(BPF_LD | BPF_B | BPF_ABS, QUOTED_NEXT_HEADER),
      /* 9 */ jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMPV6, 0, 5),
      /* 10 */ statement(BPF_LD | BPF_B | BPF_ABS, QUOTED_REQUEST),  // quoted type
      /* 11 */ jump(BPF_JMP | BPF_JEQ | BPF_K, ICMP6_TYPE_ECHO_REQUEST, 0, 3),
      /* 12 */ statement(BPF_LD | BPF_H | BPF_ABS, QUOTED_REQUEST + 4),  // quoted identifier
      /* 13 */ jump(BPF_JMP | BPF_JEQ | BPF_K, icmp_id, 0, 1),
      /* 14 */ statement(BPF_RET | BPF_K, 0xffffffffu),  // accept whole
      /* 15 */ statement(BPF_RET | BPF_K, 0),            // drop
  };
  for (size_t i = 0; i < RECEIVE_FILTER6_LENGTH; ++i) program[i] = code[i];
}

void attach_receive_filter6(int sock, uint16_t icmp_id, uint32_t nonce, size_t nonce_offset) {
  if (sock < 0) return;
  sock_filter program[RECEIVE_FILTER6_LENGTH];
  build_receive_filter6(icmp_id, nonce, nonce_offset, program);
  const sock_fprog filter{static_cast<unsigned short>(RECEIVE_FILTER6_LENGTH), program};
  setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter);
}

void prepare_receive_queue6(int sock, uint16_t icmp_id, uint32_t nonce, uint16_t packets,
                            uint16_t targets, uint16_t packet_size) {
  if (sock < 0) return;
  attach_receive_filter6(sock, icmp_id, nonce, ECHO_NONCE_OFFSET);
  const int bytes = receive_queue_bytes(packets, targets, packet_size);
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}
