// SPDX-License-Identifier: Apache-2.0
#include "icmp/receive_filter6.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "icmp/echo_request.h"
#include "icmp/icmp6_error_text.h"
#include "icmp/receive_filter.h"
#include "icmp/socket_program.h"

namespace {


// An error quotes the offending packet from offset 8: its fixed 40-byte IPv6
// header (next header at 6), then the request's ICMPv6 header, or, for a
// request sent in fragments, a Fragment header (next header at 0, offset in
// the top 13 bits of 2..3) and then, in the first fragment only, the
// request's ICMPv6 header.
constexpr uint32_t QUOTED_NEXT_HEADER = 8 + 6;
constexpr uint32_t QUOTED_REQUEST = 8 + 40;
constexpr uint32_t QUOTED_FRAGMENT = 8 + 40;
constexpr uint32_t FRAGMENT_NEXT_HEADER = QUOTED_FRAGMENT;
constexpr uint32_t FRAGMENT_OFFSET = QUOTED_FRAGMENT + 2;
constexpr uint32_t FRAGMENT_OFFSET_MASK = 0xfff8;
constexpr uint32_t FRAGMENTED_REQUEST = QUOTED_FRAGMENT + 8;

// The eBPF form of build_receive_filter6, instruction for instruction: the
// legacy absolute and indirect loads read the message from its ICMPv6 header
// as the classic filter does, in host order, and a load past the end ends
// the program with 0 (drop). R7 holds where the quoted request starts, as X
// does in the classic filter.
constexpr size_t kProgram6Length = 27;
void build_socket_program6(uint16_t icmp_id, uint32_t nonce, uint32_t nonce_offset,
                           bpf_insn (&program)[kProgram6Length]) {
  constexpr uint8_t ld_b = BPF_LD | BPF_ABS | BPF_B;
  constexpr uint8_t ld_h = BPF_LD | BPF_ABS | BPF_H;
  constexpr uint8_t ld_w = BPF_LD | BPF_ABS | BPF_W;
  constexpr uint8_t ld_ind_b = BPF_LD | BPF_IND | BPF_B;
  constexpr uint8_t ld_ind_h = BPF_LD | BPF_IND | BPF_H;
  constexpr uint8_t jne = BPF_JMP | BPF_JNE | BPF_K;
  constexpr uint8_t jeq = BPF_JMP | BPF_JEQ | BPF_K;
  constexpr uint8_t mov = BPF_ALU64 | BPF_MOV | BPF_K;
  // Offsets count from the next instruction: REQUEST is 19, ACCEPT 23, DROP 25.
  const bpf_insn code[kProgram6Length] = {
      /* 0 */ bpf_instruction(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0),
      /* 1 */ bpf_instruction(ld_b, 0, 0, 0, 0),  // type
      /* 2 */ bpf_instruction(jne, BPF_REG_0, 0, 5, ICMP6_TYPE_ECHO_REPLY),
      /* 3 */ bpf_instruction(ld_h, 0, 0, 0, 4),  // identifier
      /* 4 */ bpf_instruction(jne, BPF_REG_0, 0, 20, icmp_id),
      /* 5 */ bpf_instruction(ld_w, 0, 0, 0, static_cast<int32_t>(nonce_offset)),
      /* 6 */ bpf_instruction(BPF_JMP32 | BPF_JNE | BPF_K, BPF_REG_0, 0, 18,
                              static_cast<int32_t>(nonce)),
      /* 7 */ bpf_instruction(BPF_JMP | BPF_JA, 0, 0, 15, 0),
      // Errors: types 1 to 4.
      /* 8 */ bpf_instruction(BPF_JMP | BPF_JGT | BPF_K, BPF_REG_0, 0, 16,
                              ICMP6_TYPE_PARAMETER_PROBLEM),
      /* 9 */ bpf_instruction(jeq, BPF_REG_0, 0, 15, 0),
      /* 10 */ bpf_instruction(ld_b, 0, 0, 0, QUOTED_NEXT_HEADER),
      /* 11 */ bpf_instruction(mov, BPF_REG_7, 0, 0, QUOTED_REQUEST),
      /* 12 */ bpf_instruction(jeq, BPF_REG_0, 0, 6, IPPROTO_ICMPV6),
      /* 13 */ bpf_instruction(jne, BPF_REG_0, 0, 11, IPPROTO_FRAGMENT),
      /* 14 */ bpf_instruction(ld_b, 0, 0, 0, FRAGMENT_NEXT_HEADER),
      /* 15 */ bpf_instruction(jne, BPF_REG_0, 0, 9, IPPROTO_ICMPV6),
      /* 16 */ bpf_instruction(ld_h, 0, 0, 0, FRAGMENT_OFFSET),
      /* 17 */ bpf_instruction(BPF_JMP | BPF_JSET | BPF_K, BPF_REG_0, 0, 7, FRAGMENT_OFFSET_MASK),
      /* 18 */ bpf_instruction(mov, BPF_REG_7, 0, 0, FRAGMENTED_REQUEST),
      /* 19 */ bpf_instruction(ld_ind_b, 0, BPF_REG_7, 0, 0),  // quoted type
      /* 20 */ bpf_instruction(jne, BPF_REG_0, 0, 4, ICMP6_TYPE_ECHO_REQUEST),
      /* 21 */ bpf_instruction(ld_ind_h, 0, BPF_REG_7, 0, 4),  // quoted identifier
      /* 22 */ bpf_instruction(jne, BPF_REG_0, 0, 2, icmp_id),
      /* 23 */ bpf_instruction(BPF_ALU | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, -1),  // accept whole
      /* 24 */ bpf_instruction(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
      /* 25 */ bpf_instruction(BPF_ALU | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0),  // drop
      /* 26 */ bpf_instruction(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
  };
  for (size_t i = 0; i < kProgram6Length; ++i) program[i] = code[i];
}

// The loaded program of the process.
LoadedSocketProgram loaded_program6{-1, 0, 0, 0};

}  // namespace

void build_receive_filter6(uint16_t icmp_id, uint32_t nonce, size_t nonce_offset,
                           sock_filter (&program)[RECEIVE_FILTER6_LENGTH]) {
  // Jump offsets count from the next instruction: REQUEST is 17, ACCEPT 21,
  // DROP 22. X holds where the quoted request starts. A load past the end of
  // the message drops it.
  const sock_filter code[RECEIVE_FILTER6_LENGTH] = {
      /* 0 */ bpf_statement(BPF_LD | BPF_B | BPF_ABS, 0),  // type
      /* 1 */ bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, ICMP6_TYPE_ECHO_REPLY, 0, 4),
      /* 2 */ bpf_statement(BPF_LD | BPF_H | BPF_ABS, 4),  // identifier
      /* 3 */ bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, icmp_id, 0, 18),
      /* 4 */ bpf_statement(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(nonce_offset)),
      /* 5 */ bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, nonce, 15, 16),
      // Errors: types 1 to 4.
      /* 6 */ bpf_jump(BPF_JMP | BPF_JGT | BPF_K, ICMP6_TYPE_PARAMETER_PROBLEM, 15, 0),
      /* 7 */ bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 14, 0),
      /* 8 */ bpf_statement(BPF_LD | BPF_B | BPF_ABS, QUOTED_NEXT_HEADER),
      /* 9 */ bpf_statement(BPF_LDX | BPF_W | BPF_IMM, QUOTED_REQUEST),
      /* 10 */ bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMPV6, 6, 0),
      /* 11 */ bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_FRAGMENT, 0, 10),
      /* 12 */ bpf_statement(BPF_LD | BPF_B | BPF_ABS, FRAGMENT_NEXT_HEADER),
      /* 13 */ bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMPV6, 0, 8),
      /* 14 */ bpf_statement(BPF_LD | BPF_H | BPF_ABS, FRAGMENT_OFFSET),
      /* 15 */ bpf_jump(BPF_JMP | BPF_JSET | BPF_K, FRAGMENT_OFFSET_MASK, 6, 0),
      /* 16 */ bpf_statement(BPF_LDX | BPF_W | BPF_IMM, FRAGMENTED_REQUEST),
      /* 17 */ bpf_statement(BPF_LD | BPF_B | BPF_IND, 0),  // quoted type
      /* 18 */ bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, ICMP6_TYPE_ECHO_REQUEST, 0, 3),
      /* 19 */ bpf_statement(BPF_LD | BPF_H | BPF_IND, 4),  // quoted identifier
      /* 20 */ bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, icmp_id, 0, 1),
      /* 21 */ bpf_statement(BPF_RET | BPF_K, 0xffffffffu),  // accept whole
      /* 22 */ bpf_statement(BPF_RET | BPF_K, 0),            // drop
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

bool attach_receive_program6(int sock, uint16_t icmp_id, uint32_t nonce, size_t nonce_offset) {
  bpf_insn code[kProgram6Length];
  build_socket_program6(icmp_id, nonce, static_cast<uint32_t>(nonce_offset), code);
  const int program = loaded_socket_program(loaded_program6, icmp_id, nonce,
                                            static_cast<uint32_t>(nonce_offset), code,
                                            kProgram6Length);
  return program >= 0 && setsockopt(sock, SOL_SOCKET, SO_ATTACH_BPF, &program, sizeof program) == 0;
}

void prepare_receive_queue6(int sock, uint16_t icmp_id, uint32_t nonce, uint16_t packets,
                            uint16_t targets, uint16_t packet_size) {
  if (sock < 0) return;
  if (!attach_receive_program6(sock, icmp_id, nonce, ECHO_NONCE_OFFSET))
    attach_receive_filter6(sock, icmp_id, nonce, ECHO_NONCE_OFFSET);
  const int bytes = receive_queue_bytes(packets, targets, packet_size);
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  discard_queued(sock);
}
