// SPDX-License-Identifier: Apache-2.0
#include "icmp/receive_filter.h"

#include <linux/bpf.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "icmp/echo_request.h"

namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;

constexpr sock_filter statement(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }
constexpr sock_filter jump(uint16_t code, uint32_t k, uint8_t if_true, uint8_t if_false) {
  return sock_filter{code, if_true, if_false, k};
}

// What the kernel charges per queued datagram beyond its bytes (socket buffer
// bookkeeping); generous, since a short queue shows as false loss.
constexpr uint64_t kPerDatagramOverhead = 1024;

bpf_insn instruction(uint8_t code, uint8_t dst, uint8_t src, int16_t offset, int32_t imm) {
  bpf_insn insn;
  std::memset(&insn, 0, sizeof insn);
  insn.code = code;
  insn.dst_reg = dst & 0x0f;
  insn.src_reg = src & 0x0f;
  insn.off = offset;
  insn.imm = imm;
  return insn;
}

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
      /* 0 */ instruction(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0),
      /* 1 */ instruction(ld_abs_b, 0, 0, 0, 0),
      /* 2 */ instruction(BPF_ALU64 | BPF_AND | BPF_K, BPF_REG_0, 0, 0, 0x0f),
      /* 3 */ instruction(BPF_ALU64 | BPF_LSH | BPF_K, BPF_REG_0, 0, 0, 2),
      /* 4 */ instruction(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_7, BPF_REG_0, 0, 0),
      /* 5 */ instruction(ld_ind_b, 0, BPF_REG_7, 0, 0),  // ICMP type
      /* 6 */ instruction(jne, BPF_REG_0, 0, 5, kEchoReply),
      /* 7 */ instruction(ld_ind_h, 0, BPF_REG_7, 0, 4),  // identifier
      /* 8 */ instruction(jne, BPF_REG_0, 0, 17, icmp_id),
      /* 9 */ instruction(ld_ind_w, 0, BPF_REG_7, 0, ECHO_NONCE_OFFSET),
      /* 10 */ instruction(BPF_JMP32 | BPF_JNE | BPF_K, BPF_REG_0, 0, 15, static_cast<int32_t>(nonce)),
      /* 11 */ instruction(BPF_JMP | BPF_JA, 0, 0, 12, 0),
      /* 12 */ instruction(jeq, BPF_REG_0, 0, 3, 3),
      /* 13 */ instruction(jeq, BPF_REG_0, 0, 2, 4),
      /* 14 */ instruction(jeq, BPF_REG_0, 0, 1, 11),
      /* 15 */ instruction(jne, BPF_REG_0, 0, 10, 12),
      /* 16 */ instruction(ld_ind_b, 0, BPF_REG_7, 0, 8),  // quoted header length
      /* 17 */ instruction(BPF_ALU64 | BPF_AND | BPF_K, BPF_REG_0, 0, 0, 0x0f),
      /* 18 */ instruction(BPF_ALU64 | BPF_LSH | BPF_K, BPF_REG_0, 0, 0, 2),
      /* 19 */ instruction(BPF_ALU64 | BPF_ADD | BPF_X, BPF_REG_7, BPF_REG_0, 0, 0),
      /* 20 */ instruction(ld_ind_b, 0, BPF_REG_7, 0, 8),  // quoted type
      /* 21 */ instruction(jne, BPF_REG_0, 0, 4, kEchoRequest),
      /* 22 */ instruction(ld_ind_h, 0, BPF_REG_7, 0, 12),  // quoted identifier
      /* 23 */ instruction(jne, BPF_REG_0, 0, 2, icmp_id),
      /* 24 */ instruction(BPF_ALU | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, -1),  // accept whole
      /* 25 */ instruction(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
      /* 26 */ instruction(BPF_ALU | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0),  // drop
      /* 27 */ instruction(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
  };
  for (size_t i = 0; i < kProgramLength; ++i) program[i] = code[i];
}

// The loaded program of the process (close-on-exec, as the kernel makes every
// such descriptor) and what it was built for; -1 when none is loaded.
int loaded_program = -1;
uint16_t loaded_id = 0;
uint32_t loaded_nonce = 0;

// The program for `icmp_id` and `nonce`, loaded on first use; -1 when the
// kernel refuses (no eBPF, or a sandbox that forbids it).
int socket_program(uint16_t icmp_id, uint32_t nonce) {
  if (loaded_program >= 0 && loaded_id == icmp_id && loaded_nonce == nonce) return loaded_program;
  if (loaded_program >= 0) {
    close(loaded_program);
    loaded_program = -1;
  }
  bpf_insn program[kProgramLength];
  build_socket_program(icmp_id, nonce, program);
  static const char kLicense[] = "GPL";
  bpf_attr load;
  std::memset(&load, 0, sizeof load);
  load.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  load.insns = reinterpret_cast<uintptr_t>(program);
  load.insn_cnt = kProgramLength;
  load.license = reinterpret_cast<uintptr_t>(kLicense);
  const long fd = syscall(SYS_bpf, BPF_PROG_LOAD, &load, sizeof load);
  if (fd < 0) return -1;
  loaded_program = static_cast<int>(fd);
  loaded_id = icmp_id;
  loaded_nonce = nonce;
  return loaded_program;
}

}  // namespace

bool attach_receive_program(int sock, uint16_t icmp_id, uint32_t nonce) {
  const int program = socket_program(icmp_id, nonce);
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
      /* 0 */ statement(BPF_LDX | BPF_B | BPF_MSH, 0),
      /* 1 */ statement(BPF_LD | BPF_B | BPF_IND, 0),  // ICMP type
      /* 2 */ jump(BPF_JMP | BPF_JEQ | BPF_K, kEchoReply, 0, 4),
      /* 3 */ statement(BPF_LD | BPF_H | BPF_IND, 4),  // identifier
      /* 4 */ jump(BPF_JMP | BPF_JEQ | BPF_K, icmp_id, 0, 16),
      /* 5 */ statement(BPF_LD | BPF_W | BPF_IND, ECHO_NONCE_OFFSET),
      /* 6 */ jump(BPF_JMP | BPF_JEQ | BPF_K, nonce, 13, 14),
      /* 7 */ jump(BPF_JMP | BPF_JEQ | BPF_K, 3, 3, 0),  // destination unreachable
      /* 8 */ jump(BPF_JMP | BPF_JEQ | BPF_K, 4, 2, 0),  // source quench
      /* 9 */ jump(BPF_JMP | BPF_JEQ | BPF_K, 11, 1, 0),  // time exceeded
      /* 10 */ jump(BPF_JMP | BPF_JEQ | BPF_K, 12, 0, 10),  // parameter problem
      // The quoted datagram starts 8 bytes in; its own header length moves X
      // to 8 bytes before the quoted ICMP header.
      /* 11 */ statement(BPF_LD | BPF_B | BPF_IND, 8),
      /* 12 */ statement(BPF_ALU | BPF_AND | BPF_K, 0x0f),
      /* 13 */ statement(BPF_ALU | BPF_LSH | BPF_K, 2),
      /* 14 */ statement(BPF_ALU | BPF_ADD | BPF_X, 0),
      /* 15 */ statement(BPF_MISC | BPF_TAX, 0),
      /* 16 */ statement(BPF_LD | BPF_B | BPF_IND, 8),  // quoted type
      /* 17 */ jump(BPF_JMP | BPF_JEQ | BPF_K, kEchoRequest, 0, 3),
      /* 18 */ statement(BPF_LD | BPF_H | BPF_IND, 12),  // quoted identifier
      /* 19 */ jump(BPF_JMP | BPF_JEQ | BPF_K, icmp_id, 0, 1),
      /* 20 */ statement(BPF_RET | BPF_K, 0xffffffffu),  // accept whole
      /* 21 */ statement(BPF_RET | BPF_K, 0),            // drop
  };
  for (size_t i = 0; i < RECEIVE_FILTER_LENGTH; ++i) program[i] = code[i];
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
}
