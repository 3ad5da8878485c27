// SPDX-License-Identifier: Apache-2.0
#include "icmp/receive_filter.h"

#include <linux/bpf.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "icmp/echo_request.h"
#include "icmp/socket_program.h"

namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;


// What the kernel charges per queued datagram beyond its bytes (socket buffer
// bookkeeping); generous, since a short queue shows as false loss.
constexpr uint64_t kPerDatagramOverhead = 1024;

// The same program as build_receive_filter for the kernel's own instruction
// set. Loaded once per identifier and nonce, it is attached to each run's
// socket by reference: compiling a classic filter for every socket costs far
// more than a whole check of the local host.
constexpr size_t kProgramLength = 28;
void build_socket_program(uint16_t icmp_id, uint32_t nonce, bpf_insn (&program)[kProgramLength]) {
  constexpr uint8_t ld_abs_b = BPF_LD | BPF_ABS | BPF_B;
  constexpr uint8_t ld_ind_b = BPF_LD | BPF_IND | BPF_B;
  constexpr uint8_t ld_ind_h = BPF_LD | BPF_IND | BPF_H;
  constexpr uint8_t ld_ind_w = BPF_LD | BPF_IND | BPF_W;
  constexpr uint8_t jeq = BPF_JMP | BPF_JEQ | BPF_K;
  constexpr uint8_t jne = BPF_JMP | BPF_JNE | BPF_K;
  // r6 holds the packet (the legacy loads need it); r7 the offset of the ICMP
  // header, later of 8 bytes before the quoted one; loads leave their value,
  // in host order, in r0. A load past the end ends the program with 0: drop.
  const bpf_insn code[kProgramLength] = {
      /* 0 */ bpf_instruction(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0),
      /* 1 */ bpf_instruction(ld_abs_b, 0, 0, 0, 0),
      /* 2 */ bpf_instruction(BPF_ALU64 | BPF_AND | BPF_K, BPF_REG_0, 0, 0, 0x0f),
      /* 3 */ bpf_instruction(BPF_ALU64 | BPF_LSH | BPF_K, BPF_REG_0, 0, 0, 2),
      /* 4 */ bpf_instruction(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_7, BPF_REG_0, 0, 0),
      /* 5 */ bpf_instruction(ld_ind_b, 0, BPF_REG_7, 0, 0),  // ICMP type
      /* 6 */ bpf_instruction(jne, BPF_REG_0, 0, 5, kEchoReply),
      /* 7 */ bpf_instruction(ld_ind_h, 0, BPF_REG_7, 0, 4),  // identifier
      /* 8 */ bpf_instruction(jne, BPF_REG_0, 0, 17, icmp_id),
      /* 9 */ bpf_instruction(ld_ind_w, 0, BPF_REG_7, 0, ECHO_NONCE_OFFSET),
      /* 10 */ bpf_instruction(BPF_JMP32 | BPF_JNE | BPF_K, BPF_REG_0, 0, 15, static_cast<int32_t>(nonce)),
      /* 11 */ bpf_instruction(BPF_JMP | BPF_JA, 0, 0, 12, 0),
      /* 12 */ bpf_instruction(jeq, BPF_REG_0, 0, 3, 3),
      /* 13 */ bpf_instruction(jeq, BPF_REG_0, 0, 2, 4),
      /* 14 */ bpf_instruction(jeq, BPF_REG_0, 0, 1, 11),
      /* 15 */ bpf_instruction(jne, BPF_REG_0, 0, 10, 12),
      /* 16 */ bpf_instruction(ld_ind_b, 0, BPF_REG_7, 0, 8),  // quoted header length
      /* 17 */ bpf_instruction(BPF_ALU64 | BPF_AND | BPF_K, BPF_REG_0, 0, 0, 0x0f),
      /* 18 */ bpf_instruction(BPF_ALU64 | BPF_LSH | BPF_K, BPF_REG_0, 0, 0, 2),
      /* 19 */ bpf_instruction(BPF_ALU64 | BPF_ADD | BPF_X, BPF_REG_7, BPF_REG_0, 0, 0),
      /* 20 */ bpf_instruction(ld_ind_b, 0, BPF_REG_7, 0, 8),  // quoted type
      /* 21 */ bpf_instruction(jne, BPF_REG_0, 0, 4, kEchoRequest),
      /* 22 */ bpf_instruction(ld_ind_h, 0, BPF_REG_7, 0, 12),  // quoted identifier
      /* 23 */ bpf_instruction(jne, BPF_REG_0, 0, 2, icmp_id),
      /* 24 */ bpf_instruction(BPF_ALU | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, -1),  // accept whole
      /* 25 */ bpf_instruction(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
      /* 26 */ bpf_instruction(BPF_ALU | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0),  // drop
      /* 27 */ bpf_instruction(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
  };
  for (size_t i = 0; i < kProgramLength; ++i) program[i] = code[i];
}

// The loaded program of the process.
LoadedSocketProgram loaded_program{-1, 0, 0, 0};

}  // namespace

bool attach_receive_program(int sock, uint16_t icmp_id, uint32_t nonce) {
  bpf_insn code[kProgramLength];
  build_socket_program(icmp_id, nonce, code);
  const int program = loaded_socket_program(loaded_program, icmp_id, nonce, ECHO_NONCE_OFFSET, code,
                                              kProgramLength);
  return program >= 0 && setsockopt(sock, SOL_SOCKET, SO_ATTACH_BPF, &program, sizeof program) == 0;
}

bool attach_classic_receive_filter(int sock, uint16_t icmp_id, uint32_t nonce) {
  sock_filter program[RECEIVE_FILTER_LENGTH];
  build_receive_filter(icmp_id, nonce, program);
  const sock_fprog filter{static_cast<unsigned short>(RECEIVE_FILTER_LENGTH), program};
  return setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
}

void build_receive_filter(uint16_t icmp_id, uint32_t nonce, sock_filter (&program)[RECEIVE_FILTER_LENGTH]) {
  // A raw socket's datagram starts with the IPv4 header; X holds its length.
  // Jump offsets count from the next instruction: ACCEPT is 20, DROP 21.
  const sock_filter code[RECEIVE_FILTER_LENGTH] = {
      /* 0 */ bpf_statement(BPF_LDX | BPF_B | BPF_MSH, 0),
      /* 1 */ bpf_statement(BPF_LD | BPF_B | BPF_IND, 0),  // ICMP type
      /* 2 */ bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, kEchoReply, 0, 4),
      /* 3 */ bpf_statement(BPF_LD | BPF_H | BPF_IND, 4),  // identifier
      /* 4 */ bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, icmp_id, 0, 16),
      /* 5 */ bpf_statement(BPF_LD | BPF_W | BPF_IND, ECHO_NONCE_OFFSET),
      /* 6 */ bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, nonce, 13, 14),
      /* 7 */ bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, 3, 3, 0),  // destination unreachable
      /* 8 */ bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, 4, 2, 0),  // source quench
      /* 9 */ bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, 11, 1, 0),  // time exceeded
      /* 10 */ bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, 12, 0, 10),  // parameter problem
      // The quoted datagram starts 8 bytes in; its own header length moves X
      // to 8 bytes before the quoted ICMP header.
      /* 11 */ bpf_statement(BPF_LD | BPF_B | BPF_IND, 8),
      /* 12 */ bpf_statement(BPF_ALU | BPF_AND | BPF_K, 0x0f),
      /* 13 */ bpf_statement(BPF_ALU | BPF_LSH | BPF_K, 2),
      /* 14 */ bpf_statement(BPF_ALU | BPF_ADD | BPF_X, 0),
      /* 15 */ bpf_statement(BPF_MISC | BPF_TAX, 0),
      /* 16 */ bpf_statement(BPF_LD | BPF_B | BPF_IND, 8),  // quoted type
      /* 17 */ bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, kEchoRequest, 0, 3),
      /* 18 */ bpf_statement(BPF_LD | BPF_H | BPF_IND, 12),  // quoted identifier
      /* 19 */ bpf_jump(BPF_JMP | BPF_JEQ | BPF_K, icmp_id, 0, 1),
      /* 20 */ bpf_statement(BPF_RET | BPF_K, 0xffffffffu),  // accept whole
      /* 21 */ bpf_statement(BPF_RET | BPF_K, 0),            // drop
  };
  for (size_t i = 0; i < RECEIVE_FILTER_LENGTH; ++i) program[i] = code[i];
}

void discard_queued(int sock) {
  // Bounded: a flood that keeps arriving through the filters is the run's own
  // business from here on.
  constexpr int kMostDiscarded = 4096;
  uint8_t byte;
  for (int i = 0; i < kMostDiscarded; ++i) {
    if (recv(sock, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC) < 0) return;
  }
}

int receive_queue_bytes(uint16_t packets, uint16_t targets, uint16_t packet_size) {
  // Each answer comes back with an IP header, and an error quotes a request
  // besides; twice the bytes covers both plus the kernel's rounding.
  const uint64_t per_datagram = 2 * (uint64_t{packet_size} + 60) + kPerDatagramOverhead;
  const uint64_t wanted = uint64_t{packets} * targets * per_datagram;
  if (wanted < static_cast<uint64_t>(RECEIVE_QUEUE_MIN)) return RECEIVE_QUEUE_MIN;
  if (wanted > static_cast<uint64_t>(RECEIVE_QUEUE_MAX)) return RECEIVE_QUEUE_MAX;
  return static_cast<int>(wanted);
}

void prepare_receive_queue(int sock, uint16_t icmp_id, uint32_t nonce, uint16_t packets,
                           uint16_t targets, uint16_t packet_size) {
  if (sock < 0) return;
  if (!attach_receive_program(sock, icmp_id, nonce)) attach_classic_receive_filter(sock, icmp_id, nonce);
  // Root may go past the system's limit; memory is only taken for datagrams
  // actually queued.
  const int bytes = receive_queue_bytes(packets, targets, packet_size);
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  discard_queued(sock);
}
